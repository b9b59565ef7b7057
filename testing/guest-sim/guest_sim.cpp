// The simulated guest: the "VM" of a LoopbackMachine. It behaves like a tiny
// Linux guest on a serial console and is scripted through that console.
//
// Console (standard input and output):
//   boot      prints a banner, then "localhost login: "
//   input     every typed line is echoed, then run as a command:
//     echo <text>              prints <text> (markers on cue)
//     poweroff                 prints "reboot: Power down" and exits 0
//     sim-listen <port>        accepts host connections to <port>
//     sim-unlisten <port>      refuses them again
//     sim-connect <port>       connects to the host's listener on <port>
//     sim-send <id> <text>     writes <text> and a line feed to channel <id>
//     sim-sendhex <id> <hex>   writes raw bytes to channel <id>
//     sim-close <id>           closes channel <id>
//     sim-frame <n> <hex>      sends one frame on network device <n>
//     sim-exit <code>          exits at once with <code> (a crash)
//     sim-write <tag> <name> <text>   writes <text> and a line feed to file
//                              <name> of the share <tag>
//     sim-fill <tag> <name> <n>       writes <n> bytes "x" to that file
//     sim-transfer <disk> <kernel> <initrd> [<cut>]
//                              writes the host files <kernel> and <initrd> to
//                              block device <disk> (0 first) in the transfer
//                              disk's layout (sizes, SHA-256 digests, data),
//                              leaving out the initrd's last <cut> bytes
//     sim-tick <n> <ms> <text>  prints <text> <n> times, <ms> apart
//     sim-bytes <hex>          writes raw bytes to the console, no line feed
//     sim-agent <port>         the configuration agent: connects to the host's
//                              listener on <port> as soon as there is one
//                              (waiting up to 30 s),
//                              reads one length-prefixed document, prints
//                              "sim: config <length> <hex>", answers "OK", closes
//     sim-shell-agent <port>   the shell agent, in the background (sim_shell_agent.h)
//     sim-count <ms>           prints "count <n>" every <ms>, n kept in the
//                              guest's memory (sim_counter.h)
//     printf '<format>' <arg>...  %s and \n only; a pipe ends the line
//     export NAME=value        sets a variable; echo expands $NAME
//     stty -echo | stty echo   turns the terminal's echo of typed lines off and on
//     base64 -d > <path> <<'<END>'   a here-document: the typed lines up to
//                              <END> are decoded and kept as file <path>
//                              (in the guest's memory); "base64: invalid
//                              input" when they are not Base64
//     python3 <path>           runs a kept file's lines as commands (a
//                              script); an alias of python3 takes precedence
//     anything else            "sh: <word>: not found"
//   leading NAME=value words are skipped, as a shell's assignments would be
//   events    printed as lines beginning "sim: ":
//     sim: listening <port>
//     sim: channel <id> open <port>        (after sim-connect)
//     sim: channel <id> accepted <port>    (a host connection)
//     sim: channel <id> data <hex>
//     sim: channel <id> closed
//     sim: connect <port> failed
//     sim: refused <port>
//     sim: frame <n> <hex>
//
// Options: --vsock-fd N (the listening "<dir>/vsock" socket, whose directory
// also holds the host's "vsock_<port>" sockets), --net-fd N (repeatable),
// --run <command> (runs a command after the prompt, as if typed; repeatable),
// --alias <word>=<command>[;<command>...] (typing <word> runs the commands,
// as a guest script would, with one prompt at the end; repeatable), --share
// <tag>=<path> and --disk <path> (the machine's directory shares and block
// devices as host paths; repeatable), --boot-line <text> (printed before the login prompt;
// repeatable), --prompt-delay-ms N (then waits before the login prompt),
// --login none|root (none: no login prompt, as after a panic; root: the
// first typed line is the user name, "root" signs in and the prompt becomes
// "localhost:~# "), --poweroff ignore (neither "poweroff" nor SIGTERM stop it),
// --memory-fd N (the guest's memory), --resume-fd N (a restored guest: no
// boot, no prompt; it waits for one byte on N, then goes on from its memory).
// SIGTERM is the power button: the guest powers off.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/vm/hybrid_vsock_protocol.h"
#include "testing/guest-sim/sim_devtools.h"
#include "testing/guest-sim/sim_counter.h"
#include "testing/guest-sim/sim_draw.h"
#include "testing/guest-sim/sim_shell_agent.h"

