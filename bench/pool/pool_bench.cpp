// VM pool timings on the loopback machine, each against a baseline measured
// in the same run:
//   boot      claim of a dedicated VM (boot to prepared VM) vs the simulated
//             guest's own start-up (spawn until its login prompt); the disk
//             is a stand-in (an empty file), and the same claim with the
//             platform's disk cloner and a 64 MiB base image is printed
//             beside it, for information (the cloner's cost depends on
//             whether the file system can reflink)
//   warm      claim of a pre-warmed VM vs the same baseline; its host share
//             is the claim less the simulated agent's own part (connect,
//             read the document, answer), measured alone for the same
//             document. The simulated agent closes its directory watch only
//             after answering, so that close's occasional wait for the
//             kernel (milliseconds) lands in neither side
//   push      the configuration push of a large document vs a raw write of
//             the same bytes over a Unix socketpair
//   console   100 MB of console text through the serial waiter vs a plain
//             append-and-search loop with the same trimming

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/paths.h"
#include "Platform/core/subprocess.h"
#include "Platform/vm/loopback_machine.h"
#include "SandboxEngine/base/console_decoder.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "SandboxEngine/vm/serial_waiter.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_socket_device.h"
#include "testing/fake_vm_network.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/pool_test_support.h"
#include "testing/test_support.h"

using namespace halcyte;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median of `runs` measurements.
template <class F>
double median(int runs, F measure) {
  std::vector<double> values;
  for (int i = 0; i < runs; ++i) values.push_back(measure());
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double guestStartMs() {
  auto started = Clock::now();
  SubprocessOptions options;
  options.argv = {testing::guestSimulatorPath().string()};
  options.pipeStdin = options.pipeStdout = true;
  auto guest = Subprocess::spawn(options);
  std::string seen;
  char buffer[4096];
  while (seen.find("login:") == std::string::npos) {
    ssize_t n = ::read(guest->stdoutFd(), buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, std::size_t(n));
  }
  double ms = milliseconds(Clock::now() - started);
  guest->terminate(0ms);
  return ms;
}

// A Unix stream socket listening at `path`.
UniqueFd listenAt(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 4) != 0)
    return UniqueFd();
  return fd;
}

std::string documentFrame(const std::string& document) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = char((document.size() >> (24 - 8 * i)) & 0xff);
  return frame + document;
}

