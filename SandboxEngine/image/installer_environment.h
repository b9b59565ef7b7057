#pragma once

// What a build VM boots: the provisioner's prebuilt kernel and initial RAM
// disk (which carry the customisation tools), or the Alpine netboot files of
// the storage root (which fetch their tools from Alpine's repository).

#include <filesystem>
#include <variant>

namespace halcyte {

struct InstallerEnvironment {
  struct Provisioner {
    std::filesystem::path kernel;
    std::filesystem::path initrd;
    bool operator==(const Provisioner&) const = default;
  };
  struct Netboot {
    bool operator==(const Netboot&) const = default;
  };

  std::variant<Provisioner, Netboot> value;

  static InstallerEnvironment provisioner(std::filesystem::path kernel, std::filesystem::path initrd) {
    return {Provisioner{std::move(kernel), std::move(initrd)}};
  }
  static InstallerEnvironment netboot() { return {Netboot{}}; }

  bool isNetboot() const { return std::holds_alternative<Netboot>(value); }
  const Provisioner* provisionerFiles() const { return std::get_if<Provisioner>(&value); }

  bool operator==(const InstallerEnvironment&) const = default;
};

}  // namespace halcyte
