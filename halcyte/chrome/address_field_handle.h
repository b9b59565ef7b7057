#pragma once

// The chrome's address field as the model and the session see it, without
// the toolkit: the active pill creates the field, keeps it alive and hands
// the model a weak handle; the session uses it to force keyboard focus into
// the field. Main sequence only.

namespace halcyte {

class AddressFieldHandle {
 public:
  virtual ~AddressFieldHandle() = default;
  // Gives the field keyboard focus; false when its window refused it (the
  // caller tries again later).
  virtual bool takeKeyboardFocus() = 0;
};

}  // namespace halcyte
