/*
 * Puts the consent view into a parentless top-level window, whose size is fixed once at
 * construction.
 */
#include "halcyte/profile-settings/phishing_consent_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QVBoxLayout>

#include "halcyte/profile-settings/phishing_consent_view.h"

namespace halcyte {

PhishingConsentWindow::PhishingConsentWindow(PhishingConsentView* view)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint), view_(view) {
  setWindowTitle(QCoreApplication::translate(PhishingConsentView::textContext, "AI Phishing Detection"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  // The size hint comes from the layout, so the view must be added first.
  setFixedSize(sizeHint());
  view->setFocus();
}

void PhishingConsentWindow::closeEvent(QCloseEvent* event) { event->ignore(); }

}  // namespace halcyte
