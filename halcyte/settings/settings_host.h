#pragma once

// What the Settings window reads of this computer: its size (for what
// "automatic" means), the host settings a guest mirrors, the interfaces it
// can bridge on, whether the GPU renderer can run, and the paths it shows.
// current() reads the running host; tests and screenshots fill their own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "SandboxEngine/gpu/renderer_capability.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

struct SettingsHost {
  std::int64_t processorCount = 1;
  std::uint64_t physicalMemory = 0;  // bytes
  // The host's own values, used where nothing is stored.
  std::function<std::string()> keyboardLayout = [] { return std::string("us"); };
  std::function<bool()> naturalScrolling = [] { return true; };
  std::function<std::int64_t()> displayScale = [] { return std::int64_t(2); };
  // Asked at every redraw of the Network pane in bridged mode.
  std::function<std::vector<VMConfig::BridgedInterface>()> bridgedInterfaces = [] {
    return std::vector<VMConfig::BridgedInterface>();
  };
  // The GPU renderer's capability probe passed on this host (false while
  // its answer is not known yet).
  bool rendererAvailable = false;
  // The control plane an enrolment goes to when none is typed.
  std::function<std::string()> managedDefaultServerURL;
  // The running executable as text; none when the system reports none or
  // it is not valid UTF-8.
  std::optional<std::string> executablePath;
  std::filesystem::path storageDirectory;
  std::filesystem::path homeDirectory;  // empty: no tilde abbreviation
  std::filesystem::path automationTokenPath;
  // True on arm64 hosts, whose guests need the SME work-around.
  bool arm64 = false;

  // This host as it is now; never waits (the renderer's answer is the one
  // RendererCapability holds).
  static SettingsHost current();
};

}  // namespace halcyte
