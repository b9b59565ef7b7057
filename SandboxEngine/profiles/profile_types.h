#pragma once

// The value types and enumerations inside profile settings.

#include "SandboxEngine/profiles/custom_root_ca.h"
#include "SandboxEngine/profiles/profile_enums.h"
#include "SandboxEngine/profiles/user_extension.h"
#include "SandboxEngine/profiles/webcam_effects.h"
