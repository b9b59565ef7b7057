// The halcyte executable: the windowed application and the command-line tool.

#include <csignal>
#include <string>
#include <vector>

#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "halcyte/command-line/halcyte_command.h"
#include "halcyte/commands/argument_filter.h"
#include "halcyte/screenshots/manual_shots.h"

int main(int argc, char** argv) {
  // Writing to a closed pipe or socket reports EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto arguments = halcyte::filterAppleArguments(std::vector<std::string>(argv + 1, argv + argc));
  // "-key value" pairs hold for this process, above every stored setting.
  halcyte::UserDefaults::standard().setArgumentDomain(halcyte::UserDefaults::argumentsDomain(arguments));
  halcyte::AppSettingsKeys::registerDefaults(halcyte::UserDefaults::standard());
  if (!arguments.empty() && arguments.front() == "__shot-ui") {
    halcyte::ManualShots::run(std::vector<std::string>(arguments.begin() + 1, arguments.end()));
  }
  return halcyte::HalcyteCommand::run(std::move(arguments));
}
