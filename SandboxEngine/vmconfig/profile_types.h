#pragma once

// The value types and enumerations inside profile settings.

#include "SandboxEngine/vmconfig/custom_root_ca.h"
#include "SandboxEngine/vmconfig/profile_enums.h"
#include "SandboxEngine/vmconfig/user_extension.h"
#include "SandboxEngine/vmconfig/webcam_effects.h"
