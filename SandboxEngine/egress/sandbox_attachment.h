#pragma once

// What an egress policy needs of the sandbox policy attached to it. The sandbox
// policy engine supplies an implementation wrapping its parsed policy; the
// egress policy holds it by shared, immutable pointer and never looks further.
// Implementations are immutable values: every member is safe to call from any
// thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/policy/vizarovav_model.h"

namespace halcyte {

class SandboxAttachment {
 public:
  virtual ~SandboxAttachment() = default;

  // The YAML text the policy was read from; its stored form.
  virtual const std::string& source() const = 0;

  // Destination ports whose traffic the policy wants intercepted.
  virtual std::set<uint16_t> inspectedPorts() const = 0;

  // The sandbox policy's own equality.
  virtual bool equals(const SandboxAttachment& other) const = 0;

  // The policy's connection evaluation for one flow.
  virtual vizarovav::ConnectDecision evaluateConnect(const std::vector<std::string>& hostnames,
                                                     std::optional<uint32_t> ip, uint16_t port,
                                                     const std::optional<vizarovav::BinaryIdentity>& identity,
                                                     bool enforceBinaries) const = 0;
};

// Reads a stored sandbox policy text again; the error is the reader's message.
using SandboxReader = std::function<Result<std::shared_ptr<const SandboxAttachment>, std::string>(const std::string&)>;

}  // namespace halcyte
