// The simulated guest's browser DevTools endpoint behind host port 5200.
//
//   sim-devtools <count>         opens <count> connections to the host's
//                                port 5200; each serves /json/version or the
//                                WebSocket upgrade (the 101 head and any
//                                frame bytes in one write), decodes the
//                                host's masked frames, answers attaches with
//                                session "S-<targetId>" and prints every
//                                command as
//                                "sim: devtools <id> <method> <session> <params>"
//   sim-devtools-detach <session>  sends Target.detachedFromTarget
//   sim-devtools-error <id>      sends an error reply with that id
//   sim-devtools-ping <text>     sends a ping ("sim: devtools pong <text>"
//                                follows the host's answer)
//   sim-devtools-close           sends a close frame
// Other events: "sim: devtools connected <n>", "sim: devtools failed".

#include "testing/guest-sim/sim_devtools.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "Platform/vm/hybrid_vsock_protocol.h"
#include "testing/fake_devtools_endpoint.h"

namespace halcyte::guest_sim {
namespace {

void simDevtoolsSay(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

class DevToolsRelay {
 public:
  DevToolsRelay() {
    endpoint_.onCommand = [](const nlohmann::json& command) {
      simDevtoolsSay("sim: devtools " + command.value("id", nlohmann::json(0)).dump() + " " + command.value("method", "?") +
          " " + command.value("sessionId", "-") + " " + command.value("params", nlohmann::json::object()).dump());
    };
    endpoint_.onPong = [](const std::string& payload) { simDevtoolsSay("sim: devtools pong " + payload); };
  }

  void open(int count, const std::string& vsockDir) {
    int opened = 0;
    for (int i = 0; i < count; ++i) {
      int fd = connectHost(vsockDir, 5200);
      if (fd < 0) {
        simDevtoolsSay("sim: devtools failed");
        break;
      }
      endpoint_.serve(fd);
      ++opened;
    }
    simDevtoolsSay("sim: devtools connected " + std::to_string(opened));
  }

  testing::FakeDevToolsEndpoint& endpoint() { return endpoint_; }

 private:
  static int connectHost(const std::string& vsockDir, std::uint32_t port) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = vsockDir + "/" + hybrid_vsock::listenerSocketName(port);
    if (vsockDir.empty() || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  testing::FakeDevToolsEndpoint endpoint_;
};

DevToolsRelay& relay() {
  // Lives until the guest exits; its threads end with the process.
  static auto* instance = new DevToolsRelay();
  return *instance;
}

}  // namespace

bool runDevToolsCommand(const std::string& command, const std::string& arguments, const std::string& vsockDir) {
  if (command == "sim-devtools") {
    relay().open(std::atoi(arguments.c_str()), vsockDir);
  } else if (command == "sim-devtools-detach") {
    relay().endpoint().sendJSON({{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", arguments}}}});
  } else if (command == "sim-devtools-error") {
    relay().endpoint().sendJSON({{"id", std::atoll(arguments.c_str())}, {"error", {{"code", -32000}, {"message", "sim"}}}});
  } else if (command == "sim-devtools-ping") {
    relay().endpoint().sendPing(arguments);
  } else if (command == "sim-devtools-close") {
    relay().endpoint().sendClose();
  } else {
    return false;
  }
  return true;
}

}  // namespace halcyte::guest_sim
