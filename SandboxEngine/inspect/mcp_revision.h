#pragma once

// The MCP protocol revisions and, per revision, what each known method is:
// who may send it, whether it is a request, whether its params are required
// and which params check applies. The tables are built once on first use
// (safe when first uses race) and are read-only afterwards.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// One known method.
struct MethodRule {
  std::string name;
  bool isRequest = true;         // carries an id; else a notification
  MCPRevisionSet clientToServer;  // revisions in which a client may send it
  MCPRevisionSet requiredParams;  // revisions in which it must carry params

  // The params check of the method (`params` a parsed object): nothing when
  // acceptable, else the text of the first problem.
  std::optional<std::string> validate(const nlohmann::json& params, MCPRevision revision) const;
};

using MCPMethodTable = std::map<std::string, MethodRule, std::less<>>;

// The 35 known methods, keyed by name.
const MCPMethodTable& methodRules();
// Method name to params validator name.
const std::map<std::string, std::string, std::less<>>& validatorNames();
// Methods defined for the server-to-client direction, with their revisions.
const std::map<std::string, MCPRevisionSet, std::less<>>& serverToClient();

// Lookups by method name, compared as Unicode text (canonically equivalent
// names are equal; no case folding, no trimming).
const MethodRule* methodRule(std::string_view method);
MCPRevisionSet serverToClientRevisions(std::string_view method);
// "Object" for a method without an entry.
std::string_view validatorName(std::string_view method);

}  // namespace halcyte::vizarovav
