#pragma once

// Network middlewares at run time: which middlewares of a policy select a
// host, and the one kind the system runs itself, "vizarovav/regex", which
// redacts key-like tokens ("sk-" and at least sixteen of A-Z, a-z, 0-9, "_",
// "-") from a request body.
//
// Pure functions; safe on any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte::vizarovav {

// The largest request body, in bytes, that the regex middleware processes.
inline constexpr size_t regexMiddlewareCapacity = 262144;

// Whether a matched token stays in the body.
using KeepToken = std::function<bool(std::string_view token)>;

// The policy's middlewares that select `host`, in their stored order.
std::vector<Middleware> middlewares(const VizaRovavPolicy& policy, std::string_view host);

// `failed` for a body over the capacity or not UTF-8; otherwise `rewritten`
// when a token was replaced, else `unchanged`.
MiddlewareOutcome regexMiddleware(std::string_view body, const KeepToken& keep);

// The body with every token that `keep` refuses replaced by "[REDACTED]" and
// the number of replacements; absent when nothing was replaced or the body
// is over the capacity or not UTF-8.
std::optional<std::pair<std::string, int64_t>> regexRedact(std::string_view body, const KeepToken& keep);

}  // namespace halcyte::vizarovav
