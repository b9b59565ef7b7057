#pragma once

// The MCP protocol revisions, by date, and sets of them.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace halcyte::vizarovav {

class MCPRevisionSet;

// A protocol revision; revisions are ordered by date.
struct MCPRevision {
  enum Case : std::uint8_t { r20250326, r20250618, r20251125, r20260728 };
  Case value = r20250326;

  constexpr MCPRevision() = default;
  constexpr MCPRevision(Case c) : value(c) {}  // NOLINT: a case is a revision

  // Exactly one of the four raw values (no trimming, no case folding).
  static std::optional<MCPRevision> fromRawValue(std::string_view raw);
  std::string_view rawValue() const;

  static constexpr std::array<Case, 4> allCases{r20250326, r20250618, r20251125, r20260728};
  // The revisions that open with the `initialize` handshake.
  static MCPRevisionSet legacy();
  static MCPRevisionSet all();

  friend constexpr auto operator<=>(MCPRevision a, MCPRevision b) = default;
};

class MCPRevisionSet {
 public:
  constexpr MCPRevisionSet() = default;
  constexpr MCPRevisionSet(std::initializer_list<MCPRevision::Case> revisions) {
    for (auto r : revisions) bits_ |= bit(r);
  }
  constexpr bool contains(MCPRevision r) const { return (bits_ & bit(r.value)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const MCPRevisionSet&) const = default;

 private:
  static constexpr std::uint8_t bit(MCPRevision::Case c) { return static_cast<std::uint8_t>(1u << c); }
  std::uint8_t bits_ = 0;
};

}  // namespace halcyte::vizarovav
