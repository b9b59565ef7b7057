#include "SandboxEngine/inspect/websocket_inflate.h"

#include <zlib.h>

#include <limits>

#include "SandboxEngine/inspect/websocket_limits.h"

namespace halcyte::VizaRovavWebSocket {
namespace {

// The RFC 7692 tail (00 00 FF FF) that senders strip, followed by an empty
// final stored block (01 00 00 FF FF) so that a well-formed message ends.
constexpr std::string_view messageTail{"\x00\x00\xFF\xFF\x01\x00\x00\xFF\xFF", 9};

// One zlib raw-inflate stream that can be given more input after it ran dry.
class RawInflater {
 public:
  RawInflater() { ready_ = inflateInit2(&stream_, -15) == Z_OK; }
  ~RawInflater() {
    if (ready_) inflateEnd(&stream_);
  }
  RawInflater(const RawInflater&) = delete;
  RawInflater& operator=(const RawInflater&) = delete;

  // Bytes of the last input that the stream did not consume (after its end).
  std::size_t unconsumed() const { return stream_.avail_in; }

  RawInflate::Kind run(std::string_view input, std::string& out, std::size_t cap) {
    if (!ready_ || input.size() > std::numeric_limits<uInt>::max()) return RawInflate::Kind::failed;
    // zlib does not write through next_in; the cast only matches its C signature.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    // Each step inflates into a scratch buffer and appends only what it
    // produced, so the output never holds unwritten bytes.
    char step[inflateStepBytes];
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(step);
      stream_.avail_out = static_cast<uInt>(inflateStepBytes);
      const int status = ::inflate(&stream_, Z_SYNC_FLUSH);
      const std::size_t produced = inflateStepBytes - stream_.avail_out;
      out.append(step, produced);
      if (out.size() >= cap) return RawInflate::Kind::exceeded;
      if (status == Z_STREAM_END) return RawInflate::Kind::decoded;
      if (status != Z_OK && status != Z_BUF_ERROR) return RawInflate::Kind::failed;
      if (produced == 0 && stream_.avail_in == 0) return RawInflate::Kind::incomplete;
      if (produced == 0 && status == Z_BUF_ERROR) return RawInflate::Kind::failed;
    }
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

VizaRovavHTTP::Rejection rejection(std::string reason) { return {std::move(reason), 400}; }

}  // namespace

RawInflate decodeRawDeflate(std::string_view data, std::size_t cap) {
  RawInflater inflater;
  std::string out;
  const RawInflate::Kind kind = inflater.run(data, out, cap);
  if (kind != RawInflate::Kind::decoded) out.clear();
  return {kind, std::move(out)};
}

// Decoding is deterministic and streaming, so the steps "decode again with the
// tail appended" and "decode again without the last byte" are answered from one
// run: the first continues the same stream with the tail, the second holds
// exactly when the stream ended before its last input byte.
Result<std::string, VizaRovavHTTP::Rejection> inflate(std::string_view payload) {
  constexpr std::size_t cap = maxTextMessageBytes + 1;
  RawInflater inflater;
  std::string out;
  switch (inflater.run(payload, out, cap)) {
    case RawInflate::Kind::exceeded:
      return fail(rejection(std::string(textMessageTooLarge)));
    case RawInflate::Kind::decoded:
      if (inflater.unconsumed() > 0) return fail(rejection("websocket permessage-deflate message has data after its final block"));
      return out;
    case RawInflate::Kind::failed:
      return fail(rejection("websocket permessage-deflate decompression failed"));
    case RawInflate::Kind::incomplete:
      break;
  }
  switch (inflater.run(messageTail, out, cap)) {
    case RawInflate::Kind::decoded:
      return out;
    case RawInflate::Kind::exceeded:
      return fail(rejection(std::string(textMessageTooLarge)));
    case RawInflate::Kind::failed:
    case RawInflate::Kind::incomplete:
      break;
  }
  return fail(rejection("websocket permessage-deflate decompression failed"));
}

}  // namespace halcyte::VizaRovavWebSocket
