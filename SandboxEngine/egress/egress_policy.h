#pragma once

// The egress policy of one browser VM: in rule mode a default action and an
// ordered list of timed rules (written as rule text, stored as JSON, edited as
// rows); in sandbox mode an attached sandbox policy decides every connection.
// For each new outbound flow it returns a `Verdict`.
//
// Everything here is a plain value; every operation is a pure function of its
// arguments (time comes from the caller) and may run on any thread.
//
// Times are seconds since 1970-01-01 00:00 UTC as a double; an expiry is in
// force while the time is strictly before it.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {

class EgressPolicy {
 public:
  using Time = double;  // seconds since 1970-01-01 00:00 UTC

  enum class Action { allow, deny };
  enum class Proto { tcp, udp, web, any };
  enum class DefaultAction { allow, deny };
  enum class Verdict { allow, deny, mitm, splice };

  // A destination: a domain (with or without the domain itself), an IPv4
  // network, or anything.
  struct Target {
    enum class Kind { host, cidr, any };

    Kind kind = Kind::any;
    std::string domain;        // host: as stored (the rule reader lower-cases it, keeps trailing dots)
    bool includeApex = false;  // host: the domain itself matches too
    uint32_t net = 0;          // cidr: the address as written, host bits kept
    uint32_t mask = 0;         // cidr: a run of leading one bits from the rule reader

    static Target host(std::string domain, bool includeApex);
    static Target cidr(uint32_t net, uint32_t mask);
    static Target any();

    // With `ip` absent a network matches through the first host name that is a
    // strict dotted quad; a domain matches normalised host names only.
    bool matches(std::optional<uint32_t> ip, const std::vector<std::string>& hostnames) const;

    bool operator==(const Target& other) const;
  };

  struct PortRange {
    uint16_t lower = 0;
    uint16_t upper = 0;
    bool operator==(const PortRange&) const = default;
  };

  // Closed port ranges in written order; no ranges means every port.
  struct PortSet {
    std::vector<PortRange> ranges;

    bool isAny() const { return ranges.empty(); }
    bool contains(uint16_t port) const;
    bool operator==(const PortSet&) const = default;
  };

  // HTTP methods of a `web` rule: a list of names, or the read-only set.
  struct MethodSpec {
    enum class Kind { list, readOnly };

    Kind kind = Kind::list;
    std::vector<std::string> names;  // list: upper case from the rule reader, in written order

    static MethodSpec list(std::vector<std::string> names);
    static MethodSpec readOnly();
    // "GET", "HEAD", "OPTIONS".
    static const std::vector<std::string>& readMethods();

    // Compares the upper-cased method with the stored names.
    bool contains(std::string_view method) const;
    bool operator==(const MethodSpec& other) const;
  };

  struct Rule {
    Action action = Action::allow;
    Proto proto = Proto::any;
    Target target;
    PortSet ports;
    std::optional<MethodSpec> methods;  // meaningful on `web` rules only
    bool enabled = true;                // "#@off" clears it
    std::optional<Time> expiresAt;      // stops applying at this moment
    bool untilStop = false;             // switched off when the workspace stops

    bool protoMatches(Proto flow) const;
    bool methodAllowed(std::string_view method) const;
    bool isEffective(Time at) const;
    bool isTemporary() const { return expiresAt.has_value() || untilStop; }

    // One rule line in rule text, without annotations.
    std::string text() const;

    bool operator==(const Rule&) const = default;
  };

  // A fault in rule text: 1-based line and a short lower-case message.
  struct ParseError {
    int line = 0;
    std::string message;
    bool operator==(const ParseError&) const = default;
  };

  // A failure to decode the stored form: where (a dotted key path with list
  // positions, empty for the top level) and what.
  struct DecodeError {
    std::string path;
    std::string message;
    std::string description() const { return path.empty() ? message : path + ": " + message; }
  };

  // One rule as editable text cells.
  struct EditRow {
    UUID id;
    std::string action;
    std::string proto;
    std::string host;
    std::string ports;
    std::string methods;
    bool enabled = true;
    std::optional<Time> expiresAt;
    bool untilStop = false;

    // A row with a new random id.
    EditRow(std::string action, std::string proto, std::string host, std::string ports, std::string methods,
            bool enabled, std::optional<Time> expiresAt, bool untilStop);

    bool operator==(const EditRow&) const = default;
  };

  // The annotations of one rule-text line.
  struct Annotations {
    std::string body;  // the line without a leading "#@off"; still holds its comment
    bool enabled = true;
    std::optional<Time> expiresAt;
    bool untilStop = false;
  };

  // --- model (policy, verdict, helpers) ---

  EgressPolicy() = default;
  EgressPolicy(DefaultAction defaultAction, std::vector<Rule> rules);
  // Sandbox mode: default deny, no rules, the policy's inspected ports.
  explicit EgressPolicy(VizaRovavPolicy vizaRovav);

  // Default allow, no rules, nothing attached: lets everything through and is not active.
  static const EgressPolicy& allowAll();

