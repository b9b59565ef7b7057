/*
 * Turns a shared set of blocked signals into calls of a callback: block() masks the set, the
 * constructor opens a signalfd on it, and drain() reads that descriptor whenever the notifier
 * finds it readable. Both sides take the set from quitSignalSet(), because a signal missing from
 * the mask would still take its default action.
 */
#include "halcyte/delegate/quit_signals.h"

#include <pthread.h>
#include <sys/signalfd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

namespace halcyte {

namespace {

sigset_t quitSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);  // the terminal or the session went away
  return set;
}

}  // namespace

void QuitSignals::block() {
  sigset_t set = quitSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

QuitSignals::QuitSignals(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
  sigset_t set = quitSignalSet();
  fd_.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_) throw std::runtime_error(std::string("Cannot watch for quit signals: ") + std::strerror(errno));
  notifier_ = std::make_unique<QSocketNotifier>(fd_.get(), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
}

QuitSignals::~QuitSignals() {
  notifier_.reset();  // before the descriptor it watches
}

void QuitSignals::drain() {
  signalfd_siginfo info;
  // The descriptor is non-blocking, so the loop ends once nothing is pending instead of stalling
  // the event loop.
  while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    if (onSignal_) onSignal_(static_cast<int>(info.ssi_signo));
  }
}

}  // namespace halcyte
