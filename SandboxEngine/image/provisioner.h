#pragma once

// The provisioner: a prebuilt kernel and initial RAM disk with the image
// customisation tools, which the build VMs boot instead of the Alpine netboot
// files when the storage root holds them. The signed catalog may list them
// as two extra boot files.

#include <filesystem>
#include <functional>
#include <string>

#include "SandboxEngine/catalog/image_catalog.h"

namespace halcyte {

class HTTPClient;

namespace Provisioner {

inline constexpr const char* kernelName = "provisioner-vmlinuz";
inline constexpr const char* initrdName = "provisioner-initrd";

// Downloads, verifies and expands the catalog's provisioner files to
// `kernelDest` and `initrdDest`. Never throws: when the catalog lists no
// provisioner it returns at once, silently; when a fetch fails it leaves the
// previous pair in place, removes its partial files and reports why through
// `progress`. The old pair is replaced only once both new files are
// complete. Blocks the calling thread (network and file work).
void fetch(HTTPClient& client, const RemoteBaseImage& image, const std::filesystem::path& kernelDest,
           const std::filesystem::path& initrdDest, const std::function<void(const std::string&)>& progress) noexcept;

}  // namespace Provisioner
}  // namespace halcyte
