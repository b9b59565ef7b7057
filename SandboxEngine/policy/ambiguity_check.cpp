#include "SandboxEngine/policy/ambiguity_check.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "Platform/core/encoding.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte::vizarovav {
namespace {

const std::vector<ScalarRange>& scalarSpace() {
  static const std::vector<ScalarRange> space{{0, 0xD7FF}, {0xE000, 0x10FFFF}};
  return space;
}

std::u32string scalars(std::string_view text) {
  std::u32string result;
  result.reserve(text.size());
  for (std::size_t offset = 0; offset < text.size();) result.push_back(unicode::decodeScalar(text, offset));
  return result;
}

// The scalars a token accepts, as ascending ranges.
std::vector<ScalarRange> acceptedScalars(const Token& token, char32_t delimiter) {
  switch (token.kind) {
    case Token::Kind::literal: return {{token.scalar, token.scalar}};
    case Token::Kind::charClass: return token.negated ? complement(token.ranges) : token.ranges;
    case Token::Kind::anyChar: return scalarSpace();
    case Token::Kind::star: return token.crossesDelimiter ? scalarSpace() : complement({{delimiter, delimiter}});
  }
  return {};
}

bool rangesMeet(const std::vector<ScalarRange>& a, const std::vector<ScalarRange>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (x.first <= y.second && y.first <= x.second) return true;
    }
  }
  return false;
}

std::string protocolName(const Endpoint& endpoint) {
  if (!endpoint.l7 || *endpoint.l7 == L7Protocol::tcp) return "";
  return rawValue(*endpoint.l7);
}

bool isTCP(const Endpoint& endpoint) { return endpoint.l7 == L7Protocol::tcp; }

bool hasGraphQLRules(const Endpoint& endpoint) {
  return !endpoint.gqlRules.empty() || !endpoint.gqlDenyRules.empty();
}

// An endpoint takes part in request-level comparison when its requests are
// inspected or it carries settings that request handling depends on.
bool takesPartInRequests(const Endpoint& endpoint) {
  return (endpoint.l7 && *endpoint.l7 != L7Protocol::tcp) || !endpoint.ambiguity.allowedIPsRaw.empty() ||
         endpoint.tlsSkip || endpoint.ambiguity.hasCredentialBinding;
}

bool matchesEverything(std::string_view path) { return path.empty() || path == "**" || path == "/**"; }

// Everything about one endpoint that the pairwise loop compares, computed
// once per endpoint rather than once per pair.
struct Entry {
  const std::string* ruleName;
  std::size_t position;
  const Endpoint* endpoint;
  std::vector<std::uint16_t> ports;  // sorted, unique
  std::string host;                  // lower case; empty for none
  bool hostHasStar = false;
  // Every text the host pattern accepts starts with its first `hostHead`
  // bytes (the literal text before the first "*") and ends with its last
  // `hostTail` bytes. Only known for valid UTF-8, whose bytes are its scalars.
  bool hostValid = false;
  std::size_t hostHead = 0, hostTail = 0;
  std::vector<Token> hostTokens;
  std::vector<std::vector<ScalarRange>> hostSets;
  std::string path;
  bool pathEverything = false;  // empty, "**", "/**" or unmodelled
  std::vector<Token> pathTokens;
  std::vector<std::vector<ScalarRange>> pathSets;
  bool pathLiteral = false;  // no pattern characters: the language is the path itself
  std::size_t specificity = 0;
  std::vector<std::string> allowedIPs;  // normalised
  bool requestLevel = false;
};

Entry makeEntry(const std::string& ruleName, std::size_t position, const Endpoint& endpoint) {
  Entry entry{&ruleName, position, &endpoint};
  entry.ports = endpoint.ports;
  std::sort(entry.ports.begin(), entry.ports.end());
  entry.ports.erase(std::unique(entry.ports.begin(), entry.ports.end()), entry.ports.end());
  if (endpoint.host) entry.host = unicode::lowercased(*endpoint.host);
  entry.hostHasStar = entry.host.find('*') != std::string::npos;
  entry.hostValid = isValidUTF8(entry.host);
  entry.hostHead = std::min(entry.host.find('*'), entry.host.size());
  entry.hostTail = entry.hostHasStar ? entry.host.size() - entry.host.rfind('*') - 1 : entry.host.size();
  if (!entry.host.empty()) {
    entry.hostTokens = delimitedTokens(entry.host);
    for (const auto& token : entry.hostTokens) entry.hostSets.push_back(acceptedScalars(token, U'.'));
  }
  entry.path = endpoint.path.value_or("");
  entry.specificity = pathSpecificity(entry.path);
  if (matchesEverything(entry.path)) {
    entry.pathEverything = true;
  } else if (auto tokens = runtimePathTokens(entry.path)) {
    entry.pathTokens = std::move(*tokens);
    for (const auto& token : entry.pathTokens) entry.pathSets.push_back(acceptedScalars(token, U'/'));
    entry.pathLiteral = entry.path.find_first_of("*?[") == std::string::npos;
  } else {
    entry.pathEverything = true;
  }
  entry.allowedIPs = normalizedStrings(endpoint.ambiguity.allowedIPsRaw);
  entry.requestLevel = takesPartInRequests(endpoint);
  return entry;
}

