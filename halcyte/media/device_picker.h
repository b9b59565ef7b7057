#pragma once

// A labelled picker of media devices: "Default" (no choice) first, then
// one row per device showing its name. The list is asked for again each
// time the picker is rebuilt: when it is shown and when it opens. A stored
// id that names no current device selects no row and is kept. Main thread.

#include <QComboBox>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/media/media_device.h"

namespace halcyte {

class DevicePicker final : public QComboBox {
 public:
  using DeviceList = std::function<std::vector<MediaDevice>()>;

  DevicePicker(DeviceList list, QWidget* parent = nullptr);

  const std::optional<std::string>& selection() const { return selection_; }
  // Shows `id` as chosen, without reporting a change.
  void setSelection(const std::optional<std::string>& id);
  // Asks for the devices again and rebuilds the rows.
  void rebuild();

  // The user chose another row.
  std::function<void(const std::optional<std::string>&)> onSelectionChanged;

  void showPopup() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void selectCurrent();

  DeviceList list_;
  std::optional<std::string> selection_;
  bool rebuilding_ = false;
};

}  // namespace halcyte
