/*
 * Maps protocol revisions to their date texts and back, and builds the two named revision sets.
 */
#include "SandboxEngine/policy/mcp_protocol_revision.h"

namespace halcyte::vizarovav {
namespace {

// Indexed by the numeric value of MCPRevision::Case, so both must keep the same order.
constexpr std::array<std::string_view, 4> rawValues{"2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};

}  // namespace

std::optional<MCPRevision> MCPRevision::fromRawValue(std::string_view raw) {
  for (auto c : allCases) {
    if (rawValues[c] == raw) return MCPRevision(c);
  }
  return std::nullopt;
}

std::string_view MCPRevision::rawValue() const { return rawValues[value]; }

MCPRevisionSet MCPRevision::legacy() { return {r20250326, r20250618, r20251125}; }
MCPRevisionSet MCPRevision::all() { return {r20250326, r20250618, r20251125, r20260728}; }

}  // namespace halcyte::vizarovav
