/*
 * Runs a self-renewing timer that puts the keyboard focus back in the address field: each tick()
 * looks the field up afresh, from the model or else the header's widget tree, focuses it and
 * starts the next timer, until the deadline has passed.
 */
#include "halcyte/session/address_focus_loop.h"

#include <QLineEdit>
#include <QWidget>

#include "halcyte/chrome/native_tab_bar_model.h"

namespace halcyte {

QLineEdit* findFirstField(QWidget* view) {
  if (!view) return nullptr;
  if (auto* field = qobject_cast<QLineEdit*>(view)) return field;
  for (QObject* child : view->children()) {
    auto* widget = qobject_cast<QWidget*>(child);
    // A dialog or other window parented here has its own focus, so its fields do not count.
    if (!widget || widget->isWindow()) continue;
    if (QLineEdit* found = findFirstField(widget)) return found;
  }
  return nullptr;
}

namespace {

void tick(MainExecutor& executor, QPointer<QWidget> header, std::shared_ptr<NativeTabBarModel> model,
          MainExecutor::Clock::time_point deadline) {
  // A tick exactly at the deadline still runs: with 100 ms to go, ticks fall at 0, 50 and 100, and
  // the one at 150 ends the loop.
  if (deadline < executor.now()) return;
  std::shared_ptr<AddressFieldHandle> handle = model ? model->addressField().lock() : nullptr;
  if (handle) {
    // The field takes the keyboard (and selects its text) unless it has it already.
    handle->takeKeyboardFocus();
  } else if (QLineEdit* field = findFirstField(header)) {
    QWidget* window = field->window();
    // A field that already has the focus is left alone, so text being typed is not reselected on
    // each tick.
    if (field->isVisible() && window && window->focusWidget() != field) {
      if (QWidget* holder = window->focusWidget()) holder->clearFocus();
      field->setFocus(Qt::OtherFocusReason);
      if (window->focusWidget() == field) field->selectAll();
    }
  }
  executor.startTimer(AddressFocusLoop::kTick, [&executor, header, model = std::move(model), deadline]() mutable {
    tick(executor, header, std::move(model), deadline);
  });
}

}  // namespace

void AddressFocusLoop::forceFocusURLField(MainExecutor& executor, QPointer<QWidget> header,
                                          std::shared_ptr<NativeTabBarModel> model,
                                          MainExecutor::Clock::time_point deadline) {
  tick(executor, std::move(header), std::move(model), deadline);
}

}  // namespace halcyte
