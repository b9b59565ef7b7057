/*
 * Turns catalog steps into numbered shell files and builds the command line that starts the guest
 * script. The whole list is checked before sorting or naming begins, so a bad list yields an
 * exception and no files. Neither function keeps state or touches the disk.
 */
#include "SandboxEngine/image/postinstall_steps.h"

#include <algorithm>
#include <set>

#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/base/shell_escape.h"

namespace halcyte::PostinstallSteps {
namespace {

// The uuid ends up inside a file name, so a '/', a dot, a space or an empty string is refused.
bool safeUUID(const std::string& uuid) {
  return !uuid.empty() && std::all_of(uuid.begin(), uuid.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

}  // namespace

std::vector<StepFile> stepFiles(const std::vector<PostinstallStep>& steps) {
  std::set<std::string> seen;
  for (const auto& step : steps) {
    if (!safeUUID(step.uuid))
      throw SandboxError::diskCreationFailed("Post-install step has an invalid uuid: '" + step.uuid + "'");
    if (!seen.insert(step.uuid).second)
      throw SandboxError::diskCreationFailed("Post-install step " + step.uuid + " is listed twice");
  }
  // Sorting pointers leaves the caller's list in its own order and copies no step.
  std::vector<const PostinstallStep*> order;
  for (const auto& step : steps) order.push_back(&step);
  std::stable_sort(order.begin(), order.end(), [](const PostinstallStep* a, const PostinstallStep* b) {
    return a->seq != b->seq ? a->seq < b->seq : a->uuid < b->uuid;
  });
  // The width grows with the count, so the unsigned subtraction below cannot wrap: 12 steps give
  // 6, a million give 7.
  std::size_t width = std::max<std::size_t>(6, std::to_string(order.size()).size());
  std::vector<StepFile> files;
  for (std::size_t i = 0; i < order.size(); ++i) {
    std::string position = std::to_string(i + 1);
    std::string description = order[i]->description;
    // A newline left in the description would end the '#' comment and the rest would run as shell.
    std::replace(description.begin(), description.end(), '\n', ' ');
    files.push_back({std::string(width - position.size(), '0') + position + "-" + order[i]->uuid + ".sh",
                     "# " + description + "\nset -e\n" + order[i]->command + "\n"});
  }
  return files;
}

std::string commandLine(bool copyFonts, const std::optional<ImagePersonalization::Values>& personalization) {
  std::string line = "sh /tmp/vm-setup/postinstall.sh ";
  line += copyFonts ? "1" : "0";
  // Three placeholders keep the script's argument count at four either way.
  if (!personalization) return line + " - - -";
  return line + " " + shellEscape(personalization->keyboardLayout) + " " +
         (personalization->naturalScrolling ? "true" : "false") + " " + shellEscape(personalization->locale);
}

}  // namespace halcyte::PostinstallSteps
