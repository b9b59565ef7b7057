/*
 * Fills each absent personalisation field from a host configuration; a field that is set wins, so
 * an explicit false for scrolling is kept.
 */
#include "SandboxEngine/image/image_personalization.h"

#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

ImagePersonalization::Values ImagePersonalization::resolved(const VMConfig& host) const {
  return {keyboardLayout.value_or(host.keyboardLayout), naturalScrolling.value_or(host.naturalScrolling),
          locale.value_or(host.locale)};
}

ImagePersonalization::Values ImagePersonalization::resolved() const { return resolved(VMConfig()); }

}  // namespace halcyte
