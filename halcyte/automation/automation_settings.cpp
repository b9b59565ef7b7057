/*
 * Turns the stored defaults into server settings, with a fallback for each absent value.
 */
#include "halcyte/automation/automation_settings.h"

#include "halcyte/automation/automation_limits.h"

namespace halcyte {

AutomationSettings AutomationSettings::read(const UserDefaults& defaults) {
  AutomationSettings settings;
  settings.enabled = defaults.boolValue(kEnabledKey).value_or(false);
  settings.storedPort = defaults.integerValue(kPortKey).value_or(0);
  // A stored string such as "8080" also reads as 0 here. 70000 or -1 matches neither branch, so
  // port stays empty while storedPort keeps the number.
  if (settings.storedPort == 0)
    settings.port = automation::kDefaultPort;
  else if (settings.storedPort > 0 && settings.storedPort <= 65535)
    settings.port = static_cast<std::uint16_t>(settings.storedPort);
  settings.bindAddress = defaults.stringValue(kBindAddressKey).value_or(automation::kDefaultBindAddress);
  return settings;
}

}  // namespace halcyte
