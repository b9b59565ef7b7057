/*
 * Wraps a loopback machine in a fixture that tests drive entirely through text on the guest's
 * console. Commands go in through one pipe as typed lines, and a reader thread appends whatever
 * the guest prints on the other pipe to one growing buffer. The helpers learn of guest events by
 * searching that buffer for the simulator's "sim: ..." lines, and waits are woken when the reader
 * adds to it. The mutex guards the buffer, which is never trimmed, so a search from its start also
 * finds old events.
 */
#include "testing/loopback_vm_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "testing/built_paths.h"

namespace halcyte::testing {

std::filesystem::path guestSimulatorPath() { return built::kGuestSimPath; }

namespace {

// The loop variable is unsigned so that bytes from 0x80 up give a valid index: 0xab yields
// digits[10] and digits[11], "ab".
std::string toHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Takes two digits at a time and ignores an odd last one; std::stoi throws when a pair does not
// start with a hex digit.
std::string fromHex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// Close-on-exec keeps these ends from leaking into programs started elsewhere in the process; a
// leaked write end would hold back the reader's end of file.
void makePipe(UniqueFd ends[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
}

}  // namespace

LoopbackVM::LoopbackVM(MainExecutor& executor, Options options) : executor_(executor) {
  makePipe(consoleIn_);
  makePipe(consoleOut_);
  VirtualMachineConfiguration configuration;
  configuration.cpuCount = 2;
  configuration.memorySize = options.memorySize;
  configuration.socketDevice = options.socketDevice;
  configuration.memoryBalloon = options.memoryBalloon;
  configuration.entropy = true;
  configuration.displays = options.displays;
  // The configuration gets bare descriptor numbers while the fixture keeps ownership, so the pipes
  // must exist before this point.
  configuration.serialPorts.push_back({consoleIn_[0].get(), consoleOut_[1].get()});
  for (int fd : options.networkDescriptors)
    configuration.networkDevices.push_back({VirtualMachineConfiguration::FileHandleNetworkAttachment{fd}, std::nullopt});

  LoopbackMachineOptions machineOptions;
  machineOptions.guestProgram = guestSimulatorPath();
  for (auto& command : options.bootCommands) {
    machineOptions.guestArguments.push_back("--run");
    machineOptions.guestArguments.push_back(command);
  }
  auto created = LoopbackMachine::create(std::move(configuration), executor_, std::move(machineOptions));
  if (!created) throw std::runtime_error(created.error().description());
  machine_ = std::move(created).value();
  // Started last: if creation throws above, no running thread is left behind in a half-built
  // object.
  reader_ = std::thread([this] { readConsole(); });
}

// The order matters: end of file arrives once no write end is open, and the join would hang
// without it.
LoopbackVM::~LoopbackVM() {
  machine_.reset();           // kills and reaps the guest
  consoleOut_[1].reset();     // the reader sees end of file
  if (reader_.joinable()) reader_.join();
}

void LoopbackVM::readConsole() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(consoleOut_[0].get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lock(mutex_);
    console_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

// The condition runs with mutex_ held, so it must read console_ directly; calling console() or
// guestReceived() there would lock the mutex twice.
bool LoopbackVM::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, condition);
}

bool LoopbackVM::boot(std::chrono::milliseconds timeout) {
  machine_->start(nullptr);
  return waitForConsole("login:", timeout);
}

// A pipe may take only part of the text, so the loop continues from what was written. A failed
// write is not reported; callers notice when their wait times out.
void LoopbackVM::type(const std::string& line) {
  std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(consoleIn_[1].get(), text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string LoopbackVM::console() const {
  std::lock_guard lock(mutex_);
  return console_;
}

bool LoopbackVM::waitForConsole(const std::string& text, std::chrono::milliseconds timeout) {
  return waitFor([&] { return console_.find(text) != std::string::npos; }, timeout);
}

// For "sim: channel 3 open 5000\n" and the suffix "open 5000" this returns 3. Matching through the
// line feed keeps a half-read line from counting.
int LoopbackVM::findChannelEvent(const std::string& suffix, std::size_t from) const {
  // "sim: channel <id> <suffix>\n", searched from `from` (mutex_ held).
  static const std::regex pattern("sim: channel ([0-9]+) ([a-z]+ [0-9]+)\n");
  auto begin = std::sregex_iterator(console_.begin() + static_cast<std::ptrdiff_t>(from), console_.end(), pattern);
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    if ((*it)[2] == suffix) return std::stoi((*it)[1]);
  }
  return -1;
}

bool LoopbackVM::guestListen(std::uint32_t port) {
  type("sim-listen " + std::to_string(port));
  // The line feed stops port 500 from matching the line for port 5000.
  return waitForConsole("sim: listening " + std::to_string(port) + "\n");
}

int LoopbackVM::guestConnect(std::uint32_t port, std::chrono::milliseconds timeout) {
  std::size_t from;
  {
    std::lock_guard lock(mutex_);
    // Marks the end of the output before the command is typed, so an earlier connection to the
    // same port is not mistaken for this one.
    from = console_.size();
  }
  type("sim-connect " + std::to_string(port));
  int id = -1;
  std::string failed = "sim: connect " + std::to_string(port) + " failed";
  waitFor(
      [&] {
        id = findChannelEvent("open " + std::to_string(port), from);
        return id >= 0 || console_.find(failed, from) != std::string::npos;
      },
      timeout);
  return id;
}

// Searches from the start of the output, so it returns the first channel ever accepted on the
// port, even one from before the call.
int LoopbackVM::waitForGuestAccepted(std::uint32_t port, std::chrono::milliseconds timeout) {
  int id = -1;
  waitFor(
      [&] {
        id = findChannelEvent("accepted " + std::to_string(port), 0);
        return id >= 0;
      },
      timeout);
  return id;
}

void LoopbackVM::guestSend(int channel, const std::string& line) {
  type("sim-send " + std::to_string(channel) + " " + line);
}

// Sent as hex because a raw line feed among the bytes would end the console command early.
void LoopbackVM::guestSendBytes(int channel, const std::string& bytes) {
  type("sim-sendhex " + std::to_string(channel) + " " + toHex(bytes));
}

void LoopbackVM::guestClose(int channel) { type("sim-close " + std::to_string(channel)); }

std::string LoopbackVM::guestReceived(int channel) const {
  std::lock_guard lock(mutex_);
  std::string prefix = "sim: channel " + std::to_string(channel) + " data ";
  std::string bytes;
  for (std::size_t at = console_.find(prefix); at != std::string::npos; at = console_.find(prefix, at + 1)) {
    std::size_t end = console_.find('\n', at);
    // The rest of this line has not been read yet; a later call picks it up whole.
    if (end == std::string::npos) break;
    bytes += fromHex(console_.substr(at + prefix.size(), end - at - prefix.size()));
  }
  return bytes;
}

bool LoopbackVM::waitForGuestReceived(int channel, const std::string& bytes, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string received = guestReceived(channel);
    // Once enough bytes are in, the answer is final: extra or different bytes return false without
    // waiting for the deadline.
    if (received.size() >= bytes.size()) return received == bytes;
    std::unique_lock lock(mutex_);
    // Output that arrives between the check and this lock has already sent its notification, so
    // the wait is cut into 20 ms slices and the check repeated.
    changed_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return guestReceived(channel) == bytes;
}

bool LoopbackVM::waitForGuestChannelClosed(int channel, std::chrono::milliseconds timeout) {
  return waitForConsole("sim: channel " + std::to_string(channel) + " closed\n", timeout);
}

void LoopbackVM::guestSendFrame(std::size_t index, const std::string& frame) {
  type("sim-frame " + std::to_string(index) + " " + toHex(frame));
}

}  // namespace halcyte::testing
