// File transfer over hybrid vsock against a raw Unix stream copy of the same
// bytes, both measured in this run (goal: ratio >= 0.9 each way), and the
// process's memory growth while a large file is received and sent (goal: a
// few MiB: files are spooled and streamed, never held whole).
//
//   Receive: a stand-in guest writes FILE_META, 1 MiB FILE_DATA frames and
//   FILE_END; the bridge spools the file. Baseline: the same bytes over a
//   Unix stream, written to a file by the reader.
//   Send: sendFile() of a file; the stand-in guest reads every frame.
//   Baseline: the file read and written to a Unix stream, read by a peer.
//
//   file_transfer_bench [megabytes, default 1024]

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/vm/hybrid_vsock_device.h"
#include "Platform/vm/hybrid_vsock_protocol.h"
#include "SandboxEngine/bridges/file_transfer_bridge.h"
#include "SandboxEngine/bridges/file_transfer_frame.h"

namespace {

using namespace halcyte;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = kFileTransferChunkBytes;

UniqueFd connectTo(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads until `bytes` arrived; with `out` >= 0 writes them there.
void receiveAll(int fd, std::size_t bytes, int out) {
  std::string buffer(kChunk, '\0');
  for (std::size_t got = 0; got < bytes;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) std::abort();
    if (out >= 0 && ::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) std::abort();
    got += static_cast<std::size_t>(n);
  }
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

long residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

std::pair<UniqueFd, UniqueFd> unixPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

struct Round {
  double rawReceive, vsockReceive, rawSend, vsockSend;
  long receiveGrowthKiB, sendGrowthKiB;
};

Round measure(std::size_t bytes);

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the application does
  std::size_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // The baseline and the bridge are measured back to back in each round, so
  // that background load falls on both alike; the median round is reported.
  std::vector<double> receiveRatio, sendRatio, rawReceive, vsockReceive, rawSend, vsockSend;
  long receiveGrowthKiB = 0, sendGrowthKiB = 0;
  for (int i = 0; i < rounds; ++i) {
    Round r = measure(bytes);
    rawReceive.push_back(r.rawReceive);
    vsockReceive.push_back(r.vsockReceive);
    rawSend.push_back(r.rawSend);
    vsockSend.push_back(r.vsockSend);
    receiveRatio.push_back(r.vsockReceive / r.rawReceive);
    sendRatio.push_back(r.vsockSend / r.rawSend);
    receiveGrowthKiB = std::max(receiveGrowthKiB, r.receiveGrowthKiB);
    sendGrowthKiB = std::max(sendGrowthKiB, r.sendGrowthKiB);
  }
  auto mib = [](std::vector<double> v) { return median(std::move(v)) / (1 << 20); };
  std::printf("%zu MiB file, 1 MiB frames, median of %d rounds\n", bytes >> 20, rounds);
  std::printf("receive  raw unix stream to file  %7.0f MiB/s  (baseline)\n", mib(rawReceive));
  std::printf("receive  hybrid vsock, spooled    %7.0f MiB/s  ratio %.2f\n", mib(vsockReceive), median(receiveRatio));
  std::printf("send     raw file to unix stream  %7.0f MiB/s  (baseline)\n", mib(rawSend));
  std::printf("send     hybrid vsock, streamed   %7.0f MiB/s  ratio %.2f\n", mib(vsockSend), median(sendRatio));
  std::printf("memory growth while receiving     %7.1f MiB (largest round)\n", receiveGrowthKiB / 1024.0);
  std::printf("memory growth while sending       %7.1f MiB (largest round)\n", sendGrowthKiB / 1024.0);
  return 0;
}

Round measure(std::size_t bytes) {
  char pattern[] = "/tmp/hx-ftb-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  fs::path dir(pattern);
  fs::create_directory(dir / "spool");
  fs::create_directory(dir / "vm");
  fs::permissions(dir / "vm", fs::perms::owner_all);
  std::string chunk(kChunk, '\x5a');

  // Baseline receive: the same bytes over a Unix stream into a file.
  double rawReceive;
  {
    auto [writer, reader] = unixPair();
    UniqueFd out(::open((dir / "raw-in").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto begin = Clock::now();
    std::thread guest([&, fd = writer.get()] {
      for (std::size_t sent = 0; sent < bytes; sent += kChunk) sendAll(fd, chunk.data(), kChunk);
    });
    receiveAll(reader.get(), bytes, out.get());
    guest.join();
    rawReceive = bytes / seconds(begin);
    fs::remove(dir / "raw-in");
  }

  AsioMainExecutor executor;
  HybridVsockDevice device(dir / "vm");
  FileTransferBridge bridge(device, dir / "spool", executor);
  fs::path receivedPath;
  bridge.onFileReceived = [&](const std::string&, const fs::path& path) { receivedPath = path; };
  long rssBefore = residentKiB();
  long rssPeak = rssBefore;

  // Receive over hybrid vsock.
  UniqueFd guest = connectTo(dir / "vm" / hybrid_vsock::listenerSocketName(FileTransferBridge::kPort));
  if (!executor.runUntil([&] { return bridge.isConnected(); }, 10s)) std::abort();
  double vsockReceive;
  {
    auto begin = Clock::now();
    std::thread sender([&, fd = guest.get()] {
      std::string head = encodeFrame(FileTransferFrameType::fileMeta, encodeFileMeta("big.bin", bytes));
      sendAll(fd, head.data(), head.size());
      std::string frame = encodeFrameHeader(FileTransferFrameType::fileData, kChunk) + chunk;
      for (std::size_t sent = 0; sent < bytes; sent += kChunk) sendAll(fd, frame.data(), frame.size());
      std::string end = encodeFrame(FileTransferFrameType::fileEnd);
      sendAll(fd, end.data(), end.size());
    });
    while (receivedPath.empty()) {
      executor.runFor(10ms);
      rssPeak = std::max(rssPeak, residentKiB());
    }
    sender.join();
    vsockReceive = bytes / seconds(begin);
    if (fs::file_size(receivedPath) != bytes) std::abort();
  }

  long sendBefore = residentKiB();
  long sendPeak = sendBefore;

  // Baseline send: the file read and written into a Unix stream.
  double rawSend;
  {
    auto [writer, reader] = unixPair();
    auto begin = Clock::now();
    std::thread peer([&, fd = reader.get()] { receiveAll(fd, bytes, -1); });
    UniqueFd in(::open(receivedPath.c_str(), O_RDONLY | O_CLOEXEC));
    std::string buffer(kChunk, '\0');
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      sendAll(writer.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    peer.join();
    rawSend = bytes / seconds(begin);
  }

  // Send over hybrid vsock: the guest reads every frame.
  double vsockSend;
  {
    std::size_t frames = (bytes + kChunk - 1) / kChunk;
    std::size_t wire = 16 + encodeFileMeta("x", 0).size() - 1 + receivedPath.filename().string().size() +
                       frames * 16 + bytes + 16;
    auto begin = Clock::now();
    std::atomic<bool> done = false;
    std::thread peer([&, fd = guest.get()] {
      receiveAll(fd, wire, -1);
      done = true;
    });
    bridge.sendFile(receivedPath);
    while (!executor.runUntil([&] { return done.load(); }, 10ms)) sendPeak = std::max(sendPeak, residentKiB());
    peer.join();
    vsockSend = bytes / seconds(begin);
  }

  bridge.stop();
  device.shutdown();
  fs::remove_all(dir);
  return {rawReceive, vsockReceive, rawSend, vsockSend, rssPeak - rssBefore, sendPeak - sendBefore};
}
