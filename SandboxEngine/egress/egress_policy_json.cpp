// Stored JSON form of an egress policy.

#include <nlohmann/json.hpp>

#include "SandboxEngine/egress/egress_policy.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

namespace {

using json = nlohmann::json;
using P = EgressPolicy;

// Stored times count from 2001-01-01 00:00 UTC, the platform's reference date.
constexpr double referenceDateOffset = 978307200;

// A decoding failure travels as an exception inside this file only; fromJSON
// turns it into a DecodeError at the boundary.
struct Failed {
  P::DecodeError error;
};

// Being `[[noreturn]]`, it lets a value-returning reader end on a failing branch without a dummy
// return.
[[noreturn]] void failAt(const std::string& path, std::string message) { throw Failed{{path, std::move(message)}}; }

// The empty top-level path adds no dot: `child("", "rules")` is "rules", while `child("rules[0]",
// "proto")` is "rules[0].proto".
std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}
std::string index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Hands its argument back after the check, so the call can wrap an expression. The reference
// points into the caller's document and lives no longer than it does.
const json& object(const json& value, const std::string& path) {
  if (!value.is_object()) failAt(path, "expected an object");
  return value;
}

// The value under `key`, or nullptr when it is missing or null.
const json* optional(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike `optional`, a null value counts as present here. The typed reader that receives it then
// reports the wrong type at that path, rather than a missing key.
const json& required(const json& obj, std::string_view key, const std::string& path) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) failAt(child(path, key), "required key is missing");
  return *it;
}

bool boolean(const json& value, const std::string& path) {
  if (!value.is_boolean()) failAt(path, "expected true or false");
  return value.get<bool>();
}

// Returns a reference into the document, not a copy, so the JSON value must outlive its use.
const std::string& string(const json& value, const std::string& path) {
  if (!value.is_string()) failAt(path, "expected a string");
  return value.get_ref<const std::string&>();
}

uint64_t integer(const json& value, uint64_t max, const std::string& path) {
  // The library keeps signed and unsigned integers apart, so both are tried. The sign is tested
  // before the cast, because -1 cast to `uint64_t` would become a huge number. A floating-point
  // value such as 443.0 passes neither test and is refused.
  if (value.is_number_unsigned() && value.get<uint64_t>() <= max) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0 && static_cast<uint64_t>(value.get<int64_t>()) <= max) {
    return static_cast<uint64_t>(value.get<int64_t>());
  }
  failAt(path, "expected an integer from 0 to " + std::to_string(max));
}

const json& array(const json& value, const std::string& path) {
  if (!value.is_array()) failAt(path, "expected an array");
  return value;
}

// Compares with `rawValue`, the same words `encode` writes, so both directions share one spelling
// and "TCP" does not read as `tcp`. A new enumerator becomes readable once the caller adds it to
// `cases`.
template <class E>
E rawWord(const json& value, std::initializer_list<E> cases, const std::string& path) {
  const std::string& word = string(value, path);
  for (E e : cases) {
    if (rawValue(e) == word) return e;
  }
  failAt(path, "unknown value '" + word + "'");
}

// The one case-name key of an enumeration with payloads, its value an object.
std::pair<std::string, const json*> caseOf(const json& obj, std::initializer_list<const char*> names,
                                           const std::string& path) {
  object(obj, path);
  const char* found = nullptr;
  int count = 0;
  // Counts known names alone: `{"any":{},"x":1}` still reads as `any`, while no known name, or two
  // of them, fails below. A count of one also guarantees that `found` is set before it is used.
  for (const char* name : names) {
    if (obj.contains(name)) {
      found = name;
      ++count;
    }
  }
  if (count != 1) failAt(path, "Invalid number of keys found, expected one.");
  const std::string at = child(path, found);
  // The payload must be an object even for a case without data, so `{"any":null}` fails at
  // "target.any". The returned pointer refers into `obj`.
  return {found, &object(obj.at(found), at)};
}