  DefaultAction defaultAction = DefaultAction::allow;
  std::vector<Rule> rules;
  std::optional<bool> logsAllowed;  // absent: report allowed flows when active
  bool enforceBinaries = false;     // strict sandbox

  // The attached sandbox policy (sandbox mode when present), shared and
  // immutable. Assigning it refreshes `inspectedPorts`.
  const std::shared_ptr<const VizaRovavPolicy>& vizaRovav() const { return vizaRovav_; }
  void setVizaRovav(std::shared_ptr<const VizaRovavPolicy> policy);
  // Ports the attached sandbox policy wants intercepted; empty in rule mode.
  const std::set<uint16_t>& inspectedPorts() const { return inspectedPorts_; }

  // Where a sandboxed VM reaches the advisor: 192.0.2.254.
  static constexpr uint32_t advisorAddress = 0xC00002FEu;
  static constexpr std::string_view advisorAddressString = "192.0.2.254";
  // The host name under which a sandboxed guest knows the advisor.
  static constexpr std::string_view advisorHostName = "advisor.halcyte.internal";

  // True when a sandbox policy is attached.
  bool defersToInterception() const;
  // Whether a denied flow to `port` should go to the interceptor instead: an
  // endpoint of the attached policy covers the port by host name, which only
  // interception can reveal.
  bool defersToInterception(uint16_t port) const;
  // Why the strict sandbox denies a flow that the attached policy would allow
  // if executables did not count; absent otherwise.
  std::optional<std::string> identityDenialReason(const std::vector<std::string>& hostnames, std::optional<uint32_t> ip,
                                                  uint16_t port, std::string_view exe) const;

  bool isActive() const;
  bool reportsAllowed() const;
  std::optional<Time> nextExpiry() const;

  // The first rule in force at `now` whose protocol, ports and target match.
  const Rule* firstMatch(std::optional<uint32_t> ip, const std::vector<std::string>& hostnames, Proto proto,
                         uint16_t port, Time now) const;

  // `identity` is the attested executable behind the flow, when known (the
  // virtual switch passes none); only the sandbox policy looks at it.
  Verdict verdict(std::optional<uint32_t> ip, const std::vector<std::string>& hostnames, Proto proto, uint16_t port,
                  const std::optional<vizarovav::BinaryIdentity>& identity, Time now) const;

  // Whether an intercepted TCP flow may carry a request with `method`. It is
  // decided by the rule that decided the flow (found with the flow's own
  // address and names), else by the default action.
  bool permitsMethod(std::optional<uint32_t> ip, const std::vector<std::string>& hostnames, uint16_t port,
                     std::string_view method, Time now) const;

  // The strict dotted-quad reader: four decimal fields, no leading zeros, each <= 255.
  static std::optional<uint32_t> parseIPv4(std::string_view text);
  static std::string ipv4String(uint32_t address);
  static std::string withoutTrailingDots(std::string_view text);
  // Lower-cased (Unicode), trailing dots removed.
  static std::string normalizedHost(std::string_view text);
  // An IPv4 address in a form other than the strict dotted quad that a
  // resolver would still take as an address (127.1, 0x7f.0.0.1, ::ffff:1.2.3.4).
  static bool isNonCanonicalIPv4Literal(std::string_view host);

  // --- rule text ---

  static Result<EgressPolicy, ParseError> parse(std::string_view text);
  std::string serialize() const;
  static std::string targetString(const Target& target, const PortSet& ports);
  static Annotations annotations(std::string_view line);
  static Time expiry(double seconds, Time from);
  bool disableExpired(Time now);
  bool disableUntilStop();
  static std::optional<std::string> sweeping(std::string_view text, Time now, bool workspaceStopped);
  // The lenient reader of rule addresses: leading zeros and "+" allowed.
  static std::optional<uint32_t> parseRuleIPv4(std::string_view text);

  // --- stored form ---

  nlohmann::json toJSON() const;
  // Strict: missing required keys, wrong types, raw words in another case,
  // out-of-range numbers and inverted ranges fail; unknown keys are ignored.
  // Domains are lower-cased and method names upper-cased as the rule reader
  // makes them. A stored sandbox policy is read and checked again, and the
  // inspected ports are taken from it, never from the stored set.
  static Result<EgressPolicy, DecodeError> fromJSON(const nlohmann::json& json);

  // --- editor rows ---

  std::vector<EditRow> editRows() const;
  static std::string pfText(const std::vector<EditRow>& rows, bool defaultAllow);
  static bool defaultAllow(std::string_view text);
  static std::optional<uint32_t> parseIPv4Address(std::string_view text) { return parseIPv4(text); }

  bool operator==(const EgressPolicy& other) const;

 private:
  std::shared_ptr<const VizaRovavPolicy> vizaRovav_;
  std::set<uint16_t> inspectedPorts_;
};

// Raw words of the enumerations, as rule text and the stored form write them.
std::string_view rawValue(EgressPolicy::Action action);
std::string_view rawValue(EgressPolicy::Proto proto);
std::string_view rawValue(EgressPolicy::DefaultAction action);

}  // namespace halcyte
