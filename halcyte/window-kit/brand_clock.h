#pragma once

// The one clock of the time-driven brand decoration (the header's rings, the
// indeterminate bar's sweep): seconds since 2001-01-01 00:00:00 UTC, so every
// copy on screen moves in step and nothing keeps animation state. Shots and
// tests pin the instant to make their pictures reproducible.

#include <optional>

namespace halcyte::BrandClock {

// Seconds since the reference date: the pinned instant when one is set, else the wall clock.
double now();

// Pins the clock (nullopt returns it to the wall clock). Main thread only.
void pin(std::optional<double> secondsSinceReferenceDate);

}  // namespace halcyte::BrandClock