namespace {

namespace hv = halcyte::hybrid_vsock;

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void guestSimSay(const std::string& line) { writeAll(1, line + "\n"); }

std::string hex(const char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    auto byte = static_cast<unsigned char>(data[i]);
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

bool unhex(const std::string& text, std::string& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    std::string pair = text.substr(i, 2);
    long value = std::strtol(pair.c_str(), &end, 16);
    if (*end) return false;
    out += static_cast<char>(value);
  }
  return true;
}

struct Channel {
  int fd;
  std::uint32_t port;
};

// A host connection whose "CONNECT <port>" line has not fully arrived.
struct Handshake {
  std::string line;
};

class Guest {
 public:
  int vsockFd = -1;
  std::string vsockDir;
  std::vector<int> netFds;
  std::vector<std::string> bootCommands;
  std::map<std::string, std::vector<std::string>> aliases;
  std::map<std::string, std::string> shares;
  std::vector<std::string> disks;
  int promptDelayMs = 0;
  std::vector<std::string> bootLines;
  std::string login = "any";
  bool ignorePowerOff = false;
  int resumeFd = -1;

  int run() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signalFd_ = signalfd(-1, &mask, SFD_CLOEXEC);
    signal(SIGPIPE, SIG_IGN);

    if (resumeFd >= 0) {
      char go;
      ssize_t n;
      while ((n = ::read(resumeFd, &go, 1)) < 0 && errno == EINTR) {
      }
      if (n != 1) return 0;  // the machine went away before resuming
      ::close(resumeFd);
      simResumeFromMemory();
    } else {
      guestSimSay("Linux version 6.1.0-sim (guest-sim) #1 SMP");
      guestSimSay("Run /init as init process");
      guestSimSay("Welcome to the simulated guest");
      for (auto& line : bootLines) guestSimSay(line);
      if (promptDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(promptDelayMs));
      if (login != "none") writeAll(1, "\nlocalhost login: ");
      awaitingUser_ = login == "root";
      for (auto& command : bootCommands) execute(command);
    }

