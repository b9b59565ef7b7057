/*
 * Pins the viewer's plain helpers with tables of inputs and expected results: time and URL texts,
 * shortened and masked labels, MIME and status classification, colours, and the geometry of
 * waterfall and timing bars. The tables concentrate on values at or just beside a threshold, where
 * a changed comparison or rounding would show first. Each table loop prints the failing input. The
 * tests share no state and can run in any order.
 */
#include "halcyte/trace-viewer/trace_formatting.h"

#include <gtest/gtest.h>

#include "halcyte/trace-viewer/bar_geometry.h"
#include "halcyte/trace-viewer/trace_classification.h"

namespace halcyte {
namespace {

TEST(TraceFormatting, TimesAndDurationsAtTheirThresholds) {
  // Values sit on both sides of each limit: 0.0004 is below one millisecond and reads as zero,
  // while 0.001 is the first to show a digit. The negative time is shown as zero too.
  const std::vector<std::pair<double, std::string>> relative = {
      {0, "+0.000s"},  {-3, "+0.000s"},   {0.0004, "+0.000s"}, {0.001, "+0.001s"},
      {9.9994, "+9.999s"}, {12.3456, "+12.35s"}, {99.99, "+99.99s"}, {250, "+250.0s"},
  };
  for (const auto& [d, text] : relative) EXPECT_EQ(relativeTimeText(d), text) << d;

  // The unit is chosen before rounding, so 0.9996 stays in milliseconds and reads "1000ms", while
  // 1.0 switches to seconds.
  const std::vector<std::pair<double, std::string>> compact = {
      {0.0004, "0ms"}, {0.0456, "46ms"}, {0.25, "250ms"}, {0.9996, "1000ms"}, {1.0, "1.00s"}, {1.5, "1.50s"},
  };
  for (const auto& [d, text] : compact) EXPECT_EQ(compactDurationText(d), text) << d;
  EXPECT_EQ(durationCellText(std::nullopt), "—");

  // Unlike the compact form, this one has a microsecond range and keeps decimals: 0.9999 reads
  // "999.9 ms" here.
  const std::vector<std::pair<double, std::string>> timing = {
      {0, "0 µs"},          {0.0005, "500 µs"},    {0.001, "1.0 ms"},     {0.25, "250.0 ms"},
      {0.9999, "999.9 ms"}, {1.0, "1.000 s"},      {12.3456, "12.346 s"},
  };
  for (const auto& [d, text] : timing) EXPECT_EQ(formatDuration(d), text) << d;
  EXPECT_EQ(sessionOffsetText(1.75), "+1.750s from session start");
}

TEST(TraceFormatting, PathsHostsAndPages) {
  // Percent escapes stay as written, and a text that does not parse, such as one with the broken
  // escape "%zz", comes back whole.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"https://a.test/a/b?x=1", "/a/b?x=1"}, {"https://a.test", "/"},     {"https://a.test?", "?"},
      {"https://a.test/%7Ex", "/%7Ex"},       {"not a url", "not a url"}, {"https://a.test/%zz", "https://a.test/%zz"},
  };
  for (const auto& [url, path] : paths) EXPECT_EQ(pathDisplay(url), path) << url;

  TraceEvent event("1", 0, "GET", "https://real.test/");
  EXPECT_EQ(hostDisplay(event), "real.test");
  event.hostname = "captured.test";
  EXPECT_EQ(hostDisplay(event), "captured.test");
  event.hostname = "";
  EXPECT_EQ(hostDisplay(event), "");  // present, shown as is
  // The space in the host makes the URL unparsable, and with no captured name the cell stays
  // empty.
  TraceEvent broken("2", 0, "GET", "http://a b/");
  EXPECT_EQ(hostDisplay(broken), "");

