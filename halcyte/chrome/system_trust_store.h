#pragma once

// The host's trusted root certificates, read from disk once per process on a
// thread of its own and then shared by every site-information popover and
// certificate dialog. The roots are those OpenSSL trusts by default: its
// default certificate file and the hashed files of its default folder, or
// SSL_CERT_FILE and SSL_CERT_DIR when set.

#include <functional>
#include <memory>
#include <vector>

#include "Platform/core/main_executor.h"
#include "halcyte/chrome/site_certificate.h"

namespace halcyte {

class SystemTrustStore {
 public:
  using Roots = std::vector<CertificateRef>;

  // Reads the roots now (no duplicates); files that cannot be read add none.
  // Blocks on the disk: never on the main sequence.
  static std::shared_ptr<const Roots> read();

  // A wait for the process's roots; dropping it cancels the wait.
  using Wait = std::shared_ptr<void>;

  // Runs `done` on `executor`'s main sequence with the process's roots once
  // they are read (later, never inside this call), starting the read on a
  // thread of its own when it has not begun. Keep the Wait until then.
  [[nodiscard]] static Wait whenLoaded(MainExecutor& executor,
                                       std::function<void(std::shared_ptr<const Roots>)> done);

  // The process's roots when they have been read; none before. Any thread.
  static std::shared_ptr<const Roots> loaded();
};

}  // namespace halcyte
