/*
 * Checks that a proxy host can be resolved and tells its owner of each change through a callback.
 * Addresses and names take different ways through validate(), but both end in finish() on the
 * executor. Pending work holds the state weakly, so it does nothing once the check is gone, while
 * a lookup shares ownership of the link and its mutex.
 */
#include "halcyte/profile-settings/proxy_host_check.h"

#include <QCoreApplication>

#include "halcyte/profile-settings/settings_text.h"

namespace halcyte {

ProxyHostCheck::ProxyHostCheck(MainExecutor& executor, HostResolver& resolver, std::function<void()> changed)
    : resolver_(resolver),
      state_(std::make_shared<State>(State{executor, std::move(changed)})),
      link_(std::make_shared<Link>()) {
  link_->executor = &executor;
}

ProxyHostCheck::~ProxyHostCheck() {
  // A lookup thread may still answer, even after the executor is gone.
  std::lock_guard lock(link_->mutex);
  link_->executor = nullptr;
}

void ProxyHostCheck::hostEdited() {
  if (!state_->error) return;
  state_->error.reset();
  if (state_->changed) state_->changed();
}

void ProxyHostCheck::validate(const std::string& proxyHost) {
  std::string host(trimmedWhitespaceAndNewlines(proxyHost));
  if (host.empty()) {
    hostEdited();
    return;
  }
  state_->checking = true;
  state_->error.reset();
  if (state_->changed) state_->changed();
  std::weak_ptr<State> weak = state_;
  if (isAddressLiteral(host)) {
    // Posted, not finished here, so the caller sees checking() first, as with a name.
    state_->executor.post([weak, host] { finish(weak, host, true); });
    return;
  }
  resolver_.resolve(host, [weak, host, link = link_](bool resolved) {
    // Held during the post, so the destructor waits for it to end.
    std::lock_guard lock(link->mutex);
    if (link->executor) link->executor->post([weak, host, resolved] { finish(weak, host, resolved); });
  });
}

void ProxyHostCheck::finish(const std::weak_ptr<State>& weak, const std::string& host, bool resolved) {
  auto state = weak.lock();
  if (!state) return;
  state->checking = false;
  if (!resolved) {
    state->error = QCoreApplication::translate("EnterprisePage", "Cannot resolve \u201C%1\u201D \u2014 check the hostname")
                       .arg(QString::fromStdString(host))
                       .toStdString();
  }
  if (state->changed) state->changed();
}

}  // namespace halcyte
