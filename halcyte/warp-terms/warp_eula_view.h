#pragma once

// The WARP terms window's content: what WARP does, a summary of the service's
// terms in a scrolling area 200 points tall (headed by a note that it is a
// summary, with a link to the service's own terms, which are not shipped), the agreement sentence, and "Decline"
// (Escape) beside "Accept" (Return). 500 points wide. The view only reports
// the choice, once per press; it never closes anything itself.
//
// WarpEULAWindow hosts one view: titled, with no close, minimise or resize
// control. A close from the window manager counts as Decline. It keeps the
// callbacks of every request it answers (a second request adds its callback
// to the open window rather than opening another).

#include <QWidget>
#include <functional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;

namespace halcyte {

class WarpEULAView final : public QWidget {
 public:
  static constexpr int kWidth = 500;
  static constexpr int kTermsHeight = 200;

  WarpEULAView(std::function<void()> onAccept, std::function<void()> onDecline, QWidget* parent = nullptr);

  std::function<void()> onAccept;
  std::function<void()> onDecline;

  // Our summary of the service's terms of service, shown verbatim (from the
  // resources), and the address of the service's own terms (its second line).
  static QString terms();
  static QString termsAddress();

  QPushButton* acceptButton() const { return accept_; }
  QPushButton* declineButton() const { return decline_; }
  QScrollArea* termsArea() const { return termsArea_; }
  // Says that the text below is a summary and links the service's own terms.
  QLabel* summaryNote() const { return summaryNote_; }

 private:
  QPushButton* accept_ = nullptr;
  QPushButton* decline_ = nullptr;
  QScrollArea* termsArea_ = nullptr;
  QLabel* summaryNote_ = nullptr;
};

class WarpEULAWindow final : public QWidget {
 public:
  // Takes the view; the window is sized by it.
  explicit WarpEULAWindow(WarpEULAView* view);

  WarpEULAView* view() const { return view_; }
  void addOnAccepted(std::function<void()> callback);
  // The callbacks gathered so far; the window keeps none.
  std::vector<std::function<void()>> takeOnAccepted();
  // Set once the user has answered: a later close is not another Decline.
  void markAnswered() { answered_ = true; }
  bool answered() const { return answered_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  WarpEULAView* view_;
  std::vector<std::function<void()>> onAccepted_;
  bool answered_ = false;
};

}  // namespace halcyte