// The simulated agent's part of a warm claim: the agent already waits (as it
// does from boot); the host starts listening on port 5000, and the clock runs
// until the agent's "OK" is in.
double agentMs(const std::string& document) {
  testing::TempDir dir;
  UniqueFd guestSocket = listenAt(dir / "vsock");
  SubprocessOptions options;
  options.argv = {testing::guestSimulatorPath().string(), "--vsock-fd", "3", "--run", "sim-agent 5000"};
  options.pipeStdin = options.pipeStdout = true;
  options.inheritedDescriptors = {{guestSocket.get(), 3}};
  auto guest = Subprocess::spawn(options);
  if (!guest) return -1;
  std::string seen;
  char buffer[4096];
  while (seen.find("login:") == std::string::npos) {
    ssize_t n = ::read(guest->stdoutFd(), buffer, sizeof buffer);
    if (n <= 0) return -1;
    seen.append(buffer, std::size_t(n));
  }
  std::this_thread::sleep_for(20ms);  // the agent is now waiting for the listener
  std::string frame = documentFrame(document);
  auto started = Clock::now();
  UniqueFd listener = listenAt(dir / "vsock_5000");
  UniqueFd channel(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::size_t sent = 0;
  while (channel && sent < frame.size()) {
    ssize_t n = ::write(channel.get(), frame.data() + sent, frame.size() - sent);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  std::string reply;
  while (channel && reply.find('\n') == std::string::npos) {
    ssize_t n = ::read(channel.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, std::size_t(n));
  }
  double ms = milliseconds(Clock::now() - started);
  guest->terminate(0ms);
  return reply == "OK\n" ? ms : -1;
}

enum class Cloner { standIn, platform };

struct Pool {
  AsioMainExecutor executor;
  testing::TempDir dir;
  UserDefaults defaults{std::filesystem::path{}};
  testing::FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  std::shared_ptr<VMPool> pool;

  explicit Pool(Cloner cloner = Cloner::standIn) {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    auto storage = testing::writeBootableImage(dir.path());
    if (cloner == Cloner::platform) {
      // A sparse base image the size of a small disk, as the stage timing uses.
      std::ofstream(storage / "linux-base.img", std::ios::binary | std::ios::trunc).seekp((64 << 20) - 1).put('\0');
    }
    VMPoolEnvironment env{executor, defaults, host, macPool, std::make_shared<testing::FakeVMNetworkProvider>()};
    env.makeMachine = [this](VirtualMachineConfiguration configuration)
        -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      LoopbackMachineOptions options;
      options.guestProgram = testing::guestSimulatorPath();
      options.guestArguments = {"--alias", "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-agent 5000"};
      options.socketRoot = dir.path();
      auto machine = LoopbackMachine::create(std::move(configuration), executor, options);
      if (!machine) return fail(machine.error());
      return std::shared_ptr<VirtualMachine>(std::move(*machine));
    };
    env.cloneDisk = cloner == Cloner::platform ? platformDiskCloner() : testing::emptyFileCloner();
    // The settle delay after the prompt is a fixed wait; measure the host's own work.
    env.boot.settleDelay = 0ms;
    VMPoolSettings settings;
    settings.storageDir = storage;
    settings.experimentalGPU = false;
    pool = VMPool::create(VMConfig({2, "us", true, "en_US"}), settings, std::move(env));
  }

  template <class T>
  T run(Task<T> task) {
    std::optional<T> result;
    spawn(std::move(task), [&](std::optional<T> value, std::exception_ptr) { result = std::move(value); });
    executor.runUntil([&] { return result.has_value(); }, 30s);
    return *result;
  }
  void runVoid(Task<void> task) {
    bool done = false;
    spawn(std::move(task), [&](std::exception_ptr) { done = true; });
    executor.runUntil([&] { return done; }, 30s);
  }
};

double claimMs(bool warm, Cloner cloner = Cloner::standIn) {
  Pool p(cloner);
  if (warm) p.runVoid(p.pool->warmUp());
  auto started = Clock::now();
  auto vm = p.run(p.pool->claim(ClaimRequest{VMConfig({2, "us", true, "en_US"})}));
  double ms = milliseconds(Clock::now() - started);
  if (vm) p.run(p.pool->releaseResources(*vm));
  return ms;
}

std::string largeDocument() {
  VMConfig config({2, "us", true, "en_US"});
  for (int i = 0; i < 20; ++i) config.rootCAs.push_back(std::string(2000, 'A' + i % 26));
  config.vpnMode = VPNMode::openVPN;
  config.openVPNConfig = std::string(64 * 1024, 'o');
  testing::FakeHostSettings host;
  UserDefaults defaults{std::filesystem::path{}};
  return buildSessionConfigDocument(config, {}, host, defaults).json.dump();
}

double pushMs(const std::string& document) {
  AsioMainExecutor executor;
  testing::FakeSocketDevice device;
  std::thread agent([&] {
    std::optional<UniqueFd> channel;
    while (!(channel = device.connectFromGuest(SessionConfigPush::kPort))) std::this_thread::sleep_for(100us);
    std::string got;
    char buffer[65536];
    while (got.size() < document.size() + 4) {
      ssize_t n = ::read(channel->get(), buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, std::size_t(n));
    }
    (void)!::write(channel->get(), "OK\n", 3);
  });
  auto started = Clock::now();
  std::optional<PushOutcome> outcome;
  spawn(SessionConfigPush::serve(executor, &device, document, PushTimings{}),
        [&](std::optional<PushOutcome> value, std::exception_ptr) { outcome = value; });
  executor.runUntil([&] { return outcome.has_value(); }, 30s);
  double ms = milliseconds(Clock::now() - started);
  agent.join();
  return ms;
}

double rawWriteMs(const std::string& document) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread reader([&] {
    std::size_t got = 0;
    char buffer[65536];
    while (got < document.size() + 4) {
      ssize_t n = ::read(fds[1], buffer, sizeof buffer);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    (void)!::write(fds[1], "OK\n", 3);
  });
  auto started = Clock::now();
  std::string frame = std::string(4, '\0') + document;
  std::size_t sent = 0;
  while (sent < frame.size()) sent += std::size_t(std::max<ssize_t>(0, ::write(fds[0], frame.data() + sent, frame.size() - sent)));
  char reply[16];
  (void)!::read(fds[0], reply, sizeof reply);
  double ms = milliseconds(Clock::now() - started);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return ms;
}

void consoleFeeding() {
  constexpr std::size_t kTotal = 100u << 20;
  std::string chunk;
  while (chunk.size() < 4096) chunk += "[  12.345678] systemd[1]: Started session-c1.scope - Session c1 of user chrome.\n";
  testing::FakeMainExecutor fake;
  auto waiter = SerialWaiter::create(fake);
  waiter->probe("HALCYTE_NET_NEVER", std::chrono::hours(1), [](SerialWaiter::WaitResult) {});
  ConsoleDecoder decoder;
  auto started = Clock::now();
  std::size_t largest = 0;
  std::size_t round = 0;
  for (std::size_t fed = 0; fed < kTotal; fed += chunk.size()) {
    waiter->feed(decoder.decode(chunk));
    if (++round % 256 == 0) largest = std::max(largest, waiter->bufferedText().size());
  }
  double waiterMs = milliseconds(Clock::now() - started);

  started = Clock::now();
  std::string buffer;
  std::size_t hits = 0;
  for (std::size_t fed = 0; fed < kTotal; fed += chunk.size()) {
    buffer += chunk;
    hits += buffer.find("HALCYTE_NET_NEVER") != std::string::npos;
    if (buffer.size() > SerialWaiter::kBufferLimit) buffer.erase(0, buffer.size() - SerialWaiter::kBufferKeep);
  }
  double rawMs = milliseconds(Clock::now() - started);
  std::printf("console  100 MB through the waiter %.0f ms, plain loop %.0f ms, ratio %.2f; buffer never above %zu bytes%s\n",
              waiterMs, rawMs, waiterMs / rawMs, largest, hits ? " (unexpected hit)" : "");
}

// Host-side stages of one boot, each timed on its own with the pool's own parts.
void bootStages(double guestMs) {
  testing::TempDir dir;
  auto base = dir / "linux-base.img";
  {
    std::ofstream(base, std::ios::binary).seekp((64 << 20) - 1).put('\0');
  }
  auto cloner = platformDiskCloner();
  double cloneMs = median(5, [&] {
    auto target = dir / ("clone-" + UUID::random().string() + ".img");
    auto started = Clock::now();
    auto made = cloner(base, target);
    double ms = milliseconds(Clock::now() - started);
    std::filesystem::remove(target);
    return made ? ms : -1.0;
  });
  MACAddressPool macs(dir / "macs");
  double macMs = median(9, [&] {
    auto started = Clock::now();
    auto mac = macs.claim();
    double ms = milliseconds(Clock::now() - started);
    if (mac) macs.release(*mac);
    return ms;
  });
  for (const char* name : {"vmlinuz", "initrd"}) (void)writeFileAtomically(dir / name, "x");
  LinuxImageManager images(dir.path());
  UserDefaults defaults{std::filesystem::path{}};
  VMConfig config({2, "us", true, "en_US"});
  testing::FakeVMNetworkAttachment attachment;
  double configMs = median(9, [&] {
    auto started = Clock::now();
    auto hardware = images.buildLinuxVMConfig(base, config, false,
                                              VirtualMachineConfiguration::FileHandleNetworkAttachment{attachment.vmDescriptor()},
                                              std::string("02:00:00:00:00:01"), defaults);
    hardware.serialPorts = {{0, 1}};
    bool valid = hardware.validate().ok();
    return valid ? milliseconds(Clock::now() - started) : -1.0;
  });
  std::printf("stages   clone %.2f ms, MAC %.2f ms, configuration %.3f ms; guest start %.1f ms\n", cloneMs, macMs,
              configMs, guestMs);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  double guest = median(5, guestStartMs);
  double cold = median(5, [] { return claimMs(false); });
  double warm = median(5, [] { return claimMs(true); });
  double coldCloned = median(5, [] { return claimMs(false, Cloner::platform); });
  std::printf("boot     cold claim %.1f ms, simulated guest start %.1f ms, ratio %.2f (host share %.1f ms)\n", cold,
              guest, cold / guest, cold - guest);
  std::printf("boot     cold claim with the platform's disk cloner %.1f ms, with the stand-in %.1f ms (for information)\n",
              coldCloned, cold);
  double agent = median(9, [] {
    testing::FakeHostSettings host;
    UserDefaults defaults{std::filesystem::path{}};
    return agentMs(buildSessionConfigDocument(VMConfig({2, "us", true, "en_US"}), {}, host, defaults).json.dump());
  });
  std::printf("warm     warm claim %.1f ms, ratio to guest start %.2f (host share %.2f ms, simulated agent %.2f ms)\n",
              warm, warm / guest, warm - agent, agent);
  bootStages(guest);

  for (auto [name, document] : {std::pair<const char*, std::string>{"typical", buildSessionConfigDocument(
                                    VMConfig({2, "us", true, "en_US"}), {}, *std::make_unique<testing::FakeHostSettings>(),
                                    UserDefaults(std::filesystem::path{})).json.dump()},
                                {"large", largeDocument()}}) {
    double push = median(9, [&] { return pushMs(document); });
    double raw = median(9, [&] { return rawWriteMs(document); });
    std::printf("push     %s document (%zu bytes) %.3f ms, raw socket write %.3f ms, ratio %.2f\n", name, document.size(),
                push, raw, push / raw);
  }
  consoleFeeding();
  return 0;
}
