#pragma once

// A TAP device: a kernel network interface whose frames this process reads
// and writes, one frame per read or write. Bridged mode puts the device into a
// host bridge, so that a VM appears on that bridge's network with its own MAC
// address. Creating a device needs CAP_NET_ADMIN.
//
// The device belongs to the network namespace of the thread that creates it.
// It exists while this object lives and disappears when the descriptor
// closes (it is not made persistent).

#include <memory>
#include <optional>
#include <string>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"
#include "Platform/net/packet_interface.h"
#include "Platform/net/read_waiter.h"

namespace halcyte {

struct TapOptions {
  // The device name; "%d" lets the kernel pick the number. At most 15 bytes.
  std::string name = "hxtap%d";
  // The host bridge to add the device to (bridged mode); none leaves it alone.
  std::optional<std::string> bridge;
  int mtu = 1500;
};

class TapInterface final : public PacketInterface {
 public:
  // Creates the device, sets its MTU, brings it up and adds it to the bridge.
  static Result<std::unique_ptr<TapInterface>, SystemError> create(const TapOptions& options);

  // The name the kernel gave the device.
  const std::string& name() const { return name_; }
  int fd() const { return device_.get(); }

  std::size_t maxFrameSize() const override { return maxFrameSize_; }
  // Writes never block: the descriptor is non-blocking, and a device whose
  // queue is full drops the frame.
  Result<void, PacketFailure> send(std::span<const std::uint8_t> frame) override;
  Result<std::size_t, PacketFailure> receive(std::span<std::uint8_t> buffer) override;
  void shutdown() override { waiter_.wake(); }

 private:
  TapInterface(UniqueFd device, std::string name, std::size_t maxFrameSize)
      : device_(std::move(device)), name_(std::move(name)), maxFrameSize_(maxFrameSize) {}

  UniqueFd device_;
  std::string name_;
  std::size_t maxFrameSize_;
  ReadWaiter waiter_;
};

}  // namespace halcyte
