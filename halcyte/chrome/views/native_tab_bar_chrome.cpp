/*
 * Puts the compact bar into a locked-down toolbar and ties its lifetime to the model and context
 * it uses. The constructor nests the bar in a container item and the item in the toolbar, so
 * deleting the toolbar takes down the whole widget tree.
 */
#include "halcyte/chrome/views/native_tab_bar_chrome.h"

#include <QAction>
#include <QToolBar>
#include <QVBoxLayout>

#include "halcyte/chrome/views/native_compact_bar_view.h"

namespace halcyte {

NativeTabBarChrome::NativeTabBarChrome(std::shared_ptr<NativeTabBarModel> model, ChromeEnvironment environment)
    : model_(std::move(model)), context_(*model_, std::move(environment)) {
  toolbar_ = new QToolBar;
  toolbar_->setObjectName(kToolbarID);
  toolbar_->setMovable(false);
  toolbar_->setFloatable(false);
  toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
  toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);  // nothing to customise
  // Keeps the toolbar out of menus that list toolbars to show or hide.
  toolbar_->toggleViewAction()->setVisible(false);
  toolbar_->setStyleSheet(QStringLiteral("QToolBar { border: none; padding: 0; spacing: 0; }"));
  toolbar_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

  item_ = new QWidget;
  item_->setObjectName(kCompactBarItemID);
  item_->setFixedHeight(kItemHeight);
  item_->setMinimumWidth(kItemMinimumWidth);
  item_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);  // no intrinsic width: it takes the row
  auto* host = new QVBoxLayout(item_);
  host->setContentsMargins(0, 0, 0, 0);
  bar_ = new NativeCompactBarView(context_, item_);
  host->addWidget(bar_);
  toolbar_->addWidget(item_);
}

NativeTabBarChrome::~NativeTabBarChrome() {
  // The views observe the model and hold the context: they go first.
  delete toolbar_;
}

}  // namespace halcyte
