#pragma once

// The guest sandbox specification: what a VM's guest enforces itself of a
// sandbox policy. It carries the policy's filesystem_policy, landlock and
// process sections as the values the author wrote, the keys of its network
// rules, the advisor's address, and the caller's working directories,
// strict-sandbox flag and sentry mode. Written into the guest as the JSON
// document `fileName`.
//
// The sections are read with the YAML reader alone, without the policy
// reader's checks, but under the same size cap and alias and depth bounds.
// Plain values; every operation is pure and may run on any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/policy/any_json_value.h"

namespace halcyte {

struct VizaRovavSandboxSpec {
  static constexpr std::string_view fileName = "vizarovav-sandbox.json";
  // The guest sentry agent's virtio-socket port.
  static constexpr std::uint32_t sentryVsockPort = 5841;

  std::optional<AnyJSONValue> filesystemPolicy;
  std::optional<AnyJSONValue> landlock;
  std::optional<AnyJSONValue> process;
  std::vector<std::string> networkPolicyNames;  // sorted by code point
  std::vector<std::string> workdirs;
  bool strictSandbox = false;
  std::string sentry = "off";  // "hard", "best_effort" or "off"

  VizaRovavSandboxSpec() = default;
  // Never fails; a sentry mode other than exactly "hard" or "best_effort" becomes "off".
  VizaRovavSandboxSpec(std::string_view policyYAML, std::vector<std::string> workdirs, bool strictSandbox,
                       std::string_view sentry);

  // The present, non-null sections among "filesystem_policy", "landlock" and
  // "process"; empty when the text does not load or its root is not a
  // mapping with text keys.
  static std::map<std::string, AnyJSONValue> sections(std::string_view policyYAML);
  // The sorted keys of the network_policies mapping; empty when it is not one.
  static std::vector<std::string> networkPolicyNamesOf(std::string_view policyYAML);
  // The sections as compact JSON with sorted keys: equal for texts whose three
  // sections hold equal values, whatever their layout; "{}" with none; empty
  // when the sections cannot be written as JSON.
  static std::string sectionsFingerprint(std::string_view policyYAML);

  // The document, pretty-printed with sorted keys; empty when it cannot be
  // written as JSON (a section holding a NaN or an infinity).
  std::string jsonData() const;
  // A section is present, or the sentry is not off.
  bool isActive() const;
  // The filesystem or the process section is present.
  bool confinesGuest() const;

  bool operator==(const VizaRovavSandboxSpec&) const = default;
};

}  // namespace halcyte
