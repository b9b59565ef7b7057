#pragma once

// A running session VM as the pool hands it to a session, and what retiring
// it gives back. Copies of a WarmVM share the objects they refer to, so every
// copy sees one retirement state and one network diagnosis.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "Platform/vm/virtual_machine.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/vm/boot_detector.h"
#include "SandboxEngine/vm/ephemeral_disk.h"
#include "SandboxEngine/vm/network_probe.h"
#include "SandboxEngine/vm/serial_waiter.h"
#include "SandboxEngine/vm/vm_network.h"

namespace halcyte {

// The two console pipes of a VM and their reader.
struct ConsolePipes {
  // The longest line the guest's console takes whole, its line feed not
  // counted. A canonical-mode terminal holds 4,096 bytes a line; of a longer
  // line it drops the excess (a closing quote among it) yet the line feed
  // still ends the line, so a shell would be left inside an open quote and
  // swallow every line typed after it.
  static constexpr std::size_t kMaxLineBytes = 4095;

  UniqueFd inputRead, inputWrite;    // the host writes inputWrite; the guest reads inputRead
  UniqueFd outputRead, outputWrite;  // the guest writes outputWrite; the host reads outputRead
  std::shared_ptr<BootDetector> reader;

  // Writes a line to the guest's console (adds the line feed); a line over
  // kMaxLineBytes is refused with a log line and nothing is written.
  bool type(const std::string& line);
  // Stops the reader, then closes the four ends in order.
  void close();
};

struct RetirementState {
  bool started = false;    // the retirement task has begun
  bool completed = false;  // every resource is back
};

struct WarmVM {
  std::shared_ptr<RetirementState> retirement = std::make_shared<RetirementState>();
  std::shared_ptr<VirtualMachine> vm;
  std::shared_ptr<EphemeralDisk> ephemeralDisk;
  std::shared_ptr<ConsolePipes> console;
  std::shared_ptr<VMNetworkAttachment> networkFilter;
  std::shared_ptr<SerialWaiter> serialWaiter;
  std::optional<std::string> macAddress;
  std::shared_ptr<NetworkDiagnosisBox> networkDiagnosisBox = std::make_shared<NetworkDiagnosisBox>();
  std::string bootedNetworkMode = "nat";
  bool requestedMetalRenderer = false;
  std::shared_ptr<HostGraphicsSession> graphicsSession;
  std::vector<std::shared_ptr<HostGraphicsSession>> additionalGraphicsSessions;
  // The memory the VM was booted with: the balloon's full size.
  std::uint64_t bootedMemorySize = 0;

  bool resourcesReleased() const { return retirement->completed; }
  NetworkDiagnosis networkDiagnosis() const { return networkDiagnosisBox->value(); }
  bool networkReady() const { return networkDiagnosis() == NetworkDiagnosis::ok; }
  std::vector<std::shared_ptr<HostGraphicsSession>> graphicsSessions() const {
    std::vector<std::shared_ptr<HostGraphicsSession>> all;
    if (graphicsSession) all.push_back(graphicsSession);
    all.insert(all.end(), additionalGraphicsSessions.begin(), additionalGraphicsSessions.end());
    return all;
  }
};

}  // namespace halcyte
