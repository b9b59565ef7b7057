/*
 * Runs one fuzz input through the HTTP head parser, the path canonicaliser or the glob matchers,
 * and aborts the process when the result breaks a rule. Rejected input is a normal outcome: at
 * most the form of the rejection is checked. Several results are dropped on purpose, since those
 * calls only have to return. The checks keep no state of their own between inputs.
 */
#include "SandboxEngine/egress/egress_fuzz_checks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SandboxEngine/egress/canonical_target.h"
#include "SandboxEngine/matching/glob.h"
#include "SandboxEngine/matching/rego_glob.h"
#include "SandboxEngine/egress/vizarovav_http.h"

namespace halcyte::fuzz {

namespace {

// Unlike assert, this also works in builds with NDEBUG, and a fuzzer records the abort as a crash
// of the current input.
void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

void httpHead(std::string_view input) {
  auto head = VizaRovavHTTP::parseHead(input);
  if (!head) {
    require(head.error().status == 400, "rejections carry status 400");
    require(!head.error().reason.empty(), "rejections carry a reason");
    return;
  }
  require(input.size() <= VizaRovavHTTP::maxHeaderBytes, "accepted heads fit the size limit");
  // The length test comes first because size() - 4 would wrap round for shorter input.
  require(input.size() >= 4 && input.substr(input.size() - 4) == "\r\n\r\n", "accepted heads end in CR LF CR LF");
  require(head->headerString == input, "headerString is the whole head");
  require(head->version == "HTTP/1.0" || head->version == "HTTP/1.1", "only HTTP/1.x");
  require(head->host || head->version == "HTTP/1.0", "HTTP/1.1 heads have a host");
  require(!head->host || !head->host->host.empty(), "hosts are never empty");
  // An accepted head has to be digestible for the next two steps as well, whatever they answer.
  VizaRovavHTTP::authorityMatchesEndpoint(*head, "example.com", 443, 443);
  auto canonical = CanonicalTarget::canonicalize(head->target, false);
  (void)canonical;
}

void canonicalize(std::string_view input) {
  // Runs both slash settings separately, because an input may be refused under one and accepted
  // under the other.
  for (bool allowEncodedSlash : {false, true}) {
    auto once = CanonicalTarget::canonicalize(input, allowEncodedSlash);
    if (!once) continue;
    const std::string& path = once->path;
    require(!path.empty() && path[0] == '/', "canonical paths begin with /");
    for (size_t i = 0; i < path.size(); ++i) {
      auto b = static_cast<unsigned char>(path[i]);
      require(b > 0x20 && b < 0x7F, "no raw control, blank or non-ASCII bytes");
      if (b == '%') {
        // In "/%2" the sign is at index 1 and the size is 3, so 1 + 2 < 3 fails before path[i + 2]
        // is read.
        require(i + 2 < path.size(), "escapes are complete");
        for (char h : {path[i + 1], path[i + 2]}) {
          require((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'), "escapes are upper-case hexadecimal");
        }
      }
    }
    // Walks the segments after the leading slash. Only the last may be empty: "/a/" ends in an
    // empty segment and passes, while "/a//b" has one with a slash after it and fails.
    size_t start = 1;
    for (;;) {
      size_t slash = path.find('/', start);
      std::string segment = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      require(segment != "." && segment != "..", "no dot segments");
      require(!segment.empty() || slash == std::string::npos, "no empty inner segment");
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    // Escaping can make the canonical form longer than the input limit allows;
    // within the limit it must be a fixed point.
    if (path.size() <= CanonicalTarget::maxPathBytes) {
      auto twice = CanonicalTarget::canonicalize(path, allowEncodedSlash);
      require(twice.ok() && twice->path == path, "canonicalisation is idempotent");
    }
  }
}

void glob(std::string_view input) {
  size_t split = input.find('\n');
  // Without a newline the middle byte is the separator and belongs to neither side: "abcd" gives
  // pattern "ab" and subject "d".
  if (split == std::string_view::npos) split = input.size() / 2;
  std::string_view pattern = input.substr(0, split);
  // For empty input split + 1 is 1, beyond the end, and substr would throw without the min.
  std::string_view subject = input.substr(std::min(split + 1, input.size()));
  RegoGlob::match(pattern, {}, subject);
  RegoGlob::match(pattern, {U'/'}, subject);
  RegoGlob::match(pattern, {U'.', U'-', U':'}, subject);
  Glob::match(pattern, subject, std::nullopt, false);
  Glob::match(pattern, subject, U'.', true);
  Glob::match(pattern, subject, U'/', false);
  // An ASCII pattern with its operators escaped is a literal that matches itself.
  std::string escaped;
  for (char c : pattern) {
    // The self-match check holds for plain ASCII patterns only, so others stop here after the
    // matcher calls above.
    if (c == '\0' || static_cast<unsigned char>(c) >= 0x80) return;
    if (std::string_view("\\*?[]{},").find(c) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(c);
  }
  require(RegoGlob::match(escaped, {U'/'}, pattern), "an escaped pattern matches its own text");
  require(RegoGlob::match(escaped, {}, pattern), "an escaped pattern matches its own text");
}

}  // namespace halcyte::fuzz