    std::string input;
    bool stdinOpen = true;
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<int> kinds;  // 0 stdin, 1 signal, 2 vsock listener, 3 handshake, 4 channel, 5 net
      std::vector<int> keys;
      auto add = [&](int fd, int kind, int key) {
        fds.push_back({fd, POLLIN, 0});
        kinds.push_back(kind);
        keys.push_back(key);
      };
      if (stdinOpen) add(0, 0, 0);
      add(signalFd_, 1, 0);
      if (vsockFd >= 0) add(vsockFd, 2, 0);
      for (auto& [fd, handshake] : handshakes_) add(fd, 3, fd);
      for (auto& [id, channel] : channels_) add(channel.fd, 4, id);
      for (std::size_t i = 0; i < netFds.size(); ++i) add(netFds[i], 5, static_cast<int>(i));
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        switch (kinds[i]) {
          case 0: {
            char buffer[4096];
            ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n <= 0) {
              stdinOpen = false;
              break;
            }
            input.append(buffer, static_cast<std::size_t>(n));
            std::size_t newline;
            while ((newline = input.find('\n')) != std::string::npos) {
              std::string line = input.substr(0, newline);
              input.erase(0, newline + 1);
              if (!line.empty() && line.back() == '\r') line.pop_back();
              if (echo_) guestSimSay(line);  // the terminal's echo
              if (hereDocument_) {
                collect(line);
              } else if (awaitingUser_) {
                signIn(line);
              } else {
                execute(line);
              }
            }
            break;
          }
          case 1:
            if (!ignorePowerOff) powerOff();
            drainSignal();
            break;
          case 2: acceptHost(); break;
          case 3: readHandshake(keys[i]); break;
          case 4: readChannel(keys[i]); break;
          case 5: readFrame(keys[i]); break;
        }
      }
    }
  }

 private:
  void drainSignal() {
    signalfd_siginfo info;
    (void)!::read(signalFd_, &info, sizeof info);
  }

  void signIn(const std::string& user) {
    if (user != "root") {
      guestSimSay("Login incorrect");
      writeAll(1, "localhost login: ");
      return;
    }
    awaitingUser_ = false;
    promptText_ = "localhost:~# ";
    guestSimSay("Welcome to Alpine!");
    prompt();
  }

  [[noreturn]] void powerOff() {
    guestSimSay("reboot: Power down");
    std::exit(0);
  }

  void execute(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command.empty()) return prompt();
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
    // Leading NAME=value words set the command's environment, as in a shell.
    if (isAssignment(command) && !rest.empty()) return execute(rest);
    std::istringstream args(rest);

    if (auto alias = aliases.find(command); alias != aliases.end()) {
      // A script: its commands print no prompts of their own.
      ++scriptDepth_;
      for (auto& step : alias->second) execute(step);
      --scriptDepth_;
      return prompt();
    }
    if (command == "echo") {
      guestSimSay(expand(rest));
    } else if (command == "export") {
      if (auto equals = rest.find('='); equals != std::string::npos && isAssignment(rest.substr(0, equals + 1) + "x"))
        variables_[rest.substr(0, equals)] = rest.substr(equals + 1);
    } else if (command == "stty") {
      if (rest == "-echo") echo_ = false;
      if (rest == "echo") echo_ = true;
    } else if (command == "base64" && startHereDocument(rest)) {
      return;  // no prompt until the document ends
    } else if (command == "python3") {
      auto file = files_.find(rest);
      if (file == files_.end()) {
        guestSimSay("python3: can't open file '" + rest + "'");
      } else {
        ++scriptDepth_;
        std::istringstream lines(file->second);
        for (std::string step; std::getline(lines, step);) execute(step);
        --scriptDepth_;
      }
    } else if (command == "poweroff") {
      if (ignorePowerOff) return;
      powerOff();
    } else if (command == "printf") {
      printFormatted(rest);
    } else if (command == "sim-write" || command == "sim-fill") {
      std::string tag, name, text;
      args >> tag >> name;
      std::getline(args, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      if (command == "sim-fill") text = std::string(std::strtoull(text.c_str(), nullptr, 10), 'x');
      else text += "\n";
      writeShareFile(tag, name, text);
    } else if (command == "sim-transfer") {
      std::size_t disk = 0, cut = 0;
      std::string kernel, initrd;
      args >> disk >> kernel >> initrd;
      args >> cut;
      writeTransfer(disk, kernel, initrd, cut);
    } else if (command == "sim-tick") {
      int count = 0, ms = 0;
      args >> count >> ms;
      std::string text;
      std::getline(args, text);
      if (!text.empty() && text[0] == ' ') text.erase(0, 1);
      for (int i = 0; i < count; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        guestSimSay(text);
      }
    } else if (command == "sim-count") {
      std::string rest;
      std::getline(args, rest);
      simCount(rest);
    } else if (command == "sim-bytes") {
      std::string hexText, bytes;
      args >> hexText;
      if (unhex(hexText, bytes)) writeAll(1, bytes);
    } else if (command == "sim-exit") {
      int code = 1;
      args >> code;
      std::exit(code);
    } else if (command == "sim-listen") {
      std::uint32_t port = 0;
      if (args >> port) {
        listening_.insert(port);
        guestSimSay("sim: listening " + std::to_string(port));
      }
    } else if (command == "sim-unlisten") {
      std::uint32_t port = 0;
      if (args >> port) listening_.erase(port);
    } else if (command == "sim-connect") {
      std::uint32_t port = 0;
      if (args >> port) connectHost(port);
    } else if (command == "sim-shell-agent") {
      if (std::uint32_t port = 0; args >> port) halcyte::guest_sim::startShellAgent(vsockDir, port);
    } else if (command == "sim-agent") {
      std::uint32_t port = 0;
      if (args >> port) runConfigAgent(port);
    } else if (command == "sim-send" || command == "sim-sendhex") {
      int id = 0;
      args >> id;
      std::string payload;
      std::getline(args, payload);
      if (!payload.empty() && payload[0] == ' ') payload.erase(0, 1);
      std::string bytes = payload + "\n";
      if (command == "sim-sendhex" && !unhex(payload, bytes)) return prompt();
      if (auto it = channels_.find(id); it != channels_.end()) writeAll(it->second.fd, bytes);
    } else if (command == "sim-close") {
      int id = 0;
      args >> id;
      if (auto it = channels_.find(id); it != channels_.end()) {
        ::close(it->second.fd);
        channels_.erase(it);
      }
    } else if (command == "sim-draw") { simDraw(rest);
    } else if (command == "sim-frame") {
      std::size_t index = 0;
      std::string text, bytes;
      args >> index >> text;
      if (index < netFds.size() && unhex(text, bytes))
        ::send(netFds[index], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (halcyte::guest_sim::runDevToolsCommand(command, rest, vsockDir)) {
    } else {
      guestSimSay("sh: " + command + ": not found");
    }
    prompt();
  }

  void prompt() {
    if (scriptDepth_ == 0) writeAll(1, promptText_);
  }

  // $NAME of an exported variable, replaced by its value (unknown names by nothing).
  std::string expand(const std::string& text) const {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      std::size_t end = i + 1;
      while (text[i] == '$' && end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
        ++end;
      if (text[i] != '$' || end == i + 1) {
        out += text[i];
        continue;
      }
      if (auto it = variables_.find(text.substr(i + 1, end - i - 1)); it != variables_.end()) out += it->second;
      i = end - 1;
    }
    return out;
  }

  // "-d > <path> <<'<END>'" (or <<END) begins a here-document.
  bool startHereDocument(const std::string& rest) {
    std::istringstream words(rest);
    std::string flag, arrow, path, marker;
    words >> flag >> arrow >> path >> marker;
    if (flag != "-d" || arrow != ">" || path.empty() || marker.rfind("<<", 0) != 0) return false;
    marker.erase(0, 2);
    if (marker.size() >= 2 && marker.front() == '\'' && marker.back() == '\'') marker = marker.substr(1, marker.size() - 2);
    if (marker.empty()) return false;
    hereDocument_ = HereDocument{path, marker, {}};
    return true;
  }

  void collect(const std::string& line) {
    if (line != hereDocument_->marker) {
      hereDocument_->text += line;
      return;
    }
    std::string decoded;
    if (decodeBase64(hereDocument_->text, decoded)) {
      files_[hereDocument_->path] = decoded;
    } else {
      guestSimSay("base64: invalid input");
    }
    hereDocument_.reset();
    prompt();
  }

  static bool decodeBase64(const std::string& text, std::string& out) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 4) {
      std::uint32_t value = 0;
      int padding = 0;
      for (std::size_t j = 0; j < 4; ++j) {
        char c = text[i + j];
        if (c == '=' && i + 4 == text.size() && j >= 2) {
          ++padding;
          value <<= 6;
          continue;
        }
        auto at = alphabet.find(c);
        if (at == std::string::npos || padding) return false;
        value = (value << 6) | std::uint32_t(at);
      }
      out += char((value >> 16) & 0xff);
      if (padding < 2) out += char((value >> 8) & 0xff);
      if (padding < 1) out += char(value & 0xff);
    }
    return true;
  }

  static bool isAssignment(const std::string& word) {
    auto equals = word.find('=');
    if (equals == std::string::npos || equals == 0) return false;
    for (std::size_t i = 0; i < equals; ++i) {
      char c = word[i];
      bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
      if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
  }

  // printf with a quoted format: %s takes the next argument, \n is a line
  // feed; anything after a pipe is not run.
  void printFormatted(std::string rest) {
    if (auto pipe = rest.find('|'); pipe != std::string::npos) rest.erase(pipe);
    std::istringstream words(rest);
    std::string format;
    if (!rest.empty() && rest[0] == '\'') {
      auto close = rest.find('\'', 1);
      format = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      words.str(close == std::string::npos ? std::string() : rest.substr(close + 1));
    } else {
      words >> format;
    }
    std::vector<std::string> arguments;
    for (std::string word; words >> word;) arguments.push_back(word);
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
      if (format.compare(i, 2, "%s") == 0) {
        if (next < arguments.size()) out += arguments[next++];
        ++i;
      } else if (format.compare(i, 2, "\\n") == 0) {
        out += '\n';
        ++i;
      } else {
        out += format[i];
      }
    }
    writeAll(1, out);
  }

  void writeShareFile(const std::string& tag, const std::string& name, const std::string& text) {
    auto share = shares.find(tag);
    if (share == shares.end() || name.find('/') != std::string::npos) return guestSimSay("sim: no share " + tag);
    std::ofstream out(share->second + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
  }

  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return hex(reinterpret_cast<const char*>(digest), length);
  }

  // The transfer disk's layout: sizes and digests in the first block, the
  // kernel from 4096, the initrd from the next block boundary after it.
  void writeTransfer(std::size_t disk, const std::string& kernelPath, const std::string& initrdPath, std::size_t cut) {
    if (disk >= disks.size()) return guestSimSay("sim: no disk " + std::to_string(disk));
    std::string kernel = slurp(kernelPath), initrd = slurp(initrdPath);
    char sizes[33];
    std::snprintf(sizes, sizeof sizes, "%016zu%016zu", kernel.size(), initrd.size());
    std::string header = std::string(sizes, 32) + sha256Hex(kernel) + sha256Hex(initrd);
    int fd = ::open(disks[disk].c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return guestSimSay("sim: cannot open disk " + std::to_string(disk));
    auto put = [fd](const std::string& bytes, off_t offset) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    };
    put(header, 0);
    put(kernel, 4096);
    off_t initrdOffset = static_cast<off_t>((kernel.size() + 4095) / 4096 * 4096 + 4096);
    put(initrd.substr(0, initrd.size() - std::min(cut, initrd.size())), initrdOffset);
    ::fsync(fd);
    ::close(fd);
  }

  int addChannel(int fd, std::uint32_t port) {
    int id = nextChannel_++;
    channels_[id] = Channel{fd, port};
    return id;
  }

  void connectHost(std::uint32_t port) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = vsockDir + "/" + hv::listenerSocketName(port);
    if (fd < 0 || vsockDir.empty() || path.size() >= sizeof address.sun_path) {
      if (fd >= 0) ::close(fd);
      return guestSimSay("sim: connect " + std::to_string(port) + " failed");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return guestSimSay("sim: connect " + std::to_string(port) + " failed");
    }
    int id = addChannel(fd, port);
    guestSimSay("sim: channel " + std::to_string(id) + " open " + std::to_string(port));
  }

  // Connects to the host's `port` as soon as the host listens on it, within
  // `timeoutMs`. The directory is watched, so a listener socket is tried the
  // moment it appears; one that exists but does not accept yet (between the
  // host's bind and listen) is tried again shortly after. The watch goes to
  // `watch` for the caller to close once the exchange is over: closing an
  // inotify descriptor waits for the kernel's grace period, at times for
  // milliseconds, which a real agent does not spend between connecting and
  // answering.
  int connectWhenListening(std::uint32_t port, int timeoutMs, int& watch) {
    std::string path = vsockDir + "/" + hv::listenerSocketName(port);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (vsockDir.empty() || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch >= 0 && ::inotify_add_watch(watch, vsockDir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      ::close(watch);
      watch = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int connected = -1;
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        connected = fd;
        break;
      }
      bool absent = errno == ENOENT;
      ::close(fd);
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      // Absent: wait for the directory to change. Present but refusing: a
      // short pause (no event marks the host's listen call).
      auto delay = absent && watch >= 0 ? left : std::min<std::chrono::steady_clock::duration>(left, std::chrono::microseconds(200));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
      timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      pollfd p{watch, POLLIN, 0};
      ::ppoll(watch >= 0 ? &p : nullptr, watch >= 0 ? 1 : 0, &wait, nullptr);
      if (watch >= 0) {
        char events[4096];
        while (::read(watch, events, sizeof events) > 0) {
        }
      }
    }
    return connected;
  }

  // Reads exactly `length` bytes, waiting at most `timeoutMs` in all.
  static bool readExactly(int fd, std::string& out, std::size_t length, int timeoutMs) {
    while (out.size() < length) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      char buffer[65536];
      ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, length - out.size()));
      if (n <= 0) return false;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void runConfigAgent(std::uint32_t port) {
    int watch = -1;
    int fd = connectWhenListening(port, 30000, watch);
    std::string said;
    if (fd < 0) {
      said = "sim: connect " + std::to_string(port) + " failed";
    } else {
      said = exchangeConfig(fd);
      ::close(fd);
    }
    // After the answer: the close of the watch may wait (see connectWhenListening).
    if (watch >= 0) ::close(watch);
    guestSimSay(said);
  }

  // Reads the host's length-prefixed document and answers OK; returns the line to say.
  static std::string exchangeConfig(int fd) {
    std::string header, document;
    if (!readExactly(fd, header, 4, 30000)) return "sim: config failed";
    std::size_t length = (std::size_t(std::uint8_t(header[0])) << 24) | (std::size_t(std::uint8_t(header[1])) << 16) |
                         (std::size_t(std::uint8_t(header[2])) << 8) | std::size_t(std::uint8_t(header[3]));
    if (!readExactly(fd, document, length, 30000)) return "sim: config failed";
    writeAll(fd, "OK\n");
    return "sim: config " + std::to_string(length) + " " + hex(document.data(), document.size());
  }

  void acceptHost() {
    int fd = ::accept4(vsockFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) handshakes_[fd] = Handshake{};
  }

  void readHandshake(int fd) {
    Handshake& handshake = handshakes_[fd];
    // One byte at a time, so nothing after the newline is taken from the channel.
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) {
      ::close(fd);
      handshakes_.erase(fd);
      return;
    }
    handshake.line += c;
    if (c != '\n') {
      if (handshake.line.size() >= hv::maximumLineLength) {
        ::close(fd);
        handshakes_.erase(fd);
      }
      return;
    }
    auto port = hv::parseConnectLine(handshake.line);
    handshakes_.erase(fd);
    if (!port || !listening_.count(*port)) {
      if (port) guestSimSay("sim: refused " + std::to_string(*port));
      ::close(fd);
      return;
    }
    writeAll(fd, hv::okLine(*port));
    int id = addChannel(fd, *port);
    guestSimSay("sim: channel " + std::to_string(id) + " accepted " + std::to_string(*port));
  }

  void readChannel(int id) {
    Channel& channel = channels_[id];
    char buffer[4096];
    ssize_t n = ::read(channel.fd, buffer, sizeof buffer);
    if (n <= 0) {
      ::close(channel.fd);
      channels_.erase(id);
      guestSimSay("sim: channel " + std::to_string(id) + " closed");
      return;
    }
    guestSimSay("sim: channel " + std::to_string(id) + " data " + hex(buffer, static_cast<std::size_t>(n)));
  }

  void readFrame(int index) {
    char buffer[65536];
    ssize_t n = ::recv(netFds[static_cast<std::size_t>(index)], buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) guestSimSay("sim: frame " + std::to_string(index) + " " + hex(buffer, static_cast<std::size_t>(n)));
  }

  int signalFd_ = -1;
  bool awaitingUser_ = false;
  bool echo_ = true;
  struct HereDocument {
    std::string path, marker, text;
  };
  std::optional<HereDocument> hereDocument_;
  std::map<std::string, std::string> files_;      // written by here-documents
  std::map<std::string, std::string> variables_;  // exported
  int scriptDepth_ = 0;
  std::string promptText_ = "# ";
  std::set<std::uint32_t> listening_;
  std::map<int, Handshake> handshakes_;
  std::map<int, Channel> channels_;
  int nextChannel_ = 1;
};

