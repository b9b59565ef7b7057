#pragma once

// The user-facing text of any error an image operation can end with: the
// description() of the engine's and the platform's typed errors, the
// system's text for file errors, what() for anything else.

#include <exception>
#include <string>

namespace halcyte {

std::string imageErrorText(const std::exception& error);

}  // namespace halcyte
