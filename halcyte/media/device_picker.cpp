/*
 * Keeps a chosen device id apart from the rows that show it, so that the rows can be rebuilt at
 * will. Each rebuild ends in selectCurrent(), which finds the row for the stored id again.
 */
#include "halcyte/media/device_picker.h"

namespace halcyte {

DevicePicker::DevicePicker(DeviceList list, QWidget* parent) : QComboBox(parent), list_(std::move(list)) {
  rebuild();
  connect(this, &QComboBox::activated, this, [this](int index) {
    if (rebuilding_ || index < 0) return;
    QVariant data = itemData(index);
    std::optional<std::string> chosen;
    // The "Default" row carries no data and so yields no id. Picking the current row again also
    // arrives here, and the comparison below keeps it from being reported.
    if (data.isValid()) chosen = data.toString().toStdString();
    if (chosen == selection_) return;
    selection_ = chosen;
    if (onSelectionChanged) onSelectionChanged(selection_);
  });
}

void DevicePicker::setSelection(const std::optional<std::string>& id) {
  selection_ = id;
  selectCurrent();
}

void DevicePicker::rebuild() {
  rebuilding_ = true;
  clear();
  addItem("Default");
  for (const MediaDevice& device : list_ ? list_() : std::vector<MediaDevice>{})
    addItem(QString::fromStdString(device.name), QString::fromStdString(device.id));
  rebuilding_ = false;
  selectCurrent();
}

void DevicePicker::selectCurrent() {
  rebuilding_ = true;
  setCurrentIndex(selection_ ? findData(QString::fromStdString(*selection_)) : 0);
  rebuilding_ = false;
}

void DevicePicker::showPopup() {
  rebuild();
  QComboBox::showPopup();
}

void DevicePicker::showEvent(QShowEvent* event) {
  rebuild();
  QComboBox::showEvent(event);
}

}  // namespace halcyte
