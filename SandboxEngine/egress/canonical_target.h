#pragma once

// Request-target canonicalisation: a target as the client sent it (percent
// escapes, dot segments, doubled slashes, path parameters, absolute form) is
// brought into the one form that path rules are written against, or refused.
//
// A canonical path begins with "/", holds only letters, digits,
// "-._~!$&'()*+,;=:@", "/" and upper-case percent escapes, has no empty
// segment except a final one, no "." or ".." segment and no path parameters;
// an encoded slash survives only as "%2F".
//
// Everything here is pure and may run on any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/policy/vizarovav_model.h"

namespace halcyte {

// Why a request target could not be canonicalised: the sandbox policy model's
// error, whose `message` is the violation reason.
using CanonicalizeError = vizarovav::CanonicalizeError;

struct CanonicalTarget {
  CanonicalTarget() = delete;

  // Longest path, in bytes, that is canonicalised; it bounds the work per request.
  static constexpr size_t maxPathBytes = 4096;

  // Decoded query parameter name -> its decoded values, in order of appearance.
  using QueryMap = std::map<std::string, std::vector<std::string>>;

  struct Canonical {
    std::string path;
    QueryMap query;
    bool operator==(const Canonical&) const = default;
  };

  static Result<Canonical, CanonicalizeError> canonicalize(std::string_view target, bool allowEncodedSlash);

  // The canonical path, or absent on any error.
  static std::optional<std::string> canonicalPath(std::string_view target, bool allowEncodedSlash);

  // "+" becomes a blank, "%XX" its byte; the result must be UTF-8. Absent on failure.
  static std::optional<std::string> decodeQueryComponent(std::string_view component);

  // Whether an endpoint's path selector selects the canonical `path`: absent,
  // empty, "**", "/**" and an equal selector select everything or the path;
  // "<base>/**" selects its base and everything below it; anything else is a
  // glob whose "**" read as "*" (so "*" crosses "/").
  static bool pathSelector(const std::optional<std::string>& selector, std::string_view path);
};

}  // namespace halcyte
