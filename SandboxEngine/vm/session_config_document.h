#pragma once

// The session configuration document: the one JSON object that carries every
// switch and secret of a browser session into the guest (served on port 5000).
// Feature switches are written, as true, only when on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/uuid.h"
#include "SandboxEngine/vmconfig/managed_mtls_material.h"
#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

class HostSettings;
class UserDefaults;

// Everything besides the VMConfig that the document depends on.
struct SessionConfigInputs {
  std::optional<UUID> profileID;
  bool hasProfileDisk = false;
  std::optional<std::string> profileDiskKey;  // secret
  bool restoreSession = false;

  std::string bootedNetworkMode = "nat";               // of the claimed VM
  std::optional<std::string> primaryGraphicsBackend;   // backendName of the VM's first GPU session
  std::int64_t graphicsSessionCount = 0;

  // Managed profile of `profileID`, when it has one.
  std::optional<ManagedMTLSMaterial> mtls;
  std::optional<nlohmann::json> managedSettings;  // setting name -> JSON value
  std::optional<std::string> traceEndpoint;       // the trace-ingest URL whose scheme and host are sent

  // Camera resolution for (device, quality); absent: 1280 x 720.
  std::function<std::pair<std::int64_t, std::int64_t>(const std::optional<std::string>&, WebcamQuality)>
      webcamResolutionProbe;
  std::optional<std::string> appVersion;
  std::int64_t currentTime = 0;  // seconds since 1970
  bool debugShell = false;       // HALCYTE_DEBUG_VUDORE is set
};

struct SessionConfigDocument {
  nlohmann::ordered_json json;
  bool linkSenderOn = false;  // "linkSender" was written (the user's switch or the managed override)
};

// Builds the document. Reads the app-wide settings ("vm.extraChromeFlags",
// "vm.gpuCompositing", "vm.chromeEnvExtra", "vm.displayHz", "vm.mtu",
// key repeat, display scale) from `defaults` and the host from `host`.
SessionConfigDocument buildSessionConfigDocument(const VMConfig& config, const SessionConfigInputs& inputs,
                                                 HostSettings& host, const UserDefaults& defaults);

// A browser-store extension identifier: exactly 32 letters from a to p.
bool isWellFormedExtensionID(std::string_view id);

// The homepage as logged: any user name or password in it is masked.
std::string redactedURLForLog(const std::string& url);

}  // namespace halcyte
