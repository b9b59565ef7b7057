// Frames per second through the packet interfaces, against the raw socketpair
// loop measured in the same run.

#include <sys/socket.h>

#include <cstdlib>

#include "Platform/net/datagram_socket_interface.h"
#include "Platform/net/framed_stream_interface.h"
#include "bench/network/frame_bench.h"

using namespace halcyte;
using namespace halcyte::bench;

namespace {

constexpr int kFrames = 200000;

// Aborts in every build type, so a failed setup call or a lost frame ends the run and is not timed
// as a fast one.
void check(bool ok) {
  if (!ok) std::abort();
}

// One thread plays both ends: an iteration puts a frame into a and takes it out of b before the
// next send, so at most one frame is queued and no thread wake-up is timed.
double datagramInterface(std::size_t size) {
  auto pair = createDatagramSocketPair();
  check(pair.ok());
  DatagramSocketInterface a(std::move(pair->first)), b(std::move(pair->second));
  std::vector<std::uint8_t> frame(size, 0x5a), buffer(kEthernetMaxFrame);
  return framesPerSecond(
      [&] {
        check(a.send(frame).ok());
        check(b.receive(buffer).ok());
      },
      kFrames);
}

double framedStream(std::size_t size) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  // Each UniqueFd takes over its descriptor, so both ends close on return. A stream socket keeps
  // no message boundaries, so frame ends have to be marked inside the byte stream.
  FramedStreamInterface a{UniqueFd(fds[0])}, b{UniqueFd(fds[1])};
  std::vector<std::uint8_t> frame(size, 0x5a), buffer(kEthernetMaxFrame);
  return framesPerSecond(
      [&] {
        check(a.send(frame).ok());
        check(b.receive(buffer).ok());
      },
      kFrames);
}

}  // namespace

int main() {
  printHeader();
  for (std::size_t size : {kSmallFrame, kFullFrame}) {
    // Measured anew for each size, because it is the baseline of the three rows below.
    double raw = rawSocketpairLoop(size, kFrames);
    printRow("raw socketpair send/recv", size, raw, raw);
    printRow("datagram socketpair interface", size, datagramInterface(size), raw);
    printRow("passt framing (stream socketpair)", size, framedStream(size), raw);
  }
  return 0;
}
