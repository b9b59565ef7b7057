/*
 * Plays the server side of a QMP conversation so that a test can drive a client without a real
 * virtual machine. After run(), one background thread writes the greeting, cuts incoming bytes
 * into lines, logs each request and writes the reply chosen by a test's rule or by the built-in
 * default. Test threads meanwhile read the logs, change rules and inject events. One mutex guards
 * the logs and rules and a second one guards writing, so a blocked write does not hold up a reader
 * of the logs.
 */
#pragma once

// A scripted QEMU machine-protocol peer on one end of a socket: greets,
// answers each command by the rules the test sets (by default an empty
// success, with "query-status" reporting the state that "cont" and "stop"
// move between), records what it was sent, and can send raw bytes, events or
// close at any point.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/unique_fd.h"

namespace halcyte::testing {

class ScriptedQmpPeer {
 public:
  // Returns the raw text to write for a request (one or more lines), or ""
  // to stay silent.
  using Rule = std::function<std::string(const nlohmann::json& request)>;

  explicit ScriptedQmpPeer(UniqueFd socket, std::string greeting = defaultGreeting())
      : socket_(std::move(socket)), greeting_(std::move(greeting)) {}
  // Shutting down comes first because it wakes the thread from recvmsg(); joining before that
  // could wait forever on an idle client.
  ~ScriptedQmpPeer() {
    close();
    if (thread_.joinable()) thread_.join();
  }

  static std::string defaultGreeting() {
    return R"({"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": []}})"
           "\r\n";
  }

  // The request must carry an "id", since const operator[] does not insert a missing key.
  static std::string success(const nlohmann::json& request, const nlohmann::json& result = nlohmann::json::object()) {
    return nlohmann::json{{"return", result}, {"id", request["id"]}}.dump() + "\r\n";
  }

  void setRule(const std::string& command, Rule rule) {
    std::lock_guard lock(mutex_);
    rules_[command] = std::move(rule);
  }

  // Call at most once: assigning over a thread that is still joinable terminates the process.
  void run() {
    thread_ = std::thread([this] { serve(); });
  }

  // The lock spans the whole text, so an event sent from a test thread cannot land in the middle
  // of a reply. A failed write drops the remainder silently.
  void send(const std::string& text) {
    std::lock_guard lock(writeMutex_);
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(socket_.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  void sendEvent(const std::string& event, const nlohmann::json& data) {
    send(nlohmann::json{{"event", event}, {"data", data}, {"timestamp", {{"seconds", 0}, {"microseconds", 0}}}}.dump() +
         "\r\n");
  }

  // Only shuts the socket down; the descriptor stays open, so the serving thread never works on a
  // number the system has reused.
  void close() { ::shutdown(socket_.get(), SHUT_RDWR); }

  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }

  std::vector<nlohmann::json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Descriptors received so far (over all commands).
  std::size_t descriptorsReceived() const {
    std::lock_guard lock(mutex_);
    return descriptors_;
  }

  // Looks through the whole log, so a command seen before the call succeeds at once. Returns false
  // on timeout.
  bool waitForCommand(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (auto& seen : commands_)
        if (seen == command) return true;
      return false;
    });
  }

 private:
  void serve() {
    send(greeting_);
    std::string input;
    char buffer[4096];
    for (;;) {
      // Descriptors (getfd) arrive with the bytes of their command; they are
      // counted and closed.
      iovec io{buffer, sizeof buffer};
      // Room for four descriptors per recvmsg() call.
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
      msghdr message{};
      message.msg_iov = &io;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      ssize_t n = ::recvmsg(socket_.get(), &message, MSG_CMSG_CLOEXEC);
      if (n <= 0) return;
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // Payload size over int size: two descriptors give 8 / 4 = 2.
        std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
          ::close(fd);
        }
        // Counted before the command's line is parsed, so once waitForCommand() returns,
        // descriptors that came with that command are included.
        std::lock_guard lock(mutex_);
        descriptors_ += count;
      }
      input.append(buffer, static_cast<std::size_t>(n));
      std::size_t newline;
      // One read may hold several lines or only part of one; an unfinished tail stays in input for
      // the next read.
      while ((newline = input.find('\n')) != std::string::npos) {
        auto request = nlohmann::json::parse(input.substr(0, newline), nullptr, false);
        input.erase(0, newline + 1);
        if (!request.is_object()) continue;
        std::string command = request.value("execute", std::string());
        Rule rule;
        {
          std::lock_guard lock(mutex_);
          commands_.push_back(command);
          requests_.push_back(request);
          // Copied out so that the rule runs without the lock and may itself call setRule() or
          // commands().
          if (auto it = rules_.find(command); it != rules_.end()) rule = it->second;
        }
        changed_.notify_all();
        std::string reply = rule ? rule(request) : defaultReply(command, request);
        if (!reply.empty()) send(reply);
      }
    }
  }

  // Runs on the serving thread alone, which is why status_ needs no lock. A rule set for "cont" or
  // "stop" bypasses this, leaving the status unchanged.
  std::string defaultReply(const std::string& command, const nlohmann::json& request) {
    if (command == "cont") status_ = "running";
    if (command == "stop") status_ = "paused";
    if (command == "query-status")
      return success(request, {{"status", status_}, {"running", status_ == "running"}, {"singlestep", false}});
    return success(request);
  }

  UniqueFd socket_;
  std::string greeting_;
  std::thread thread_;
  std::mutex writeMutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Rule> rules_;
  std::vector<std::string> commands_;
  std::vector<nlohmann::json> requests_;
  std::string status_ = "prelaunch";
  std::size_t descriptors_ = 0;
};

}  // namespace halcyte::testing
