/*
 * Captures errno at the point of failure and later turns it into readable text.
 */
#include "Platform/core/result.h"

#include <cerrno>
#include <cstring>

namespace halcyte {

std::string SystemError::description() const {
  return operation + ": " + std::strerror(code);
}

SystemError SystemError::fromErrno(std::string operation) {
  return SystemError{std::move(operation), errno};
}

}  // namespace halcyte
