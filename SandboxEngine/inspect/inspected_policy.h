#pragma once

// The sandbox-policy types that the inspectors read. Stand-ins until the
// policy model lands.

#include <optional>
#include <string>
#include <vector>

namespace halcyte {

struct VizaRovavPolicy {
  struct GraphQLOperation {
    std::string type;
    std::optional<std::string> name;
    std::vector<std::string> fields;
    bool operator==(const GraphQLOperation&) const = default;
  };
};

namespace VizaRovavHTTP {

struct Rejection {
  std::string reason;
  int status = 400;
  const std::string& description() const { return reason; }
  bool operator==(const Rejection&) const = default;
};

inline bool isTokenByte(unsigned char byte) {
  if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) return true;
  switch (byte) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace VizaRovavHTTP

}  // namespace halcyte
