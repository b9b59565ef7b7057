#pragma once

// The Debian archive the local image build installs the guest from: the one
// the user names in HALCYTE_DEBIAN_MIRROR, else the first Debian archive of
// the host's own apt sources that serves the release. The repository names
// no mirror host of its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

struct DebianMirror {
  static constexpr const char* environmentVariable = "HALCYTE_DEBIAN_MIRROR";

  // An http(s) URL of plain characters: it is typed into a guest shell.
  // Its length is checked where it is typed: the local build refuses a
  // mirror whose setup line would pass the console's line limit.
  static bool isValid(std::string_view url);

  // The archives of one sources file serving `release` (not its security or
  // update suites), in file order: one-line ("deb [options] URI suite ...")
  // or deb822 ("Types:", "URIs:", "Suites:" stanzas) format.
  static std::optional<std::string> fromSourcesFile(std::string_view text, bool deb822, std::string_view release);

  // sources.list, then sources.list.d/*.list and *.sources in name order.
  static std::optional<std::string> fromAptConfiguration(const std::filesystem::path& aptDirectory,
                                                         std::string_view release);

  // The environment's mirror when set (refused with SandboxError when it is
  // no plain URL), else the apt configuration's; absent when neither names one.
  static std::optional<std::string> resolve(const std::filesystem::path& aptDirectory, std::string_view release);
};

}  // namespace halcyte
