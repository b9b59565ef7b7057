// Edits of a policy's YAML text that keep every line they do not touch, so
// the author's comments, key order, quoting and blank lines survive, and the
// effective text with the engine's provider rules. Every edited text is read
// again by the policy reader before it is returned.

#include <algorithm>
#include <cstdio>

#include "Platform/core/log.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/policy/policy_reader.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {
namespace {

using vizarovav::ParseError;
using vizarovav::ProviderKeys;

// The headers include the colon, so a longer key that merely starts with the same words does not
// match.
constexpr std::string_view kNetworkHeader = "network_policies:";
constexpr std::string_view kFilesystemHeader = "filesystem_policy:";

// A final line feed yields a last empty element: "a\n" becomes "a" and "". That is how joinLines
// can restore the text byte for byte, and why the editing code must keep that element or add it
// back.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      return lines;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// Only spaces and tabs are trimmed. The result is a view into the line, so it is valid only while
// that line is unchanged.
std::string_view policyTextEditTrimmed(std::string_view line) {
  std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  std::size_t end = line.find_last_not_of(" \t");
  return line.substr(start, end - start + 1);
}

bool policyTextEditIsBlank(std::string_view line) { return policyTextEditTrimmed(line).empty(); }
bool isComment(std::string_view line) { return policyTextEditTrimmed(line).substr(0, 1) == "#"; }

std::string indentation(std::string_view line) { return std::string(line.substr(0, line.find_first_not_of(' '))); }

// The header must start at column 0, so an indented key or a commented-out header is passed over.
// The first match wins.
std::optional<std::size_t> headerIndex(const std::vector<std::string>& lines, std::string_view header) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, header.size(), header) == 0) return i;
  }
  return std::nullopt;
}

// The index after the section's last line: the first later line that is not
// empty and begins with none of space, tab, "#" and "-".
std::size_t sectionEnd(const std::vector<std::string>& lines, std::size_t header) {
  for (std::size_t i = header + 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    // A "-" at column 0 still belongs to the section because YAML lets a block list sit at the
    // same indentation as its parent key.
    if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line[0] != '#' && line[0] != '-') return i;
  }
  return lines.size();
}

// firstChild searches to the end of the text, so a hit at or past `end` belongs to a later section
// and must not set the indentation. Two spaces are used for a section without children.
std::string childIndentation(const std::vector<std::string>& lines, std::size_t header, std::size_t end) {
  auto child = VizaRovavPolicy::firstChild(lines, header);
  if (child && *child < end) return indentation(lines[*child]);
  return "  ";
}

Result<std::string, ParseError> insertRules(std::string_view rules, std::string_view policyText,
                                            ProviderKeys providerKeys) {
  auto lines = splitLines(policyText);
  auto ruleLines = splitLines(rules);
  // Remembered here because the branch for a missing section pops trailing blank lines, including
  // the empty element that stands for the final line feed.
  bool endsWithLineFeed = !policyText.empty() && policyText.back() == '\n';

  if (auto header = headerIndex(lines, kNetworkHeader)) {
    std::string_view rest = policyTextEditTrimmed(std::string_view(lines[*header]).substr(kNetworkHeader.size()));
    // A header with nothing or a comment after the colon opens a block section. Anything else,
    // such as "{}" or "~", is a value on the header line, and block rules placed below it would
    // not be valid YAML. The reported line is the index plus one.
    if (!rest.empty() && rest[0] != '#') {
      return fail(ParseError{static_cast<std::int64_t>(*header) + 1, "network_policies",
                             "can't add a rule to a flow-style network_policies mapping"});
    }
    std::size_t end = sectionEnd(lines, *header);
    std::string indent = childIndentation(lines, *header, end);
    // The insertion point moves back over trailing blank lines, so the gap before the next section
    // stays after the new rules. A comment is not blank and stops the move, and the header itself
    // is not passed.
    std::size_t at = end;
    while (at > *header + 1 && policyTextEditIsBlank(lines[at - 1])) --at;
    for (auto& line : ruleLines) {
      // The rules are expected with their keys at two spaces. Only those first two are replaced,
      // so deeper lines keep their offset from the key: with four-space children, "    endpoints:"
      // becomes "      endpoints:".
      if (line.compare(0, 2, "  ") == 0) line = indent + line.substr(2);
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), ruleLines.begin(), ruleLines.end());
  } else {
    while (!lines.empty() && policyTextEditIsBlank(lines.back())) lines.pop_back();
    lines.emplace_back();
    lines.emplace_back(kNetworkHeader);
    lines.insert(lines.end(), ruleLines.begin(), ruleLines.end());
    // The text keeps the final line feed it had.
    if (endsWithLineFeed) lines.emplace_back();
  }

  std::string result = joinLines(lines);
  // At most one line feed is dropped. A section followed by three line feeds ends with two of them
  // after the insertion.
  if (result.size() >= 2 && result.compare(result.size() - 2, 2, "\n\n") == 0) result.pop_back();
  // Reading the result back catches what the line edit cannot see, such as a key the policy
  // already has, a provider key where those are reserved, or a fault that was in the text before.
  auto parsed = vizarovav::parsePolicy(result, providerKeys);
  if (!parsed) return fail(parsed.error());
  return result;
}

