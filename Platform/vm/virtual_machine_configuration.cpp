/*
 * Decides whether a virtual machine configuration is fit to hand to a backend, and makes or checks
 * the MAC addresses and tags it holds. validate() walks the fields in a fixed order and stops at
 * the first bad one, returning its name and the reason as an Invalid. The helpers in the unnamed
 * namespace put the questions to the operating system: stat for paths, getsockopt and fcntl for
 * descriptors. They only look, so borrowed descriptors stay open and keep their flags.
 */
#include "Platform/vm/virtual_machine_configuration.h"

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "Platform/core/random.h"

namespace halcyte {

namespace fs = std::filesystem;

std::string VirtualMachineConfiguration::Invalid::description() const {
  return "Invalid virtual machine configuration: " + field + ": " + reason;
}

// Six pairs of hex digits and five colons make 17 characters, and the colons fall where i % 3 is
// 2: at 2, 5, 8, 11 and 14. validate() relies on this check before it parses the first pair.
bool VirtualMachineConfiguration::isValidMACAddress(const std::string& text) {
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::string VirtualMachineConfiguration::randomMACAddress() {
  unsigned char bytes[6];
  fillRandomBytes(bytes, sizeof bytes);
  // Clearing bit 0 and setting bit 1 leaves the other six bits random: 0x35 becomes 0x34, then
  // 0x36.
  bytes[0] = (bytes[0] & 0xfe) | 0x02;  // unicast, locally administered
  char text[18];
  std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                bytes[4], bytes[5]);
  return text;
}

// Refusing commas, equals signs and slashes keeps a tag from adding options of its own to a device
// string, as "share,readonly=off" would. An empty text fails too.
bool VirtualMachineConfiguration::isValidTag(const std::string& text) {
  if (text.empty() || text.size() > 36) return false;
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

namespace {

using Invalid = VirtualMachineConfiguration::Invalid;

Failure<Invalid> invalid(std::string field, std::string reason) { return fail(Invalid{std::move(field), std::move(reason)}); }

// A path QEMU or the guest program can open: absolute, no NUL, and (for
// files) an existing regular file.
std::optional<std::string> regularFileProblem(const fs::path& path) {
  if (path.empty()) return "no path given";
  if (!path.is_absolute()) return "the path must be absolute";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "the file does not exist or cannot be read";
  // stat follows symbolic links, so a link to a file passes. Block devices pass as well, which
  // lets a host volume serve as a disk.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return "not a regular file";
  return std::nullopt;
}

bool isDatagramSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM;
}

bool isStreamSocket(int fd) {
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

// The sign test catches the -1 that unset descriptors default to; F_GETFD reads a flag and changes
// nothing.
bool isOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// Ask isOpen() first. On a closed descriptor fcntl gives -1, which masks to a value that is
// neither O_RDONLY nor O_WRONLY and would pass both serial port checks.
int accessMode(int fd) { return ::fcntl(fd, F_GETFL) & O_ACCMODE; }

}  // namespace

// Optional parts that are absent and empty lists pass. The order of the checks is visible to
// callers, because a configuration with two bad fields reports the one checked earlier.
Result<void, Invalid> VirtualMachineConfiguration::validate() const {
  if (cpuCount < 1 || cpuCount > maximumCPUCount)
    return invalid("cpuCount", "must lie in 1 to " + std::to_string(maximumCPUCount));
  if (memorySize < minimumMemorySize || memorySize > maximumMemorySize)
    return invalid("memorySize", "must lie in 64 MiB to 1 TiB");
  if (memorySize % (1 << 20) != 0) return invalid("memorySize", "must be a whole number of MiB");

  if (bootLoader) {
    if (auto problem = regularFileProblem(bootLoader->kernel)) return invalid("bootLoader.kernel", *problem);
    if (bootLoader->initialRamdisk) {
      if (auto problem = regularFileProblem(*bootLoader->initialRamdisk))
        return invalid("bootLoader.initialRamdisk", *problem);
    }
    if (bootLoader->commandLine.find('\0') != std::string::npos || bootLoader->commandLine.find('\n') != std::string::npos)
      return invalid("bootLoader.commandLine", "must be one line of text");
  }

  for (std::size_t i = 0; i < blockDevices.size(); ++i) {
    std::string field = "blockDevices[" + std::to_string(i) + "].path";
    if (auto problem = regularFileProblem(blockDevices[i].path)) return invalid(field, *problem);
    if (!blockDevices[i].readOnly && ::access(blockDevices[i].path.c_str(), W_OK) != 0)
      return invalid(field, "the file is not writable");
  }

  for (std::size_t i = 0; i < networkDevices.size(); ++i) {
    std::string prefix = "networkDevices[" + std::to_string(i) + "]";
    const NetworkDevice& device = networkDevices[i];
    if (auto* file = std::get_if<FileHandleNetworkAttachment>(&device.attachment)) {
      if (!isOpen(file->descriptor)) return invalid(prefix + ".attachment", "the descriptor is not open");
      if (!isDatagramSocket(file->descriptor))
        return invalid(prefix + ".attachment", "the descriptor is not a datagram socket");
    } else if (auto* stream = std::get_if<StreamNetworkAttachment>(&device.attachment)) {
      if (!isOpen(stream->descriptor)) return invalid(prefix + ".attachment", "the descriptor is not open");
      if (!isStreamSocket(stream->descriptor))
        return invalid(prefix + ".attachment", "the descriptor is not a stream socket");
    } else {
      // std::get cannot throw here, as the other two alternatives were ruled out above. A fourth
      // alternative would need its own branch before this one.
      const auto& bridged = std::get<BridgedNetworkAttachment>(device.attachment);
      // IFNAMSIZ counts the closing NUL, so on Linux a name has at most 15 characters.
      if (!isValidTag(bridged.interfaceName) || bridged.interfaceName.size() >= IFNAMSIZ)
        return invalid(prefix + ".attachment", "not a valid interface name");
    }
    if (device.macAddress) {
      if (!isValidMACAddress(*device.macAddress)) return invalid(prefix + ".macAddress", "not a MAC address");
      // The digits are known to be hex by now, so stoul cannot throw. The lowest bit of the first
      // byte marks a group address: 01 is refused, 02 passes.
      unsigned first = std::stoul(device.macAddress->substr(0, 2), nullptr, 16);
      if (first & 1) return invalid(prefix + ".macAddress", "a multicast address cannot name an interface");
    }
  }

  std::set<std::string> tags;
  for (std::size_t i = 0; i < directoryShares.size(); ++i) {
    std::string prefix = "directoryShares[" + std::to_string(i) + "]";
    const DirectoryShare& share = directoryShares[i];
    if (!isValidTag(share.tag)) return invalid(prefix + ".tag", "letters, digits, '.', '_' and '-' only (1 to 36)");
    if (!tags.insert(share.tag).second) return invalid(prefix + ".tag", "the tag is used twice");
    std::error_code ec;
    if (!share.hostPath.is_absolute() || !fs::is_directory(share.hostPath, ec))
      return invalid(prefix + ".hostPath", "not an existing directory given by an absolute path");
  }

  for (std::size_t i = 0; i < displays.size(); ++i) {
    const Display& display = displays[i];
    if (display.width == 0 || display.height == 0 || display.width > maximumDisplayDimension ||
        display.height > maximumDisplayDimension)
      return invalid("displays[" + std::to_string(i) + "]", "width and height must lie in 1 to 16384");
  }

  // Counted before the entries are looked at, so 17 devices are reported as "gpuDevices" even if
  // one of them is bad too.
  if (gpuDevices.size() > maximumGPUDevices) return invalid("gpuDevices", "at most 16 devices");
  for (std::size_t i = 0; i < gpuDevices.size(); ++i) {
    std::string prefix = "gpuDevices[" + std::to_string(i) + "]";
    const GPUDevice& gpu = gpuDevices[i];
    if (!isOpen(gpu.descriptor) || !isStreamSocket(gpu.descriptor))
      return invalid(prefix + ".descriptor", "not an open stream socket");
    if (gpu.scanoutCount < 1 || gpu.scanoutCount > maximumGPUScanouts)
      return invalid(prefix + ".scanoutCount", "must lie in 1 to 16");
  }

  if (audio && !audio->output && !audio->input) return invalid("audio", "needs an output or an input stream");

  for (std::size_t i = 0; i < serialPorts.size(); ++i) {
    std::string prefix = "serialPorts[" + std::to_string(i) + "]";
    const SerialPort& port = serialPorts[i];
    // A descriptor open for both directions passes here and below, since just the opposite one-way
    // mode is refused.
    if (!isOpen(port.guestInput) || accessMode(port.guestInput) == O_WRONLY)
      return invalid(prefix + ".guestInput", "not an open, readable descriptor");
    if (!isOpen(port.guestOutput) || accessMode(port.guestOutput) == O_RDONLY)
      return invalid(prefix + ".guestOutput", "not an open, writable descriptor");
  }
  return {};
}

}  // namespace halcyte
