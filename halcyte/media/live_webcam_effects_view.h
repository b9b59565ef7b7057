#pragma once

// The live camera effects panel of a browser session window: the effects
// editor over the panel's own copy of the session's effects, reporting
// every change (once, with the whole new value; never the initial one) so
// that the session applies it to its running webcam stream. Later changes
// the session makes to its own effects do not reach the panel. Main thread.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "halcyte/media/webcam_effects_view.h"

namespace halcyte {

class LiveWebcamEffectsView final : public QWidget {
 public:
  using EffectsChanged = std::function<void(WebcamEffects)>;

  LiveWebcamEffectsView(WebcamEffectsEnvironment environment, WebcamEffects effects,
                        std::optional<std::string> webcamDeviceID, EffectsChanged onEffectsChanged,
                        std::function<void()> onDismiss, QWidget* parent = nullptr);

  const WebcamEffects& effects() const { return effects_; }
  WebcamEffectsView* editor() const { return editor_; }

  // A maker of panels for the session windows (each panel gets the
  // environment `environment` makes, with a camera of its own).
  using Factory = std::function<std::unique_ptr<QWidget>(const WebcamEffects&, const std::optional<std::string>&,
                                                         EffectsChanged, std::function<void()>)>;
  static Factory factory(std::function<WebcamEffectsEnvironment()> environment);

 private:
  WebcamEffects effects_;
  EffectsChanged onEffectsChanged_;
  WebcamEffectsView* editor_;
};

}  // namespace halcyte
