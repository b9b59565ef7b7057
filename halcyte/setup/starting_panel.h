#pragma once

// The panel shown while a browser VM starts: the brand header, a title, one
// line of explanation and an indeterminate brand bar. At least 360 points
// wide (wider in a window widened by its menu bar), its height follows from
// the text.

#include <QCoreApplication>
#include <QWidget>

namespace halcyte {

class StartingPanel : public QWidget {
  Q_DECLARE_TR_FUNCTIONS(StartingPanel)

 public:
  explicit StartingPanel(QWidget* parent = nullptr);

  static constexpr int panelWidth = 360;
};

}  // namespace halcyte
