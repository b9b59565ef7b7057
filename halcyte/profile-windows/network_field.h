#pragma once

// The launch picker's network field: a full-width button whose label row
// shows the selected network (its symbol badge, title and detail line, and
// an up-down chevron) and whose menu offers "Shared (NAT)" and, after a
// divider, "Bridged — <interface>" for each bridgeable interface, as
// exclusive checkable entries.

#include <QToolButton>

#include "halcyte/profile-windows/launch_picker_model.h"

class QActionGroup;
class QMenu;

namespace halcyte {

class NetworkField final : public QToolButton {
 public:
  static constexpr int kHeight = 50;

  NetworkField(LaunchPickerModel& model, QWidget* parent = nullptr);

  QMenu* networkMenu() const { return menu_; }
  // Ticks the entry of the model's network.
  void refresh();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  LaunchPickerModel& model_;
  QMenu* menu_ = nullptr;
  QActionGroup* group_ = nullptr;
};

}  // namespace halcyte