P::Target target(const json& value, const std::string& path) {
  auto [name, inner] = caseOf(value, {"any", "host", "cidr"}, path);
  const std::string at = child(path, name);
  if (name == "any") return P::Target::any();
  if (name == "host") {
    // Lower-cased but not stripped of trailing dots, as the rule reader would leave it:
    // "Example.COM." becomes "example.com.".
    std::string domain = unicode::lowercased(string(required(*inner, "domain", at), child(at, "domain")));
    return P::Target::host(std::move(domain), boolean(required(*inner, "includeApex", at), child(at, "includeApex")));
  }
  // `caseOf` admits three names and two have returned, so this is `cidr`. The bound is checked
  // before the narrowing cast, which therefore loses no bits.
  auto net = static_cast<uint32_t>(integer(required(*inner, "net", at), 0xFFFFFFFFu, child(at, "net")));
  auto mask = static_cast<uint32_t>(integer(required(*inner, "mask", at), 0xFFFFFFFFu, child(at, "mask")));
  return P::Target::cidr(net, mask);
}

// Once "ports" is present, its "ranges" key is required, but the array may be empty, which means
// every port.
P::PortSet ports(const json& value, const std::string& path) {
  object(value, path);
  const std::string at = child(path, "ranges");
  const json& ranges = array(required(value, "ranges", path), at);
  P::PortSet set;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const std::string item = index(at, i);
    const json& range = array(ranges[i], item);
    if (range.size() != 2) failAt(item, "expected [lower, upper]");
    // The range check comes before the cast; otherwise 65536 would wrap to port 0.
    auto lower = static_cast<uint16_t>(integer(range[0], 65535, index(item, 0)));
    auto upper = static_cast<uint16_t>(integer(range[1], 65535, index(item, 1)));
    // Equal bounds are accepted and stand for a single port, as in [443, 443].
    if (lower > upper) failAt(item, "lower bound exceeds upper bound");
    set.ranges.push_back({lower, upper});
  }
  return set;
}

// A method list sits one level deeper than its case name, as in `{"list":{"_0":["GET"]}}`, so a
// bad first name is reported at "methods.list._0[0]".
P::MethodSpec methods(const json& value, const std::string& path) {
  auto [name, inner] = caseOf(value, {"readOnly", "list"}, path);
  if (name == "readOnly") return P::MethodSpec::readOnly();
  const std::string at = child(child(path, "list"), "_0");
  const json& names = array(required(*inner, "_0", child(path, "list")), at);
  std::vector<std::string> list;
  // `MethodSpec::contains` upper-cases the request's method but not the stored names, so a name
  // kept as "get" would never match.
  for (size_t i = 0; i < names.size(); ++i) list.push_back(unicode::uppercased(string(names[i], index(at, i))));
  return P::MethodSpec::list(std::move(list));
}

// Action, protocol and target must be present. The other keys, when missing or null, leave the
// member initialisers of `Rule` in force: every port, no methods, enabled, no expiry, not until
// stop.
P::Rule rule(const json& value, const std::string& path) {
  object(value, path);
  P::Rule r;
  r.action = rawWord(required(value, "action", path), {P::Action::allow, P::Action::deny}, child(path, "action"));
  r.proto = rawWord(required(value, "proto", path), {P::Proto::tcp, P::Proto::udp, P::Proto::web, P::Proto::any},
                    child(path, "proto"));
  r.target = target(required(value, "target", path), child(path, "target"));
  if (const json* p = optional(value, "ports")) r.ports = ports(*p, child(path, "ports"));
  if (const json* m = optional(value, "methods")) r.methods = methods(*m, child(path, "methods"));
  if (const json* e = optional(value, "enabled")) r.enabled = boolean(*e, child(path, "enabled"));
  if (const json* t = optional(value, "expiresAt")) {
    if (!t->is_number()) failAt(child(path, "expiresAt"), "expected a number");
    // Moves the stored time to the 1970 epoch the model uses: 721692800 + 978307200 = 1700000000.
    r.expiresAt = t->get<double>() + referenceDateOffset;
  }
  if (const json* u = optional(value, "untilStop")) r.untilStop = boolean(*u, child(path, "untilStop"));
  return r;
}

