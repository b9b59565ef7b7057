#include "SandboxEngine/egress/middlewares.h"

#include <cstring>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {
namespace {

constexpr size_t minimumTokenTail = 16;

bool isTokenByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct Span {
  size_t begin;
  size_t end;
};

// Every non-overlapping match of the token pattern, left to right. The tail
// is greedy, so a match runs to the last token byte and the scan resumes
// after it; a candidate whose tail is too short is passed over by one byte.
std::vector<Span> tokenSpans(std::string_view text) {
  std::vector<Span> spans;
  size_t from = 0;
  while (from + 3 <= text.size()) {
    const void* hit = memmem(text.data() + from, text.size() - from, "sk-", 3);
    if (hit == nullptr) break;
    const size_t begin = static_cast<const char*>(hit) - text.data();
    size_t end = begin + 3;
    while (end < text.size() && isTokenByte(static_cast<unsigned char>(text[end]))) ++end;
    if (end - begin - 3 >= minimumTokenTail) {
      spans.push_back({begin, end});
      from = end;
    } else {
      from = begin + 1;
    }
  }
  return spans;
}

}  // namespace

std::vector<Middleware> middlewares(const VizaRovavPolicy& policy, std::string_view host) {
  std::vector<Middleware> selected;
  for (const Middleware& middleware : policy.middlewares) {
    if (middleware.selects(host)) selected.push_back(middleware);
  }
  return selected;
}

std::optional<std::pair<std::string, int64_t>> regexRedact(std::string_view body, const KeepToken& keep) {
  if (body.size() > regexMiddlewareCapacity || !unicode::isValidUTF8(body)) return std::nullopt;
  const std::vector<Span> spans = tokenSpans(body);
  // Tokens are offered to `keep` from the last to the first.
  std::vector<bool> replaced(spans.size(), false);
  int64_t count = 0;
  for (size_t i = spans.size(); i-- > 0;) {
    if (keep && keep(body.substr(spans[i].begin, spans[i].end - spans[i].begin))) continue;
    replaced[i] = true;
    ++count;
  }
  if (count == 0) return std::nullopt;
  std::string out;
  out.reserve(body.size());
  size_t at = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!replaced[i]) continue;
    out.append(body.substr(at, spans[i].begin - at));
    out.append("[REDACTED]");
    at = spans[i].end;
  }
  out.append(body.substr(at));
  return std::make_pair(std::move(out), count);
}

MiddlewareOutcome regexMiddleware(std::string_view body, const KeepToken& keep) {
  if (body.size() > regexMiddlewareCapacity) return MiddlewareOutcome::failed("request_body_over_capacity");
  if (!unicode::isValidUTF8(body)) return MiddlewareOutcome::failed("vizarovav/regex requires UTF-8 request bodies");
  auto redacted = regexRedact(body, keep);
  if (!redacted) return MiddlewareOutcome::unchanged();
  return MiddlewareOutcome::rewritten(std::move(redacted->first), redacted->second);
}

}  // namespace halcyte::vizarovav
