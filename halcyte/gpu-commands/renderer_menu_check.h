#pragma once

// gpu-browser's renderer menu check: the main menu built as the application
// delegate builds it, over the run's windows, and its last menu (the GPU
// menu) read back: its title must be the renderer name the run expects
// ("OpenGL" for the paravirtual GPU, "Software" for QEMU's own device) and its
// "Use OpenGL Renderer" item must be there and enabled.

#include <memory>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/settings/user_defaults.h"
#include "halcyte/session/browser_session.h"

namespace halcyte {

struct RendererMenuCheck {
  static constexpr const char* metalItemTitle = "Use OpenGL Renderer";

  struct Outcome {
    std::string title;  // "missing" without a last menu
    bool metalItemEnabled = false;
    bool passed = false;
    // "[GPU browser] Menu renderer: <title>, OpenGL option enabled: <true|false>"
    std::string line() const;
  };

  // The renderer name the GPU menu shows for a window on the expected device.
  static std::string expectedTitle(bool expectsQEMUDevice);

  static Outcome run(std::vector<std::shared_ptr<BrowserSession>> sessions, bool rendererAvailable,
                     bool expectsQEMUDevice, MainExecutor& executor, UserDefaults& defaults);
};

}  // namespace halcyte
