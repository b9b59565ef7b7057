#pragma once

// Repairs the VMs' shared network when a guest came up without a working
// one. On this system the NAT is our own uplink, so the two repairs are:
//   dhcp - reset the switch's DHCP state (its leases are forgotten and
//          handed out afresh);
//   nat  - restart the uplink process that does the address translation;
//   both - the DHCP reset, then the uplink restart.
// What the steps do is the runner's business (the switch's owner implements
// it); the healer keeps at most one repair running for the application and
// returns each request the real outcome of a repair that performed its own
// action after the request arrived.
//
// Lives on the main sequence: repair() is called there and its completion
// runs there. The steps run on a thread of the healer's own, never on the
// main sequence.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/core/result.h"

namespace halcyte {

class NetworkRepairRunner {
 public:
  enum class Step { resetDHCP, restartUplink };

  virtual ~NetworkRepairRunner() = default;
  // Performs one step, blocking; an error text for the log on failure.
  virtual Result<void, std::string> run(Step step) = 0;
};

class NetworkHealer {
 public:
  enum class Action { dhcp, nat, both };
  static const char* caseName(Action action);

  using Completion = std::function<void(bool repaired)>;

  NetworkHealer(MainExecutor& executor, std::shared_ptr<NetworkRepairRunner> runner);
  // Waits for a running repair's thread; completions not yet delivered are dropped.
  ~NetworkHealer();
  NetworkHealer(const NetworkHealer&) = delete;
  NetworkHealer& operator=(const NetworkHealer&) = delete;

  // Starts a repair, or joins the running one when it performs `action`, or
  // else queues `action` for the repair that follows it (queued requests are
  // merged into one). `done` gets true when every step of that repair
  // succeeded.
  void repair(Action action, Completion done);

  bool isRepairing() const { return running_.has_value(); }

 private:
  struct Batch {
    bool dhcp = false;
    bool nat = false;
    std::vector<Completion> waiters;
    bool covers(Action action) const;
    void add(Action action);
    Action action() const;
  };
  struct Alive {
    std::mutex mutex;
    bool alive = true;
  };

  void startLocked(Batch batch);
  void finished(bool result);

  MainExecutor& executor_;
  std::shared_ptr<NetworkRepairRunner> runner_;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
  std::optional<Batch> running_;
  std::optional<Batch> queued_;
  std::thread worker_;
};

}  // namespace halcyte
