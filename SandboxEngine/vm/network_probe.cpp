/*
 * Turns three serial waits, one per marker and all with the same timeout, into a single diagnosis;
 * the completions share one record, which lets the first hit win and the callback run only once.
 */
#include "SandboxEngine/vm/network_probe.h"

#include <array>

namespace halcyte {

const char* caseName(NetworkDiagnosis diagnosis) {
  switch (diagnosis) {
    case NetworkDiagnosis::ok:
      return "ok";
    case NetworkDiagnosis::noIP:
      return "noIP";
    case NetworkDiagnosis::noTraffic:
      return "noTraffic";
    case NetworkDiagnosis::unknown:
      return "unknown";
  }
  return "unknown";
}

void probeNetwork(const std::shared_ptr<SerialWaiter>& waiter, MainExecutor::Duration timeout,
                  std::function<void(NetworkDiagnosis)> done) {
  struct Race {
    std::function<void(NetworkDiagnosis)> done;
    std::array<SerialWaiter::Token, 3> tokens{};
    int pending = 3;
    bool decided = false;
  };
  static constexpr std::pair<const char*, NetworkDiagnosis> kMarkers[] = {
      {"HALCYTE_NET_OK", NetworkDiagnosis::ok},
      {"HALCYTE_NET_NO_IP", NetworkDiagnosis::noIP},
      {"HALCYTE_NET_NO_TRAFFIC", NetworkDiagnosis::noTraffic},
  };
  auto race = std::make_shared<Race>();
  race->done = std::move(done);
  // Weak, so that the completions handed to the waiter do not themselves keep it alive.
  std::weak_ptr<SerialWaiter> weakWaiter = waiter;
  // Completions run on the main sequence, so the race needs no lock.
  for (std::size_t i = 0; i < 3; ++i) {
    auto diagnosis = kMarkers[i].second;
    race->tokens[i] = waiter->probe(kMarkers[i].first, timeout, [race, diagnosis, weakWaiter](SerialWaiter::WaitResult result) {
      if (race->decided) return;
      --race->pending;
      if (result == SerialWaiter::WaitResult::found) {
        // Set before the cancels, so that a completion which runs because of them, or later,
        // returns at the top.
        race->decided = true;
        if (auto waiter = weakWaiter.lock()) {
          for (auto token : race->tokens) waiter->cancel(token);
        }
        race->done(diagnosis);
      } else if (race->pending == 0) {
        // Only the last miss gets here, as pending goes 3, 2, 1, 0: one timeout decides nothing
        // while another marker may still come.
        race->decided = true;
        race->done(NetworkDiagnosis::unknown);
      }
    });
  }
}

}  // namespace halcyte
