#pragma once

// The depth of the copy of a window's recorded trace that goes to an
// organisation's trace service.

namespace halcyte {

struct CloudTracePolicy {
  enum class Level { basic, headers, full };
};

}  // namespace halcyte
