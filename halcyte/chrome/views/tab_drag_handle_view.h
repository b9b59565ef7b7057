#pragma once

// The transparent handle the compact bar lays over an inactive pill while
// tear-off is on: a press runs the window's tear-off tracking, and a press
// released without a tear activates the tab (on release, not on press).
// The session's self-check finds a tab's handle by its tabID.

#include <QWidget>
#include <string>

#include "halcyte/chrome/views/chrome_context.h"

namespace halcyte {

class TabDragHandleView final : public QWidget {
 public:
  TabDragHandleView(ChromeContext& context, std::string tabID, QWidget* parent = nullptr);
  const std::string& tabID() const { return tabID_; }
  void setTabID(std::string tabID) { tabID_ = std::move(tabID); }

  // The handle of `tabID` under `root`, or none.
  static TabDragHandleView* find(QWidget& root, const std::string& tabID);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  ChromeContext& context_;
  std::string tabID_;
};

}  // namespace halcyte
