/*
 * Builds the viewer's display texts from raw seconds, events and URLs. The duration and offset
 * functions pick a unit or a number of decimals by size and leave the digits to one shared number
 * writer. The URL functions share one parser and differ in what they show when it fails or a part
 * is empty. Nothing here keeps state.
 */
#include "halcyte/trace-viewer/trace_formatting.h"

#include <charconv>
#include <cmath>

#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/trace/url_host.h"

namespace halcyte {

std::string fixed(double value, int decimals) {
  // The largest double has 309 digits before the point, so the few decimals used here still fit.
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  return std::string(buffer, end);
}

std::string relativeTimeText(double seconds) {
  if (seconds < 0.001) return "+0.000s";
  // The limit is tested before rounding, so 9.9996 still gets three decimals and reads "+10.000s".
  if (seconds < 10) return "+" + fixed(seconds, 3) + "s";
  if (seconds < 100) return "+" + fixed(seconds, 2) + "s";
  return "+" + fixed(seconds, 1) + "s";
}

std::string compactDurationText(double seconds) {
  if (seconds < 1) return fixed(seconds * 1000, 0) + "ms";
  return fixed(seconds, 2) + "s";
}

std::string durationCellText(const std::optional<double>& seconds) {
  return seconds ? compactDurationText(*seconds) : "—";
}

std::string formatDuration(double seconds) {
  if (seconds < 0.001) return fixed(seconds * 1'000'000, 0) + " µs";
  if (seconds < 1) return fixed(seconds * 1000, 1) + " ms";
  return fixed(seconds, 3) + " s";
}

std::string sessionOffsetText(double seconds) { return "+" + fixed(seconds, 3) + "s from session start"; }

std::string hostDisplay(const TraceEvent& event) {
  if (event.hostname) return *event.hostname;
  auto parts = parseURLReference(event.url);
  return parts && parts->host ? *parts->host : std::string();
}

std::string pathDisplay(std::string_view url) {
  auto parts = parseURLReference(url);
  if (!parts) return std::string(url);
  std::string shown = parts->path;
  if (parts->query) shown += "?" + *parts->query;
  return shown.empty() ? "/" : shown;
}

std::string pageDisplay(const std::optional<std::string>& documentUrl) {
  if (!documentUrl) return "";
  auto parts = parseURLReference(*documentUrl);
  if (!parts) return "";
  return parts->path.empty() ? "/" : parts->path;
}

std::string pathLabel(std::string_view url) {
  auto parts = parseURLReference(url);
  return parts ? parts->path : std::string(url);
}

std::string shortenedLabel(std::string_view label, std::size_t limit, std::size_t keep) {
  auto characters = unicode::characters(label);
  if (characters.size() <= limit) return std::string(label);
  std::string shortened;
  for (std::size_t i = 0; i < keep && i < characters.size(); ++i) shortened += characters[i];
  shortened += "…";
  // Taking the smaller count keeps the unsigned start from wrapping below zero. With 37 characters
  // and keep 17 the tail starts at index 20, giving 17 + 1 + 17 characters.
  for (std::size_t i = characters.size() - std::min(keep, characters.size()); i < characters.size(); ++i) {
    shortened += characters[i];
  }
  return shortened;
}

std::string maskedValue(std::string_view value) {
  std::string bullets;
  for (std::size_t i = unicode::characters(value).size(); i > 0; --i) bullets += "•";
  return bullets;
}

}  // namespace halcyte