std::string socketDirectory(int fd) {
  sockaddr_un address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  std::string path(address.sun_path);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  Guest guest;
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    if (i + 1 >= argc) {
      std::fprintf(stderr, "guest-sim: %s needs a value\n", option.c_str());
      return 2;
    }
    std::string value = argv[++i];
    if (option == "--vsock-fd") {
      guest.vsockFd = std::atoi(value.c_str());
      guest.vsockDir = socketDirectory(guest.vsockFd);
    } else if (option == "--memory-fd") {
      simAttachMemory(std::atoi(value.c_str()));
    } else if (option == "--resume-fd") {
      guest.resumeFd = std::atoi(value.c_str());
    } else if (option == "--net-fd") {
      guest.netFds.push_back(std::atoi(value.c_str()));
    } else if (option == "--run") {
      guest.bootCommands.push_back(value);
    } else if (option == "--alias") {
      auto equals = value.find('=');
      if (equals == std::string::npos) {
        std::fprintf(stderr, "guest-sim: --alias needs <word>=<commands>\n");
        return 2;
      }
      auto& steps = guest.aliases[value.substr(0, equals)];
      std::string list = value.substr(equals + 1);
      std::size_t start = 0;
      while (start <= list.size()) {
        auto end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) steps.push_back(list.substr(start, end - start));
        start = end + 1;
      }
    } else if (option == "--share") {
      auto equals = value.find('=');
      if (equals == std::string::npos) {
        std::fprintf(stderr, "guest-sim: --share needs <tag>=<path>\n");
        return 2;
      }
      guest.shares[value.substr(0, equals)] = value.substr(equals + 1);
    } else if (option == "--disk") {
      guest.disks.push_back(value);
    } else if (option == "--prompt-delay-ms") {
      guest.promptDelayMs = std::atoi(value.c_str());
    } else if (option == "--boot-line") {
      guest.bootLines.push_back(value);
    } else if (option == "--login") {
      guest.login = value;
    } else if (option == "--poweroff") {
      guest.ignorePowerOff = value == "ignore";
    } else {
      std::fprintf(stderr, "guest-sim: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  return guest.run();
}
