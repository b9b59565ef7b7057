#pragma once

// The params check of MCP methods: picks a method's schema by validator name
// (and, for elicitation, by protocol revision) and tests the message's params
// against it. Pure; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyte::vizarovav::VizaRovavMCPParams {

// Nothing when `params` (a parsed object) is acceptable for `validator` under
// `revision` (a revision's raw value), else the text naming the first problem.
// A validator name that is not known gives "unknown params validator <name>".
std::optional<std::string> validate(std::string_view validator, const nlohmann::json& params, std::string_view revision);

}  // namespace halcyte::vizarovav::VizaRovavMCPParams
