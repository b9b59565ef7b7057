// Rule text of an egress policy: the reader, the writer, the annotations and
// the time-based sweeps.

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "SandboxEngine/egress/egress_policy.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

namespace {

using Chars = std::vector<std::string_view>;
using P = EgressPolicy;

bool isBlank(std::string_view c) { return c == " " || c == "\t"; }

// `to` is exclusive. Callers pass the result of findChar straight in, so npos, for a character
// that was not found, takes the rest of the line.
std::string join(const Chars& chars, size_t from = 0, size_t to = std::string::npos) {
  std::string out;
  for (size_t i = from; i < chars.size() && i < to; ++i) out.append(chars[i]);
  return out;
}

// The index counts characters as split by unicode::characters, not bytes, so it fits join and not
// substr on the text.
size_t findChar(const Chars& chars, std::string_view c, size_t from = 0) {
  for (size_t i = from; i < chars.size(); ++i) {
    if (chars[i] == c) return i;
  }
  return std::string::npos;
}

// Splits at runs of blanks and tabs, dropping empty tokens. Works on
// characters, so a CR LF pair or a blank carrying a combining mark is not a
// separator.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  for (auto c : unicode::characters(text)) {
    if (isBlank(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// Splits at `separator`, dropping empty pieces.
std::vector<std::string> splitDroppingEmpty(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  std::string current;
  for (auto c : unicode::characters(text)) {
    if (c == separator) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The platform's unsigned integer reader: optional "+" (or "-" before a zero
// value), at least one ASCII digit, leading zeros allowed, within `max`.
std::optional<uint32_t> parseUnsigned(std::string_view text, uint32_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the value within `max` before the next multiplication, so
    // even a very long digit string cannot overflow the 64 bits.
    if (value > max) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// A whole-text floating-point literal: decimal with sign, fraction and
// exponent, hexadecimal floats, infinity and NaN. No surrounding blanks.
std::optional<double> parseDouble(const std::string& text) {
  // strtod would skip leading white space on its own, so it has to be refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  // The number must end where the text ends. "5x" fails, "abc" fails because nothing was read, and
  // so does a text with a NUL inside, at which strtod stops.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;  // overflow gives an infinity, as the literal asks for
}

// The whole seconds of `time` as a signed decimal. Expiries that whole
// seconds cannot carry keep their meaning when read back: NaN (never in
// force, never swept) and the infinities are written as the literals the
// reader takes, and finite times beyond 64 bits are clamped, so that far past
// stays expired and far future stays in force.
std::string wholeSeconds(double time) {
  if (std::isnan(time)) return "nan";
  if (std::isinf(time)) return time > 0 ? "inf" : "-inf";
  double floored = std::floor(time);
  // As a double this constant rounds to 2^63, which is one more than int64_t holds; hence >= here,
  // while -2^63 itself fits and is let through below.
  if (floored >= 9223372036854775807.0) return std::to_string(std::numeric_limits<int64_t>::max());
  if (floored < -9223372036854775808.0) return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(static_cast<int64_t>(floored));
}

std::string untilMark(const std::optional<double>& expiresAt, bool untilStop) {
  // Only one mark is written, and stop wins: a rule that also has a time loses it on writing.
  if (untilStop) return " #@until=stop";
  if (expiresAt) return " #@until=" + wholeSeconds(*expiresAt);
  return {};
}

P::ParseError egressRuleTextError(int line, std::string message) { return P::ParseError{line, std::move(message)}; }

Result<P::PortSet, P::ParseError> parsePorts(std::string_view text, int line) {
  std::string lower = unicode::lowercased(text);
  if (lower.empty() || lower == "*" || lower == "any") return P::PortSet{};
  P::PortSet ports;
  for (const auto& item : splitDroppingEmpty(text, ",")) {
    // At most two pieces at "-", empty pieces not counting: "-80" and "80-"
    // are the port 80, "1-2-3" is "1" and "2-3".
    std::vector<std::string> pieces;
    // For "1-2-3" the dash at index 1 closes the piece "1" and ends the loop, leaving "2-3", which
    // is no number and gives a bad port. For "-80" nothing stands before the dash, so the loop
    // only moves start to 1 and "80" becomes the one piece.
    size_t start = 0;
    for (size_t i = 0; i < item.size(); ++i) {
      if (item[i] != '-') continue;
      bool appended = i > start;
      if (appended) pieces.push_back(item.substr(start, i - start));
      start = i + 1;
      if (appended) break;  // one split at most; the rest, dashes included, is the second piece
    }
    if (start < item.size()) pieces.push_back(item.substr(start));
    auto bad = [&] { return fail(egressRuleTextError(line, "bad port '" + item + "'")); };
    if (pieces.empty() || pieces.size() > 2) return bad();
    auto low = parseUnsigned(pieces[0], 65535);
    auto high = pieces.size() == 2 ? parseUnsigned(pieces[1], 65535) : low;
    if (!low || !high || *low > *high) return bad();
    ports.ranges.push_back({static_cast<uint16_t>(*low), static_cast<uint16_t>(*high)});
  }
  return ports;
}

Result<P::Target, P::ParseError> parseCIDR(std::string_view host, int line) {
  auto pieces = splitDroppingEmpty(host, "/");
  auto bad = [&] { return fail(egressRuleTextError(line, "bad CIDR '" + std::string(host) + "'")); };
  if (pieces.size() != 2) return bad();
  auto address = P::parseRuleIPv4(pieces[0]);
  auto prefix = parseUnsigned(pieces[1], 255);
  if (!address || !prefix || *prefix > 32) return bad();
  // The constant has 64 bits, so the shift is defined up to 32, and the cast drops what moved past
  // bit 31. For /8 it is shifted by 24 and 0xFF000000 remains.
  uint32_t mask = *prefix == 0 ? 0 : static_cast<uint32_t>(0xFFFFFFFFull << (32 - *prefix));
  return P::Target::cidr(*address, mask);
}

Result<std::pair<P::Target, P::PortSet>, P::ParseError> parseTarget(std::string_view token, int line) {
  Chars chars = unicode::characters(token);
  std::string hostPart(token);
  P::PortSet ports;
  size_t colon = std::string::npos;
  for (size_t i = chars.size(); i-- > 0;) {
    if (chars[i] == ":") {
      colon = i;
      break;
    }
  }
  if (colon != std::string::npos) {
    auto parsed = parsePorts(join(chars, colon + 1), line);
    if (!parsed) return fail(parsed.error());
    ports = std::move(parsed.value());
    hostPart = join(chars, 0, colon);
  }
  std::string lower = unicode::lowercased(hostPart);
  if (lower == "any" || lower == "*") return std::make_pair(P::Target::any(), ports);
  if (lower.find('/') != std::string::npos) {
    auto cidr = parseCIDR(hostPart, line);
    if (!cidr) return fail(cidr.error());
    return std::make_pair(cidr.value(), ports);
  }
  if (auto address = P::parseRuleIPv4(lower)) return std::make_pair(P::Target::cidr(*address, 0xFFFFFFFF), ports);
  // "*.example.com" is stored as example.com with false for the apex, so only names below it
  // match.
  if (lower.rfind("*.", 0) == 0) return std::make_pair(P::Target::host(lower.substr(2), false), ports);
  return std::make_pair(P::Target::host(lower, true), ports);
}

// Takes the words by value because it drops an optional leading "methods" from them. "read-only"
// counts only as the sole word: in "read-only,GET" it is treated as a method name and refused for
// its dash.
Result<P::MethodSpec, P::ParseError> parseMethods(std::vector<std::string> words, int line) {
  if (!words.empty() && unicode::lowercased(words.front()) == "methods") words.erase(words.begin());
  if (words.size() == 1 && unicode::lowercased(words.front()) == "read-only") return P::MethodSpec::readOnly();
  std::string joined;
  // Joined without a gap so that "get, post" splits at the comma into GET and POST; without a
  // comma, "GET POST" becomes the single method GETPOST.
  for (const auto& w : words) joined += w;
  std::vector<std::string> names;
  for (const auto& item : splitDroppingEmpty(joined, ",")) {
    std::string name = unicode::uppercased(unicode::trimHorizontalSpace(item));
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (names.empty()) return fail(egressRuleTextError(line, "expected HTTP methods (e.g. GET,POST) or 'read-only'"));
  for (const auto& name : names) {
    if (!unicode::isAllLetters(name)) return fail(egressRuleTextError(line, "bad HTTP method '" + name + "'"));
  }
  return P::MethodSpec::list(std::move(names));
}

std::optional<P::Proto> protoWord(const std::string& lower) {
  if (lower == "tcp") return P::Proto::tcp;
  if (lower == "udp") return P::Proto::udp;
  if (lower == "web") return P::Proto::web;
  if (lower == "any") return P::Proto::any;
  return std::nullopt;
}

// Lines are separated by LF; an LF directly after CR belongs to a CR LF
// character and separates nothing.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the text, which must outlive them. A final LF adds an empty last line,
  // which parse skips for having no words.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && !(i > 0 && text[i - 1] == '\r')) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

std::optional<uint32_t> EgressPolicy::parseRuleIPv4(std::string_view text) {
  uint32_t address = 0;
  int fields = 0;
  size_t start = 0;
  for (;;) {
    size_t dot = text.find('.', start);
    std::string_view field = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    auto value = parseUnsigned(field, 65535);
    if (!value || *value > 255 || ++fields > 4) return std::nullopt;
    address = (address << 8) | *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (fields != 4) return std::nullopt;
  return address;
}

// Separates a line into its marks and its body. The body loses a leading "#@off" but keeps its
// comment, which parse cuts off later. Nothing here fails: a mark that cannot be read is passed
// over.
EgressPolicy::Annotations EgressPolicy::annotations(std::string_view line) {
  Annotations result;
  Chars chars = unicode::characters(line);
  size_t i = 0;
  while (i < chars.size() && isBlank(chars[i])) ++i;
  static const std::string_view off[] = {"#", "@", "o", "f", "f"};
  bool startsOff = chars.size() >= i + 5;
  for (size_t k = 0; startsOff && k < 5; ++k) startsOff = chars[i + k] == off[k];
  if (startsOff && (i + 5 == chars.size() || isBlank(chars[i + 5]))) {
    result.enabled = false;
    result.body = join(chars, i + 5);
  } else {
    result.body = std::string(line);
  }

  Chars body = unicode::characters(result.body);
  size_t hash = findChar(body, "#");
  if (hash == std::string::npos || hash + 1 >= body.size() || body[hash + 1] != "@") return result;
  for (const auto& word : tokens(join(body, hash + 2))) {
    std::string lower = unicode::lowercased(word);
    if (lower.rfind("until=", 0) != 0) continue;
    std::string value = lower.substr(6);
    if (value == "stop") {
      // Both marks may be set at once; of several times the last one wins.
      result.untilStop = true;
    } else if (auto seconds = parseDouble(value)) {
      result.expiresAt = *seconds;
    }
  }
  return result;
}

// Stops at the first bad line and returns its error instead of a policy, so rules read before it
// are not handed out. A later default line replaces an earlier one, and without one the default
// action stays that of a fresh policy.
Result<EgressPolicy, EgressPolicy::ParseError> EgressPolicy::parse(std::string_view text) {
  EgressPolicy policy;
  int number = 0;
  for (std::string_view line : lines(text)) {
    ++number;
    Annotations marks = annotations(line);
    Chars body = unicode::characters(marks.body);
    // The marks have to be taken off first: "#@off" begins with "#" itself, and cutting the
    // comment from the raw line would leave nothing of a disabled rule.
    std::vector<std::string> words = tokens(join(body, 0, findChar(body, "#")));
    if (words.empty()) continue;

    std::string first = unicode::lowercased(words[0]);
    if (first == "default") {
      if (!marks.enabled) continue;
      std::string second = words.size() == 2 ? unicode::lowercased(words[1]) : std::string();
      if (second != "allow" && second != "deny") {
        return fail(egressRuleTextError(number, "expected 'default allow' or 'default deny'"));
      }
      policy.defaultAction = second == "allow" ? DefaultAction::allow : DefaultAction::deny;
      continue;
    }
    if (first != "allow" && first != "deny") {
      return fail(egressRuleTextError(number, "unknown action '" + words[0] + "' (allow / deny)"));
    }
    if (words.size() < 2) return fail(egressRuleTextError(number, "missing target host / IP / CIDR"));

    Rule rule;
    rule.action = first == "allow" ? Action::allow : Action::deny;
    size_t targetIndex = 1;
    // A protocol word is taken as the protocol before it is tried as a target. "allow any" thus
    // lacks its target, and a host named tcp needs a protocol in front, as in "allow any tcp".
    if (auto proto = protoWord(unicode::lowercased(words[1]))) {
      if (words.size() == 2) return fail(egressRuleTextError(number, "missing target host / IP / CIDR"));
      rule.proto = *proto;
      targetIndex = 2;
    } else {
      rule.proto = Proto::any;
    }
    auto target = parseTarget(words[targetIndex], number);
    if (!target) return fail(target.error());
    rule.target = std::move(target.value().first);
    rule.ports = std::move(target.value().second);

    if (words.size() > targetIndex + 1) {
      if (rule.proto != Proto::web) return fail(egressRuleTextError(number, "HTTP methods apply only to 'web' rules"));
      auto methods = parseMethods(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(targetIndex) + 1, words.end()), number);
      if (!methods) return fail(methods.error());
      rule.methods = std::move(methods.value());
    }
    rule.enabled = marks.enabled;
    rule.expiresAt = marks.expiresAt;
    rule.untilStop = marks.untilStop;
    policy.rules.push_back(std::move(rule));
  }
  return policy;
}

std::string EgressPolicy::targetString(const Target& target, const PortSet& ports) {
  std::string out;
  switch (target.kind) {
    case Target::Kind::host:
      out = (target.includeApex ? "" : "*.") + target.domain;
      break;
    case Target::Kind::any:
      out = "any";
      break;
    case Target::Kind::cidr:
      out = ipv4String(target.net);
      if (target.mask == 0) {
        out += "/0";
      } else if ((target.mask & 1) == 0) {
        // 0xFF000000 has 24 trailing zero bits, which gives /8. A mask with its lowest bit set is
        // a single address and gets no suffix. The count is right only for masks made of leading
        // ones without a gap, as parseCIDR builds them.
        out += "/" + std::to_string(32 - std::countr_zero(target.mask));
      }
      break;
  }
  if (!ports.isAny()) {
    out += ":";
    for (size_t i = 0; i < ports.ranges.size(); ++i) {
      const auto& r = ports.ranges[i];
      if (i > 0) out += ",";
      out += std::to_string(r.lower);
      if (r.upper != r.lower) out += "-" + std::to_string(r.upper);
    }
  }
  return out;
}

// The protocol is written even when it is any, so a target that looks like a protocol word is not
// misread. Methods appear only for web, as the reader refuses them elsewhere.
std::string EgressPolicy::Rule::text() const {
  std::string out = std::string(rawValue(action)) + " " + std::string(rawValue(proto)) + " " + targetString(target, ports);
  if (proto == Proto::web && methods) {
    out += " ";
    if (methods->kind == MethodSpec::Kind::readOnly) {
      out += "read-only";
    } else {
      for (size_t i = 0; i < methods->names.size(); ++i) out += (i > 0 ? "," : "") + methods->names[i];
    }
  }
  return out;
}

// Rules keep their order, and the default action comes last without a line feed. Comments, blank
// lines and the original spelling are not part of the policy and do not come back.
std::string EgressPolicy::serialize() const {
  std::string out;
  for (const auto& rule : rules) {
    std::string line = rule.text() + untilMark(rule.expiresAt, rule.untilStop);
    if (!rule.enabled) line = "#@off " + line;
    out += line + "\n";
  }
  out += defaultAction == DefaultAction::allow ? "default allow" : "default deny";
  return out;
}

EgressPolicy::Time EgressPolicy::expiry(double seconds, Time from) { return std::floor(from + seconds); }

bool EgressPolicy::disableExpired(Time now) {
  bool changed = false;
  for (auto& rule : rules) {
    // The <= fits the exclusive expiry: at 100 a rule expiring at 100 is already out of force. A
    // comparison with NaN is false, so such a rule is left alone. Disabled rules are included, and
    // the reset below keeps the next sweep from reporting them again.
    if (rule.expiresAt && *rule.expiresAt <= now) {
      rule.enabled = false;
      rule.expiresAt.reset();
      changed = true;
    }
  }
  return changed;
}

bool EgressPolicy::disableUntilStop() {
  bool changed = false;
  for (auto& rule : rules) {
    if (rule.untilStop) {
      rule.enabled = false;
      rule.untilStop = false;
      changed = true;
    }
  }
  return changed;
}

// Returns the rewritten text only if a rule was changed; nullopt tells the caller to keep the
// text, because nothing was due or the text would not read. A rewrite puts the whole text into
// canonical form, so comments are lost.
std::optional<std::string> EgressPolicy::sweeping(std::string_view text, Time now, bool workspaceStopped) {
  if (text.find("#@") == std::string_view::npos) return std::nullopt;
  auto parsed = parse(text);
  if (!parsed) return std::nullopt;
  EgressPolicy policy = std::move(parsed.value());
  bool changed = policy.disableExpired(now);
  // The call stands left of || so that it runs even when a rule has already expired; the other way
  // round it would be skipped.
  if (workspaceStopped) changed = policy.disableUntilStop() || changed;
  if (!changed) return std::nullopt;
  // Rule text has no escapes: a token that ends in CR (possible only from a
  // stray CR in the input) joins the next line feed into one CR LF character,
  // and the written text would not read. Such a text is left as it is rather
  // than replaced by one that loses every rule.
  std::string swept = policy.serialize();
  if (!parse(swept)) return std::nullopt;
  return swept;
}

// --- editor rows ---

EgressPolicy::EditRow::EditRow(std::string action, std::string proto, std::string host, std::string ports,
                               std::string methods, bool enabled, std::optional<Time> expiresAt, bool untilStop)
    : id(UUID::random()),
      action(std::move(action)),
      proto(std::move(proto)),
      host(std::move(host)),
      ports(std::move(ports)),
      methods(std::move(methods)),
      enabled(enabled),
      expiresAt(expiresAt),
      untilStop(untilStop) {}

std::vector<EgressPolicy::EditRow> EgressPolicy::editRows() const {
  std::vector<EditRow> rows;
  rows.reserve(rules.size());
  for (const auto& rule : rules) {
    // An any target prints as "any", so ports 80 and 443 give "any:80,443" and the cell becomes
    // "80,443". Without port limits only "any" comes out; the size check leaves the cell empty
    // then, as substr(4) would throw.
    std::string portsCell = targetString(Target::any(), rule.ports);
    portsCell = portsCell.size() > 3 ? portsCell.substr(4) : std::string();  // drop "any:"
    std::string methodsCell;
    if (rule.methods) {
      if (rule.methods->kind == MethodSpec::Kind::readOnly) {
        methodsCell = "read-only";
      } else {
        for (size_t i = 0; i < rule.methods->names.size(); ++i) methodsCell += (i > 0 ? "," : "") + rule.methods->names[i];
      }
    }
    rows.emplace_back(std::string(rawValue(rule.action)), std::string(rawValue(rule.proto)),
                      targetString(rule.target, PortSet{}), std::move(portsCell), std::move(methodsCell), rule.enabled,
                      rule.expiresAt, rule.untilStop);
  }
  return rows;
}

// The cells are joined without checking, so whether the text is valid shows only when parse reads
// it. A row whose host is blank is dropped.
std::string EgressPolicy::pfText(const std::vector<EditRow>& rows, bool defaultAllow) {
  std::string out;
  for (const auto& row : rows) {
    std::string_view host = unicode::trimHorizontalSpace(row.host);
    if (host.empty()) continue;
    std::string proto = unicode::trimHorizontalSpace(row.proto).empty() ? std::string("any") : row.proto;
    std::string target(host);
    std::string_view portsCell = unicode::trimHorizontalSpace(row.ports);
    if (!portsCell.empty() && unicode::lowercased(portsCell) != "any" && portsCell != "*") {
      target += ":" + std::string(portsCell);
    }
    std::string line = row.action + " " + proto + " " + target;
    std::string_view methodsCell = unicode::trimHorizontalSpace(row.methods);
    if (proto == "web" && !methodsCell.empty()) line += " " + std::string(methodsCell);
    line += untilMark(row.expiresAt, row.untilStop);
    if (!row.enabled) line = "#@off " + line;
    out += line + "\n";
  }
  out += defaultAllow ? "default allow" : "default deny";
  return out;
}

bool EgressPolicy::defaultAllow(std::string_view text) {
  auto parsed = parse(text);
  return !parsed || parsed->defaultAction == DefaultAction::allow;
}

}  // namespace halcyte
