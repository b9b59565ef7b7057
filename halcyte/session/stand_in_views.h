#pragma once

// Plain views that take the inputs and callbacks of the views other
// subsystems will provide (the camera effects editor), so that every window
// of the delegate opens with working content until those views land.

#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/uuid.h"
#include "SandboxEngine/profiles/profile.h"
#include "SandboxEngine/trace/trace_event.h"
#include "SandboxEngine/vmconfig/webcam_effects.h"
#include "halcyte/diagnostics/session_diagnostic.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QTableWidget;

namespace halcyte {

class StandInWebcamEffectsView final : public QWidget {
 public:
  StandInWebcamEffectsView(WebcamEffects effects, std::function<void(WebcamEffects)> onEffectsChanged,
                           std::function<void()> onDismiss);

 private:
  WebcamEffects effects_;
};

}  // namespace halcyte
