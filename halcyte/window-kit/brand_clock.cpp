/*
 * Serves the time from a pinned instant if one is stored, otherwise from the system clock shifted
 * to the 2001 epoch.
 */
#include "halcyte/window-kit/brand_clock.h"

#include <chrono>

namespace halcyte::BrandClock {
namespace {

// 2001-01-01 00:00:00 UTC as a Unix time.
constexpr double referenceDateUnixSeconds = 978307200.0;

std::optional<double>& pinned() {
  static std::optional<double> instant;
  return instant;
}

}  // namespace

double now() {
  if (pinned()) return *pinned();
  auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  // Negative while the system clock is set before 2001.
  return std::chrono::duration<double>(sinceEpoch).count() - referenceDateUnixSeconds;
}

void pin(std::optional<double> secondsSinceReferenceDate) { pinned() = secondsSinceReferenceDate; }

}  // namespace halcyte::BrandClock