bool shareAPort(const Entry& a, const Entry& b) {
  auto x = a.ports.begin(), y = b.ports.begin();
  while (x != a.ports.end() && y != b.ports.end()) {
    if (*x == *y) return true;
    if (*x < *y) ++x; else ++y;
  }
  return false;
}

std::vector<std::uint16_t> commonPorts(const Entry& a, const Entry& b) {
  std::vector<std::uint16_t> common;
  std::set_intersection(a.ports.begin(), a.ports.end(), b.ports.begin(), b.ports.end(), std::back_inserter(common));
  return common;
}

// Counts the steps of one search against its limit. A search that reaches the
// limit stops at once; its answer then means nothing and the caller gives up.
struct Work {
  std::uint64_t done = 0;
  std::uint64_t limit = UINT64_MAX;
  bool exhausted() const { return done > limit; }
  void add(std::uint64_t steps) { done += steps; }
};

bool overlapWithSets(const std::vector<Token>& a, const std::vector<std::vector<ScalarRange>>& aSets,
                     const std::vector<Token>& b, const std::vector<std::vector<ScalarRange>>& bSets, Work& work);

bool hostsOverlap(const Entry& a, const Entry& b, Work& work) {
  if (a.host.empty() || b.host.empty()) return true;
  // Without stars both languages are the one text.
  if (!a.hostHasStar && !b.hostHasStar) return a.host == b.host;
  // A common text starts with both heads and ends with both tails.
  if (a.hostValid && b.hostValid) {
    std::string_view x = a.host, y = b.host;
    std::size_t head = std::min(a.hostHead, b.hostHead), tail = std::min(a.hostTail, b.hostTail);
    if (x.substr(0, head) != y.substr(0, head)) return false;
    if (x.substr(x.size() - tail) != y.substr(y.size() - tail)) return false;
  }
  return overlapWithSets(a.hostTokens, a.hostSets, b.hostTokens, b.hostSets, work);
}

// Breadth-first search over position pairs: a star may stop (advance alone)
// or take a scalar that the other side's token accepts too (keep position).
// At most (|a| + 1) x (|b| + 1) states, each one step of `work`.
bool overlapWithSets(const std::vector<Token>& a, const std::vector<std::vector<ScalarRange>>& aSets,
                     const std::vector<Token>& b, const std::vector<std::vector<ScalarRange>>& bSets, Work& work) {
  const std::size_t n = a.size(), m = b.size();
  // Two long patterns have more states than the search may visit: those it
  // visits are then kept in a set rather than a table of every state.
  constexpr std::size_t kTableStates = std::size_t{1} << 22;
  const bool table = (n + 1) <= kTableStates / (m + 1);
  std::vector<bool> seenTable(table ? (n + 1) * (m + 1) : 0, false);
  std::unordered_set<std::uint64_t> seenSet;
  auto firstVisit = [&](std::size_t i, std::size_t j) {
    if (!table) return seenSet.insert((std::uint64_t{i} << 32) | j).second;
    std::size_t index = i * (m + 1) + j;
    if (seenTable[index]) return false;
    seenTable[index] = true;
    return true;
  };
  std::deque<std::pair<std::size_t, std::size_t>> queue{{0, 0}};
  while (!queue.empty()) {
    auto [i, j] = queue.front();
    queue.pop_front();
    if (!firstVisit(i, j)) continue;
    work.add(1 + (i < n && j < m ? aSets[i].size() * bSets[j].size() : 0));
    if (work.exhausted()) return false;
    if (i == n && j == m) return true;
    bool aStar = i < n && a[i].kind == Token::Kind::star;
    bool bStar = j < m && b[j].kind == Token::Kind::star;
    if (aStar) queue.emplace_back(i + 1, j);
    if (bStar) queue.emplace_back(i, j + 1);
    if (i < n && j < m && rangesMeet(aSets[i], bSets[j])) queue.emplace_back(aStar ? i : i + 1, bStar ? j : j + 1);
  }
  return false;
}

