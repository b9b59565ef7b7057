#include "halcyte/chrome/views/tab_drag_handle_view.h"

#include <QMouseEvent>

namespace halcyte {

TabDragHandleView::TabDragHandleView(ChromeContext& context, std::string tabID, QWidget* parent)
    : QWidget(parent), context_(context), tabID_(std::move(tabID)) {
  setAttribute(Qt::WA_NoSystemBackground);
}

TabDragHandleView* TabDragHandleView::find(QWidget& root, const std::string& tabID) {
  // By the C++ type: the handle has no meta-object of its own.
  for (auto* child : root.findChildren<QWidget*>()) {
    auto* handle = dynamic_cast<TabDragHandleView*>(child);
    if (handle != nullptr && handle->tabID() == tabID) return handle;
  }
  return nullptr;
}

void TabDragHandleView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  std::string id = tabID_;  // the pill (and this handle) may be rebuilt by what follows
  NativeTabBarModel& model = context_.model;
  auto outcome = context_.tearOff.track(*event, id, model, *this, false);
  if (outcome.kind == TabTearOff::Outcome::Kind::click) {
    if (auto activate = model.onActivate()) activate(id);
  }
}

}  // namespace halcyte
