#pragma once

// The built-in NAT of a build VM when no filter can be had: a passt process
// of the VM's own on a stream socketpair, whose other end is the VM's network
// device (QEMU's stream netdev). passt serves DHCP on 192.168.64.0/24 (the
// guest gets .2, the gateway is .1) and forwards DNS sent to the gateway.
//
// It runs with --no-map-gw and without port forwards, so the gateway is not
// the host: no build VM reaches the host's loopback services through it (the
// user network of QEMU itself would map its host address onto every host
// loopback port). The process ends when this object is destroyed.

#include <memory>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/subprocess.h"
#include "Platform/core/unique_fd.h"

namespace halcyte {

class BuiltInNAT {
 public:
  static constexpr const char* kGateway = "192.168.64.1";
  static constexpr const char* kGuestAddress = "192.168.64.2";

  // Starts passt; the error text names what failed.
  static Result<std::unique_ptr<BuiltInNAT>, std::string> start(int mtu = 1500, std::string program = "passt");
  // The argument vector passt is started with; `fd` is its end of the socketpair.
  static std::vector<std::string> arguments(const std::string& program, int fd, int mtu);

  ~BuiltInNAT();
  BuiltInNAT(const BuiltInNAT&) = delete;
  BuiltInNAT& operator=(const BuiltInNAT&) = delete;

  // The VM's end, for a StreamNetworkAttachment (borrowed; open until stop).
  int vmDescriptor() const { return vmEnd_.get(); }
  // Ends passt and closes the VM's end. Idempotent.
  void stop();

 private:
  BuiltInNAT(Subprocess process, UniqueFd vmEnd) : process_(std::move(process)), vmEnd_(std::move(vmEnd)) {}

  Subprocess process_;
  UniqueFd vmEnd_;
  bool stopped_ = false;
};

}  // namespace halcyte
