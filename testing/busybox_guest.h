#pragma once

// A tiny real guest for boot tests: the distribution's kernel from /boot and a
// busybox initramfs built at test time, which shows a login prompt on the
// virtio console (hvc0) and runs every typed line as a shell command.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace halcyte::testing {

struct GuestKernel {
  std::filesystem::path kernel;
  std::filesystem::path modules;  // /lib/modules/<version>
};

// The newest kernel in /boot that has its modules; `why` says what is missing.
std::optional<GuestKernel> findKernel(std::string& why);

// The initramfs (a newc cpio archive). `extraFiles` maps paths inside the
// guest (without the leading slash, such as "usr/local/bin/tool.sh") to
// executable scripts ("bin/on-boot", when given, runs in the background on
// the console once the guest is up); `extraModules` names further kernel
// modules to load (as modules.dep spells them without ".ko", such as
// "virtio-gpu"), after their dependencies.
std::optional<std::string> buildInitramfs(const GuestKernel& kernel, std::string& why,
                                          const std::map<std::string, std::string>& extraFiles = {},
                                          const std::vector<std::string>& extraModules = {});

// A tiny static program for the guest, /bin/vsock-tool when added as an
// extra file: "vsock-tool listen <port>" accepts one virtio-socket connection,
// "vsock-tool connect <cid> <port>" opens one; either copies standard input
// to the connection (half-closing it at the end) and the connection to
// standard output until the peer ends. Built here with the C compiler.
std::optional<std::string> buildVsockTool(std::string& why);

}  // namespace halcyte::testing
