#pragma once

// Keeps the keyboard in the address field for a while: after a new tab or
// the address shortcut, the guest's new page (or anything else) may try to
// take the keyboard; until the deadline, a tick every 0.05 s on the main
// executor takes it back into the field, whose text is selected each time.
// The loop holds the model until its deadline; it ends silently then,
// whether or not a field was found. Main sequence only.

#include <QPointer>
#include <memory>

#include "Platform/core/main_executor.h"

class QLineEdit;
class QWidget;

namespace halcyte {

class NativeTabBarModel;

// The first text field in `view`'s tree: `view` itself when it is one, else
// the first found among its child widgets in order, depth first; none
// without any.
QLineEdit* findFirstField(QWidget* view);

struct AddressFocusLoop {
  static constexpr MainExecutor::Duration kTick = std::chrono::milliseconds(50);

  // Runs a tick now and every kTick until `deadline` has passed. The field
  // is the model's address field while it has one, else the first text
  // field of `header` (the row holding the chrome's toolbar).
  static void forceFocusURLField(MainExecutor& executor, QPointer<QWidget> header,
                                 std::shared_ptr<NativeTabBarModel> model, MainExecutor::Clock::time_point deadline);
};

}  // namespace halcyte
