#pragma once

// The tab agent channel on virtio-socket port 5810: the guest's tab agent
// connects to the host and both sides exchange JSON objects, one per line.
// The agent reports tabs ("event"), the host writes commands ("cmd").

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "Platform/vm/socket_device.h"

namespace halcyte::tab_channel {

// The host listens; the agent connects.
inline constexpr VsockPort kPort = 5810;

// One read takes at most this much, so a flood of input is handled in
// steps between other work.
inline constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Received bytes without a line feed above this drop the connection: a
// favicon or a printed page travels as one Base64 line, and 16 MiB holds
// the largest the agent sends.
inline constexpr std::size_t kMaxPendingBytes = 16 * 1024 * 1024;

// Commands are small, but a navigate command may carry a long typed address
// (a data: URL): a guest that leaves this much unread has stopped reading and
// is dropped, so nothing piles up and the main thread never waits.
inline constexpr std::size_t kMaxOutgoingBytes = 4 * 1024 * 1024;

// Arrays and objects nested deeper than this make a line unreadable. Real
// lines nest a few levels; a bookmark tree takes two per folder, so this
// still allows folders about 60 deep, and no parse or walk of a line recurses
// further than this.
inline constexpr int kMaxNestingDepth = 128;

// Commands written while no agent is connected wait here, at most this many;
// later ones are dropped (an agent that is away for long gets a fresh start).
inline constexpr std::size_t kMaxQueuedCommands = 32;

// Suggestion requests serve typing: few wait, each is small and short-lived.
inline constexpr std::size_t kMaxPendingSuggestions = 32;
inline constexpr std::size_t kMaxSuggestionQueryBytes = 512;
inline constexpr int kSuggestionLimit = 8;

// How long each request waits for its reply.
inline constexpr std::chrono::seconds kPrintTimeout{30};
inline constexpr std::chrono::seconds kBookmarksTimeout{5};
inline constexpr std::chrono::seconds kHistoryTimeout{5};
inline constexpr std::chrono::seconds kSuggestionsTimeout{1};
inline constexpr std::chrono::seconds kCertificateTimeout{5};

}  // namespace halcyte::tab_channel
