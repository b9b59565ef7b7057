/*
 * Runs the offer rewriting and the answer check on literal header text. The rewriting test has one
 * table for input that must succeed, with or without a resulting offer, and one for input that
 * must be refused with an exact reason. The answer test feeds whole response heads and expects a
 * plain yes or no.
 */
#include "SandboxEngine/inspect/websocket_compression.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using namespace VizaRovavWebSocket;

// Only permessage-deflate with client_no_context_takeover (and optionally
// server_no_context_takeover) is ever forwarded; other well-formed offers
// drop compression, malformed ones are refused with status 400.
TEST(WebSocketCompressionTest, RewritesTheClientOffer) {
  const std::string clientOnly = "permessage-deflate; client_no_context_takeover";
  const std::string both = clientOnly + "; server_no_context_takeover";
  struct Case {
    std::vector<std::string> values;
    // nullopt means the call succeeds but sends no offer, which is a different outcome from a
    // refusal.
    std::optional<std::string> offer;
  };
  // The last row holds two offers in one value: the bare permessage-deflate has no parameters and
  // is skipped, so the second is chosen. The row before it spreads the offers over two header
  // values.
  const std::vector<Case> accepted = {
      {{}, std::nullopt},
      {{"permessage-deflate; client_no_context_takeover"}, clientOnly},
      {{"permessage-deflate; server_no_context_takeover; client_no_context_takeover"}, both},
      {{"Permessage-Deflate ;\tCLIENT_NO_CONTEXT_TAKEOVER "}, clientOnly},
      {{"permessage-deflate"}, std::nullopt},
      {{"permessage-deflate; client_max_window_bits"}, std::nullopt},
      {{"permessage-deflate; client_no_context_takeover; client_max_window_bits=10"}, std::nullopt},
      {{"permessage-deflate; client_no_context_takeover; client_no_context_takeover"}, std::nullopt},
      {{"permessage-deflate; server_no_context_takeover"}, std::nullopt},
      {{"x-webkit-deflate-frame", "permessage-deflate; client_no_context_takeover"}, clientOnly},
      {{"permessage-deflate, permessage-deflate; client_no_context_takeover; server_no_context_takeover"}, both},
  };
  for (const auto& c : accepted) {
    auto result = rewrittenExtensionOffer(c.values);
    // Must be an ASSERT, since the next check dereferences the result. error() is read only when
    // the assertion fails.
    ASSERT_TRUE(result) << (c.values.empty() ? "" : c.values.front()) << ": " << result.error().reason;
    EXPECT_EQ(*result, c.offer) << (c.values.empty() ? "" : c.values.front());
  }

  // The first row starts with a usable offer, but its trailing comma adds an empty second one,
  // which refuses the whole value.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"permessage-deflate; client_no_context_takeover,", "invalid WebSocket extension offer"},
      {"a, , b", "invalid WebSocket extension offer"},
      {"perm(essage", "invalid WebSocket extension token"},
      {"permessage-deflate;", "invalid WebSocket extension parameter"},
      {"permessage-deflate; a b", "invalid WebSocket extension parameter"},
      {"permessage-deflate; =10", "invalid WebSocket extension parameter"},
      {"permessage-deflate; client_max_window_bits=\"10\"", "unsupported WebSocket extension parameter value"},
      {"permessage-deflate; client_max_window_bits=", "unsupported WebSocket extension parameter value"},
      {"permessage-deflate; x=a/b", "unsupported WebSocket extension parameter value"},
  };
  for (const auto& [value, reason] : refused) {
    auto result = rewrittenExtensionOffer({value});
    ASSERT_FALSE(result) << value;
    EXPECT_EQ(result.error(), VizaRovavHTTP::Rejection(reason, 400)) << value;
  }
}

TEST(WebSocketCompressionTest, ReadsTheServerAnswer) {
  // The oddly cased header name shows that names are matched without regard to case.
  EXPECT_TRUE(negotiatedCompression("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "SEC-WebSocket-Extensions: permessage-deflate; client_no_context_takeover\r\n\r\n"));
  EXPECT_FALSE(negotiatedCompression("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"));
  // The extension name in another header's value must not count as acceptance.
  EXPECT_FALSE(negotiatedCompression("HTTP/1.1 101 Switching Protocols\r\nX-Note: permessage-deflate\r\n\r\n"));
}

}  // namespace
}  // namespace halcyte
