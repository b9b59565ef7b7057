/*
 * Joins each chunk to a short tail of earlier text and searches the two as one.
 */
#include "SandboxEngine/vm/boot_prompt_scan.h"

namespace halcyte {

bool BootPromptScan::feed(std::string_view text) {
  carried_.append(text);
  if (carried_.find(kRootPrompt) != std::string::npos || carried_.find(kLoginPrompt) != std::string::npos) {
    carried_.clear();
    return true;
  }
  // Eleven characters, as a cut twelve-character root prompt lacks at least one.
  const std::size_t keep = kRootPrompt.size() - 1;
  if (carried_.size() > keep) carried_.erase(0, carried_.size() - keep);
  return false;
}

}  // namespace halcyte
