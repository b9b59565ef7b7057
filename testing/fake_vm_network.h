/*
 * Each successful request goes through make(), which appends the kind to `made` and a shared
 * reference to `attachments`, so made[i] describes attachments[i] and a test can inspect an
 * attachment after its user has dropped it. A request told to fail returns null and adds to
 * neither list. The attachment itself filters nothing: its methods only note the calls in public
 * fields.
 */
#pragma once

// VMNetworkProvider whose filters are socketpairs, for tests of the VM pool.
// It records what the pool asked for and can be told to fail.

#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "SandboxEngine/vm/vm_network.h"

namespace halcyte::testing {

class FakeVMNetworkAttachment final : public VMNetworkAttachment {
 public:
  FakeVMNetworkAttachment() {
    // Datagram sockets keep message boundaries, so one write on either end arrives as one packet.
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds);
    vm_.reset(fds[0]);
    host_.reset(fds[1]);
  }
  int vmDescriptor() const override { return vm_.get(); }
  void activateFiltering() override { isolated = true; }
  void activatePortFiltering(const std::string& ports) override { portList = ports; }
  std::uint64_t packetCount() const override { return packets; }
  // Closes only the host end. The descriptor from vmDescriptor() stays open until the attachment
  // is destroyed, and `attachments` keeps it alive until then.
  void stop() override {
    stopped = true;
    host_.reset();
  }

  bool isolated = false;
  // Empty until activatePortFiltering() runs, which tells "never called" from a call with an empty
  // list.
  std::optional<std::string> portList;
  std::uint64_t packets = 0;
  bool stopped = false;

 private:
  UniqueFd vm_, host_;
};

class FakeVMNetworkProvider final : public VMNetworkProvider {
 public:
  bool hostNetworkAvailable() override { return hostUp; }
  void prepareSwitch(bool isolatePeers, std::optional<std::uint8_t>) override { lastIsolatePeers = isolatePeers; }
  std::shared_ptr<VMNetworkAttachment> switchAttachment(const std::string&) override {
    ++switchAttempts;
    return failSwitch ? nullptr : make("switch");
  }
  std::shared_ptr<VMNetworkAttachment> privateAttachment(const std::string&) override {
    ++privateAttempts;
    return failPrivate ? nullptr : make("private");
  }
  std::shared_ptr<VMNetworkAttachment> bridgedAttachment(const std::string& name, const std::string&) override {
    return failBridged ? nullptr : make("bridged:" + name);
  }

  bool hostUp = true;
  bool failSwitch = false, failPrivate = false, failBridged = false;
  bool lastIsolatePeers = false;
  // Counted before the failure flag is checked, so refused requests are included.
  int switchAttempts = 0, privateAttempts = 0;
  std::vector<std::string> made;
  std::vector<std::shared_ptr<FakeVMNetworkAttachment>> attachments;

 private:
  std::shared_ptr<VMNetworkAttachment> make(const std::string& kind) {
    made.push_back(kind);
    auto attachment = std::make_shared<FakeVMNetworkAttachment>();
    attachments.push_back(attachment);
    return attachment;
  }
};

}  // namespace halcyte::testing
