/*
 * Feeds hand-built client frames to a ClientStream and compares the forwarded bytes, the judged
 * and audited messages, and the close reason and code. A harness supplies a keyword-based decision
 * and records what the callbacks receive, so a test can tell whether a message was held, relayed
 * or refused. Since a refusal is permanent, each table case and split point gets a new harness.
 * The last tests check the frame builders by parsing their output or comparing bytes, and exercise
 * the raw inflate functions on their own.
 */
#include "SandboxEngine/inspect/websocket_client_stream.h"

#include <gtest/gtest.h>

#include "SandboxEngine/inspect/websocket_frames_test_support.h"
#include "SandboxEngine/inspect/websocket_inflate.h"

namespace halcyte {
namespace {

using namespace VizaRovavWebSocket;
using websocket_test::deflateRaw;
using websocket_test::frame;
using websocket_test::FrameOptions;

constexpr uint8_t text = 1, binary = 2, continuation = 0, closeOp = 8, ping = 9, pong = 10;

// A stream whose decision records every judged message and refuses those
// that contain "forbidden", auditing those that contain "report".
struct Harness {
  std::vector<std::string> judged;
  std::vector<std::string> audited;
  ClientStream stream;

  // The callbacks capture `this`, so a harness must stay where it was built: the stream of a copy
  // would still record into the original's vectors.
  explicit Harness(bool compression = false, ClientStream::Transform transform = nullptr)
      : stream(
            compression,
            [this](const std::string& message) {
              judged.push_back(message);
              // Refusal is tested before auditing, so a message containing both words is denied
              // and leaves no audit entry.
              if (message.find("forbidden") != std::string::npos) return MessageVerdict::deny("no: " + message);
              if (message.find("report") != std::string::npos) return MessageVerdict::audit("seen: " + message);
              return MessageVerdict::allow();
            },
            [this](const std::string& reason) { audited.push_back(reason); }, std::move(transform)) {}
};

// Unmasks byte by byte instead of reusing the production routine, so an error in its wide path
// would show up. Everything after the header is taken as payload, so the input must be exactly one
// frame.
std::string unmaskedPayload(std::string_view frameBytes) {
  auto h = ClientStream::header(frameBytes);
  EXPECT_TRUE(h && h->maskingKey);
  std::string payload(frameBytes.substr(h->headerLength));
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ (*h->maskingKey)[i % 4]);
  return payload;
}

// Each framing rule, from the first frame (or frames) that break it; nothing of
// the offending frame is forwarded (a binary frame before it already was) and
// the code is 1008.
TEST(ClientStreamTest, RefusesFramesThatBreakTheClientRules) {
  const std::string rsv = "websocket frame has unsupported RSV bits or extension state";
  struct Case {
    bool compression;
    std::string bytes;
    std::string reason;
    // Stays empty except where a legal binary frame precedes the offending one, because binary
    // bytes leave before the next header is looked at.
    std::string forwarded = "";
  };
  // The oversized cases declare a length but are cut to 14 bytes, the full masked header with an
  // 8-byte length, which shows that the header alone is enough for a refusal. 16777217 and 4194305
  // are one above their caps, and the all-ones length checks that a huge value does not wrap into
  // an acceptable one.
  const std::vector<Case> cases = {
      {false, frame(text, "", {.masked = false}), "websocket client frame is not masked"},
      {true, frame(text, "a", {.otherRsv = 0x20}), rsv},
      {true, frame(binary, "a", {.otherRsv = 0x10}), rsv},
      {false, frame(text, "a", {.rsv1 = true}), rsv},
      {true, frame(ping, "", {.rsv1 = true}), rsv},
      {true, frame(text, "a", {.fin = false, .rsv1 = true}) + frame(continuation, "b", {.rsv1 = true}), rsv},
      {false, frame(3, ""), "websocket frame uses reserved opcode"},
      {false, frame(0xB, ""), "websocket frame uses reserved opcode"},
      {false, frame(ping, "", {.fin = false}), "websocket control frame is fragmented"},
      {false, frame(ping, std::string(126, 'p')), "websocket control frame exceeds 125 bytes"},
      {false, frame(text, "a", {.fin = false}) + frame(text, "b"),
       "websocket data frame started before previous fragmented message completed"},
      {false, frame(binary, "a", {.fin = false}) + frame(text, "b"),
       "websocket data frame started before previous fragmented message completed", frame(binary, "a", {.fin = false})},
      {false, frame(continuation, "a"), "websocket continuation frame without active fragmented message"},
      {false, frame(binary, "", {}, 16777217).substr(0, 14), "websocket binary frame exceeds 16777216 byte relay limit"},
      {false, frame(binary, "", {}, ~uint64_t(0)).substr(0, 14), "websocket binary frame exceeds 16777216 byte relay limit"},
      {false, frame(text, "", {}, 4194305).substr(0, 14), "websocket text message exceeds 4194304 byte limit"},
  };
  for (const auto& c : cases) {
    Harness h(c.compression);
    auto result = h.stream.feed(c.bytes);
    EXPECT_TRUE(result.stop) << c.reason;
    EXPECT_EQ(result.forward, c.forwarded) << c.reason;
    // Comparing the optional with a string also fails when no reason was set.
    EXPECT_EQ(h.stream.closeReason(), c.reason);
    EXPECT_EQ(h.stream.closeCode(), 1008);
  }
}

// Control frames pass at once, also between the frames of a fragmented text
// message, which is held until its last frame and then forwarded byte for byte.
TEST(ClientStreamTest, RelaysControlFramesAndHoldsTextUntilComplete) {
  Harness h;
  // 125 bytes is the largest control payload allowed; the table above refuses 126.
  const std::string ping125 = frame(ping, std::string(125, 'p'));
  const std::string first = frame(text, "hel", {.fin = false});
  // This frame sets its own key, so its payload has to be unmasked with that key and not with the
  // one from the first frame.
  const std::string middle = frame(continuation, "lo ", {.fin = false, .key = 7});
  const std::string last = frame(continuation, "world");
  // The payload is status code 1000 in big-endian order. A close frame from the client is relayed
  // like a ping and does not stop the stream.
  const std::string closing = frame(closeOp, "\x03\xE8");

  EXPECT_EQ(h.stream.feed(first), (ClientStream::FeedResult{"", false}));
  // The ping overtakes the text frame received before it, which is still waiting for a decision.
  EXPECT_EQ(h.stream.feed(ping125), (ClientStream::FeedResult{ping125, false}));
  EXPECT_EQ(h.stream.feed(middle), (ClientStream::FeedResult{"", false}));
  // One read finishes the message and carries two control frames. The held frames must come out
  // first, in their original order and with their original masking.
  EXPECT_EQ(h.stream.feed(last + frame(pong, "") + closing),
            (ClientStream::FeedResult{first + middle + last + frame(pong, "") + closing, false}));
  EXPECT_EQ(h.judged, std::vector<std::string>{"hello world"});
}

// Binary payloads stream through as they arrive, up to the 16 MiB frame cap,
// without being held.
TEST(ClientStreamTest, StreamsBinaryFramesWithoutHoldingThem) {
  Harness h;
  // Exactly the cap, so the frame must be accepted.
  const std::string payload(16777216, 'b');
  const std::string whole = frame(binary, payload);
  std::string forwarded;
  // The frame is 16777216 + 14 bytes long, so the seventeenth read holds just the last 14 bytes.
  for (std::size_t at = 0; at < whole.size(); at += 1 << 20) {
    auto result = h.stream.feed(std::string_view(whole).substr(at, 1 << 20));
    ASSERT_FALSE(result.stop);
    forwarded += result.forward;
    // After each read the forwarded total equals the bytes fed so far, so nothing was kept back.
    EXPECT_EQ(forwarded.size(), std::min(whole.size(), at + (1 << 20)));
  }
  EXPECT_EQ(forwarded, whole);
  // The text frame is accepted only if the final continuation ended the binary message. Neither
  // binary fragment reaches the decision.
  auto next = h.stream.feed(frame(binary, "x", {.fin = false}) + frame(continuation, "y") + frame(text, "ok"));
  EXPECT_FALSE(next.stop);
  EXPECT_EQ(h.judged, std::vector<std::string>{"ok"});
}

// Decisions and forwarded bytes do not depend on how the client's bytes are
// split into reads.
TEST(ClientStreamTest, GivesTheSameResultAtEverySplitPoint) {
  const std::string compressed = deflateRaw("compressed report text");
  // Mixes the states a read can break off in: a fragmented binary message with a ping inside, a
  // fragmented compressed text, and a 300-byte text that needs the 2-byte length form. "forbidden"
  // ends the stream, so "after" must not be judged.
  const std::string wire = frame(text, "plain") + frame(binary, "\x01\x02\x03", {.fin = false}) + frame(ping, "hi") +
                           frame(continuation, "\x04") + frame(text, compressed.substr(0, 5), {.fin = false, .rsv1 = true}) +
                           frame(ping, "") + frame(continuation, compressed.substr(5)) +
                           frame(text, std::string(300, 'L')) + frame(text, "forbidden") + frame(text, "after");

  Harness whole(true);
  const auto reference = whole.stream.feed(wire);
  ASSERT_TRUE(reference.stop);
  // The four are "plain", the inflated text, the 300 letters and "forbidden".
  ASSERT_EQ(whole.judged.size(), 4u);
  EXPECT_EQ(whole.judged[1], "compressed report text");
  EXPECT_EQ(whole.audited, std::vector<std::string>{"seen: compressed report text"});

  // Both ends are included, so one of the two reads is empty at the first and last cut.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    Harness split(true);
    auto a = split.stream.feed(std::string_view(wire).substr(0, cut));
    auto b = split.stream.feed(std::string_view(wire).substr(cut));
    ASSERT_EQ(a.forward + b.forward, reference.forward) << "cut at " << cut;
    // Only the second result is certain to report a stop. When the cut lies behind the refused
    // frame, the first read has already failed and the second must repeat the stop.
    ASSERT_TRUE(b.stop) << "cut at " << cut;
    ASSERT_EQ(split.judged, whole.judged);
    ASSERT_EQ(split.stream.closeReason(), "no: forbidden");
  }
  Harness bytewise(true);
  std::string forwarded;
  // With single-byte reads each header and text frame is incomplete many times over, so this
  // checks that parsing again from the buffer changes no state.
  for (char c : wire) forwarded += bytewise.stream.feed(std::string_view(&c, 1)).forward;
  EXPECT_EQ(forwarded, reference.forward);
  EXPECT_EQ(bytewise.judged, whole.judged);
}

