/*
 * Reads the guest's share of a sandbox policy from its YAML text and writes it out as JSON.
 * `withRoot` loads the text and hands the root mapping to `sections` and `networkPolicyNamesOf`,
 * which the constructor calls one after the other, so the text is parsed twice. A text that cannot
 * be used gives empty results, not an error. `jsonData` writes the whole specification, while
 * `sectionsFingerprint` covers the three sections alone.
 */
#include "SandboxEngine/egress/sandbox_spec.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "SandboxEngine/egress/egress_policy.h"
#include "SandboxEngine/policy/policy_reader.h"
#include "SandboxEngine/policy/yaml_document.h"

namespace halcyte {
namespace {

constexpr std::string_view kSectionKeys[] = {"filesystem_policy", "landlock", "process"};

bool sandboxSpecIsTextKey(const YamlNode& key) { return key.isScalar() && key.type() == "str"; }

// One key of another type fails the whole mapping, as in `1: x`; an empty mapping passes.
bool hasTextKeys(const YamlNode& node) {
  if (!node.isMapping()) return false;
  for (std::size_t i = 0; i < node.size(); ++i) {
    if (!sandboxSpecIsTextKey(node.key(i))) return false;
  }
  return true;
}

// The root mapping of the text, loaded under the policy reader's bounds: the
// 4 MiB cap, and the reader's caps on the expanded size (aliases) and depth.
// An alias can only name a finished node, so no cycle can form.
template <class Use>
void withRoot(std::string_view text, Use use) {
  // The size is checked before parsing, so an oversized text costs nothing; one of exactly the cap
  // still loads.
  if (text.size() > vizarovav::kMaxPolicyBytes) return;
  auto document = YamlDocument::load(text);
  if (!document || !document->root() || !hasTextKeys(*document->root())) return;
  // The document lives only until this function returns, so `use` must copy what it keeps and hold
  // no node pointers.
  use(*document->root());
}

// Returns a pointer into `mapping`, or null when the key is absent. A key with a null value still
// gives a node, which `sections` filters out later.
const YamlNode* entry(const YamlNode& mapping, std::string_view key) {
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    if (mapping.key(i).text() == key) return &mapping.value(i);
  }
  return nullptr;
}

// `dump` throws on a string that is not valid UTF-8; callers turn the missing result into an empty
// text.
std::optional<std::string> dumped(const nlohmann::json& value, int indent) {
  try {
    return value.dump(indent);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

VizaRovavSandboxSpec::VizaRovavSandboxSpec(std::string_view policyYAML, std::vector<std::string> workdirs,
                                           bool strictSandbox, std::string_view sentry)
    : workdirs(std::move(workdirs)), strictSandbox(strictSandbox) {
  auto found = sections(policyYAML);
  // Moves the value out of the map, so each key can be taken only once.
  auto take = [&](const char* key) -> std::optional<AnyJSONValue> {
    auto it = found.find(key);
    if (it == found.end()) return std::nullopt;
    return std::move(it->second);
  };
  filesystemPolicy = take("filesystem_policy");
  landlock = take("landlock");
  process = take("process");
  networkPolicyNames = networkPolicyNamesOf(policyYAML);
  this->sentry = sentry == "best_effort" || sentry == "hard" ? std::string(sentry) : "off";
}

std::map<std::string, AnyJSONValue> VizaRovavSandboxSpec::sections(std::string_view policyYAML) {
  std::map<std::string, AnyJSONValue> result;
  withRoot(policyYAML, [&](const YamlNode& root) {
    for (std::string_view key : kSectionKeys) {
      const YamlNode* value = entry(root, key);
      if (!value) continue;
      // A section that cannot be converted is dropped alone, and the others stay. A bare
      // `process:` is null and counts as absent, so it does not make the specification active.
      auto converted = AnyJSONValue::from(*value);
      if (converted && !converted->isNull()) result.emplace(key, std::move(*converted));
    }
  });
  return result;
}

std::vector<std::string> VizaRovavSandboxSpec::networkPolicyNamesOf(std::string_view policyYAML) {
  std::vector<std::string> names;
  withRoot(policyYAML, [&](const YamlNode& root) {
    const YamlNode* rules = entry(root, "network_policies");
    // A single key that is not a text empties the whole list, not just its own entry.
    if (!rules || !hasTextKeys(*rules)) return;
    for (std::size_t i = 0; i < rules->size(); ++i) names.push_back(rules->key(i).text());
  });
  // Byte order of UTF-8 is code-point order.
  std::sort(names.begin(), names.end());
  return names;
}

std::string VizaRovavSandboxSpec::sectionsFingerprint(std::string_view policyYAML) {
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [key, value] : sections(policyYAML)) {
    // The JSON library writes NaN and infinities as null, so without this check such a section
    // would pass for one holding a null.
    if (!value.isWritable()) return "";
    map[key] = value.foundation();
  }
  return dumped(map, -1).value_or("");
}

std::string VizaRovavSandboxSpec::jsonData() const {
  auto section = [](const std::optional<AnyJSONValue>& value) -> nlohmann::json {
    // An absent section is written as null, so the document has all three keys in every case.
    return value ? value->foundation() : nlohmann::json(nullptr);
  };
  for (const auto* value : {&filesystemPolicy, &landlock, &process}) {
    if (*value && !(*value)->isWritable()) return "";
  }
  // `sentry` can be set directly: "custom" gives enabled true with requirement "best_effort".
  // "off" gives that requirement too, with enabled false.
  nlohmann::json document = {
      {"version", 1},
      {"workdirs", workdirs},
      {"network_policies", networkPolicyNames},
      {"advisor", {{"host", EgressPolicy::advisorHostName}, {"address", EgressPolicy::advisorAddressString}}},
      {"strict_sandbox", strictSandbox},
      {"sentry",
       {{"enabled", sentry != "off"},
        {"vsock_port", sentryVsockPort},
        {"requirement", sentry == "hard" ? "hard" : "best_effort"}}},
      {"filesystem_policy", section(filesystemPolicy)},
      {"landlock", section(landlock)},
      {"process", section(process)},
  };
  return dumped(document, 2).value_or("");
}

bool VizaRovavSandboxSpec::isActive() const { return filesystemPolicy || landlock || process || sentry != "off"; }

// A policy with only a landlock section is active but does not confine the guest.
bool VizaRovavSandboxSpec::confinesGuest() const { return filesystemPolicy || process; }

}  // namespace halcyte
