#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/core/subprocess.h"
#include "Platform/net/tap_interface.h"

namespace halcyte {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A network namespace made for one test and deleted after it, so that the
// devices it creates never touch the host's own network.
class TestNamespace {
 public:
  TestNamespace() : name_("hx-tap-" + std::to_string(::getpid())) {
    auto added = runSubprocess({"ip", "netns", "add", name_}, {}, std::chrono::seconds(10));
    if (!added.ok() || !added->status.success()) {
      reason_ = added.ok() ? added->standardError : added.error().description();
      return;
    }
    created_ = true;
    fd_.reset(::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) reason_ = "cannot open /run/netns/" + name_;
  }
  ~TestNamespace() {
    if (created_) (void)runSubprocess({"ip", "netns", "delete", name_}, {}, std::chrono::seconds(10));
  }

  bool usable() const { return fd_.valid(); }
  const std::string& reason() const { return reason_; }

  // Runs `command` inside the namespace.
  bool run(std::vector<std::string> command) const {
    std::vector<std::string> argv = {"ip", "netns", "exec", name_};
    argv.insert(argv.end(), command.begin(), command.end());
    auto ran = runSubprocess(argv, {}, std::chrono::seconds(10));
    return ran.ok() && ran->status.success();
  }

  // Runs `work` on a thread that has entered the namespace (a namespace is
  // per thread, so the test's own thread stays where it is).
  template <class Work>
  void inside(Work work) const {
    std::thread thread([&] {
      ASSERT_EQ(::setns(fd_.get(), CLONE_NEWNET), 0) << std::strerror(errno);
      work();
    });
    thread.join();
  }

 private:
  std::string name_;
  std::string reason_;
  bool created_ = false;
  UniqueFd fd_;
};

Bytes broadcastFrame(std::size_t size, std::uint8_t tag) {
  Bytes frame(size, tag);
  std::memset(frame.data(), 0xff, 6);
  const std::uint8_t source[6] = {0x02, 0, 0, 0, 0, tag};
  std::memcpy(frame.data() + 6, source, 6);
  frame[12] = 0x88;  // local experimental EtherType: no stack in the namespace answers it
  frame[13] = 0xb5;
  return frame;
}

// Bridged mode: a frame a VM writes into its TAP device crosses the host
// bridge to the other devices on it, whole.
TEST(TapInterface, CarriesFramesAcrossAHostBridgeInsideATestNamespace) {
  TestNamespace ns;
  if (!ns.usable()) GTEST_SKIP() << "cannot create a network namespace (needs root and iproute2): " << ns.reason();
  ASSERT_TRUE(ns.run({"ip", "link", "add", "hxbr0", "type", "bridge"}));
  ASSERT_TRUE(ns.run({"ip", "link", "set", "hxbr0", "up"}));

  ns.inside([&] {
    TapOptions options;
    options.bridge = "hxbr0";
    auto first = TapInterface::create(options);
    if (!first.ok()) GTEST_SKIP() << "cannot create a TAP device: " << first.error().description();
    auto second = TapInterface::create(options);
    ASSERT_TRUE(second.ok()) << second.error().description();
    EXPECT_NE((*first)->name(), (*second)->name());

    Bytes frame = broadcastFrame(kEthernetMaxFrame, 7);
    // A new bridge port may still drop the very first frames; send until one arrives.
    Bytes buffer(kEthernetMaxFrame);
    bool arrived = false;
    for (int attempt = 0; attempt < 50 && !arrived; ++attempt) {
      ASSERT_TRUE((*first)->send(frame).ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (;;) {
        // Read what is queued (IPv6 chatter of the new devices included), no more.
        pollfd fd{(*second)->fd(), POLLIN, 0};
        if (::poll(&fd, 1, 0) != 1) break;
        auto got = (*second)->receive(buffer);
        ASSERT_TRUE(got.ok()) << got.error().description();
        if (Bytes(buffer.begin(), buffer.begin() + *got) == frame) arrived = true;
      }
    }
    EXPECT_TRUE(arrived);
  });
}

TEST(TapInterface, RefusesANameTooLongForTheKernel) {
  TapOptions options;
  options.name = "a-name-far-too-long-for-ifnamsiz";
  auto tap = TapInterface::create(options);
  ASSERT_FALSE(tap.ok());
  EXPECT_EQ(tap.error().code, EINVAL);
}

}  // namespace
}  // namespace halcyte
