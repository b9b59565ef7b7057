#pragma once

// Builders of client WebSocket frames and permessage-deflate payloads for the
// inspector's tests, fuzzer seeds and benchmarks.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halcyte::websocket_test {

struct FrameOptions {
  bool fin = true;
  bool rsv1 = false;
  uint8_t otherRsv = 0;  // RSV2/RSV3 bits (0x20, 0x10)
  bool masked = true;
  uint32_t key = 0x1B2C3D4E;
};

// One client frame; `announcedLength` overrides the payload length in the header.
inline std::string frame(uint8_t opcode, std::string_view payload, FrameOptions options = {},
                         std::optional<uint64_t> announcedLength = std::nullopt) {
  std::string out;
  out.push_back(static_cast<char>((options.fin ? 0x80 : 0) | (options.rsv1 ? 0x40 : 0) | options.otherRsv | opcode));
  const uint64_t length = announcedLength.value_or(payload.size());
  const uint8_t maskBit = options.masked ? 0x80 : 0;
  if (length <= 125) {
    out.push_back(static_cast<char>(maskBit | length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  }
  const uint8_t key[4] = {uint8_t(options.key >> 24), uint8_t(options.key >> 16), uint8_t(options.key >> 8),
                          uint8_t(options.key)};
  if (options.masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out.push_back(options.masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  }
  return out;
}

// Raw DEFLATE of `text`. With `finalBlock` false the stream is sync-flushed and
// its 00 00 FF FF tail stripped, as permessage-deflate senders do.
inline std::string deflateRaw(std::string_view text, bool finalBlock = false) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&stream, text.size()) + 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, finalBlock ? Z_FINISH : Z_SYNC_FLUSH);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  if (!finalBlock && out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\x00\x00\xFF\xFF", 4)) == 0) {
    out.resize(out.size() - 4);
  }
  return out;
}

}  // namespace halcyte::websocket_test
