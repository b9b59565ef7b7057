// The policy document as a whole: the size cap, the YAML step, the root
// sections, the filesystem and process sections, and the checks that run
// once every section was read.

#include <algorithm>

#include "SandboxEngine/policy/policy_reader.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {
namespace {

using vizarovav::childPath;
using vizarovav::indexPath;
using vizarovav::kMaxPolicyBytes;
using vizarovav::kProviderKeyPrefix;
using vizarovav::ParseError;
using vizarovav::Reader;
using vizarovav::ReaderFault;

// Filesystem lists: the guest sandbox takes at most this many paths.
constexpr std::size_t kMaxFilesystemPaths = 256;
constexpr std::size_t kMaxPathBytes = 4096;  // PATH_MAX of the guest

const std::vector<std::string_view> kVizarovavParseRootFields{"version", "filesystem_policy", "landlock",
                                                "process", "network_policies",  "network_middlewares"};
const std::vector<std::string_view> kFilesystemFields{"include_workdir", "read_only", "read_write"};
const std::vector<std::string_view> kLandlockFields{"compatibility"};
const std::vector<std::string_view> kProcessFields{"run_as_user", "run_as_group"};

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A leading slash, or a drive letter, a colon and a slash or backslash.
bool isAbsolute(std::string_view path) {
  if (!path.empty() && path[0] == '/') return true;
  return path.size() >= 3 && isASCIILetter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\');
}

// Compares whole pieces between slashes of either kind, so "/a/../b" is caught while "/a..b"
// passes. A trailing slash leaves an empty last piece, which ends the loop.
bool hasParentPiece(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find_first_of("/\\", start);
    std::string_view piece = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// One trailing "/" removed from entries of two characters or more.
std::string_view trimmedPath(std::string_view path) {
  // The length test keeps "/" itself from becoming an empty path.
  if (path.size() >= 2 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// "sandbox", or a decimal ID (optional "+") from 1 to 4294967294: never root,
// never the 32-bit "no ID" value.
bool isRunAsID(std::string_view text) {
  if (text == "sandbox") return true;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Leading zeros go first, so that "007" is judged as 7 and the length check below counts
  // significant digits only. For all zeros the search returns npos; the min limits that to the
  // length, the text becomes empty and the value 0 is refused.
  text.remove_prefix(std::min(text.find_first_not_of('0'), text.size()));
  // Ten digits are enough for 4294967294, and any ten-digit number fits in 64 bits, so the sum
  // below can't overflow.
  if (text.size() > 10) return false;
  std::uint64_t value = 0;
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value >= 1 && value <= 4294967294ull;
}

// Repeated keys are sorted and joined with ", " so that the message does not depend on the order
// they were found in. The line is that of the first key as the YAML error lists them, and stays
// empty when that key has no position. Other YAML errors carry their description without a line.
ParseError yamlFailure(const YamlError& error) {
  if (error.kind == YamlError::Kind::duplicateKey) {
    std::vector<std::string> keys;
    for (const auto& key : error.repeatedKeys) keys.push_back(key.text);
    std::sort(keys.begin(), keys.end());
    std::string path;
    for (const auto& key : keys) path += (path.empty() ? "" : ", ") + key;
    std::optional<std::int64_t> line;
    if (!error.repeatedKeys.empty() && error.repeatedKeys.front().first) line = error.repeatedKeys.front().first->line;
    return ParseError{line, std::move(path), "duplicate key"};
  }
  return ParseError{std::nullopt, "", "invalid YAML: " + error.description};
}

}  // namespace

namespace vizarovav {

// Faults in either list end the parse, while the nesting and /dev/null checks at the end only add
// warnings. Those run last because they need both lists complete.
Filesystem Reader::filesystem(const YamlNode& node) {
  const std::string section = "filesystem_policy";
  auto fields = mapping(node, section, kFilesystemFields);
  Filesystem result;
  if (const YamlNode* workdir = fields.get("include_workdir")) {
    result.includeWorkdir = boolean(*workdir, childPath(section, "include_workdir"));
  }
  // read_only is read first, so when both lists have a fault, the one in read_only is reported.
  for (bool readWrite : {false, true}) {
    std::string_view key = readWrite ? "read_write" : "read_only";
    const YamlNode* list = fields.get(key);
    if (!list) continue;
    std::string listPath = childPath(section, key);
    auto entries = strings(*list, listPath);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& entry = entries[i];
      // Entry faults name the line of the list: entries are usually short
      // scalars on lines of their own, but flow lists put them on one line.
      if (!isAbsolute(entry)) err(list, indexPath(listPath, i), "path must be absolute");
      if (hasParentPiece(entry)) err(list, indexPath(listPath, i), "path must not contain '..'");
      if (entry.size() > kMaxPathBytes) err(list, indexPath(listPath, i), "path exceeds 4096 bytes");
      if (readWrite && entry == "/") err(list, indexPath(listPath, i), "read_write cannot contain /");
    }
    (readWrite ? result.readWrite : result.readOnly) = std::move(entries);
  }
  // The limit applies to both lists together, and a path given twice counts twice.
  if (result.readOnly.size() + result.readWrite.size() > kMaxFilesystemPaths) {
    err(&node, section, "at most 256 paths");
  }

  for (const auto& readOnly : result.readOnly) {
    std::string_view r = trimmedPath(readOnly);
    for (const auto& readWrite : result.readWrite) {
      std::string_view w = trimmedPath(readWrite);
      // With w "/work", the entry "/work/data" is under it, because the character after the shared
      // prefix is a slash; "/workshop" is not. Comparing the sizes first keeps the index
      // r[w.size()] in range.
      bool under = w == "/" ? r.substr(0, 1) == "/" : r.size() > w.size() && r.substr(0, w.size()) == w && r[w.size()] == '/';
      // The same path in both lists gives no warning here; only a real descendant does.
      if (w != r && under) {
        warn("filesystem_policy: " + readOnly + " is read_only but sits under the read_write path " + std::string(w) +
             ", which already allows writing it \u2014 it is NOT protected");
        // One warning for each read-only entry is enough, even when several writable paths cover
        // it.
        break;
      }
    }
  }
  // Listing /dev or / also counts, since /dev/null lies beneath them. The warning can appear only
  // when the document has a filesystem section, as this method is not called otherwise.
  bool devNullWritable = std::any_of(result.readWrite.begin(), result.readWrite.end(), [](const std::string& entry) {
    std::string_view w = trimmedPath(entry);
    return w == "/dev/null" || w == "/dev" || w == "/";
  });
  if (!devNullWritable) warn("filesystem_policy: /dev/null must be in read_write, or agent sessions can't start in the VM");
  return result;
}

std::pair<std::optional<std::string>, std::optional<std::string>> Reader::process(const YamlNode& node) const {
  auto fields = mapping(node, "process", kProcessFields);
  // An absent key stays an empty optional, so the caller can tell "not set" from a given ID. The
  // text is returned as written, with any "+" or leading zeros.
  auto read = [&](std::string_view key) -> std::optional<std::string> {
    const YamlNode* value = fields.get(key);
    if (!value) return std::nullopt;
    std::string path = childPath("process", key);
    std::string text = string(*value, path);
    if (!isRunAsID(text)) err(value, path, "must be 'sandbox' or a non-root numeric ID");
    return text;
  };
  auto user = read("run_as_user");
  auto group = read("run_as_group");
  return {std::move(user), std::move(group)};
}

}  // namespace vizarovav

// Documents that come in this way may not use the key prefix of provider rules; a caller that
// needs such keys has to call parsePolicy with another ProviderKeys value.
Result<VizaRovavPolicy, VizaRovavPolicy::ParseError> VizaRovavPolicy::parse(std::string_view text) {
  return vizarovav::parsePolicy(text, vizarovav::ProviderKeys::reserved);
}

// Checks the size before the YAML step, so an oversized text is never handed to the YAML loader.
// Sections are then read in a fixed order and the first fault wins. Readers report faults by
// throwing ReaderFault, which is turned into the returned error below; the policy under
// construction is a local, so a failed parse hands out nothing half built.
Result<VizaRovavPolicy, ParseError> vizarovav::parsePolicy(std::string_view text, ProviderKeys providerKeys) {
  if (text.size() > kMaxPolicyBytes) return fail(ParseError{std::nullopt, "", "policy exceeds 4 MiB"});
  auto document = YamlDocument::load(text);
  if (!document) return fail(yamlFailure(document.error()));
  const YamlNode* root = document->root();
  if (!root) return fail(ParseError{std::nullopt, "", "empty policy"});

  try {
    Reader reader;
    VizaRovavPolicy policy;
    auto fields = Reader::mapping(*root, "", kVizarovavParseRootFields);

    const YamlNode* version = fields.get("version");
    // The next line dereferences version, so this relies on err not returning.
    if (!version) Reader::err(root, "version", "required field is missing");
    if (Reader::integer(*version, "version") != 1) Reader::err(version, "version", "must be 1");

    if (const YamlNode* filesystem = fields.get("filesystem_policy")) policy.filesystem = reader.filesystem(*filesystem);

    // Without this section, or without its compatibility key, landlockHardRequirement keeps the
    // default of the policy type.
    if (const YamlNode* landlock = fields.get("landlock")) {
      auto settings = Reader::mapping(*landlock, "landlock", kLandlockFields);
      if (const YamlNode* compatibility = settings.get("compatibility")) {
        std::string value = Reader::string(*compatibility, "landlock.compatibility");
        if (value != "best_effort" && value != "hard_requirement") {
          Reader::err(compatibility, "landlock.compatibility", "must be best_effort or hard_requirement");
        }
        policy.landlockHardRequirement = value == "hard_requirement";
      }
    }

    if (const YamlNode* process = fields.get("process")) {
      std::tie(policy.runAsUser, policy.runAsGroup) = reader.process(*process);
    }

    const YamlNode* rules = fields.get("network_policies");
    // A key written with no value is a YAML null and is treated like an absent section, not as a
    // fault. The same holds for network_middlewares below.
    if (rules && !Reader::isNull(*rules)) {
      auto entries = Reader::orderedMapping(*rules, "network_policies");
      policy.networkPolicies.reserve(entries.size());
      for (const auto& [key, rule] : entries) {
        // substr stops at the end of the key, so a key shorter than the prefix simply compares
        // unequal.
        if (providerKeys == vizarovav::ProviderKeys::reserved &&
            key.substr(0, kProviderKeyPrefix.size()) == kProviderKeyPrefix) {
          Reader::err(rule, childPath("network_policies", key), "rule keys starting with _provider_ are reserved");
        }
        policy.networkPolicies.push_back(reader.networkRule(key, *rule));
      }
    }

    const YamlNode* middlewares = fields.get("network_middlewares");
    if (middlewares && !Reader::isNull(*middlewares)) policy.middlewares = reader.middlewares(*middlewares);

    // Has to wait until the last rule is read, because it looks at the rules as a whole. No single
    // node is at fault, so the error is raised without one.
    if (auto ambiguity = VizaRovavPolicy::findAmbiguity(policy.networkPolicies)) {
      Reader::err(nullptr, "network_policies", "ambiguity validation failed: " + *ambiguity);
    }

    // A fail-closed middleware would block every request it selects on an
    // endpoint whose TLS is never intercepted, so it can never run there.
    for (const auto& middleware : policy.middlewares) {
      // A fail-open middleware may select such an endpoint, so only the others are checked.
      // Endpoints without a host are passed over, as there is no name to compare with the
      // patterns.
      if (middleware.failOpen) continue;
      for (const auto& rule : policy.networkPolicies) {
        for (const auto& endpoint : rule.endpoints) {
          if (endpoint.tlsSkip && endpoint.host && middleware.selects(*endpoint.host)) {
            Reader::err(nullptr, "network_middlewares." + middleware.key,
                        "fail_closed middleware selects " + *endpoint.host + ", a tls: skip endpoint it can't inspect");
          }
        }
      }
    }

    // The policy takes its own copy, since text is only a view of the caller's memory. Warnings
    // are collected at the very end so that those from each section are included.
    policy.source = std::string(text);
    policy.warnings = reader.takeWarnings();
    return policy;
  } catch (const ReaderFault& fault) {
    return fail(fault.error);
  }
}

}  // namespace halcyte