// Hosts longer than any DNS name, or not valid UTF-8, are left broad: they
// are compared with everything, which is always correct, only slower.
constexpr std::size_t kMaxIndexedTail = 255;

// The tail of the entry's host reversed; absent for a broad entry.
std::optional<std::string> reversedTail(const Entry& entry) {
  if (entry.host.empty() || !isValidUTF8(entry.host)) return std::nullopt;
  std::size_t star = entry.host.rfind('*');
  std::string_view tail = star == std::string::npos ? std::string_view(entry.host) : std::string_view(entry.host).substr(star + 1);
  if (tail.empty() || tail.size() > kMaxIndexedTail) return std::nullopt;
  return std::string(tail.rbegin(), tail.rend());
}

bool pathsOverlap(const Entry& a, const Entry& b, Work& work) {
  if (a.pathEverything || b.pathEverything) return true;
  if (a.pathLiteral && b.pathLiteral) return a.path == b.path;
  return overlapWithSets(a.pathTokens, a.pathSets, b.pathTokens, b.pathSets, work);
}

// Endpoints with one key give the same answer against every other endpoint
// and none against each other, so only the first of them is compared; the
// first ambiguous pair is always made of such first endpoints. The key holds
// everything the comparison reads: for an endpoint outside request-level
// comparison only its host, ports and whether it is tcp.
std::string comparisonKey(const Endpoint& endpoint) {
  std::string key;
  auto text = [&](std::string_view value) {
    key += std::to_string(value.size());
    key += ':';
    key += value;
  };
  auto flag = [&](bool value) { key += value ? '1' : '0'; };
  text(endpoint.host.value_or(""));
  std::vector<std::uint16_t> ports = endpoint.ports;
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  key += std::to_string(ports.size()) + ':';
  for (auto port : ports) key += std::to_string(port) + ',';
  flag(isTCP(endpoint));
  const bool requestLevel = takesPartInRequests(endpoint);
  flag(requestLevel);
  if (!requestLevel) return key;
  const AmbiguityKeys& k = endpoint.ambiguity;
  flag(endpoint.tlsSkip);
  key += std::to_string(k.allowedIPsRaw.size()) + ':';
  for (const auto& entry : k.allowedIPsRaw) text(entry);
  text(endpoint.path.value_or(""));
  key += endpoint.l7 ? std::to_string(static_cast<int>(*endpoint.l7)) : "-";
  key += std::to_string(static_cast<int>(endpoint.enforcement));
  flag(endpoint.allowEncodedSlash);
  flag(k.websocketCredentialRewrite);
  flag(k.requestBodyCredentialRewrite);
  flag(hasGraphQLRules(endpoint));
  flag(k.hasCredentialBinding);
  flag(endpoint.mcp.strictToolNames);
  for (const std::string* value : {&k.credentialSigning, &k.signingService, &k.signingRegion,
                                   &k.credentialBindingProvider}) {
    text(*value);
  }
  for (std::int64_t value : {endpoint.graphqlMaxBody, endpoint.mcp.maxBody, endpoint.jsonRPCMaxBody}) {
    key += std::to_string(value) + ',';
  }
  return key;
}

std::string ambiguityCheckDescribe(const Entry& a, const Entry& b, const std::vector<std::uint16_t>& ports,
                     const std::vector<std::string>& conflicts) {
  std::string text = "network policies '" + *a.ruleName + "' endpoint[" + std::to_string(a.position) + "] and '" +
                     *b.ruleName + "' endpoint[" + std::to_string(b.position) + "] overlap on port(s) ";
  for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? "," : "") + std::to_string(ports[i]);
  text += " with conflicting metadata: ";
  for (std::size_t i = 0; i < conflicts.size(); ++i) text += (i ? "; " : "") + conflicts[i];
  return text;
}

}  // namespace

std::vector<std::string> connectionConflicts(const Endpoint& a, const Endpoint& b) {
  std::vector<std::string> keys;
  if (isTCP(a) != isTCP(b)) keys.emplace_back("transparent_tcp_eligible");
  if (a.tlsSkip != b.tlsSkip) keys.emplace_back("tls");
  if (normalizedStrings(a.ambiguity.allowedIPsRaw) != normalizedStrings(b.ambiguity.allowedIPsRaw)) {
    keys.emplace_back("allowed_ips");
  }
  return keys;
}

