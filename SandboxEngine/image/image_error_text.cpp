/*
 * Tries the known error types one after another and returns the text of the first that matches;
 * any other exception falls through to what().
 */
#include "SandboxEngine/image/image_error_text.h"

#include <filesystem>

#include "Platform/http/http_client.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "SandboxEngine/catalog/image_promotion.h"
#include "SandboxEngine/image/operation_cancelled.h"

namespace halcyte {

std::string imageErrorText(const std::exception& error) {
  if (auto* e = dynamic_cast<const ImageFetchError*>(&error)) return e->description();
  if (auto* e = dynamic_cast<const HTTPError*>(&error)) return e->description();
  if (auto* e = dynamic_cast<const SandboxError*>(&error)) return e->description();
  if (auto* e = dynamic_cast<const ImagePromotionError*>(&error)) return e->description();
  if (auto* e = dynamic_cast<const OperationCancelled*>(&error)) return e->description();
  if (auto* e = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    // "<operation>: <system text>" with the path, without the library's prefix.
    std::string text = e->code().message();
    // With a path the result reads like "No such file or directory: /images/disk.img"; an error
    // that carries no path gives the system text alone, without a trailing colon.
    if (!e->path1().empty()) text += ": " + e->path1().string();
    return text;
  }
  return error.what();
}

}  // namespace halcyte
