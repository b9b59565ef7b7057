// Throughput of the protocol inspectors, each against a baseline measured in
// the same run:
//  - GraphQL operations read per second on realistic queries, against a plain
//    byte scan of the same texts (the floor of any tokenizer);
//  - WebSocket client-stream inspection of text frames (plain and
//    permessage-deflate), against zlib inflating the same compressed bytes.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "SandboxEngine/inspect/graphql_document.h"
#include "SandboxEngine/inspect/websocket_client_stream.h"
#include "SandboxEngine/inspect/websocket_frames_test_support.h"

using namespace halcyte;
using Clock = std::chrono::steady_clock;

namespace {

// Seconds per call of `work`, over at least 0.5 s of repetitions.
double secondsPerRun(const std::function<void()>& work) {
  // This call runs before the clock starts and before runs counts, so one-time costs stay out of
  // the mean.
  work();  // warm up
  std::size_t runs = 0;
  const auto start = Clock::now();
  std::chrono::duration<double> elapsed{};
  // The body runs before the test, so runs is at least 1 at the division. Work taking 0.2 s stops
  // after three calls at 0.6 s and returns 0.2.
  do {
    work();
    ++runs;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < 0.5);
  return elapsed.count() / static_cast<double>(runs);
}

// A volatile store must really happen, so the compiler cannot discard work whose result ends here.
volatile std::size_t sink;

// Each text holds one operation; the fragment in the first is not one. graphQLBench counts texts
// as operations, so a text with two would make its printed rate too low.
const std::vector<std::string> queries = {
    R"(query GetRepository($owner: String!, $name: String!, $first: Int = 20) {
      repository(owner: $owner, name: $name) {
        id name description stargazerCount
        issues(first: $first, states: [OPEN], orderBy: {field: CREATED_AT, direction: DESC}) {
          totalCount edges { node { id number title author { login avatarUrl(size: 64) } labels(first: 5) { nodes { name color } } } }
          pageInfo { hasNextPage endCursor }
        }
      }
      viewer { login ...ViewerFields }
    }
    fragment ViewerFields on User { id name email @include(if: true) company }
    )",
    R"(mutation CreateOrder($input: OrderInput!) {
      createOrder(input: $input) { order { id total { amount currency } lines { sku quantity } } errors { field message } }
      trackEvent(name: "order_created", properties: "{\"source\":\"web\"}") { ok }
    })",
    R"({ me { id } notifications(first: 10) { ... on Mention { id text } ... on Follow { id follower { id } } } })",
    R"(subscription OnMessage($room: ID!) { messageAdded(roomId: $room) { id body sender { id name } sentAt } })",
};

void graphQLBench() {
  std::size_t bytes = 0;
  for (const auto& q : queries) bytes += q.size();
  const double parse = secondsPerRun([] {
    for (const auto& q : queries) {
      auto ops = GraphQLDocument::operations(q);
      sink = ops ? ops->size() : 0;
    }
  });
  const double scan = secondsPerRun([] {
    std::size_t braces = 0;
    for (const auto& q : queries) {
      // The comparison adds 0 or 1, which makes the stored count depend on each byte of the texts.
      for (char c : q) braces += c == '{';
    }
    sink = braces;
  });
  // Both times cover one pass over all the texts. Speeds are the inverse of times, so scan speed
  // over parse speed is parse / scan: 10 µs against 1 µs prints 10.00.
  std::printf("graphql: %.0f operations/s (%.1f MB/s); byte scan %.1f MB/s; ratio scan/parse %.2f\n",
              static_cast<double>(queries.size()) / parse, static_cast<double>(bytes) / parse / 1e6,
              static_cast<double>(bytes) / scan / 1e6, parse / scan);
}

// 64 frames of 16 KiB JSON-like text, fed in 16 KiB reads.
std::string messageText(std::size_t index) {
  std::string text = "{\"type\":\"subscribe\",\"id\":\"" + std::to_string(index) + "\",\"payload\":{\"query\":\"";
  while (text.size() < 16384 - 4) text += "field" + std::to_string(text.size() % 97) + " ";
  // The loop may overshoot, so this cuts to exactly 16380 bytes, perhaps inside a word. The four
  // closing characters then make 16384.
  text.resize(16384 - 4);
  return text + "\"}}\n";
}

void webSocketBench() {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < 64; ++i) texts.push_back(messageText(i));
  std::string plainWire, compressedWire;
  std::vector<std::string> compressedPayloads;
  std::size_t textBytes = 0;
  for (const auto& text : texts) {
    textBytes += text.size();
    plainWire += websocket_test::frame(1, text);
    // The payloads are also kept unframed, so the zlib baseline inflates the same bytes without
    // the frame headers.
    compressedPayloads.push_back(websocket_test::deflateRaw(text));
    compressedWire += websocket_test::frame(1, compressedPayloads.back(), {.rsv1 = true});
  }
  // The returned closure holds wire by reference, so the string passed in must outlive the timing.
  // Both wires are locals of this function and do.
  auto inspect = [](bool compression, const std::string& wire) {
    return [compression, &wire] {
      // Each run replays the wire from its first byte and so needs a new stream; building it is
      // part of the measured time.
      VizaRovavWebSocket::ClientStream stream(
          compression, [](const std::string&) { return VizaRovavWebSocket::MessageVerdict::allow(); },
          [](const std::string&) {});
      std::size_t forwarded = 0;
      // substr shortens the last read at the end of the wire. Frame headers come on top of the
      // 16384 text bytes, so plain frames straddle the reads.
      for (std::size_t at = 0; at < wire.size(); at += 16384) forwarded += stream.feed(std::string_view(wire).substr(at, 16384)).forward.size();
      sink = forwarded;
    };
  };
  const double plain = secondsPerRun(inspect(false, plainWire));
  const double compressed = secondsPerRun(inspect(true, compressedWire));
  const double zlibOnly = secondsPerRun([&] {
    // The buffer is larger than a 16384-byte message, so one inflate call has room for the whole
    // text.
    std::string out(20000, '\0');
    std::size_t total = 0;
    for (const auto& payload : compressedPayloads) {
      z_stream stream{};
      // Negative window bits select raw deflate without a zlib header, with a 32 KiB window.
      inflateInit2(&stream, -15);
      // permessage-deflate leaves this flush tail off the wire, so it is put back before
      // inflating. The explicit length 4 is needed because the literal starts with a NUL, which
      // would otherwise end it at once.
      std::string input = payload + std::string("\x00\x00\xFF\xFF", 4);
      stream.next_in = reinterpret_cast<Bytef*>(input.data());
      stream.avail_in = static_cast<uInt>(input.size());
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      inflate(&stream, Z_SYNC_FLUSH);
      total += out.size() - stream.avail_out;
      inflateEnd(&stream);
    }
    sink = total;
  });
  // This is text size before compression, 64 × 16384 bytes or about 1.05 MB, so both rows are in
  // MB of text.
  const double mb = static_cast<double>(textBytes) / 1e6;
  std::printf("websocket plain text: %.0f MB/s\n", mb / plain);
  // Unlike the GraphQL ratio, this one divides times directly: 1.50 means inspection takes half as
  // long again as inflating.
  std::printf("websocket compressed text: %.0f MB/s of text; zlib inflate alone %.0f MB/s; ratio inspect/inflate %.2f\n",
              mb / compressed, mb / zlibOnly, compressed / zlibOnly);
}

}  // namespace

int main() {
  graphQLBench();
  webSocketBench();
  return 0;
}
