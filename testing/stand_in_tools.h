#pragma once

// Puts the stand-ins of testing/stand-in-tools (pactl, gsettings, setxkbmap,
// qemu-img, qemu-system-*) first on PATH for the object's life, with the variables
// they read (STANDIN_HANG_SECONDS, STANDIN_STARTED, STANDIN_PACTL_STATE).
// Children started meanwhile find the stand-ins instead of the host's tools;
// the previous environment comes back when the object goes.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testing/test_support.h"

namespace halcyte::testing {

class StandInTools {
 public:
  explicit StandInTools(std::map<std::string, std::string> variables = {}) {
    variables["PATH"] = directory().string() + ":" + value("PATH").value_or("/usr/bin:/bin");
    for (const auto& [name, text] : variables) {
      saved_[name] = value(name);
      ::setenv(name.c_str(), text.c_str(), 1);
    }
  }
  ~StandInTools() {
    for (const auto& [name, text] : saved_) {
      if (text) {
        ::setenv(name.c_str(), text->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  StandInTools(const StandInTools&) = delete;
  StandInTools& operator=(const StandInTools&) = delete;

  static std::filesystem::path directory() { return sourceDirectory() / "testing" / "stand-in-tools"; }
  // PATH with the stand-ins first, for a child given its own environment.
  static std::string path() { return directory().string() + ":" + value("PATH").value_or("/usr/bin:/bin"); }

 private:
  static std::optional<std::string> value(const std::string& name) {
    const char* text = std::getenv(name.c_str());
    if (!text) return std::nullopt;
    return std::string(text);
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace halcyte::testing
