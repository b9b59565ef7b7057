#pragma once

// permessage-deflate decoding of one client text message (raw DEFLATE over
// zlib), bounded by the text-message cap so that a decompression bomb costs at
// most one output step beyond it.

#include <cstddef>
#include <string>
#include <string_view>

#include "Platform/core/result.h"
#include "SandboxEngine/policy/vizarovav_http.h"

namespace halcyte::VizaRovavWebSocket {

// The outcome of one raw-DEFLATE decoding run.
struct RawInflate {
  enum class Kind {
    decoded,     // the stream ended; `bytes` holds the output
    exceeded,    // the output reached the cap
    failed,      // the decoder reported an error, or could not be set up
    incomplete,  // the input ended before the end of the stream
  };
  Kind kind;
  std::string bytes;

  bool operator==(const RawInflate&) const = default;
};

// Output is collected in steps of this size; the cap is checked after each.
inline constexpr std::size_t inflateStepBytes = 65536;

// Decodes `data` as raw DEFLATE (no zlib header), stopping with `exceeded` as
// soon as the output holds `cap` bytes or more.
RawInflate decodeRawDeflate(std::string_view data, std::size_t cap);

// The text bytes of one compressed message as the client sent it (the RFC 7692
// tail stripped), or a Rejection (status 400) with the reason for the stream.
Result<std::string, VizaRovavHTTP::Rejection> inflate(std::string_view payload);

}  // namespace halcyte::VizaRovavWebSocket
