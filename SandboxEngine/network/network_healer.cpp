/*
 * Runs network repairs one at a time on a worker thread and brings each result back to the main
 * sequence. A request joins the running batch if that covers it; otherwise it is merged into one
 * queued batch, which finished() starts when the running one ends. The worker gets a copy of the
 * action and never touches the batches, so they need no lock.
 */
#include "SandboxEngine/network/network_healer.h"

#include <cassert>

#include "Platform/core/log.h"

namespace halcyte {

namespace {
constexpr const char* kNetworkHealerTag = "NetworkHealer";

const char* stepName(NetworkRepairRunner::Step step) {
  switch (step) {
    case NetworkRepairRunner::Step::resetDHCP:
      return "DHCP reset";
    case NetworkRepairRunner::Step::restartUplink:
      return "uplink restart";
  }
  return "step";
}
}  // namespace

const char* NetworkHealer::caseName(Action action) {
  switch (action) {
    case Action::dhcp:
      return "dhcp";
    case Action::nat:
      return "nat";
    case Action::both:
      return "both";
  }
  return "both";
}

bool NetworkHealer::Batch::covers(Action action) const {
  // Each half asks whether a step is present or not needed: a nat batch covers nat, but not both,
  // which also needs dhcp.
  return (dhcp || action == Action::nat) && (nat || action == Action::dhcp);
}

void NetworkHealer::Batch::add(Action action) {
  dhcp = dhcp || action != Action::nat;
  nat = nat || action != Action::dhcp;
}

NetworkHealer::Action NetworkHealer::Batch::action() const {
  return dhcp && nat ? Action::both : dhcp ? Action::dhcp : Action::nat;
}

NetworkHealer::NetworkHealer(MainExecutor& executor, std::shared_ptr<NetworkRepairRunner> runner)
    : executor_(executor), runner_(std::move(runner)) {}

NetworkHealer::~NetworkHealer() {
  {
    // Cleared before the join, so a worker still running its steps posts nothing afterwards and a
    // result already posted drops itself.
    std::lock_guard lock(alive_->mutex);
    alive_->alive = false;
  }
  if (worker_.joinable()) worker_.join();
}

void NetworkHealer::repair(Action action, Completion done) {
  assert(executor_.isMainThread());
  if (running_ && running_->covers(action)) {
    running_->waiters.push_back(std::move(done));
    return;
  }
  if (running_) {
    if (!queued_) queued_ = Batch{};
    queued_->add(action);
    queued_->waiters.push_back(std::move(done));
    return;
  }
  Batch batch;
  batch.add(action);
  batch.waiters.push_back(std::move(done));
  startLocked(std::move(batch));
}

void NetworkHealer::startLocked(Batch batch) {
  // Assigning to a std::thread that is still joinable would terminate the program.
  if (worker_.joinable()) worker_.join();  // the previous repair's thread has already posted its result
  Action action = batch.action();
  running_ = std::move(batch);
  worker_ = std::thread([this, action, runner = runner_, alive = alive_] {
    bool ok = true;
    std::vector<NetworkRepairRunner::Step> steps;
    if (action != Action::nat) steps.push_back(NetworkRepairRunner::Step::resetDHCP);
    if (action != Action::dhcp) steps.push_back(NetworkRepairRunner::Step::restartUplink);
    // A failed step does not stop the next one; it only makes the whole result false.
    for (auto step : steps) {
      auto result = runner->run(step);
      if (!result) {
        logLine(kNetworkHealerTag, std::string(stepName(step)) + " failed: " + result.error());
        ok = false;
      }
    }
    if (ok) logLine(kNetworkHealerTag, std::string("repair succeeded (") + caseName(action) + ")");
    std::lock_guard lock(alive->mutex);
    if (!alive->alive) return;
    executor_.post([this, ok, alive] {
      {
        // The lock ends with this block, because a waiter that destroys the healer takes the same
        // mutex in the destructor.
        std::lock_guard guard(alive->mutex);
        if (!alive->alive) return;
      }
      finished(ok);
    });
  });
}

void NetworkHealer::finished(bool result) {
  Batch done = std::move(*running_);
  running_.reset();
  // The next batch starts before the waiters run, so a waiter that calls repair() again joins or
  // queues behind it.
  if (queued_) {
    Batch next = std::move(*queued_);
    queued_.reset();
    startLocked(std::move(next));
  }
  for (auto& waiter : done.waiters) waiter(result);
}

}  // namespace halcyte
