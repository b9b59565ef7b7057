#pragma once

// The trace channel: the guest browser writes one TraceEvent JSON object per
// line to the host on this virtio-socket port. The host never writes back.

#include <cstddef>

#include "Platform/vm/socket_device.h"

namespace halcyte {

// The port the host listens on for the guest's trace stream.
inline constexpr VsockPort kTracePort = 5900;

// Received bytes the host holds before a line feed. A record carries whole
// request and response bodies, so lines are large; 4 MiB bounds one
// connection's memory while fitting any body the guest sends untruncated.
inline constexpr std::size_t kTraceMaxBufferedBytes = 4 * 1024 * 1024;

// One read per readiness event takes at most this much.
inline constexpr std::size_t kTraceReadChunkBytes = 64 * 1024;

// The trace diagnostics switch: HALCYTE_DEBUG_TRACE is present (any value).
// The "[Trace]" and "[Trace-Store]" lines are printed only while it is on.
bool traceDebug();

}  // namespace halcyte
