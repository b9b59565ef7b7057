#pragma once

// A private D-Bus session whose Secret Service never answers: a dbus-daemon
// of its own with the silent stand-in (testing/silent-secret-service) owning
// the service's name. start() points this process's DBUS_SESSION_BUS_ADDRESS
// at it, so start it before anything in the process talks to the session bus
// (GDBus keeps the first connection for the process's life). stop() ends both
// processes, which fails every call still waiting on them.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace halcyte::testing {

class SilentSecretService {
 public:
  ~SilentSecretService() { stop(); }

  // Empty on success, else why the session could not start.
  std::string start(const std::string& standInPath) {
    // A session bus of its own that starts no service on demand: a call
    // while the stand-in is away fails at once instead of starting a keyring.
    char config[] = "/tmp/halcyte-silent-bus-XXXXXX";
    int fd = ::mkstemp(config);
    if (fd < 0) return "no bus configuration file";
    const std::string text =
        "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
        "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
        "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    configPath_ = config;
    if (!written) return "the bus configuration could not be written";
    std::string address;
    if (!spawnReading({"dbus-daemon", "--config-file=" + configPath_, "--nofork", "--print-address=1"}, daemon_,
                      address))
      return "dbus-daemon did not start";
    if (address.empty()) return "dbus-daemon printed no address";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return startStandIn(standInPath);
  }

  // Ends the stand-in, which fails the calls still waiting on it ("recipient
  // disconnected without replying"); calls made while it is away fail at once.
  void stopStandIn() {
    if (service_ <= 0) return;
    ::kill(service_, SIGTERM);
    ::waitpid(service_, nullptr, 0);
    service_ = -1;
  }
  std::string startStandIn(const std::string& standInPath) {
    std::string ready;
    if (!spawnReading({standInPath}, service_, ready) || ready != "ready")
      return "the silent Secret Service did not own its name";
    return {};
  }

  void stop() {
    for (pid_t* pid : {&service_, &daemon_}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      ::waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
    if (!configPath_.empty()) ::unlink(configPath_.c_str());
    configPath_.clear();
  }

 private:
  // Starts `argv` (found on the PATH) with its standard output on a pipe and
  // reads its first line.
  static bool spawnReading(const std::vector<std::string>& argv, pid_t& pid, std::string& firstLine) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
      ::close(pipeFds[0]);
      pid = -1;
      return false;
    }
    char c;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') firstLine.push_back(c);
    ::close(pipeFds[0]);
    return true;
  }

  pid_t daemon_ = -1;
  pid_t service_ = -1;
  std::string configPath_;
};

}  // namespace halcyte::testing
