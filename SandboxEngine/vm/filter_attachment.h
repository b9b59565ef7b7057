#pragma once

// A VM's network attachment that is a network filter: the VM's end of the
// filter's socket pair, its filtering switches, and its stop.

#include <cstdint>
#include <memory>
#include <string>

#include "SandboxEngine/network/network_filter.h"
#include "SandboxEngine/vm/vm_network.h"

namespace halcyte {

class FilterAttachment final : public VMNetworkAttachment {
 public:
  explicit FilterAttachment(std::unique_ptr<NetworkFilter> filter) : filter_(std::move(filter)) {}
  int vmDescriptor() const override { return filter_->vmFileHandle(); }
  void activateFiltering() override { filter_->activateFiltering(); }
  void activatePortFiltering(const std::string& ports) override { filter_->activatePortFiltering(ports); }
  std::uint64_t packetCount() const override { return filter_->packetCount(); }
  void stop() override { filter_->stop(); }

 private:
  std::unique_ptr<NetworkFilter> filter_;
};

}  // namespace halcyte
