#pragma once

// Whether a candidate sandbox policy stays within a boundary policy: every
// filesystem path it grants, the identity it runs as, its Landlock
// requirement and every network endpoint it opens must be granted by the
// boundary too. Connection-level endpoints and REST rules are modelled; other
// inspected protocols, overlapping wildcards and grants covered only through
// a pattern are reported as not checkable rather than guessed.
//
// Pure functions of the two policies; they may run on any thread.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {

struct VizaRovavBoundary {
  VizaRovavBoundary() = delete;

  class Result {
   public:
    enum class Kind { exceedsBoundary, unsupported, error, withinBoundary };

    static Result exceedsBoundary(std::string counterexample) {
      return {Kind::exceedsBoundary, std::move(counterexample)};
    }
    static Result unsupported(std::string reason) { return {Kind::unsupported, std::move(reason)}; }
    static Result error(std::string text) { return {Kind::error, std::move(text)}; }
    static Result withinBoundary() { return {Kind::withinBoundary, {}}; }

    Kind kind() const { return kind_; }
    // The counterexample, the reason or the error text; empty for withinBoundary.
    const std::string& text() const { return text_; }

    bool passed() const { return kind_ == Kind::withinBoundary; }
    // "exceeds boundary: …", "can't be checked: …", "check failed: …" or "within boundary".
    std::string summary() const;

    bool operator==(const Result&) const = default;

   private:
    Result(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
  };

  // The verdict of one coverage test.
  struct Cover {
    enum class Kind { covered, notCovered, undecidable };
    Kind kind = Kind::notCovered;
    std::string reason;  // undecidable

    static Cover covered() { return {Kind::covered, {}}; }
    static Cover notCovered() { return {Kind::notCovered, {}}; }
    static Cover undecidable(std::string reason) { return {Kind::undecidable, std::move(reason)}; }
    bool operator==(const Cover&) const = default;
  };

  // The first finding, or withinBoundary. Never gives `error`.
  static Result check(const VizaRovavPolicy& candidate, const VizaRovavPolicy& boundary);

  // The steps of the check; absent when the step raises no finding.
  static std::optional<Result> checkFilesystem(const VizaRovavPolicy& candidate, const VizaRovavPolicy& boundary);
  static std::optional<Result> checkProcess(const VizaRovavPolicy& candidate, const VizaRovavPolicy& boundary);
  static std::optional<Result> covered(const VizaRovavPolicy::Endpoint& endpoint,
                                       const std::optional<std::vector<std::string>>& binaries,
                                       const VizaRovavPolicy& boundary, const std::string& rule);
  static Cover endpointCovered(const VizaRovavPolicy::Endpoint& candidate, const VizaRovavPolicy::Endpoint& boundary);
  static Cover binariesCovered(const std::vector<std::string>& candidate, const std::vector<std::string>& boundary);
};

}  // namespace halcyte