// The size caps of text messages, compressed and not, and the inflation caps:
// a decompression bomb is refused at 4 MiB + 1 of output.
TEST(ClientStreamTest, EnforcesTextMessageLimits) {
  struct Case {
    bool compression;
    std::vector<std::string> frames;
    // Absent when the message must be accepted; `code` is then not checked.
    std::optional<std::string> reason;
    uint16_t code;
  };
  const std::string mib3(3 << 20, 'a');
  const std::string chunk(3670016, 'z');  // 3.5 MiB of (not even valid) compressed bytes
  const std::string exact(4194304, 'x');
  // Two 3 MiB fragments pass the per-frame cap but total 6 MiB. Four 3.5 MiB chunks make 14 MiB
  // and are held; the fifth makes 17.5 MiB and is refused, although the message is unfinished and
  // nothing was inflated. The pair at 4194304 and 4194305 bytes fixes the limit on inflated text.
  // In the UTF-8 cases, 0xC3 lacks its continuation byte, and ED A0 80 encodes a surrogate, which
  // UTF-8 forbids.
  const std::vector<Case> cases = {
      {false, {frame(text, mib3, {.fin = false}), frame(continuation, mib3)},
       "websocket text message exceeds 4194304 byte limit", 1008},
      {true,
       {frame(text, chunk, {.fin = false, .rsv1 = true}), frame(continuation, chunk, {.fin = false}),
        frame(continuation, chunk, {.fin = false}), frame(continuation, chunk, {.fin = false}),
        frame(continuation, chunk, {.fin = false})},
       "websocket compressed text message exceeds 16777216 byte limit", 1009},
      {true, {frame(text, deflateRaw(exact), {.rsv1 = true})}, std::nullopt, 0},
      {true, {frame(text, deflateRaw(exact + "x"), {.rsv1 = true})}, "websocket text message exceeds 4194304 byte limit", 1008},
      {true, {frame(text, deflateRaw(std::string(64 << 20, '\0')), {.rsv1 = true})},
       "websocket text message exceeds 4194304 byte limit", 1008},
      {true, {frame(text, deflateRaw("done", true), {.rsv1 = true})}, std::nullopt, 0},
      {true, {frame(text, deflateRaw("done", true) + "!", {.rsv1 = true})},
       "websocket permessage-deflate message has data after its final block", 1008},
      {true, {frame(text, "\xFF\xFF\xFF\xFF", {.rsv1 = true})}, "websocket permessage-deflate decompression failed", 1008},
      {false, {frame(text, "bad \xC3\x28 utf-8")}, "websocket text message is not valid UTF-8", 1008},
      {true, {frame(text, deflateRaw("\xED\xA0\x80"), {.rsv1 = true})}, "websocket text message is not valid UTF-8", 1008},
  };
  for (const auto& c : cases) {
    Harness h(c.compression);
    ClientStream::FeedResult last;
    for (const auto& f : c.frames) {
      last = h.stream.feed(f);
      if (last.stop) break;
    }
    EXPECT_EQ(last.stop, c.reason.has_value()) << c.reason.value_or("allowed");
    EXPECT_EQ(h.stream.closeReason(), c.reason);
    if (c.reason) {
      EXPECT_EQ(h.stream.closeCode(), c.code) << *c.reason;
      EXPECT_EQ(last.forward, "");
    } else {
      // Each accepted case has a single frame, which must come back as received, still compressed.
      EXPECT_EQ(last.forward, c.frames.back());
    }
  }
}

