#pragma once

// The boot-time probe of a guest's network: the guest's on-boot script prints
// one of three markers after its own check; the first one seen decides.

#include <functional>
#include <memory>
#include <mutex>

#include "Platform/core/main_executor.h"
#include "SandboxEngine/vm/serial_waiter.h"

namespace halcyte {

enum class NetworkDiagnosis { ok, noIP, noTraffic, unknown };

const char* caseName(NetworkDiagnosis diagnosis);

// The probe's result, written once and read from any thread. Reads `ok` and
// unresolved until the probe has finished.
class NetworkDiagnosisBox {
 public:
  NetworkDiagnosis value() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  bool resolved() const {
    std::lock_guard lock(mutex_);
    return resolved_;
  }
  void resolve(NetworkDiagnosis value) {
    std::lock_guard lock(mutex_);
    value_ = value;
    resolved_ = true;
  }

 private:
  mutable std::mutex mutex_;
  NetworkDiagnosis value_ = NetworkDiagnosis::ok;
  bool resolved_ = false;
};

// Probes for "HALCYTE_NET_OK", "HALCYTE_NET_NO_IP" and "HALCYTE_NET_NO_TRAFFIC";
// the first marker seen gives the diagnosis and withdraws the other probes;
// with none before `timeout`, `unknown`. `done` runs on the main sequence.
void probeNetwork(const std::shared_ptr<SerialWaiter>& waiter, MainExecutor::Duration timeout,
                  std::function<void(NetworkDiagnosis)> done);

}  // namespace halcyte