std::vector<std::string> requestConflicts(const Endpoint& a, const Endpoint& b) {
  std::vector<std::string> keys;
  const AmbiguityKeys& x = a.ambiguity;
  const AmbiguityKeys& y = b.ambiguity;
  if (protocolName(a) != protocolName(b)) keys.emplace_back("protocol");
  if (a.enforcement != b.enforcement) keys.emplace_back("enforcement");
  if (a.allowEncodedSlash != b.allowEncodedSlash) keys.emplace_back("allow_encoded_slash");
  if (x.websocketCredentialRewrite != y.websocketCredentialRewrite) keys.emplace_back("websocket_credential_rewrite");
  if (x.requestBodyCredentialRewrite != y.requestBodyCredentialRewrite) {
    keys.emplace_back("request_body_credential_rewrite");
  }
  if (a.l7 == L7Protocol::websocket && b.l7 == L7Protocol::websocket && hasGraphQLRules(a) != hasGraphQLRules(b)) {
    keys.emplace_back("websocket_graphql_policy");
  }
  if (x.credentialSigning != y.credentialSigning) keys.emplace_back("credential_signing");
  if (x.signingService != y.signingService) keys.emplace_back("signing_service");
  if (x.signingRegion != y.signingRegion) keys.emplace_back("signing_region");
  if (x.credentialBindingProvider != y.credentialBindingProvider) keys.emplace_back("credential_binding.provider");
  if (!a.l7 || !b.l7) return keys;
  if (*a.l7 == L7Protocol::graphql && *b.l7 == L7Protocol::graphql) {
    if (a.graphqlMaxBody != b.graphqlMaxBody) keys.emplace_back("graphql_max_body_bytes");
    return keys;
  }
  if (*a.l7 == *b.l7 && *a.l7 == L7Protocol::mcp && a.mcp.maxBody != b.mcp.maxBody) {
    keys.emplace_back("json_rpc_max_body_bytes");
  }
  if (*a.l7 == *b.l7 && *a.l7 == L7Protocol::jsonRPC && a.jsonRPCMaxBody != b.jsonRPCMaxBody) {
    keys.emplace_back("json_rpc_max_body_bytes");
  }
  if (*a.l7 == L7Protocol::mcp && *b.l7 == L7Protocol::mcp && a.mcp.strictToolNames != b.mcp.strictToolNames) {
    keys.emplace_back("mcp.strict_tool_names");
  }
  return keys;
}

std::vector<Token> delimitedTokens(std::string_view host) {
  std::vector<Token> tokens;
  std::u32string text = scalars(host);
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == U'*') {
      std::size_t run = 0;
      while (i < text.size() && text[i] == U'*') ++i, ++run;
      tokens.push_back(Token::star(run > 1));
      continue;
    }
    tokens.push_back(Token::literal(text[i++]));
  }
  return tokens;
}

std::optional<std::vector<Token>> runtimePathTokens(std::string_view path) {
  std::vector<Token> tokens;
  std::u32string text = scalars(path);
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = text[i];
    if (c == U'[') {
      std::size_t start = i + 1;
      bool negated = start < text.size() && text[start] == U'!';
      if (negated) ++start;
      std::size_t close = text.find(U']', start);
      if (close == std::u32string::npos || close == start) return std::nullopt;
      tokens.push_back(Token::charClass(ranges(text.substr(start, close - start)), negated));
      i = close + 1;
    } else if (c == U'?') {
      tokens.push_back(Token::anyChar());
      ++i;
    } else if (c == U'*') {
      std::size_t start = i;
      while (i < text.size() && text[i] == U'*') ++i;
      std::size_t run = i - start;
      if (run >= 3) return std::nullopt;
      if (run == 2) {
        bool standsAlone = (start == 0 || text[start - 1] == U'/') && (i == text.size() || text[i] == U'/');
        if (!standsAlone) return std::nullopt;
        if (i < text.size()) ++i;  // the "/" after "**" goes with it
      }
      // A path "*" crosses "/", as endpoint path selection matches it
      // against the whole path.
      tokens.push_back(Token::star(true));
    } else {
      tokens.push_back(Token::literal(c));
      ++i;
    }
  }
  return tokens;
}

