#pragma once

// KeyWindowSource over Qt: the windows are the application's top-level
// widgets, the key window is the active one, and changes come from the
// application's focus-window changes. Main thread only.

#include <QMetaObject>
#include <QPointer>
#include <QWidget>
#include <map>

#include "SandboxEngine/vm/key_window_source.h"

namespace halcyte {

class QtKeyWindowSource final : public KeyWindowSource {
 public:
  QtKeyWindowSource();
  ~QtKeyWindowSource() override;

  static WindowId idOf(const QWidget* window) { return reinterpret_cast<WindowId>(window); }
  // The application's shared source.
  static QtKeyWindowSource& shared();

  std::optional<WindowId> keyWindow() const override;
  bool exists(WindowId window) const override;
  ObserverId addObserver(Observer observer) override;
  void removeObserver(ObserverId id) override;

 private:
  void activeChanged();

  QMetaObject::Connection connection_;
  std::optional<WindowId> lastKey_;
  std::map<ObserverId, Observer> observers_;
  ObserverId next_ = 1;
};

}  // namespace halcyte
