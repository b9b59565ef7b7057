/*
 * Fits a client's DevTools request to the guest browser and carries bytes between the two sockets.
 * The request side splits the session off the path and rewrites the head as text. The transport
 * side either pumps both directions until one ends or falls silent, or relays a single response
 * under size and time limits. Both transport functions block the calling thread and leave closing
 * the descriptors to the caller.
 */
#include "halcyte/automation/devtools_proxy.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "Platform/core/encoding.h"
#include "halcyte/automation/automation_request.h"
#include "halcyte/automation/socket_io.h"

namespace halcyte {
namespace {

using automation::Deadline;

// tolower is undefined for negative values, which a plain char above 0x7F may be, hence the cast.
char asciiLower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. An empty `from` would match at every position.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Removes every header line named `name` (any case, spaces around the name
// allowed, as headerValue reads it) from the head, with its line break.
void removeHeader(std::string& text, std::string_view name) {
  auto end = headEnd(text);
  std::size_t headSize = end ? *end - 2 : text.size();  // keep the blank line's CR LF
  // Starting at the first line break leaves the request line out of the search. `at` always marks
  // the break before the line under test.
  std::size_t at = text.find("\r\n");
  while (at != std::string::npos && at < headSize) {
    std::size_t lineStart = at + 2;
    std::size_t lineEnd = std::min(text.find("\r\n", lineStart), text.size());
    std::string_view line(text.data() + lineStart, lineEnd - lineStart);
    auto colon = line.find(':');
    std::string_view field = colon == std::string_view::npos ? std::string_view{} : line.substr(0, colon);
    while (!field.empty() && (field.front() == ' ' || field.front() == '\t')) field.remove_prefix(1);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    bool matches = field.size() == name.size() &&
                   std::equal(field.begin(), field.end(), name.begin(), [](char a, char b) { return asciiLower(a) == asciiLower(b); });
    if (matches && lineEnd <= headSize) {
      // Erases the break before the line together with the line, and keeps the one after it. In
      // "GET / HTTP/1.1\r\nOrigin: x\r\n\r\n" the 11 bytes from offset 14 go, and the request line
      // is followed directly by the blank line.
      text.erase(at, lineEnd - at);
      headSize -= lineEnd - at;
      continue;  // the next line now starts at `at`
    }
    at = lineEnd < text.size() ? lineEnd : std::string::npos;
  }
}

// Every "Host: " followed by at least one character before the line's end.
void replaceHost(std::string& text) {
  static constexpr std::string_view kHost = "Host: ";
  for (auto at = text.find(kHost); at != std::string::npos;) {
    auto valueStart = at + kHost.size();
    auto end = std::min(text.find_first_of("\r\n", valueStart), text.size());
    if (end == valueStart) {
      at = text.find(kHost, valueStart);
      continue;
    }
    // The match is replaced from the name on, so kGuestHostHeader must hold the name as well as
    // the value, but no line break.
    text.replace(at, end - at, automation::kGuestHostHeader);
    at = text.find(kHost, at + std::string_view(automation::kGuestHostHeader).size());
  }
}

// An injected clock steers only the spacing of activity reports; poll and the send and receive
// deadlines do not use it.
std::chrono::steady_clock::time_point now(const automation::AutomationLimits& limits) {
  return limits.clock ? limits.clock() : std::chrono::steady_clock::now();
}

}  // namespace

// The prefix is skipped by length and not compared, so the caller must have matched it. min()
// keeps substr from throwing on a shorter path. After the prefix, "A/devtools/page/1" gives "A"
// and "/devtools/page/1", while "A" alone gives "A" and "/".
DevToolsTarget splitDevToolsPath(std::string_view path) {
  std::string_view rest = path.substr(std::min(path.size(), std::string_view(automation::kDevToolsPrefix).size()));
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), "/"};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

// `path` must be spelled exactly as in the request line. The spaces around it make it match as a
// whole word, so "/a" does not touch "/ab".
std::string rewriteDevToolsRequest(std::string_view request, std::string_view path, std::string_view innerPath) {
  std::string text(request);
  std::string from = " ";
  from += path;
  from += ' ';
  std::string to = " ";
  to += innerPath;
  to += ' ';
  replaceAll(text, from, to);
  replaceHost(text);
  removeHeader(text, "Origin");
  removeHeader(text, "Authorization");
  return text;
}

bool isWebSocketUpgrade(std::string_view request) { return request.find("Upgrade: websocket") != std::string_view::npos; }

void bridgeLoop(int fd1, int fd2, const std::function<void()>& onFd1Activity,
                const automation::AutomationLimits& limits) {
  auto buffer = std::make_unique<char[]>(automation::kPumpBufferSize);
  std::optional<std::chrono::steady_clock::time_point> lastActivity;
  // poll takes its wait as an int, so a longer limit is capped instead of wrapping.
  int idleMs = static_cast<int>(std::min<std::int64_t>(limits.pumpIdleLimit.count(), INT32_MAX));
  for (;;) {
    pollfd entries[2] = {{fd1, POLLIN, 0}, {fd2, POLLIN, 0}};
    int ready = ::poll(entries, 2, idleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // silent in both directions for the idle limit, or a failed wait
    for (int side = 0; side < 2; ++side) {
      short events = entries[side].revents;
      if (!(events & POLLIN)) continue;
      int from = side == 0 ? fd1 : fd2;
      int to = side == 0 ? fd2 : fd1;
      // A hung-up peer may still hold data: read until it reports the end.
      std::size_t n = automation::receiveSome(from, buffer.get(), automation::kPumpBufferSize,
                                              automation::deadlineAfter(std::chrono::milliseconds(0)));
      // Zero means that this side has nothing more to give, and it ends both directions at once.
      if (n == 0) return;
      if (side == 0 && onFd1Activity) {
        auto current = now(limits);
        // Bytes from fd1 are reported at once the first time, then only after more than the
        // interval has passed since the last report. With an interval of 10 s, bytes at 0, 4 and
        // 11 s give reports at 0 and 11.
        if (!lastActivity || current - *lastActivity > limits.activityInterval) {
          lastActivity = current;
          onFd1Activity();
        }
      }
      if (!automation::sendAll(to, std::string_view(buffer.get(), n), automation::deadlineAfter(limits.pumpIdleLimit)))
        return;
    }
    // Runs after the reads, so that data which arrived with a hang-up is forwarded first. A side
    // that is hung up but still readable gets another round.
    for (const auto& entry : entries) {
      bool readable = entry.revents & POLLIN;
      if ((entry.revents & (POLLERR | POLLNVAL)) || ((entry.revents & POLLHUP) && !readable)) return;
    }
  }
}

// Holds the head back until it is complete and checked, so both "too large" outcomes are returned
// before the client has received a byte. After the first send, a failure can leave the client with
// part of the response. One deadline covers the whole relay.
RelayOutcome relayResponse(int guestFd, int clientFd, const automation::AutomationLimits& limits) {
  Deadline deadline = automation::deadlineAfter(limits.relayTimeLimit);
  auto chunk = std::make_unique<char[]>(automation::kPumpBufferSize);
  auto timedOut = [&] { return std::chrono::steady_clock::now() >= deadline; };
  std::string response;
  std::optional<std::size_t> end;
  bool ended = false;
  while (!(end = headEnd(response))) {
    if (response.size() >= automation::kMaxRelayHead) return RelayOutcome::headTooLarge;
    std::size_t n = automation::receiveSome(guestFd, chunk.get(), automation::kPumpBufferSize, deadline);
    if (n == 0) {
      ended = true;
      break;
    }
    response.append(chunk.get(), n);
  }
  // The check in the loop sees only heads that are still unfinished; this one catches a head whose
  // last chunk both completed it and passed the limit. The 4 is the length of the closing CR LF CR
  // LF.
  if (end && *end - 4 > automation::kMaxRelayHead) return RelayOutcome::headTooLarge;

  std::size_t stillToCome = 0;
  if (end) {
    std::string_view head(response.data(), *end - 4);
    if (isValidUTF8(head)) {
      if (auto length = declaredContentLength(head)) {
        if (*length > automation::kMaxRelayBody) return RelayOutcome::bodyTooLarge;
        std::size_t received = response.size() - *end;
        // With 100 bytes declared and 30 already here, 70 remain. With 120 here the unsigned
        // difference would wrap, so it is set to 0.
        stillToCome = *length > received ? *length - received : 0;
      }
    }
  }
  if (!automation::sendAll(clientFd, response, deadline)) return RelayOutcome::clientFailed;
  // A guest that stopped before the end of its head still has its bytes passed on above.
  // receiveSome gives 0 for a close and for the deadline alike, so the clock decides which outcome
  // is reported.
  if (ended) return timedOut() ? RelayOutcome::timedOut : RelayOutcome::incomplete;
  while (stillToCome > 0) {
    // Asking for no more than what remains keeps the relay from waiting for bytes beyond the
    // declared body.
    std::size_t n = automation::receiveSome(guestFd, chunk.get(), std::min(stillToCome, automation::kPumpBufferSize),
                                            deadline);
    if (n == 0) return timedOut() ? RelayOutcome::timedOut : RelayOutcome::incomplete;
    if (!automation::sendAll(clientFd, std::string_view(chunk.get(), n), deadline)) return RelayOutcome::clientFailed;
    stillToCome -= n;
  }
  return RelayOutcome::relayed;
}

}  // namespace halcyte
