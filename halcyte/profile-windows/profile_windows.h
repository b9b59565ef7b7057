#pragma once

// The windows of the profile controller: a top-level window around one
// content view, kept when closed (no delete-on-close), centred on the
// primary screen when shown.

#include <QString>
#include <QWidget>
#include <memory>

namespace halcyte::ProfileWindows {

// Takes ownership of `content`.
std::unique_ptr<QWidget> makeHostWindow(QWidget* content, const QString& title, Qt::WindowFlags flags);
// Centres, shows, raises and activates.
void centreAndShow(QWidget& window);
// Makes a visible window the active one, in front.
void bringForward(QWidget& window);

}  // namespace halcyte::ProfileWindows