  EXPECT_EQ(pageDisplay(std::nullopt), "");
  EXPECT_EQ(pageDisplay(std::string("https://a.test")), "/");
  EXPECT_EQ(pageDisplay(std::string("https://a.test/p?q#f")), "/p");
  EXPECT_EQ(pageDisplay(std::string("not a url")), "");
  // Unlike pageDisplay, pathLabel leaves an empty path empty instead of showing "/".
  EXPECT_EQ(pathLabel("https://a.test"), "");
  EXPECT_EQ(pathLabel("a b"), "a b");
}

TEST(TraceFormatting, LabelsCountUserPerceivedCharacters) {
  std::string e = "e\u0301";  // e and a combining acute: one character
  // One slash, 34 letters and the combined character make exactly 36, the limit, so the label
  // stays whole although it has more bytes and code points.
  std::string thirtySix = "/" + std::string(34, 'x') + e;
  EXPECT_EQ(shortenedLabel(thirtySix, 36, 17), thirtySix);
  // With 37 characters the label is cut. The first 17 are the slash, the accented letter and 15
  // y's, so the accent is not split from its letter.
  std::string thirtySeven = "/" + e + std::string(35, 'y');
  EXPECT_EQ(shortenedLabel(thirtySeven, 36, 17), "/" + e + std::string(15, 'y') + "…" + std::string(17, 'y'));
  EXPECT_EQ(shortenedLabel(std::string(29, 'z'), 28, 13), std::string(13, 'z') + "…" + std::string(13, 'z'));
  EXPECT_EQ(maskedValue("caf" + e + "!"), "•••••");
  EXPECT_EQ(maskedValue(""), "");
}

TEST(TraceClassification, MIMECategories) {
  // Case and parameters after the type are ignored. The last row fits two categories, and css must
  // win over json.
  const std::vector<std::pair<std::optional<std::string>, MIMECategory>> cases = {
      {std::nullopt, MIMECategory::other},
      {"", MIMECategory::other},
      {"TEXT/HTML; charset=UTF-8", MIMECategory::html},
      {"application/xhtml+xml", MIMECategory::html},
      {"text/javascript", MIMECategory::javascript},
      {"application/x-ecmascript", MIMECategory::javascript},
      {"application/ld+json", MIMECategory::json},
      {"image/svg+xml", MIMECategory::image},
      {"font/woff2", MIMECategory::font},
      {"application/x-font-ttf", MIMECategory::font},
      {"application/octet-stream", MIMECategory::other},
      {"text/plain", MIMECategory::other},
      {"text/css+json", MIMECategory::css},
  };
  for (const auto& [type, category] : cases) EXPECT_EQ(MIMECategory::from(type), category) << type.value_or("none");
  EXPECT_EQ(MIMECategory(MIMECategory::image).label(), "IMG");
}

TEST(TraceClassification, ReasonsAndColours) {
  EXPECT_EQ(HTTPStatusReason::reason(404), "Not Found");
  // Codes without a listed reason give an empty text, including zero and negative ones.
  for (int code : {418, 501, 0, -1}) EXPECT_EQ(HTTPStatusReason::reason(code), "") << code;

  using C = NamedColor;
  struct Status {
    std::optional<std::int64_t> code;
    std::optional<std::string> error;
    C color;
  };
  // A code outranks an error text, so 204 with "failed" is green; the error only colours an event
  // without a code. The pairs 199/200, 299/300 and 599/600 pin the edges of the hundreds.
  const std::vector<Status> statuses = {
      {204, "failed", C::green}, {std::nullopt, "failed", C::red}, {std::nullopt, std::nullopt, C::gray},
      {0, std::nullopt, C::gray}, {101, std::nullopt, C::gray},     {199, std::nullopt, C::gray},
      {200, std::nullopt, C::green}, {299, std::nullopt, C::green}, {300, std::nullopt, C::yellow},
      {404, std::nullopt, C::orange}, {599, std::nullopt, C::red},  {600, std::nullopt, C::gray},
      {-5, std::nullopt, C::gray},
  };
  for (const auto& s : statuses) EXPECT_EQ(statusColor(s.code, s.error), s.color) << s.code.value_or(-999);

  const std::vector<std::pair<std::string, C>> methods = {
      {"get", C::blue},   {"POST", C::green},   {"Put", C::orange}, {"DELETE", C::red}, {"Navigate", C::purple},
      {"patch", C::cyan}, {"OPTIONS", C::gray}, {"HEAD", C::gray},  {"", C::gray},
  };
  for (const auto& [method, color] : methods) EXPECT_EQ(methodColor(method), color) << method;

  // Each limit belongs to the slower colour: 0.0999 is still green and 0.1 is already yellow.
  const std::vector<std::pair<double, C>> bars = {
      {0, C::green}, {0.0999, C::green}, {0.1, C::yellow}, {0.5, C::orange}, {1.0, C::red}};
  for (const auto& [d, color] : bars) EXPECT_EQ(timingBarColor(d), color) << d;
}

TEST(BarGeometry, WaterfallAndTimingBars) {
  // An offset of 5 on a 10 second axis 140 wide lands at 70. The true width would be 0.014, so the
  // minimum of 2 applies.
  auto tiny = waterfallPlacement(5, 0.001, 10, 140);
  EXPECT_DOUBLE_EQ(tiny.x, 70);
  EXPECT_DOUBLE_EQ(tiny.width, 2);
  auto twoSeconds = waterfallPlacement(0, 2, 10, 140);
  EXPECT_DOUBLE_EQ(twoSeconds.x, 0);
  EXPECT_DOUBLE_EQ(twoSeconds.width, 28);
  // An axis of zero length must not be divided by; the bar falls back to the left edge at minimum
  // width.
  auto noAxis = waterfallPlacement(3, 1, 0, 140);
  EXPECT_DOUBLE_EQ(noAxis.x, 0);
  EXPECT_DOUBLE_EQ(noAxis.width, 2);
  EXPECT_DOUBLE_EQ(waterfallPlacement(-1, 20, 10, 140).x, -14);  // not clamped

  EXPECT_DOUBLE_EQ(timingBarWidth(0.25, 200), 25);  // one eighth
  // Zero still draws a bar 4 wide, two seconds fill the width, and longer times stop there.
  EXPECT_DOUBLE_EQ(timingBarWidth(0, 200), 4);
  EXPECT_DOUBLE_EQ(timingBarWidth(2, 200), 200);
  EXPECT_DOUBLE_EQ(timingBarWidth(30, 200), 200);
}

}  // namespace
}  // namespace halcyte