std::vector<ScalarRange> ranges(const std::u32string& content) {
  std::vector<ScalarRange> result;
  for (std::size_t i = 0; i < content.size();) {
    if (i + 2 < content.size() && content[i + 1] == U'-') {
      if (content[i + 2] >= content[i]) result.emplace_back(content[i], content[i + 2]);
      i += 3;
    } else {
      result.emplace_back(content[i], content[i]);
      ++i;
    }
  }
  return result;
}

bool languagesOverlap(const std::vector<Token>& a, const std::vector<Token>& b, char32_t delimiter) {
  std::vector<std::vector<ScalarRange>> aSets, bSets;
  for (const auto& token : a) aSets.push_back(acceptedScalars(token, delimiter));
  for (const auto& token : b) bSets.push_back(acceptedScalars(token, delimiter));
  Work unbounded;
  return overlapWithSets(a, aSets, b, bSets, unbounded);
}

std::vector<ScalarRange> complement(std::vector<ScalarRange> given) {
  std::sort(given.begin(), given.end());
  std::vector<ScalarRange> result;
  for (const auto& [low, high] : scalarSpace()) {
    std::uint32_t cursor = low;
    for (const auto& [start, end] : given) {
      if (end < low || start > high) continue;
      if (start > cursor) result.emplace_back(cursor, std::min<std::uint32_t>(start - 1, high));
      cursor = std::max<std::uint32_t>(cursor, end + 1);
    }
    if (cursor <= high) result.emplace_back(cursor, high);
  }
  return result;
}

bool pathPatternsOverlap(std::string_view a, std::string_view b) {
  if (matchesEverything(a) || matchesEverything(b)) return true;
  auto aTokens = runtimePathTokens(a);
  auto bTokens = runtimePathTokens(b);
  if (!aTokens || !bTokens) return true;
  return languagesOverlap(*aTokens, *bTokens, U'/');
}

std::size_t pathSpecificity(std::string_view path) {
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < path.size();) {
    if (unicode::decodeScalar(path, offset) != U'*') ++count;
  }
  return count;
}

