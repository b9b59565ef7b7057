#pragma once

// The window of the phishing consent: a title bar without close, minimise or
// resize buttons, sized by the view. It ignores the window manager's close
// request (Alt+F4, a close item of the window menu), so Decline and Accept
// stay the only ways out; its owner hides it after either answer.

#include <QWidget>

namespace halcyte {

class PhishingConsentView;

class PhishingConsentWindow final : public QWidget {
 public:
  // Takes ownership of `view`.
  explicit PhishingConsentWindow(PhishingConsentView* view);

  PhishingConsentView* view() const { return view_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  PhishingConsentView* view_;
};

}  // namespace halcyte
