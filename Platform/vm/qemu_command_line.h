#pragma once

// The qemu-system argument vector for a validated configuration. A pure
// function of its inputs, so that the exact command line is tested as a
// golden value.
//
// Values inside QEMU option strings ("file=...,format=raw") are escaped by
// doubling commas, so that no path can add options of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/vm/virtual_machine_configuration.h"

namespace halcyte {

struct QemuLaunchPlan {
  enum class Accelerator { kvm, tcg };

  std::string binary = "qemu-system-x86_64";
  std::string machineType = "q35";
  Accelerator accelerator = Accelerator::tcg;
  std::string tcgCPU;  // -cpu under TCG; empty: QEMU's default model
  int qmpDescriptor = 3;  // a connected stream socket, numbered as in the child
  // One per network device: the child's descriptor number of a file-handle
  // attachment (ignored for bridged devices).
  std::vector<int> networkDescriptors;
  // One per network device: the address to use (the configured one, or a
  // random one chosen by the caller).
  std::vector<std::string> macAddresses;
  // One per GPU device: the child's descriptor number of its vhost-user
  // connection.
  std::vector<int> gpuDescriptors;
  std::optional<std::uint32_t> guestCID;  // when the configuration has a socket device
  // One per directory share: the vhost-user socket of its virtiofsd, or empty
  // for a 9p share.
  std::vector<std::filesystem::path> virtiofsSockets;
  // The vhost-user socket of the user-space vsock device; empty: kernel
  // vhost-vsock with `guestCID`. The device serves the guest CID itself.
  std::filesystem::path vsockDeviceSocket;
  std::string audioDriver = "none";  // -audiodev driver: none, pa, alsa
  bool startPaused = true;            // -S: the controller continues once QMP is up
  // -incoming defer: the machine waits for migrate-incoming (a saved state).
  bool incomingDeferred = false;
  // -display dbus,p2p=yes: the display is reached by a D-Bus client that QMP
  // add_client hands over; otherwise -display none.
  bool dbusDisplay = false;
};

// Doubles every comma of a value placed inside a QEMU option string.
std::string qemuOptionValue(std::string_view value);

std::vector<std::string> qemuArguments(const VirtualMachineConfiguration& configuration, const QemuLaunchPlan& plan);

}  // namespace halcyte
