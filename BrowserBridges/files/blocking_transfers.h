#pragma once

// The threads on which this folder's blocking HTTP transfers, hashes and file
// reads run, away from the main sequence and from the bridges' I/O strands
// (which must never wait for a server). Process-wide; queued work runs in
// order of arrival on one of the threads.

#include <functional>

namespace halcyte {

// Work that has been posted runs even when its poster has gone; it keeps
// what it needs by value or by shared pointer. Callable from any thread.
void runBlockingTransfer(std::function<void()> work);

}  // namespace halcyte
