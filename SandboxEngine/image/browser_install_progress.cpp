/*
 * Turns install events into a bar position and a status text by matching the wording of host
 * messages and guest console lines. Host messages move the bar through fixed bands up to the start
 * of personalisation, where the position is stored as the base of the tail. Console chunks are
 * first joined into lines, and tagged lines then spread the rest of the bar up to 0.99 over the
 * guest's work. The host's closing message sets it to 1. Every change passes through propose(), so
 * repeated or late events cannot move the bar back.
 */
#include "SandboxEngine/image/browser_install_progress.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

#include "SandboxEngine/image/localized_string.h"
#include "SandboxEngine/image/trailing_percent.h"

namespace halcyte {
namespace {

std::string lowercased(const std::string& text) {
  std::string lower;
  icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(lower);
  return lower;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// U8_NEXT yields a negative value for malformed UTF-8, which must not reach the property lookup.
// Digits of other scripts and fractions count as numeric too.
bool isNumeric(UChar32 c) { return c >= 0 && u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE; }

// The first maximal run of numeric characters, as a decimal signed 64-bit
// integer; none when there is no run or it does not parse.
std::optional<std::int64_t> firstInt(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t i = 0, start = -1, end = -1;
  while (i < length) {
    // U8_NEXT moves i past the character, so its first byte has to be kept for the start of the
    // run.
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (isNumeric(c)) {
      if (start < 0) start = at;
      end = i;
    } else if (start >= 0) {
      break;
    }
  }
  if (start < 0) return std::nullopt;
  std::int64_t value = 0;
  auto [stop, error] = std::from_chars(text.data() + start, text.data() + end, value);
  // from_chars reads ASCII digits only. A run such as "3½" stops early and counts as no number,
  // not as 3.
  if (error != std::errc() || stop != text.data() + end) return std::nullopt;
  return value;
}

// The text after the first `marker`, without surrounding spaces and tabs;
// none when the marker is absent.
std::optional<std::string_view> nameAfter(std::string_view line, std::string_view marker) {
  auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(at + marker.size());
  auto begin = name.find_first_not_of(" \t");
  // An empty view means the marker was there without a name, and noteGuestLine passes over such a
  // line. A returned name points into the line and lives no longer than it.
  if (begin == std::string_view::npos) return std::string_view{};
  return name.substr(begin, name.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

void BrowserInstallProgress::propose(double candidate) {
  candidate = std::clamp(candidate, 0.0, 1.0);
  if (candidate > fraction_) fraction_ = candidate;
}

void BrowserInstallProgress::note(const ProgressEvent& event) {
  switch (event.kind) {
    case ProgressEvent::Kind::message:
      noteHostMessage(event.text);
      break;
    case ProgressEvent::Kind::stepStart:
      status_ = event.text + "\u2026";
      break;
    // Byte counts fill 0.78 to 0.80, so half the bytes give 0.79. The 0.77 threshold lies above
    // the initrd band, which ends at 0.76, and once personalisation has begun they no longer
    // count.
    case ProgressEvent::Kind::download:
      // Only the customisation tools are counted in bytes, late in the install.
      if (event.totalBytes > 0 && !tailBase_ && fraction_ >= 0.77)
        propose(0.78 + 0.02 * std::min(static_cast<double>(event.bytesReceived) / static_cast<double>(event.totalBytes), 1.0));
      break;
    case ProgressEvent::Kind::consoleOutput:
      noteConsole(event.text);
      break;
    case ProgressEvent::Kind::stepDone:
    case ProgressEvent::Kind::install:
      break;
  }
}

// Matches the lowercased text, but shows the original without its percentage. A message that fits
// no branch changes the status and leaves the bar alone.
void BrowserInstallProgress::noteHostMessage(const std::string& text) {
  status_ = strippingTrailingPercent(text);
  const std::string lower = lowercased(text);
  auto startsWith = [&](std::string_view prefix) { return lower.starts_with(prefix); };
  const bool endsInPercent = lower.ends_with("%");

  if (contains(lower, "base image ready") || contains(lower, "packages installed") ||
      contains(lower, "linux image created")) {
    propose(1);
  } else if (startsWith("fetching image catalog")) {
    propose(0.01);
  } else if (startsWith("downloading") && contains(lower, " image (") && endsInPercent) {
    // The disk download takes the first 0.55 of the bar: at 50% it stands at 0.275.
    if (auto p = trailingPercent(lower)) propose(0.55 * *p);
  } else if (startsWith("expanding image") && endsInPercent) {
    auto p = trailingPercent(lower);
    propose(p ? 0.55 + 0.15 * *p : 0.55);
  } else if (startsWith("downloading vmlinuz")) {
    // Without a percentage the message still moves the bar to the start of its band.
    auto p = trailingPercent(lower);
    propose(p ? 0.70 + 0.03 * *p : 0.70);
  } else if (startsWith("downloading initrd")) {
    auto p = trailingPercent(lower);
    propose(p ? 0.73 + 0.03 * *p : 0.73);
  } else if (startsWith("customizing the image: downloading tools") || startsWith("downloading customization tools")) {
    propose(0.78);
  } else if (startsWith("installing recommended packages") || startsWith("personalizing image")) {
    // "(3 step(s))" sets three expected steps and restarts the count. The text without steps holds
    // no number and leaves both counters as they are.
    if (auto n = firstInt(lower); n && *n > 0) {
      expectedSteps_ = *n;
      completedSteps_ = 0;
    }
    // Fixes where the tail starts; a repeated message can raise this base but not lower it.
    tailBase_ = std::max(fraction_, tailBase_.value_or(0));
  }
}

void BrowserInstallProgress::appendToLine(std::string_view piece) {
  if (discardingLine_ || piece.empty()) return;
  // Tested before appending, so the buffer stays within the cap. A line of exactly 16384 bytes is
  // still kept.
  if (consoleTrailing_.size() + piece.size() > kMaxConsoleLineBytes) {
    consoleTrailing_.clear();
    // clear() alone may keep the capacity, so this asks for the memory back.
    consoleTrailing_.shrink_to_fit();
    discardingLine_ = true;
    return;
  }
  consoleTrailing_.append(piece);
}

void BrowserInstallProgress::endLine() {
  // An overlong line is skipped whole, as its beginning is already gone. Resetting the flag lets
  // the next line be read.
  if (!discardingLine_) noteGuestLine(consoleTrailing_);
  consoleTrailing_.clear();
  discardingLine_ = false;
}

void BrowserInstallProgress::noteConsole(std::string_view text) {
  std::size_t pos = 0;
  // For "a\r" followed by "\nb", the CR has already ended the line, so the LF is skipped and does
  // not end an empty one.
  if (afterCR_ && !text.empty() && text.front() == '\n') pos = 1;  // CR LF split across two chunks
  // An empty chunk leaves the flag set, so the LF may still arrive in a later one.
  if (!text.empty()) afterCR_ = false;
  while (pos < text.size()) {
    const std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) {
      appendToLine(text.substr(pos));
      break;
    }
    appendToLine(text.substr(pos, end - pos));
    endLine();
    pos = end + 1;
    // A lone CR ends a line as well, so output that redraws one line is read piece by piece.
    if (text[end] == '\r') {
      if (pos < text.size() && text[pos] == '\n')
        ++pos;
      else if (pos == text.size())
        afterCR_ = true;
    }
  }
}

void BrowserInstallProgress::noteGuestLine(std::string_view line) {
  // Guest output without one of these tags moves neither the bar nor the status.
  if (!contains(line, "[browser-postinstall]") && !contains(line, "[browser-postinstall-chroot]")) return;
  // k is the base and m the room up to 0.99. With k = 0.80, m is 0.19, and a weight of 0.4 gives
  // 0.876.
  const double k = tailBase_.value_or(fraction_);
  const double m = std::max(0.99 - k, 0.0);

  if (contains(line, "mounting installed system")) {
    status_ = localizedString("Preparing the downloaded image\u2026");
    propose(k + 0.03 * m);
  } else if (contains(line, "personalising:")) {
    status_ = localizedString("Personalizing (keyboard, language, fonts)\u2026");
    propose(k + 0.06 * m);
  } else if (contains(line, "macOS font files")) {
    std::string shown(line);
    constexpr std::string_view tag = "[browser-postinstall] ";
    // Searching again from the same position is right because the erase moves the remaining text
    // there.
    for (auto at = shown.find(tag); at != std::string::npos; at = shown.find(tag, at)) shown.erase(at, tag.size());
    status_ = shown;
    propose(k + 0.35 * m);
  } else if (contains(line, "entering image chroot")) {
    propose(k + 0.4 * m);
  } else if (auto begun = nameAfter(line, "BEGIN step "); begun && !begun->empty()) {
    status_ = localizedFormat("Installing %@\u2026", *begun);
    // A step that begins counts as half done. For the first of three, s is 0.5 / 3, about 0.167,
    // so with k = 0.80 the bar reaches about 0.892.
    const double d = expectedSteps_ > 1 ? static_cast<double>(expectedSteps_) : 1.0;
    // More steps than announced must not run the bar past the steps' band.
    const double s = std::min((static_cast<double>(completedSteps_) + 0.5) / d, 1.0);
    propose(k + (0.4 + 0.5 * s) * m);
  } else if (auto ended = nameAfter(line, "END   step "); ended && !ended->empty()) {
    status_ = localizedFormat("Installed %@", *ended);
    ++completedSteps_;
    // If more steps end than were announced, the divisor grows with them and the ratio stays at 1
    // or below.
    const std::int64_t most = std::max(expectedSteps_, completedSteps_);
    const double d = most > 1 ? static_cast<double>(most) : 1.0;
    propose(k + (0.4 + 0.5 * (static_cast<double>(completedSteps_) / d)) * m);
  } else if (contains(line, "running final e2fsck")) {
    status_ = localizedString("Checking filesystem integrity\u2026");
    propose(k + 0.95 * m);
  } else if (contains(line, "all done")) {
    status_ = localizedString("Finalizing\u2026");
    // Stops at 0.99 when k lies below that, because the host has yet to promote the image and
    // report it ready.
    propose(k + m);
  }
}

}  // namespace halcyte
