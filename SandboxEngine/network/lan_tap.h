#pragma once

// Puts this process on a host network: an AF_PACKET socket bound to a named
// interface exchanges raw Ethernet frames with that network (CAP_NET_RAW).
// The tap has a MAC address of its own (made up, locally administered);
// the interface is put into promiscuous mode so that frames for that address
// arrive, and the tap delivers frames addressed to it and group-addressed
// frames, as a bridged interface would. Frames are without the frame check
// sequence; frames this process sends are not delivered back.
//
// onFrame runs on the tap's reader thread ("io.halcyte.lantap"), one frame at
// a time; it may call write() and stop(), but must not destroy the tap.
// write() and stop() may be called from any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "Platform/net/read_waiter.h"

namespace halcyte {

class LANTap {
 public:
  using MACAddress = std::array<std::uint8_t, 6>;
  using FrameHandler = std::function<void(std::vector<std::uint8_t> frame)>;

  // The Ethernet minimum without the frame check sequence; shorter frames
  // are padded with zeros.
  static constexpr std::size_t kMinimumFrame = 60;
  static constexpr std::size_t kDefaultMaxPacketSize = 1600;

  // A running tap, or nothing when the interface cannot be opened (the line
  // "[LANTap] bridged start on <name> failed: …" says why).
  static std::unique_ptr<LANTap> create(const std::string& interfaceName, FrameHandler onFrame);
  ~LANTap();  // stop()
  LANTap(const LANTap&) = delete;
  LANTap& operator=(const LANTap&) = delete;

  const std::string& interfaceName() const { return interfaceName_; }
  const MACAddress& macAddress() const { return macAddress_; }
  std::size_t maxPacketSize() const { return maxPacketSize_; }
  std::string macString() const { return macString(macAddress_); }

  // Sends one frame; nothing after stop().
  void write(std::vector<std::uint8_t> frame);
  // Stops the tap; a second call does nothing.
  void stop();

  static std::optional<MACAddress> parseMAC(std::string_view text);
  static std::string macString(std::span<const std::uint8_t> bytes);

 private:
  LANTap(std::string interfaceName, FrameHandler onFrame) : interfaceName_(std::move(interfaceName)), onFrame_(std::move(onFrame)) {}
  void drain();
  bool accepts(std::span<const std::uint8_t> frame) const;

  const std::string interfaceName_;
  MACAddress macAddress_{};
  std::size_t maxPacketSize_ = kDefaultMaxPacketSize;
  FrameHandler onFrame_;
  std::atomic<bool> stopped_{false};
  std::mutex writeLock_;  // serialises writes, and closing against them
  UniqueFd socket_;
  ReadWaiter waiter_;
  std::thread reader_;
};

}  // namespace halcyte
