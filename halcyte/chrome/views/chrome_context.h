#pragma once

// One window's chrome as its views share it: the model, the environment
// (executor, defaults, trust anchors) and the window's one tear-off tracker.
// NativeTabBarChrome owns it; every view holds a reference.

#include "halcyte/chrome/native_tab_bar_model.h"
#include "halcyte/chrome/views/chrome_environment.h"
#include "halcyte/chrome/views/tab_tear_off.h"

namespace halcyte {

struct ChromeContext {
  NativeTabBarModel& model;
  ChromeEnvironment environment;
  TabTearOff tearOff;

  ChromeContext(NativeTabBarModel& model, ChromeEnvironment environment)
      : model(model), environment(std::move(environment)) {}
  MainExecutor& executor() const { return environment.executor; }
};

}  // namespace halcyte
