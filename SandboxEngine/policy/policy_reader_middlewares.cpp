// The `network_middlewares` section: request middlewares with their host
// selection, order and failure mode.

#include <algorithm>
#include <unordered_set>

#include "SandboxEngine/matching/glob.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/policy/policy_reader.h"

namespace halcyte::vizarovav {
namespace {

// Bounds of the section: a policy names a handful of middlewares, each for a
// few hosts; the bounds keep host selection cheap on every request.
constexpr std::size_t kMaxMiddlewares = 10;
// The limit is on both lists together: 20 include and 12 exclude patterns pass, one more of either
// is refused. The error text below spells out 32, so the two change together.
constexpr std::size_t kMaxHostPatterns = 32;

const std::vector<std::string_view> kMiddlewareFields{"middleware", "endpoints", "order", "config", "on_error", "name"};
const std::vector<std::string_view> kEndpointsFields{"include", "exclude"};
const std::vector<std::string_view> kRegexConfigFields{"mode"};

// A pattern without '*' must equal the host exactly; one with '*' goes to the glob with '.' as
// separator. Neither branch folds case here, so callers pass both sides in lower case.
bool patternMatches(const std::string& pattern, const std::string& host) {
  if (pattern.find('*') != std::string::npos) return Glob::match(pattern, host, U'.', true);
  return pattern == host;
}

}  // namespace

// An exclude match beats an include match, and an empty include list selects no host. Only the
// host is lowercased, since middlewares() has already stored the patterns that way.
bool Middleware::selects(std::string_view host) const {
  std::string lowered = unicode::lowercased(host);
  auto matches = [&](const std::string& pattern) { return patternMatches(pattern, lowered); };
  return std::any_of(include.begin(), include.end(), matches) && std::none_of(exclude.begin(), exclude.end(), matches);
}

// Reads the entries one by one, each checked fully before it is added, and returns them sorted by
// order. The first fault ends the whole read, because err throws; the dereferences after each
// missing-field check depend on that.
std::vector<Middleware> Reader::middlewares(const YamlNode& node) {
  const std::string section = "network_middlewares";
  auto entries = orderedMapping(node, section);
  if (entries.size() > kMaxMiddlewares) err(&node, section, "at most 10 middlewares");

  std::vector<Middleware> result;
  std::unordered_set<std::int64_t> orders;
  for (const auto& [key, entryNode] : entries) {
    const YamlNode& entry = *entryNode;
    std::string p = childPath(section, key);
    auto fields = mapping(entry, p, kMiddlewareFields);
    Middleware middleware;
    middleware.key = std::string(key);

    const YamlNode* kind = fields.get("middleware");
    if (!kind) err(&entry, p + ".middleware", "required field is missing");
    middleware.kind = string(*kind, p + ".middleware");

    const YamlNode* endpoints = fields.get("endpoints");
    if (!endpoints) err(&entry, p + ".endpoints", "required field is missing");
    auto selection = mapping(*endpoints, p + ".endpoints", kEndpointsFields);
    const YamlNode* include = selection.get("include");
    if (!include) err(endpoints, p + ".endpoints.include", "required field is missing");
    middleware.include = strings(*include, p + ".endpoints.include");
    if (const YamlNode* exclude = selection.get("exclude")) middleware.exclude = strings(*exclude, p + ".endpoints.exclude");
    // The key may be present and still give no patterns, as with a plain null or an empty list.
    // That would select nothing, so it is reported like a missing key.
    if (middleware.include.empty()) err(endpoints, p + ".endpoints.include", "required field is missing");
    if (middleware.include.size() + middleware.exclude.size() > kMaxHostPatterns) {
      err(endpoints, p + ".endpoints", "at most 32 host patterns");
    }
    // One counter runs through both lists: with two include patterns, the first exclude pattern is
    // reported as endpoints[2].
    std::size_t j = 0;
    for (auto* list : {&middleware.include, &middleware.exclude}) {
      for (auto& pattern : *list) {
        pattern = unicode::lowercased(pattern);
        validateHost(pattern, endpoints, p + ".endpoints[" + std::to_string(j++) + "]");
      }
    }

    if (const YamlNode* order = fields.get("order")) middleware.order = integer(*order, p + ".order");
    // An entry without order takes part with the default value, so two entries that both leave it
    // out clash here.
    if (!orders.insert(middleware.order).second) err(&entry, p + ".order", "order values must be unique");

    if (const YamlNode* onError = fields.get("on_error")) {
      std::string mode = string(*onError, p + ".on_error");
      if (mode != "fail_closed" && mode != "fail_open") err(onError, p + ".on_error", "must be fail_closed or fail_open");
      middleware.failOpen = mode == "fail_open";
    }

    // Only the built-in kind has its config looked into, where a missing or null config or an
    // absent mode is accepted. For other kinds the key is allowed but its content is not read.
    if (middleware.isBuiltinRegex()) {
      const YamlNode* config = fields.get("config");
      if (config && !isNull(*config)) {
        auto settings = mapping(*config, p + ".config", kRegexConfigFields);
        if (const YamlNode* mode = settings.get("mode")) {
          if (string(*mode, p + ".config.mode") != "redact") {
            err(mode, p + ".config.mode", "vizarovav/regex supports only mode: redact");
          }
        }
      }
    } else {
      // The wording depends on failOpen, so this has to come after on_error is read.
      warn(p + ": external middleware service '" + middleware.kind +
           "' isn't reachable from Halcyte \u2014 traffic it selects is " +
           (middleware.failOpen ? "passed through (fail_open)" : "blocked (fail_closed)"));
    }

    const YamlNode* name = fields.get("name");
    middleware.name = name ? string(*name, p + ".name") : middleware.key;
    result.push_back(std::move(middleware));
  }
  // Lower values come first: orders 5, -1 and 3 come out as -1, 3, 5.
  std::stable_sort(result.begin(), result.end(),
                   [](const Middleware& a, const Middleware& b) { return a.order < b.order; });
  return result;
}

}  // namespace halcyte::vizarovav
