#pragma once

// The virtual hardware of one VM, as a plain value. The engine fills it in;
// a backend (QemuMachine, LoopbackMachine) consumes it only after validate()
// accepted it, so no backend ever sees a bad value.
//
// Descriptors in the configuration (network sockets, console pipes) are
// borrowed: the caller keeps them open until the machine has stopped. The
// backend hands duplicates to the VM process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/vm/gpu_device_link.h"

namespace halcyte {

struct VirtualMachineConfiguration {
  struct LinuxBootLoader {
    std::filesystem::path kernel;
    std::optional<std::filesystem::path> initialRamdisk;
    std::string commandLine;
  };

  enum class DiskFormat { raw, qcow2 };

  struct BlockDevice {
    std::filesystem::path path;
    bool readOnly = false;
    DiskFormat format = DiskFormat::raw;
  };

  // One end of a SOCK_DGRAM socketpair; one Ethernet frame per datagram.
  struct FileHandleNetworkAttachment {
    int descriptor = -1;
  };
  // A TAP interface already created on the host (bridged mode).
  struct BridgedNetworkAttachment {
    std::string interfaceName;
  };
  // A connected stream socket to a NAT of the VM's own (a passt process):
  // frames preceded by a 4-byte big-endian length.
  struct StreamNetworkAttachment {
    int descriptor = -1;
  };
  using NetworkAttachment =
      std::variant<FileHandleNetworkAttachment, BridgedNetworkAttachment, StreamNetworkAttachment>;

  struct NetworkDevice {
    NetworkAttachment attachment;
    // "xx:xx:xx:xx:xx:xx"; none lets the backend choose a random locally
    // administered address (never a fixed default shared by every VM).
    std::optional<std::string> macAddress;
  };

  struct DirectoryShare {
    std::string tag;
    std::filesystem::path hostPath;
    bool readOnly = false;
  };

  struct Display {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t pixelsPerInch = 0;  // 0: the backend's default
  };

  // A paravirtual GPU whose queues a vhost-user back end of this process
  // serves: `descriptor` is the front end's end of a connected stream socket
  // (borrowed), `link` what the machine and the back end share.
  struct GPUDevice {
    int descriptor = -1;
    std::uint32_t scanoutCount = 1;
    std::shared_ptr<GPUDeviceLink> link;
  };

  struct Audio {
    bool output = true;
    bool input = true;
  };

  // A console port: the guest reads what the host writes into the pipe whose
  // read end is `guestInput`, and writes into the pipe whose write end is
  // `guestOutput`.
  struct SerialPort {
    int guestInput = -1;
    int guestOutput = -1;
  };

  std::uint32_t cpuCount = 1;
  std::uint64_t memorySize = 512ull << 20;  // bytes
  std::optional<LinuxBootLoader> bootLoader;
  std::vector<BlockDevice> blockDevices;
  std::vector<NetworkDevice> networkDevices;
  std::vector<DirectoryShare> directoryShares;
  std::vector<Display> displays;
  std::vector<GPUDevice> gpuDevices;
  std::optional<Audio> audio;
  bool entropy = false;
  bool memoryBalloon = false;
  bool socketDevice = false;  // one virtio socket device at most
  std::vector<SerialPort> serialPorts;
  bool usbKeyboard = false;
  bool usbPointer = false;
  // A clipboard-sharing agent port on the guest's console device.
  bool clipboardSharing = false;

  // Limits of what any backend here can run.
  static constexpr std::uint32_t maximumCPUCount = 64;
  static constexpr std::uint64_t minimumMemorySize = 64ull << 20;
  static constexpr std::uint64_t maximumMemorySize = 1ull << 40;
  static constexpr std::uint32_t maximumDisplayDimension = 16384;
  static constexpr std::size_t maximumGPUDevices = 16;
  static constexpr std::uint32_t maximumGPUScanouts = 16;

  struct Invalid {
    std::string field;   // e.g. "blockDevices[0].path"
    std::string reason;  // e.g. "the file does not exist"
    std::string description() const;
  };

  // Checks every field; names the first bad one.
  Result<void, Invalid> validate() const;

  // Parses "xx:xx:xx:xx:xx:xx" (either case).
  static bool isValidMACAddress(const std::string& text);
  // A random unicast, locally administered address.
  static std::string randomMACAddress();
  // Tags and interface names end up in device option strings and mount
  // commands: letters, digits, '.', '_' and '-' only.
  static bool isValidTag(const std::string& text);
};

}  // namespace halcyte