// A refusal keeps what was approved earlier in the same read, forwards nothing
// of the refused message, and ends the stream for good.
TEST(ClientStreamTest, StaysFailedAfterARefusal) {
  Harness h;
  const std::string allowed = frame(text, "fine");
  // The ping sits between the fragments of the refused message, yet it is forwarded: it was added
  // to the output before the last fragment led to the refusal.
  auto result = h.stream.feed(allowed + frame(text, "forbidden", {.fin = false}) + frame(ping, "") +
                              frame(continuation, " thing"));
  EXPECT_EQ(result, (ClientStream::FeedResult{allowed + frame(ping, ""), true}));
  EXPECT_EQ(h.stream.closeReason(), "no: forbidden thing");
  EXPECT_EQ(h.stream.closeCode(), 1008);
  EXPECT_EQ(h.stream.feed(frame(text, "more")), (ClientStream::FeedResult{"", true}));
  // Only "fine" and "forbidden thing" were judged; "more" arrived after the failure and was
  // dropped unparsed.
  EXPECT_EQ(h.judged.size(), 2u);
}

// The transform's three outcomes; a replacement of a fragmented, compressed
// message is one uncompressed masked frame, and is judged again.
TEST(ClientStreamTest, AppliesTheTransform) {
  const std::string compressed = deflateRaw("secret=1234");
  const std::string original = frame(text, compressed.substr(0, 3), {.fin = false, .rsv1 = true}) +
                               frame(continuation, compressed.substr(3));

  // The word "report" occurs only in the replacement, so the audit entry below can only come from
  // the second judgement.
  Harness replacing(true, [](const std::string&) { return MessageTransform::replaced("secret=[redacted] report"); });
  auto replaced = replacing.stream.feed(original);
  ASSERT_FALSE(replaced.stop);
  auto h = ClientStream::header(replaced.forward);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->fin);
  EXPECT_FALSE(h->rsv1);
  EXPECT_EQ(h->opcode, 1);
  // Header and payload account for all forwarded bytes, so neither original fragment was sent
  // along with the replacement.
  EXPECT_EQ(h->headerLength + h->payloadLength, replaced.forward.size());
  EXPECT_EQ(unmaskedPayload(replaced.forward), "secret=[redacted] report");
  EXPECT_EQ(replacing.judged, (std::vector<std::string>{"secret=1234", "secret=[redacted] report"}));
  EXPECT_EQ(replacing.audited, std::vector<std::string>{"seen: secret=[redacted] report"});

  // The original text would be allowed, so the refusal has to come from judging the replacement.
  Harness refusedReplacement(true, [](const std::string&) { return MessageTransform::replaced("forbidden"); });
  EXPECT_TRUE(refusedReplacement.stream.feed(original).stop);
  EXPECT_EQ(refusedReplacement.stream.closeReason(), "no: forbidden");

  Harness failOpen(true, [](const std::string&) { return MessageTransform::failed("boom", true); });
  // Failing open sends both received frames as they were, still fragmented and compressed.
  EXPECT_EQ(failOpen.stream.feed(original), (ClientStream::FeedResult{original, false}));

  Harness failClosed(true, [](const std::string&) { return MessageTransform::failed("boom", false); });
  EXPECT_TRUE(failClosed.stream.feed(original).stop);
  EXPECT_EQ(failClosed.stream.closeReason(), "middleware_failed: boom");

  Harness unchanged(true, [](const std::string&) { return MessageTransform::unchanged(); });
  EXPECT_EQ(unchanged.stream.feed(original), (ClientStream::FeedResult{original, false}));
}