// The network rules compared as text would give them back: the managed flag
// is the engine's and is never written.
std::vector<VizaRovavPolicy::NetworkRule> asWritten(std::vector<VizaRovavPolicy::NetworkRule> rules) {
  for (auto& rule : rules) {
    for (auto& endpoint : rule.endpoints) endpoint.managed = false;
  }
  return rules;
}

// Whether `text` reads, provider keys allowed, as exactly `rules`.
bool readsAs(const std::string& text, const std::vector<VizaRovavPolicy::NetworkRule>& rules) {
  auto parsed = vizarovav::parsePolicy(text, ProviderKeys::allowed);
  // The lists are compared element by element, so a changed rule order counts as a difference too.
  return parsed && asWritten(parsed->networkPolicies) == asWritten(rules);
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// All of these lie at or below U+FFFF, which yamlScalar relies on when it formats an escape with
// at most four hex digits.
bool needsEscape(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029; }

}  // namespace

// The search is not limited to a section, so callers must compare the index with the section's end
// themselves.
std::optional<std::size_t> VizaRovavPolicy::firstChild(const std::vector<std::string>& lines, std::size_t after) {
  for (std::size_t i = after + 1; i < lines.size(); ++i) {
    if (!policyTextEditIsBlank(lines[i]) && !isComment(lines[i])) return i;
  }
  return std::nullopt;
}

// The result must be valid both as a block list item and inside a "[...]" list, which is why
// commas and brackets force quotes.
std::string VizaRovavPolicy::yamlScalar(std::string_view text) {
  static constexpr std::string_view kIndicators = ",[]{}#&*!|>'\"%@`:\\";
  bool control = false;
  // decodeScalar moves `offset` forward, so the loop has no increment of its own.
  for (std::size_t offset = 0; offset < text.size() && !control;)
    control = needsEscape(unicode::decodeScalar(text, offset));
  // A leading "-" or "?" could start a list item or a mapping key, and spaces at either end would
  // be lost when a plain scalar is read. Quotes are also needed for empty text, which would read
  // as null.
  bool plain = !text.empty() && !control && text.find_first_of(kIndicators) == std::string_view::npos &&
               text.front() != ' ' && text.front() != '-' && text.front() != '?' && text.back() != ' ';
  if (plain) return std::string(text);

  // Double-quoted. Control characters and YAML line breaks are escaped: raw,
  // a line break would be folded into a space and the path would change.
  std::string quoted = "\"";
  for (std::size_t offset = 0; offset < text.size();) {
    std::size_t start = offset;
    char32_t c = unicode::decodeScalar(text, offset);
    if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '"') {
      quoted += "\\\"";
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (needsEscape(c)) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, c <= 0xFF ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
      quoted += buffer;
    } else {
      // The source bytes are copied rather than encoded again, so characters beyond ASCII stay as
      // they were.
      quoted.append(text, start, offset - start);
    }
  }
  return quoted + "\"";
}

