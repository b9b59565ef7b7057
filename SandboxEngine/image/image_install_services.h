#pragma once

// What a prebuilt image install needs from outside: the post-install VM run,
// the HTTP client, the free-space probe and the clock of its retry waits.
// Tests replace each one; the application passes its runner and keeps the
// defaults for the rest.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "Platform/core/cancellation_token.h"

namespace halcyte {

class HTTPClient;
class PostinstallRunner;

struct ImageInstallServices {
  using FreeBytesProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
  // Waits the duration, or less when the token is cancelled.
  using Wait = std::function<void(std::chrono::milliseconds, const CancellationToken&)>;

  explicit ImageInstallServices(PostinstallRunner& postinstall) : postinstall(&postinstall) {}

  PostinstallRunner* postinstall;
  HTTPClient* http = nullptr;  // HTTPClient::shared() when null
  FreeBytesProbe freeBytes;    // EphemeralDisk::freeBytes when empty
  Wait wait;                   // waitUnlessCancelled when empty
};

}  // namespace halcyte
