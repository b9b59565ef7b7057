#pragma once

// The VM services window's content: one card per open session with its name,
// a row per service that exists (symbol, name, ":port", state) and the
// disabled services behind a "%n disabled" disclosure, or "No active
// sessions" when there is none. The view refreshes from its model once a
// second while it is shown and stops when it is hidden or closed. Cards and
// rows are updated in place by id, so a refresh keeps each card's disclosure
// and moves a service between its rows and its disclosure as its state
// changes.

#include <QWidget>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/diagnostics/vsock_diagnostic_model.h"

class QLabel;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace halcyte {

class VsockServiceRow;

// One session's card.
class VsockSessionCard final : public QWidget {
 public:
  VsockSessionCard(VsockDiagnosticModel& model, UUID sessionID, QWidget* parent = nullptr);
  // Shows `session`; its layout catches up in layOut().
  void update(const SessionDiagnostic& session);
  // Lays the card out at once after its column, outermost layout first.
  void layOut();

  QString name() const;
  // The services' ids in the main rows and in the disclosure, top to bottom.
  std::vector<std::string> activeRowIDs() const;
  std::vector<std::string> disabledRowIDs() const;
  // The disclosure's label; empty while the card has no disabled service.
  QString disclosureText() const;
  bool isExpanded() const;
  void toggleDisclosure();
  // The row of a service, or null.
  VsockServiceRow* row(const std::string& serviceID) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void placeRows(QVBoxLayout* layout, const std::vector<VsockServiceRow*>& rows, std::vector<VsockServiceRow*>& placed);

  VsockDiagnosticModel& model_;
  UUID sessionID_;
  QLabel* title_ = nullptr;
  QWidget* activeGroup_ = nullptr;
  QVBoxLayout* activeLayout_ = nullptr;
  QToolButton* disclosure_ = nullptr;
  QWidget* disabledGroup_ = nullptr;
  QVBoxLayout* disabledLayout_ = nullptr;
  std::map<std::string, VsockServiceRow*> rows_;
  std::vector<VsockServiceRow*> activeOrder_;
  std::vector<VsockServiceRow*> disabledOrder_;
  int disabledCount_ = -1;
};

// One service: its state's symbol, name, port and state label.
class VsockServiceRow final : public QWidget {
 public:
  explicit VsockServiceRow(QWidget* parent = nullptr);
  void update(const VsockServiceStatus& service);
  QString nameText() const;
  QString portText() const;
  QString stateText() const;

 private:
  QLabel* symbol_;
  QLabel* name_;
  QLabel* port_;
  QLabel* state_;
  std::optional<VsockServiceStatus> shown_;
};

class VsockDiagnosticView final : public QWidget {
 public:
  static constexpr QSize kMinimumSize{380, 300};

  VsockDiagnosticView(MainExecutor& executor, VsockDiagnosticModel::Provider sessionProvider,
                      QWidget* parent = nullptr);
  ~VsockDiagnosticView() override;

  VsockDiagnosticModel& model() { return *model_; }
  // True while "No active sessions" is shown in place of the cards.
  bool showsEmptyText() const;
  std::vector<VsockSessionCard*> cards() const { return order_; }

  // The disclosure's label for `count` disabled services.
  static QString disabledLabel(int count);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void rebuild();
  void updateCards();

  std::unique_ptr<VsockDiagnosticModel> model_;
  QStackedLayout* pages_ = nullptr;
  QLabel* emptyText_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  std::map<UUID, VsockSessionCard*> cards_;
  std::vector<VsockSessionCard*> order_;
};

}  // namespace halcyte
