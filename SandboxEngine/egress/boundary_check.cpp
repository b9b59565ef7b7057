/*
 * Compares two policies and stops at the first thing the candidate grants that the boundary
 * doesn't demonstrably grant as well. Filesystem, identity and Landlock come first, then each
 * candidate endpoint is searched for among the boundary's rules. The inner tests answer covered,
 * not covered or undecidable, and the outer steps turn these into no finding, "exceeds boundary"
 * or "can't be checked". An undecidable answer must not be turned into a pass, since it means that
 * the comparison could not prove coverage.
 */
#include "SandboxEngine/egress/boundary_check.h"

#include <algorithm>

#include "SandboxEngine/egress/connection_evaluation.h"
#include "SandboxEngine/matching/glob.h"

namespace halcyte {
namespace {

using Endpoint = VizaRovavPolicy::Endpoint;
using Cover = VizaRovavBoundary::Cover;

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool hasWildcard(std::string_view text) { return text.find('*') != std::string_view::npos; }
bool hasGlobSyntax(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// Empty pieces are kept, so "/usr/bin" gives "", "usr" and "bin", and an empty text gives one
// empty piece.
std::vector<std::string> splitAll(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(text.substr(start));
      return pieces;
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// "api: api.a.com:443,8443": the rule key, the host (or "(allowed_ips)") and the ports.
std::string endpointLabel(const std::string& rule, const Endpoint& endpoint) {
  std::string label = rule + ": " + (endpoint.host ? *endpoint.host : "(allowed_ips)") + ":";
  for (std::size_t i = 0; i < endpoint.ports.size(); ++i) {
    if (i > 0) label += ",";
    label += std::to_string(endpoint.ports[i]);
  }
  return label;
}

const char* boundaryCheckProtocolName(VizaRovavPolicy::L7Protocol protocol) { return vizarovav::rawValue(protocol); }

// GET in the boundary also admits HEAD, but HEAD doesn't admit GET. Other methods need the same
// spelling or "*".
bool methodCovered(const std::string& boundary, const std::string& candidate) {
  return boundary == "*" || boundary == candidate || (boundary == "GET" && candidate == "HEAD");
}

bool pathCovered(const std::string& boundary, const std::string& candidate) {
  if (boundary == "**" || boundary == candidate) return true;
  if (hasGlobSyntax(candidate)) {
    // A pattern is covered only by a literal directory followed by "/**"
    // that it begins with; anything else would need pattern inclusion.
    if (boundary.size() < 3 || boundary.compare(boundary.size() - 3, 3, "/**") != 0) return false;
    std::string_view directory(boundary.data(), boundary.size() - 2);
    if (hasWildcard(directory)) return false;
    return std::string_view(candidate).substr(0, directory.size()) == directory;
  }
  return Glob::match(boundary, candidate, U'/', false);
}

// A boundary matcher without a query accepts any candidate query; one with a query needs an equal
// one, because no inclusion between queries is worked out.
bool matcherCovered(const VizaRovavPolicy::RequestMatcher& boundary, const VizaRovavPolicy::RequestMatcher& candidate) {
  return methodCovered(boundary.method, candidate.method) && pathCovered(boundary.path, candidate.path) &&
         (boundary.query.empty() || boundary.query == candidate.query);
}

}  // namespace

std::string VizaRovavBoundary::Result::summary() const {
  switch (kind_) {
    case Kind::exceedsBoundary: return "exceeds boundary: " + text_;
    case Kind::unsupported: return "can't be checked: " + text_;
    case Kind::error: return "check failed: " + text_;
    case Kind::withinBoundary: return "within boundary";
  }
  return "within boundary";
}

VizaRovavBoundary::Result VizaRovavBoundary::check(const VizaRovavPolicy& candidate, const VizaRovavPolicy& boundary) {
  if (auto finding = checkFilesystem(candidate, boundary)) return *finding;
  if (auto finding = checkProcess(candidate, boundary)) return *finding;
  // An unset requirement in the candidate counts as not required, so it fails against a boundary
  // that demands it.
  if (boundary.landlockHardRequirement == true && candidate.landlockHardRequirement != true) {
    return Result::exceedsBoundary("landlock best_effort (boundary requires hard_requirement)");
  }
  for (const auto& rule : candidate.networkPolicies) {
    for (const auto& endpoint : rule.endpoints) {
      // The first pass ignores binaries, so an endpoint that no boundary rule opens is reported
      // without a binary list. The second pass then asks for one boundary rule that covers both
      // the endpoint and the binaries.
      if (auto finding = covered(endpoint, std::nullopt, boundary, rule.key)) return *finding;
      if (!rule.binaries.empty()) {
        if (auto finding = covered(endpoint, rule.binaries, boundary, rule.key)) return *finding;
      }
    }
  }
  return Result::withinBoundary();
}

std::optional<VizaRovavBoundary::Result> VizaRovavBoundary::checkFilesystem(const VizaRovavPolicy& candidate,
                                                                            const VizaRovavPolicy& boundary) {
  if (!candidate.filesystem) return std::nullopt;
  const auto& wanted = *candidate.filesystem;
  if (wanted.includeWorkdir && !(boundary.filesystem && boundary.filesystem->includeWorkdir)) {
    return Result::unsupported("candidate depends on the sandbox working directory");
  }
  // A named empty list lets the references below bind to an object that outlives the statement
  // when the boundary has no filesystem section.
  static const std::vector<std::string> none;
  const auto& readOnly = boundary.filesystem ? boundary.filesystem->readOnly : none;
  const auto& readWrite = boundary.filesystem ? boundary.filesystem->readWrite : none;

  // A write needs the same path in the boundary's read-write list. A read is satisfied by either
  // list, or by "/" among the read-only paths. A path that is merely nested in a boundary
  // directory is reported as not checkable, and one outside them all as exceeding.
  auto grant = [&](const std::string& path, bool write) -> std::optional<Result> {
    bool covered = write ? contains(readWrite, path)
                         : contains(readOnly, path) || contains(readWrite, path) || contains(readOnly, "/");
    if (covered) return std::nullopt;
    std::vector<const std::string*> directories;
    if (!write) {
      for (const auto& entry : readOnly) directories.push_back(&entry);
    }
    for (const auto& entry : readWrite) directories.push_back(&entry);
    for (const std::string* directory : directories) {
      // The closing slash keeps the match on whole path components: "/data" becomes "/data/",
      // which "/data/x" begins with and "/database" doesn't.
      std::string prefix = !directory->empty() && directory->back() == '/' ? *directory : *directory + "/";
      if (path.compare(0, prefix.size(), prefix) == 0) {
        return Result::unsupported(path + " is inside a boundary path, not equal to one");
      }
    }
    return Result::exceedsBoundary(std::string(write ? "filesystem write " : "filesystem read ") + path);
  };
  for (const auto& path : wanted.readWrite) {
    if (auto finding = grant(path, true)) return finding;
  }
  for (const auto& path : wanted.readOnly) {
    if (auto finding = grant(path, false)) return finding;
  }
  return std::nullopt;
}

std::optional<VizaRovavBoundary::Result> VizaRovavBoundary::checkProcess(const VizaRovavPolicy& candidate,
                                                                         const VizaRovavPolicy& boundary) {
  // A candidate that names no identity raises no finding. Names are compared as text only, so a
  // difference is reported as not checkable rather than as exceeding.
  auto compare = [](const std::optional<std::string>& wanted, const std::optional<std::string>& limit,
                    const std::string& key) -> std::optional<Result> {
    if (!wanted) return std::nullopt;
    if (!limit) return Result::unsupported("boundary sets no " + key);
    if (*wanted != *limit) return Result::unsupported(key + " " + *wanted + " differs from the boundary's " + *limit);
    return std::nullopt;
  };
  if (auto finding = compare(candidate.runAsUser, boundary.runAsUser, "run_as_user")) return finding;
  return compare(candidate.runAsGroup, boundary.runAsGroup, "run_as_group");
}

std::optional<VizaRovavBoundary::Result> VizaRovavBoundary::covered(
    const Endpoint& endpoint, const std::optional<std::vector<std::string>>& binaries, const VizaRovavPolicy& boundary,
    const std::string& rule) {
  using L7 = VizaRovavPolicy::L7Protocol;
  if (endpoint.l7 && *endpoint.l7 != L7::rest && *endpoint.l7 != L7::tcp) {
    return Result::unsupported(endpointLabel(rule, endpoint) + " uses protocol " + boundaryCheckProtocolName(*endpoint.l7) +
                               "; only L4 and REST are modeled");
  }
  // An undecidable match doesn't end the search, because a later rule may still cover the endpoint
  // outright. If none does, the last reason recorded turns the result into "can't be checked"
  // instead of "exceeds boundary".
  std::optional<std::string> reason;
  for (const auto& limitRule : boundary.networkPolicies) {
    if (binaries) {
      Cover identity = binariesCovered(*binaries, limitRule.binaries);
      // Binaries and endpoint must be granted by the same boundary rule; an endpoint opened for
      // other binaries doesn't count.
      if (identity.kind == Cover::Kind::notCovered) continue;
      if (identity.kind == Cover::Kind::undecidable) {
        reason = identity.reason;
        continue;
      }
    }
    for (const auto& limit : limitRule.endpoints) {
      Cover cover = endpointCovered(endpoint, limit);
      if (cover.kind == Cover::Kind::covered) return std::nullopt;
      if (cover.kind == Cover::Kind::undecidable) reason = cover.reason;
    }
  }
  if (reason) return Result::unsupported(endpointLabel(rule, endpoint) + ": " + *reason);
  std::string counterexample = "network " + endpointLabel(rule, endpoint);
  if (binaries) {
    counterexample += " for ";
    for (std::size_t i = 0; i < binaries->size(); ++i) counterexample += (i ? ", " : "") + (*binaries)[i];
  }
  return Result::exceedsBoundary(std::move(counterexample));
}

// Patterns listed word for word in the boundary pass, and the first one that isn't decides the
// result. An empty candidate list is therefore covered.
Cover VizaRovavBoundary::binariesCovered(const std::vector<std::string>& candidate,
                                         const std::vector<std::string>& boundary) {
  for (const auto& pattern : candidate) {
    if (contains(boundary, pattern)) continue;
    if (hasGlobSyntax(pattern)) return Cover::undecidable("binary glob " + pattern + " isn't one of the boundary's");
    if (boundary.empty()) return Cover::notCovered();
    auto subject = splitAll(pattern, '/');
    for (const auto& limit : boundary) {
      if (hasWildcard(limit) && Glob::segmentsMatch(splitAll(limit, '/'), subject)) {
        return Cover::undecidable("exact binary " + pattern + " is covered only by a glob (a symlink could escape it)");
      }
    }
    return Cover::notCovered();
  }
  return Cover::covered();
}

// Runs from the cheapest facts to the finest: ports, host, addresses, TLS, then request rules.
// Each stage either returns or leaves the question to the next, so reaching the request rules
// means that the connection itself is already covered.
Cover VizaRovavBoundary::endpointCovered(const Endpoint& e, const Endpoint& f) {
  using L7 = VizaRovavPolicy::L7Protocol;
  using Enforcement = VizaRovavPolicy::Enforcement;

  // Ports: e's must be a subset of f's.
  for (auto port : e.ports) {
    if (std::find(f.ports.begin(), f.ports.end(), port) == f.ports.end()) return Cover::notCovered();
  }

  // Hosts.
  if (f.host && !e.host) return Cover::notCovered();
  if (e.host && !f.host && e.allowedIPs.empty()) return Cover::notCovered();
  if (e.host && f.host && *e.host != *f.host) {
    const std::string& h = *e.host;
    const std::string& g = *f.host;
    if (!hasWildcard(h)) {
      if (!hasWildcard(g) || !Glob::match(g, h, U'.', true)) return Cover::notCovered();
      // When either side has allowed_ips, the decision is left to the address stage.
      if (e.allowedIPs.empty() && f.allowedIPs.empty()) {
        return Cover::undecidable("exact host " + h + " under wildcard " + g + " without allowed_ips");
      }
    } else {
      // For g "**.a.com" the suffix compared is ".a.com", so h "*.b.a.com" is under it. The length
      // test comes first because the subtraction in the comparison would wrap around for a shorter
      // h.
      bool under = g.size() >= 3 && g.compare(0, 3, "**.") == 0 && h.size() >= g.size() - 2 &&
                   h.compare(h.size() - (g.size() - 2), g.size() - 2, g, 2) == 0;
      if (!under) {
        if (hasWildcard(g)) return Cover::undecidable("wildcard hosts " + h + " and " + g + " overlap undecidably");
        return Cover::notCovered();
      }
    }
  }

  // Addresses: every range of e inside a range of f.
  if (!f.allowedIPs.empty()) {
    if (e.allowedIPs.empty()) {
      return Cover::undecidable("the boundary pins " + (f.host ? *f.host : std::string("the endpoint")) +
                                " to allowed_ips; the candidate doesn't");
    }
    for (const auto& range : e.allowedIPs) {
      bool inside = std::any_of(f.allowedIPs.begin(), f.allowedIPs.end(), [&](const VizaRovavPolicy::IPv4Range& limit) {
        return range.mask >= limit.mask && ((range.net ^ limit.net) & limit.mask) == 0;
      });
      if (!inside) return Cover::notCovered();
    }
  }

  if (e.tlsSkip != f.tlsSkip) return Cover::undecidable("tls settings differ");
  // A boundary endpoint without request inspection limits only the connection, which has been
  // compared by now, so whatever request rules the candidate adds don't matter.
  if (!f.l7 || *f.l7 == L7::tcp) return Cover::covered();
  if (*f.l7 != L7::rest || f.enforcement == Enforcement::audit) {
    return Cover::undecidable("boundary endpoint in audit mode or not REST");
  }
  // From here the boundary restricts requests, so a candidate that doesn't enforce REST rules
  // could let through more than it.
  if (e.l7 != L7::rest || e.enforcement != Enforcement::enforce) return Cover::notCovered();
  // Deny rules are compared as a whole, so a candidate whose list differs at all, even by an
  // additional rule, is undecidable.
  if (!f.denyRules.empty() && e.denyRules != f.denyRules) {
    return Cover::undecidable("boundary deny rules not replicated in the candidate");
  }
  auto limits = vizarovav::allowMatchers(f);
  // Each candidate matcher must fit within a single boundary matcher; coverage pieced together
  // from several of them isn't recognised.
  for (const auto& matcher : vizarovav::allowMatchers(e)) {
    bool ok = std::any_of(limits.begin(), limits.end(),
                          [&](const VizaRovavPolicy::RequestMatcher& limit) { return matcherCovered(limit, matcher); });
    if (!ok) return Cover::notCovered();
  }
  return Cover::covered();
}

}  // namespace halcyte
