#pragma once

// The consent view of AI phishing detection: what is sent, where it goes,
// what is kept there and how to turn it off, with Decline (Escape) and
// Accept (Return). The view neither closes itself nor records anything; its
// presenter does both.

#include <QWidget>
#include <functional>
#include <string>

class QPushButton;

namespace halcyte {

class PhishingConsentView final : public QWidget {
 public:
  static constexpr int kWidth = 520;
  static constexpr const char* textContext = "PhishingConsentView";

  PhishingConsentView(std::string serverHost, std::function<void()> onAccept, std::function<void()> onDecline,
                      QWidget* parent = nullptr);

  const std::string& serverHost() const { return serverHost_; }
  QPushButton* acceptButton() const { return accept_; }
  QPushButton* declineButton() const { return decline_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::string serverHost_;
  std::function<void()> onAccept_;
  std::function<void()> onDecline_;
  QPushButton* accept_ = nullptr;
  QPushButton* decline_ = nullptr;
};

}  // namespace halcyte
