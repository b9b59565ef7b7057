#pragma once

// The threads on which this folder's blocking work runs, away from the main
// sequence and from the bridges' I/O strands (which must never wait for a
// server). Two process-wide pools, so that short requests with a deadline of
// seconds never queue behind bulk work:
// - transfers: hashes and copies of files of any size, and the malware
//   scanner's requests (uploads of such files, each with a 60 s limit);
// - short requests: the phishing relays' calls, whose answers the guest
//   waits for within 10 to 15 s.
// Queued work runs in order of arrival on one of its pool's threads.

#include <functional>

namespace halcyte {

// Threads of the transfer pool. Scans are spaced 15 s apart per drawer and
// relayed requests are capped per guest, so a few threads cover many windows.
inline constexpr unsigned kBlockingTransferThreads = 6;
// Threads of the short-request pool: two windows' relays at their cap of
// requests in flight; each request ends within its own limit.
inline constexpr unsigned kShortRequestThreads = 8;

// Work that has been posted runs even when its poster has gone; it keeps
// what it needs by value or by shared pointer. Callable from any thread.
void runBlockingTransfer(std::function<void()> work);

// The same for a short network request that must not wait for file work.
void runShortRequest(std::function<void()> work);

}  // namespace halcyte
