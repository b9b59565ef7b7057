#pragma once

// The window side of `multi-gpu-browser`: one window per paravirtual GPU
// device of one VM, each a MultiGPUVMView with the device's HostGPUFrameView
// over it, the multi-display input channel to the guest, the menu, what a
// window's activation and closing do, and the two checks the command can ask
// for (fixture pixels with host input and a focus tour; resize, close one,
// the VM and every renderer keep running).
//
// Frames and cursors arrive on the sessions' queues and are moved to the main
// sequence; the latest frame of each device is kept for the checks. Closing a
// window lets go of its device's frames but stops nothing: the VM and its
// other windows go on. Main sequence only.

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/gpu/gpu_frame.h"
#include "SandboxEngine/gpu/multi_gpu_input_bridge.h"
#include "SandboxEngine/vm/warm_vm.h"
#include "halcyte/gpu-commands/multi_gpu_vm_view.h"

class QMenuBar;

namespace halcyte {

class MultiGPUWindowOwner;

// One device's window; it tells its owner when it becomes active or closes.
class MultiGPUWindow final : public QWidget {
 public:
  MultiGPUWindow(MultiGPUWindowOwner& owner, int device);
  int device() const { return device_; }
  MultiGPUVMView* view = nullptr;
  QMenuBar* menuBar = nullptr;
  // Resizes the window so that its VM view is `width` x `height`.
  void setContentSize(int width, int height);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  MultiGPUWindowOwner& owner_;
  const int device_;
};

class MultiGPUWindowOwner {
 public:
  struct Environment {
    MainExecutor& executor;
    const UserDefaults& defaults;
    std::FILE* out;
  };

  MultiGPUWindowOwner(WarmVM warm, Environment environment);
  ~MultiGPUWindowOwner();
  MultiGPUWindowOwner(const MultiGPUWindowOwner&) = delete;
  MultiGPUWindowOwner& operator=(const MultiGPUWindowOwner&) = delete;

  // The menu with its one item, "Quit Multi-GPU Browser" (Super+Q), which
  // closes every window; each window shows it in its menu bar.
  void installMenu();
  // The input channel, then one window per graphics session in device
  // order. Throws the frame view's error; windows opened so far stay open.
  void openWindows();
  Task<void> checkInput();
  Task<void> checkLifecycle();
  // Closes every window, then stops the input channel.
  void closeAll();
  // A quit request: every window closes, the application stays.
  bool applicationShouldTerminate();

  void windowDidBecomeKey(MultiGPUWindow* window);
  void windowWillClose(MultiGPUWindow* window);

  const std::vector<MultiGPUWindow*>& windows() const { return windows_; }
  const std::map<int, std::shared_ptr<const GPUFrame>>& surfaces() const { return surfaces_; }
  MultiGPUInputBridge* input() const { return input_.get(); }
  QAction* quitAction() const { return quitAction_; }

 private:
  MultiGPUWindow* windowOf(int display) const;
  // Activates `window`; its key change focuses its display.
  void bringToFront(MultiGPUWindow* window);
  void sendKey(MultiGPUVMView* view, Qt::Key key, const QString& text);
  void print(const std::string& line) const;

  WarmVM warm_;
  Environment env_;
  std::shared_ptr<MultiGPUWindowOwner*> alive_;  // the sessions' callbacks look here first
  std::vector<std::unique_ptr<MultiGPUWindow>> created_;  // kept after closing, as windows are not released
  std::vector<MultiGPUWindow*> windows_;                  // open, in creation order
  std::map<std::uint64_t, MultiGPUVMView*> views_;        // by window number
  std::shared_ptr<MultiGPUInputBridge> input_;
  std::map<int, std::shared_ptr<const GPUFrame>> surfaces_;
  MultiGPUWindow* keyWindow_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  QAction* quitAction_ = nullptr;
};

}  // namespace halcyte