std::vector<std::string> normalizedStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> result;
  result.reserve(texts.size());
  for (const auto& text : texts) {
    std::string_view view = text;
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t')) view.remove_suffix(1);
    result.push_back(unicode::lowercased(view));
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

AmbiguitySearch searchAmbiguity(const std::vector<NetworkRule>& rules, std::uint64_t workLimit) {
  Work work{0, workLimit};
  std::vector<Entry> entries;
  {
    std::unordered_set<std::string> keys;
    for (const auto& rule : rules) {
      for (std::size_t position = 0; position < rule.endpoints.size(); ++position) {
        const Endpoint& endpoint = rule.endpoints[position];
        if (keys.insert(comparisonKey(endpoint)).second) entries.push_back(makeEntry(rule.name, position, endpoint));
      }
    }
  }
  // Two endpoints can only conflict when they share a port and their hosts
  // overlap. Every text a host pattern accepts ends with its tail, the
  // literal text after its last "*" (the whole host when it has none), so two
  // hosts can only overlap when one tail is a suffix of the other; the
  // reversed tails are sorted so that these are found by binary search.
  // Endpoints without a usable tail (no host, or a pattern ending in "*")
  // are broad: their hosts overlap every host. Each endpoint is compared with
  // the later endpoints of the smaller of its two candidate lists: those
  // sharing one of its ports, or those whose hosts may overlap its own. The
  // pairs are visited in (i, j) order, so the first ambiguous pair is the one
  // the plain double loop finds.
  std::vector<std::pair<std::string, std::size_t>> reversedTails;
  std::vector<std::size_t> broad;
  std::vector<std::optional<std::string>> reversedTailOf(entries.size());
  std::unordered_map<std::uint16_t, std::vector<std::size_t>> byPort;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (auto tail = reversedTail(entries[i])) {
      reversedTails.emplace_back(*tail, i);
      reversedTailOf[i] = std::move(tail);
    } else {
      broad.push_back(i);
    }
    for (auto port : entries[i].ports) byPort[port].push_back(i);
  }
  std::sort(reversedTails.begin(), reversedTails.end());
  using Tails = std::vector<std::pair<std::string, std::size_t>>;
  auto byText = [](const std::pair<std::string, std::size_t>& entry, std::string_view text) {
    return std::string_view(entry.first) < text;
  };
  // The tails that start with `prefix` (reversed: that end with it).
  auto startingWith = [&](std::string_view prefix) {
    auto first = std::lower_bound(reversedTails.begin(), reversedTails.end(), prefix, byText);
    auto last = std::partition_point(first, reversedTails.end(), [&](const auto& entry) {
      return std::string_view(entry.first).substr(0, prefix.size()) == prefix;
    });
    return std::pair<Tails::iterator, Tails::iterator>(first, last);
  };
  auto equalTo = [&](std::string_view text) {
    auto first = std::lower_bound(reversedTails.begin(), reversedTails.end(), text, byText);
    auto last = std::partition_point(first, reversedTails.end(), [&](const auto& entry) { return entry.first == text; });
    return std::pair<Tails::iterator, Tails::iterator>(first, last);
  };
  auto refused = [&] {
    return AmbiguitySearch{"network policies are too large to check for ambiguity: more than " +
                               std::to_string(workLimit) +
                               " comparisons of endpoints that share a port and may share a host",
                           work.done};
  };

  std::vector<std::size_t> partners;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& a = entries[i];
    partners.clear();
    // The later endpoints sharing a port, counted first.
    std::size_t byPorts = 0;
    for (auto port : a.ports) {
      const auto& list = byPort[port];
      byPorts += static_cast<std::size_t>(list.end() - std::upper_bound(list.begin(), list.end(), i));
    }
    std::size_t laterBroad = static_cast<std::size_t>(broad.end() - std::upper_bound(broad.begin(), broad.end(), i));
    std::size_t byHost = entries.size() - i - 1;
    std::vector<std::pair<Tails::iterator, Tails::iterator>> hostRanges;
    // The host candidates are at least the later broad endpoints; they are
    // only looked up when the port candidates are more.
    if (reversedTailOf[i] && byPorts <= laterBroad) {
      byHost = laterBroad;
    } else if (reversedTailOf[i]) {
      std::string_view mine = *reversedTailOf[i];
      // Tails that end with this one, then the tails this one ends with.
      hostRanges.push_back(startingWith(mine));
      for (std::size_t length = 1; length < mine.size(); ++length) hostRanges.push_back(equalTo(mine.substr(0, length)));
      work.add(hostRanges.size());
      byHost = laterBroad;
      for (const auto& [first, last] : hostRanges) byHost += static_cast<std::size_t>(last - first);
    }
    if (byPorts <= byHost) {
      for (auto port : a.ports) {
        const auto& list = byPort[port];
        partners.insert(partners.end(), std::upper_bound(list.begin(), list.end(), i), list.end());
      }
    } else if (!reversedTailOf[i]) {
      for (std::size_t j = i + 1; j < entries.size(); ++j) partners.push_back(j);
    } else {
      for (const auto& [first, last] : hostRanges) {
        for (auto it = first; it != last; ++it) {
          if (it->second > i) partners.push_back(it->second);
        }
      }
      partners.insert(partners.end(), std::upper_bound(broad.begin(), broad.end(), i), broad.end());
    }
    work.add(partners.size());
    if (work.exhausted()) return refused();
    if (partners.size() > 1) {
      std::sort(partners.begin(), partners.end());
      partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    }
    for (std::size_t j : partners) {
      const Entry& b = entries[j];
      if (!shareAPort(a, b) || !hostsOverlap(a, b, work)) {
        if (work.exhausted()) return refused();
        continue;
      }
      std::vector<std::string> conflicts;
      const Endpoint& x = *a.endpoint;
      const Endpoint& y = *b.endpoint;
      if (isTCP(x) != isTCP(y)) conflicts.emplace_back("transparent_tcp_eligible");
      if (x.tlsSkip != y.tlsSkip) conflicts.emplace_back("tls");
      if (a.allowedIPs != b.allowedIPs) conflicts.emplace_back("allowed_ips");
      if (a.requestLevel && b.requestLevel && a.specificity == b.specificity && pathsOverlap(a, b, work)) {
        auto more = requestConflicts(x, y);
        conflicts.insert(conflicts.end(), more.begin(), more.end());
      }
      if (work.exhausted()) return refused();
      if (!conflicts.empty()) return AmbiguitySearch{ambiguityCheckDescribe(a, b, commonPorts(a, b), conflicts), work.done};
    }
  }
  return AmbiguitySearch{std::nullopt, work.done};
}

std::optional<std::string> findAmbiguity(const std::vector<NetworkRule>& rules) { return searchAmbiguity(rules).text; }

}  // namespace halcyte::vizarovav

namespace halcyte {

std::optional<std::string> VizaRovavPolicy::findAmbiguity(const std::vector<NetworkRule>& rules) {
  return vizarovav::findAmbiguity(rules);
}

}  // namespace halcyte
