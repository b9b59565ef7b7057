#pragma once

// A window as the credential bridges see it: an opaque identity that the
// presenters resolve (the application's windows are Qt widgets, which this
// module never sees).

#include <cstdint>

namespace halcyte {

using WindowHandle = std::uintptr_t;

}  // namespace halcyte
