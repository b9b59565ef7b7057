/*
 * Hosts the effects editor as its single child and passes the editor's changes on. Each new value
 * is compared with the panel's copy, stored and then reported, so a repeat of the same value is
 * dropped. The environment, device id and dismissal callback go straight to the editor.
 */
#include "halcyte/media/live_webcam_effects_view.h"

#include <QVBoxLayout>

namespace halcyte {

// `effects` is copied into effects_ before it is moved into the editor. The order of the members
// in the class ensures this, so effects_ must stay declared ahead of editor_.
LiveWebcamEffectsView::LiveWebcamEffectsView(WebcamEffectsEnvironment environment, WebcamEffects effects,
                                             std::optional<std::string> webcamDeviceID,
                                             EffectsChanged onEffectsChanged, std::function<void()> onDismiss,
                                             QWidget* parent)
    : QWidget(parent),
      effects_(effects),
      onEffectsChanged_(std::move(onEffectsChanged)),
      editor_(new WebcamEffectsView(std::move(environment), std::move(effects), std::move(webcamDeviceID),
                                    std::move(onDismiss), this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(editor_);
  editor_->onEffectsChanged = [this](const WebcamEffects& next) {
    if (next == effects_) return;
    // Stored before the report, so effects() already gives the new value inside the callback.
    effects_ = next;
    if (onEffectsChanged_) onEffectsChanged_(effects_);
  };
}

LiveWebcamEffectsView::Factory LiveWebcamEffectsView::factory(std::function<WebcamEffectsEnvironment()> environment) {
  return [environment = std::move(environment)](const WebcamEffects& effects,
                                                const std::optional<std::string>& deviceID,
                                                EffectsChanged onChanged, std::function<void()> onDismiss) {
    // The panel is made without a parent, so the returned unique_ptr is its owner.
    return std::unique_ptr<QWidget>(
        new LiveWebcamEffectsView(environment(), effects, deviceID, std::move(onChanged), std::move(onDismiss)));
  };
}

}  // namespace halcyte