TEST(ClientStreamTest, BuildsMaskedFramesOfEveryLengthForm) {
  // These lengths sit on both sides of each change of form: 125 is the last in the 7-bit form, 126
  // and 65535 bound the 2-byte form, and 65536 is the first to need 8 bytes. With the key, the
  // headers are 6, 8 and 14 bytes.
  for (std::size_t length : {0, 125, 126, 65535, 65536}) {
    const std::string body(length, 'q');
    const std::string f = maskedTextFrame(body);
    auto h = ClientStream::header(f);
    ASSERT_TRUE(h && h->maskingKey);
    EXPECT_EQ(static_cast<uint8_t>(f[0]), 0x81);
    EXPECT_EQ(h->headerLength, (length <= 125 ? 2u : length <= 65535 ? 4u : 10u) + 4u);
    // The masking key is random, so the payload is checked by unmasking it and not against fixed
    // bytes.
    EXPECT_EQ(unmaskedPayload(f), body);
  }
}

TEST(ClientStreamTest, CloseFrameCarriesCodeAndAShortenedReason) {
  // The length byte 8 covers the 2-byte code and the 6 letters of "denied"; 1008 is 0x03F0.
  EXPECT_EQ(policyCloseFrame("denied", 1008), std::string("\x88\x08\x03\xF0", 4) + "denied");
  const std::string longReason(200, 'r');
  const std::string frameBytes = policyCloseFrame(longReason, 1009);
  // 2 header bytes, 2 code bytes and 120 bytes of reason. The length byte below counts the last
  // two parts, 122, which still fits the 125-byte limit for control frames.
  EXPECT_EQ(frameBytes.size(), 124u);
  EXPECT_EQ(static_cast<uint8_t>(frameBytes[1]), 122);
  EXPECT_EQ(frameBytes.substr(2, 2), "\x03\xF1");
  // A cut never splits a character: 119 ASCII bytes and a 2-byte letter give 119 bytes of reason.
  EXPECT_EQ(policyCloseFrame(std::string(119, 'r') + "\xC3\xA9", 1008).size(), 4u + 119u);
}

TEST(RawInflateTest, ReportsEachOutcome) {
  EXPECT_EQ(decodeRawDeflate(deflateRaw("abc", true), 100), (RawInflate{RawInflate::Kind::decoded, "abc"}));
  // Without a final block the decoder reports incomplete output, whereas inflate() below accepts
  // the same bytes as a full message.
  EXPECT_EQ(decodeRawDeflate(deflateRaw("abc"), 100).kind, RawInflate::Kind::incomplete);
  // Six bytes of output against a limit of 6 already count as exceeded, so the limit has to be one
  // more than the largest size to be accepted.
  EXPECT_EQ(decodeRawDeflate(deflateRaw("abcdef", true), 6).kind, RawInflate::Kind::exceeded);
  EXPECT_EQ(decodeRawDeflate("\xFF\xFF", 100).kind, RawInflate::Kind::failed);
  EXPECT_EQ(inflate(deflateRaw("")).value(), "");
  EXPECT_EQ(inflate(deflateRaw("abc")).value(), "abc");
  EXPECT_EQ(inflate("\xFF").error().status, 400);
}

}  // namespace
}  // namespace halcyte
