#include "SandboxEngine/trace/trace_channel.h"

#include "Platform/core/log.h"

namespace halcyte {

bool traceDebug() {
  static const bool on = environmentSwitch("HALCYTE_DEBUG_TRACE");
  return on;
}

}  // namespace halcyte