Result<std::string, ParseError> VizaRovavPolicy::insertingRules(std::string_view rules, std::string_view policyText) {
  return insertRules(rules, policyText, ProviderKeys::reserved);
}

// Tries three texts in turn: the source with the rules inserted, the source with its section
// rewritten in block form, and the source alone. The first two are returned only if they read back
// as the expected rules, so a caller gets the unchanged source when neither works.
std::string VizaRovavPolicy::effectiveYAML() const {
  std::vector<const NetworkRule*> layered;
  // Provider rules are recognised by their key prefix, not by the managed flag on their endpoints.
  // The pointers refer to this policy's own list.
  for (const auto& rule : networkPolicies) {
    if (startsWith(rule.key, vizarovav::kProviderKeyPrefix)) layered.push_back(&rule);
  }
  if (layered.empty()) return source;

  std::string rendered;
  for (const NetworkRule* rule : layered) rendered += (rendered.empty() ? "" : "\n") + yaml(*rule, "  ");

  // The rules the text must read back as: the source's own, then the layered ones.
  auto own = vizarovav::parsePolicy(source, ProviderKeys::reserved);
  if (!own) {
    logLine("VizaRovavPolicy", "effective policy text is the source alone: it does not read as a policy (" +
                                   own.error().description() + ")");
    return source;
  }
  // The order matters because readsAs compares lists in order, and the insertion puts the provider
  // rules after the source's own.
  std::vector<NetworkRule> expected = own->networkPolicies;
  for (const NetworkRule* rule : layered) expected.push_back(*rule);

  // Into the source's block section, or a new section after it.
  auto inserted = insertRules(rendered, source, ProviderKeys::allowed);
  if (inserted && readsAs(*inserted, expected)) return std::move(inserted).value();

  // A section written on its header line (a flow mapping) is replaced by the
  // whole section in block form, so the text never holds a second root key.
  auto lines = splitLines(source);
  auto header = headerIndex(lines, kNetworkHeader);
  // Replacement is tried only when the insertion was refused. If it succeeded but read back
  // differently, the header's form was not the cause.
  if (header && !inserted) {
    std::string_view rest = policyTextEditTrimmed(std::string_view(lines[*header]).substr(kNetworkHeader.size()));
    if (!rest.empty() && rest[0] != '#') {
      std::vector<std::string> section{std::string(kNetworkHeader)};
      // The source's own rules are rendered again along with the provider rules, since the flow
      // text that held them is about to be removed.
      for (const auto& rule : expected) {
        auto ruleLines = splitLines(yaml(rule, "  "));
        section.insert(section.end(), ruleLines.begin(), ruleLines.end());
      }
      // Everything up to the next root key goes, so a flow mapping that continues over several
      // lines leaves no remains. Comments inside that stretch go with it.
      std::size_t end = sectionEnd(lines, *header);
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*header),
                  lines.begin() + static_cast<std::ptrdiff_t>(end));
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header), section.begin(), section.end());
      std::string replaced = joinLines(lines);
      if (readsAs(replaced, expected)) return replaced;
    }
  }
  logLine("VizaRovavPolicy",
          "effective policy text is the source alone: its provider rules cannot be added (" +
              (inserted ? std::string("they would not read back unchanged") : inserted.error().description()) + ")");
  return source;
}

