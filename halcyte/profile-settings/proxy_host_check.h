#pragma once

// The Enterprise page's advisory check of the proxy host: trimmed, an
// address literal passes at once, a name must resolve. The result comes back
// on the main sequence; a lookup is never cancelled, but once the check is
// destroyed (before the main executor, as every window's model is) a lookup
// that ends later touches neither the check nor the executor. Main sequence
// only.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "halcyte/profile-settings/host_resolver.h"

namespace halcyte {

class ProxyHostCheck {
 public:
  // `changed` runs after every change of checking() or error().
  ProxyHostCheck(MainExecutor& executor, HostResolver& resolver, std::function<void()> changed);
  ~ProxyHostCheck();

  // A check is running (the first to end clears it).
  bool checking() const { return state_->checking; }
  // "Cannot resolve “<host>” — check the hostname" after a failed check.
  const std::optional<std::string>& error() const { return state_->error; }

  // Every edit of the host clears the message; a running check goes on.
  void hostEdited();
  // validateProxyHost(): checks `proxyHost` as trimmed; text that trims to
  // nothing clears the message and starts nothing.
  void validate(const std::string& proxyHost);

 private:
  struct State {
    MainExecutor& executor;
    std::function<void()> changed;
    bool checking = false;
    std::optional<std::string> error;
  };
  // How a lookup's answer reaches the main sequence: only while the check lives.
  struct Link {
    std::mutex mutex;
    MainExecutor* executor;  // guarded by mutex; null once the check is gone
  };
  static void finish(const std::weak_ptr<State>& weak, const std::string& host, bool resolved);

  HostResolver& resolver_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Link> link_;
};

}  // namespace halcyte
