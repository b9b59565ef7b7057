#pragma once

// The unprivileged NAT uplink: a passt process that carries one guest's
// frames to the host's network with its own address translation and DNS
// forwarding. passt keeps a single guest MAC and address, so each VM needs a
// passt of its own, told the guest's address (it answers ARP for every other
// address, the guest's duplicate-address probe included). passt speaks frames with a 4-byte big-endian length over a
// stream socket; we hand it one end of a socketpair, so no socket path exists
// that another local process could connect to.
//
// Start waits until passt answers an ARP request for the gateway (passt
// answers it itself), so an uplink is handed out only once passt carries
// frames; the whole start has a time limit, and a passt that never answers
// fails it with an error that names the guest address the uplink serves.
//
// passt runs with --no-map-gw: by default it maps the gateway address onto the
// host's loopback, which would let every guest reach host services such as the
// automation API. It also runs with no port forwards, so nothing on the host
// side can reach into the guests, and without its own DHCP and IPv6 services,
// since the switch answers DHCP itself.
//
// passt's own output goes to a log file of its own in the runtime directory,
// never to the terminal of the command that started it; a failed start
// quotes its end.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/subprocess.h"
#include "Platform/core/unique_fd.h"
#include "Platform/net/framed_stream_interface.h"
#include "Platform/net/packet_interface.h"

namespace halcyte {

struct PasstOptions {
  std::string program = "passt";  // looked up on PATH
  std::uint32_t gateway = 0;       // the switch's gateway; also where guests send DNS
  std::uint32_t guestAddress = 0;  // the address of the one guest this passt serves
  int prefixLength = 24;
  int mtu = 1500;  // frames carry at most mtu + 14 bytes
  std::uint64_t guestMAC = 0x020000000001;  // the guest's MAC: the start's ARP request comes from it
  std::chrono::milliseconds startTimeout{5000};  // the whole start, until passt has answered
};

enum class PasstError {
  notInstalled,  // no passt program
  startFailed,   // the socketpair or the process could not be made
  exited,        // passt ended at once (see its standard error)
  noAnswer,      // passt runs but did not answer within the start's time limit
};

struct PasstFailure {
  PasstError error;
  std::string detail;
  std::uint32_t guestAddress = 0;  // the guest the uplink serves, named in the description
  std::string description() const;
};

// Where passt's own output goes while it runs: a file that is removed with
// this object (the process has ended by then).
class PasstLog {
 public:
  PasstLog(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  PasstLog(PasstLog&& other) noexcept : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}
  PasstLog& operator=(PasstLog&&) = delete;
  ~PasstLog();

  int fd() const { return fd_.get(); }
  // Its last lines, for the reason of a failed start.
  std::string tail() const;

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

class PasstUplink final : public PacketInterface {
 public:
  // Starts passt. The process lives until this object is destroyed.
  static Result<std::unique_ptr<PasstUplink>, PasstFailure> start(const PasstOptions& options);

  // The argument vector passt is started with; `fd` is its end of the socketpair.
  static std::vector<std::string> arguments(const PasstOptions& options, int fd);

  ~PasstUplink() override;

  std::size_t maxFrameSize() const override { return stream_.maxFrameSize(); }
  Result<void, PacketFailure> send(std::span<const std::uint8_t> frame) override { return stream_.send(frame); }
  Result<std::size_t, PacketFailure> receive(std::span<std::uint8_t> buffer) override {
    return stream_.receive(buffer);
  }
  void shutdown() override { stream_.shutdown(); }

  pid_t pid() const { return process_.pid(); }

 private:
  PasstUplink(Subprocess process, UniqueFd socket, std::size_t maxFrame, std::unique_ptr<PasstLog> log)
      : log_(std::move(log)), process_(std::move(process)), stream_(std::move(socket), maxFrame) {}

  std::unique_ptr<PasstLog> log_;  // declared first: outlives the process
  Subprocess process_;
  FramedStreamInterface stream_;
};

}  // namespace halcyte
