#pragma once

// The setup panes' default action: Return and Enter press the pane's button
// wherever the focus is in the window, and when nothing has it (as after a
// pane switch). The keys are window shortcuts owned by the pane, so they are
// live exactly while the pane is shown. A QPushButton's default flag does
// this only inside a dialog.

class QAbstractButton;
class QWidget;

namespace halcyte {

void pressOnReturn(QWidget& pane, QAbstractButton& button);

}  // namespace halcyte
