#pragma once

// The post-install VM's inputs: one shell file per catalog step, named so
// that the guest's name order is the run order, and the guest command line.

#include <optional>
#include <string>
#include <vector>

#include "SandboxEngine/catalog/image_catalog.h"
#include "SandboxEngine/image/image_personalization.h"

namespace halcyte::PostinstallSteps {

struct StepFile {
  std::string name;      // "<position, 6 digits>-<uuid>.sh"
  std::string contents;  // "# <description on one line>\nset -e\n<command>\n"
};

// The files in run order (seq ascending, then uuid). Positions start at 1
// and share one width, so the names sort as the steps run whatever their
// seq. Throws SandboxError::diskCreationFailed when two steps share a uuid
// or a uuid is not made of letters, digits and '-' only.
std::vector<StepFile> stepFiles(const std::vector<PostinstallStep>& steps);

// "sh /tmp/vm-setup/postinstall.sh <fonts 1|0> <layout> <true|false> <locale>",
// layout and locale shell-quoted; "- - -" without personalisation.
std::string commandLine(bool copyFonts, const std::optional<ImagePersonalization::Values>& personalization);

}  // namespace halcyte::PostinstallSteps
