/*
 * Collects what the Settings window needs to know about the machine into one value. Processor
 * count, memory and paths are read once, while the keyboard, scrolling, scale, interface and
 * server lookups are stored as functions and run again on each call.
 */
#include "halcyte/settings/settings_host.h"

#include <cstdlib>

#include "Platform/core/log.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/managed/managed_profile_sync.h"
#include "SandboxEngine/profiles/vm_config_inputs.h"
#include "halcyte/automation/automation_token.h"
#include "halcyte/settings/automation_reference.h"

namespace halcyte {

SettingsHost SettingsHost::current() {
  SettingsHost host;
  auto facts = HostFacts::current();
  host.processorCount = facts.processorCount;
  host.physicalMemory = facts.physicalMemory;
  host.keyboardLayout = [] { return VMConfig::detectKeyboardLayout(); };
  host.naturalScrolling = [] { return VMConfig::detectNaturalScrolling(); };
  host.displayScale = [] { return VMConfig::detectDisplayScale(); };
  host.bridgedInterfaces = [] { return VMConfig::bridgedInterfaces(); };
  // A renderer check with no answer yet counts as unavailable.
  host.rendererAvailable = RendererCapability::known().value_or(false);
  host.managedDefaultServerURL = [] { return ManagedProfileSync::builtInServerURL(); };
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the path keeps its default; the same goes for homeDirectory when
  // HOME is unset or empty.
  if (!ec) host.executablePath = AutomationReference::validExecutablePath(exe.string());
  host.storageDirectory = VMConfig::defaultStorageDirectory();
  if (const char* home = std::getenv("HOME"); home && *home) host.homeDirectory = home;
  host.automationTokenPath = halcyte::automationTokenPath();
#if defined(__aarch64__)
  host.arm64 = true;
#endif
  return host;
}

}  // namespace halcyte
