// The download drawer's file work against the bare work underneath it, both
// measured in this run, with the process's memory growth (goal: a few MiB:
// files are streamed, never held whole).
//
//   Hash: VirusTotalClient::sha256OfFile over a file, against `sha256sum` of
//   the same file. Goal: ratio >= 0.9.
//   Receive: a stand-in guest sends the file over hybrid vsock; the bridge
//   spools it, the drawer moves it into its folder, and the stored file is
//   hashed (as a scan begins). Baseline: the same bytes over a Unix stream
//   into a file.
//
//   file_exchange_bench [megabytes, default 1024] [rounds, default 3]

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

#include "BrowserBridges/files/virus_total_client.h"
#include "Platform/core/asio_main_executor.h"
#include "Platform/vm/hybrid_vsock_device.h"
#include "Platform/vm/hybrid_vsock_protocol.h"
#include "SandboxEngine/bridges/file_transfer_bridge.h"
#include "SandboxEngine/bridges/file_transfer_frame.h"
#include "halcyte/files-safety/file_drawer_model.h"

namespace {

using namespace halcyte;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = kFileTransferChunkBytes;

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

void sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

UniqueFd connectTo(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  // SAFETY: sockaddr_un is a sockaddr for connect(2).
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// Samples the resident size until stopped; the peak above the start.
class MemoryWatch {
 public:
  MemoryWatch() : start_(residentKiB()), peak_(start_) {
    thread_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), residentKiB());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  long stop() {
    stop_ = true;
    thread_.join();
    return peak_ - start_;
  }

 private:
  long start_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct Round {
  double rawHash, clientHash, rawReceive, drawerReceive;
  long hashGrowthKiB, receiveGrowthKiB;
};

Round measure(std::size_t bytes) {
  char pattern[] = "/tmp/hx-feb-XXXXXX";
  if (!::mkdtemp(pattern)) std::abort();
  fs::path dir(pattern);
  for (auto sub : {"spool", "vm", "drawers", "downloads"}) fs::create_directory(dir / sub);
  fs::permissions(dir / "vm", fs::perms::owner_all);
  std::string chunk(kChunk, '\x5a');
  {
    std::ofstream out(dir / "file.bin", std::ios::binary);
    for (std::size_t written = 0; written < bytes; written += kChunk) out.write(chunk.data(), kChunk);
  }

  Round round{};
  {
    auto begin = Clock::now();
    std::string command = "sha256sum " + (dir / "file.bin").string() + " > /dev/null";
    if (std::system(command.c_str()) != 0) std::abort();
    round.rawHash = bytes / seconds(begin);
  }
  {
    MemoryWatch memory;
    auto begin = Clock::now();
    if (!VirusTotalClient::sha256OfFile(dir / "file.bin")) std::abort();
    round.clientHash = bytes / seconds(begin);
    round.hashGrowthKiB = memory.stop();
  }
  fs::remove(dir / "file.bin");

  // Baseline: the bytes over a Unix stream into a file.
  {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    UniqueFd writer(fds[0]), reader(fds[1]);
    UniqueFd out(::open((dir / "raw").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    auto begin = Clock::now();
    std::thread guest([&, fd = writer.get()] {
      for (std::size_t sent = 0; sent < bytes; sent += kChunk) sendAll(fd, chunk.data(), kChunk);
      ::shutdown(fd, SHUT_WR);
    });
    std::string buffer(kChunk, '\0');
    for (;;) {
      ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      if (::write(out.get(), buffer.data(), static_cast<std::size_t>(n)) != n) std::abort();
    }
    guest.join();
    round.rawReceive = bytes / seconds(begin);
    fs::remove(dir / "raw");
  }

  // Through the bridge and the drawer, then hashed.
  {
    AsioMainExecutor executor;
    HybridVsockDevice device(dir / "vm");
    FileTransferBridge bridge(device, dir / "spool", executor);
    FileDrawerModel drawer({}, executor, FileDrawerModel::Environment{dir / "drawers", dir / "downloads", {}});
    drawer.attach(bridge);
    UniqueFd guest = connectTo(dir / "vm" / hybrid_vsock::listenerSocketName(FileTransferBridge::kPort));
    if (!executor.runUntil([&] { return bridge.isConnected(); }, 10s)) std::abort();
    MemoryWatch memory;
    auto begin = Clock::now();
    std::thread sender([&, fd = guest.get()] {
      std::string head = encodeFrame(FileTransferFrameType::fileMeta, encodeFileMeta("big.bin", bytes));
      sendAll(fd, head.data(), head.size());
      std::string frame = encodeFrameHeader(FileTransferFrameType::fileData, kChunk) + chunk;
      for (std::size_t sent = 0; sent < bytes; sent += kChunk) sendAll(fd, frame.data(), frame.size());
      std::string end = encodeFrame(FileTransferFrameType::fileEnd);
      sendAll(fd, end.data(), end.size());
    });
    auto stored = [&] { return !drawer.files().empty() && drawer.files()[0]->localURL().has_value(); };
    if (!executor.runUntil(stored, 600s)) std::abort();
    sender.join();
    if (!VirusTotalClient::sha256OfFile(*drawer.files()[0]->localURL())) std::abort();
    round.drawerReceive = bytes / seconds(begin);
    round.receiveGrowthKiB = memory.stop();
    drawer.detach();
    bridge.stop();
    device.shutdown();
  }
  fs::remove_all(dir);
  return round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // as the application does
  std::size_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024) << 20;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // Baseline and subject run back to back in each round, so that background
  // load falls on both alike; the median round is reported.
  std::vector<double> rawHash, clientHash, hashRatio, rawReceive, drawerReceive, receiveRatio;
  long hashGrowth = 0, receiveGrowth = 0;
  for (int i = 0; i < rounds; ++i) {
    Round r = measure(bytes);
    rawHash.push_back(r.rawHash);
    clientHash.push_back(r.clientHash);
    hashRatio.push_back(r.clientHash / r.rawHash);
    rawReceive.push_back(r.rawReceive);
    drawerReceive.push_back(r.drawerReceive);
    receiveRatio.push_back(r.drawerReceive / r.rawReceive);
    hashGrowth = std::max(hashGrowth, r.hashGrowthKiB);
    receiveGrowth = std::max(receiveGrowth, r.receiveGrowthKiB);
  }
  auto mib = [](std::vector<double> v) { return median(std::move(v)) / (1 << 20); };
  std::printf("%zu MiB file, median of %d rounds\n", bytes >> 20, rounds);
  std::printf("hash     sha256sum                      %7.0f MiB/s  (baseline)\n", mib(rawHash));
  std::printf("hash     VirusTotalClient, streamed     %7.0f MiB/s  ratio %.2f\n", mib(clientHash), median(hashRatio));
  std::printf("receive  raw unix stream to file        %7.0f MiB/s  (baseline)\n", mib(rawReceive));
  std::printf("receive  vsock, spool, drawer, hash     %7.0f MiB/s  ratio %.2f\n", mib(drawerReceive),
              median(receiveRatio));
  std::printf("memory growth while hashing             %7.1f MiB (largest round)\n", hashGrowth / 1024.0);
  std::printf("memory growth while receiving           %7.1f MiB (largest round)\n", receiveGrowth / 1024.0);
  return 0;
}