Result<std::string, ParseError> VizaRovavPolicy::addingFilesystemPath(std::string_view path, bool readWrite,
                                                                      std::string_view policyText) {
  const std::string key = readWrite ? "read_write" : "read_only";
  // The quoted form goes into the text, while the raw path is used for comparisons with parsed
  // lists.
  const std::string value = yamlScalar(path);
  auto before = parse(policyText);
  if (!before) return fail(before.error());
  auto listOf = [&](const VizaRovavPolicy& policy) -> std::vector<std::string> {
    if (!policy.filesystem) return {};
    return readWrite ? policy.filesystem->readWrite : policy.filesystem->readOnly;
  };
  auto list = listOf(*before);
  // The comparison uses parsed values, so a path the author quoted differently still counts as
  // present and the text is returned untouched.
  if (before->filesystem && std::find(list.begin(), list.end(), path) != list.end()) return std::string(policyText);

  auto lines = splitLines(policyText);
  auto header = headerIndex(lines, kFilesystemHeader);
  if (!header)
    return fail(ParseError{std::nullopt, "filesystem_policy", "the policy has no filesystem_policy section"});
  std::size_t end = sectionEnd(lines, *header);
  std::string indent = childIndentation(lines, *header, end);

  const std::string keyColon = key + ":";
  std::optional<std::size_t> keyLine;
  for (std::size_t i = *header + 1; i < end; ++i) {
    if (startsWith(policyTextEditTrimmed(lines[i]), keyColon)) {
      keyLine = i;
      break;
    }
  }
  if (!keyLine) {
    // The new key becomes the first line after the header, ahead of any comments there, with the
    // indentation of the existing children.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*header) + 1, indent + key + ": [" + value + "]");
  } else {
    std::string& line = lines[*keyLine];
    std::size_t keyAt = line.find(keyColon);
    std::string rest = line.substr(keyAt + keyColon.size());
    std::size_t open = rest.find('[');
    std::size_t close = rest.rfind(']');
    // A "]" only before the first "[" (brackets in a trailing comment) has no
    // reading as a flow list; such a line is taken as a block list.
    if (open != std::string::npos && close != std::string::npos && open < close) {
      // The inner text is trimmed but not split, so the author's spacing between items survives:
      // "[ /dev/null ,/tmp ]" becomes "[/dev/null ,/tmp, /srv]".
      std::string inner(policyTextEditTrimmed(std::string_view(rest).substr(open + 1, close - open - 1)));
      line = line.substr(0, keyAt) + keyColon + " [" + (inner.empty() ? value : inner + ", " + value) + "]" +
             rest.substr(close + 1);
    } else {
      // Used when the key has no items yet: two spaces deeper than the key's siblings.
      std::string itemIndent = indent + "  ";
      std::size_t at = *keyLine + 1;
      // `at` moves only past real items. Blank lines and comments between items are crossed, but
      // those after the last item stay below the new one.
      for (std::size_t i = *keyLine + 1; i < end; ++i) {
        if (policyTextEditIsBlank(lines[i]) || isComment(lines[i])) continue;
        if (!startsWith(policyTextEditTrimmed(lines[i]), "- ")) break;
        itemIndent = indentation(lines[i]);
        at = i + 1;
      }
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), itemIndent + "- " + value);
    }
  }

  std::string result = joinLines(lines);
  auto after = parse(result);
  if (!after) return fail(after.error());
  // The edit must add exactly this path at the end of the list and change
  // nothing else the policy says.
  VizaRovavPolicy expected = std::move(before).value();
  if (!expected.filesystem) expected.filesystem.emplace();
  (readWrite ? expected.filesystem->readWrite : expected.filesystem->readOnly).emplace_back(path);
  const VizaRovavPolicy& edited = *after;
  // This catches edits that parse but miss the list. In "[/x] # see [docs]" the last "]" is in the
  // comment, so the path lands there, the list is unchanged and the edit is refused.
  bool same = edited.filesystem == expected.filesystem && edited.networkPolicies == expected.networkPolicies &&
              edited.middlewares == expected.middlewares && edited.runAsUser == expected.runAsUser &&
              edited.runAsGroup == expected.runAsGroup &&
              edited.landlockHardRequirement == expected.landlockHardRequirement;
  if (!same) {
    return fail(ParseError{std::nullopt, vizarovav::childPath("filesystem_policy", key),
                           "the edited policy would not list the path as given"});
  }
  return result;
}

}  // namespace halcyte
