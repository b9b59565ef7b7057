#pragma once

// Readable failure messages for trace records in tests.

#include <nlohmann/json.hpp>
#include <ostream>

#include "SandboxEngine/trace/trace_event.h"

namespace halcyte {

inline void PrintTo(const TraceEvent& event, std::ostream* out) {
  auto json = event.toJSON();
  *out << (json ? json->dump() : "<not encodable: " + event.id + ">");
}

}  // namespace halcyte
