// The image state record of LinuxImageManager and the classification of
// install errors.

#include "Platform/core/paths.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/image/operation_cancelled.h"

namespace halcyte {
namespace {

std::string trimmedText(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\v\f";
  auto begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return std::string(text.substr(begin, text.find_last_not_of(space) - begin + 1));
}

}  // namespace

std::optional<BaseImageState> LinuxImageManager::loadImageState() const { return BaseImageState::read(imageStateURL()); }

void LinuxImageManager::writeImageState(const BaseImageState& state) const {
  // The writers go on as if it had been written; the next migration or
  // install repairs a missing record.
  (void)writeFileAtomically(imageStateURL(), state.toJSON());
}

void LinuxImageManager::migrateLegacyImageStateIfNeeded(const ImageCatalog& baseline) const {
  if (!hasBootFiles()) return;
  if (loadImageState()) return;
  auto stamp = readFile(imageVersionURL());
  std::string version = stamp ? trimmedText(*stamp) : std::string(imageVersion);
  std::vector<std::string> applied;
  applied.reserve(baseline.postinstall.size());
  for (const auto& step : baseline.postinstall) applied.push_back(step.uuid);
  writeImageState(BaseImageState(std::nullopt, std::move(version), std::move(applied)));
}

bool LinuxImageManager::isDownloadSideFailure(const std::exception& error) {
  if (dynamic_cast<const OperationCancelled*>(&error)) return false;
  if (dynamic_cast<const ImageFetchError*>(&error)) return true;
  if (auto* http = dynamic_cast<const HTTPError*>(&error)) {
    // A transfer stopped on purpose is a cancellation, not a broken download.
    return http->code() != HTTPError::Code::stopped;
  }
  return false;
}

bool LinuxImageManager::isDownloadSideFailure(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isDownloadSideFailure(e);
  } catch (...) {
    return false;
  }
}

}  // namespace halcyte