// Must write the case names and keys that `target` reads. `any` gets an explicit empty object
// because `caseOf` refuses a null payload.
json encode(const P::Target& t) {
  switch (t.kind) {
    case P::Target::Kind::any: return {{"any", json::object()}};
    case P::Target::Kind::host: return {{"host", {{"domain", t.domain}, {"includeApex", t.includeApex}}}};
    case P::Target::Kind::cidr: return {{"cidr", {{"net", t.net}, {"mask", t.mask}}}};
  }
  return json::object();
}

json encode(const P::Rule& r) {
  // Starts as an explicit array, since a default-constructed `json` is null and `ports` would
  // refuse it when a rule has no ranges.
  json ranges = json::array();
  for (const auto& range : r.ports.ranges) ranges.push_back({range.lower, range.upper});
  json out = {{"action", rawValue(r.action)},
              {"proto", rawValue(r.proto)},
              {"target", encode(r.target)},
              {"ports", {{"ranges", ranges}}},
              {"enabled", r.enabled},
              {"untilStop", r.untilStop}};
  // The key is left out when the rule has no method spec. That differs from an empty list, which
  // is written as `{"list":{"_0":[]}}` and comes back as a spec with no names.
  if (r.methods) {
    out["methods"] = r.methods->kind == P::MethodSpec::Kind::readOnly
                         ? json{{"readOnly", json::object()}}
                         : json{{"list", {{"_0", r.methods->names}}}};
  }
  // The inverse of the shift in `rule`; both must use the same offset or an expiry would move on
  // each save and load.
  if (r.expiresAt) out["expiresAt"] = *r.expiresAt - referenceDateOffset;
  return out;
}

}  // namespace

// "inspectedPorts" is written even though `fromJSON` derives the ports again, because the reader
// requires the key. "logsAllowed" is left out when unset, which keeps "not chosen" apart from an
// explicit false.
nlohmann::json EgressPolicy::toJSON() const {
  json rulesJSON = json::array();
  for (const auto& r : rules) rulesJSON.push_back(encode(r));
  json out = {{"defaultAction", rawValue(defaultAction)},
              {"rules", rulesJSON},
              {"enforceBinaries", enforceBinaries},
              {"inspectedPorts", inspectedPorts_}};
  if (logsAllowed) out["logsAllowed"] = *logsAllowed;
  // The sandbox policy is stored as its source text, which `fromJSON` parses again.
  if (vizaRovav_) out["vizaRovav"] = vizaRovav_->source;
  return out;
}

// Fields are read in a fixed order and the first fault ends the decoding, so one error is reported
// even if there are several. The policy is built in a local, so a failure never exposes a
// half-filled one. Exceptions other than `Failed` pass through to the caller.
Result<EgressPolicy, EgressPolicy::DecodeError> EgressPolicy::fromJSON(const nlohmann::json& value) {
  try {
    object(value, "");
    EgressPolicy policy;
    policy.defaultAction = rawWord(required(value, "defaultAction", ""), {DefaultAction::allow, DefaultAction::deny},
                                   "defaultAction");
    const json& rulesJSON = array(required(value, "rules", ""), "rules");
    for (size_t i = 0; i < rulesJSON.size(); ++i) policy.rules.push_back(rule(rulesJSON[i], index("rules", i)));
    if (const json* logs = optional(value, "logsAllowed")) policy.logsAllowed = boolean(*logs, "logsAllowed");
    policy.enforceBinaries = boolean(required(value, "enforceBinaries", ""), "enforceBinaries");
    // The stored set must be well-formed, but it is not what counts: the
    // attached policy decides which ports are inspected.
    const json& ports = array(required(value, "inspectedPorts", ""), "inspectedPorts");
    // Called for its check alone; the number it returns is dropped.
    for (size_t i = 0; i < ports.size(); ++i) integer(ports[i], 65535, index("inspectedPorts", i));
    if (const json* source = optional(value, "vizaRovav")) {
      const std::string& text = string(*source, "vizaRovav");
      auto attached = VizaRovavPolicy::parse(text);
      if (!attached) failAt("vizaRovav", attached.error().description());
      // Goes through the setter because that also refreshes `inspectedPorts_`.
      policy.setVizaRovav(std::make_shared<const VizaRovavPolicy>(std::move(attached).value()));
    }
    return policy;
  } catch (const Failed& failed) {
    return fail(failed.error);
  }
}

}  // namespace halcyte
