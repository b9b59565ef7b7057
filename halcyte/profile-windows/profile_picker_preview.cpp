// QtProfileEditorController::renderPickerPreview: the Profiles window with
// three sample profiles, drawn into a PNG for the GPU commands. The
// sample profiles live in a preview state of their own, never in the
// running application's store, in a private directory removed at the end.

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "halcyte/profile-windows/profile_picker_view.h"
#include "halcyte/profile-windows/profile_windows.h"
#include "halcyte/profile-windows/qt_profile_editor_controller.h"
#include "halcyte/window-kit/qt_main_executor.h"
#include "halcyte/window-kit/shot_look.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 700;
constexpr int kHeight = 560;
// The preview store settles its folder in the background; it is local, so this is ample.
constexpr qint64 kReadyLimitMs = 5000;

// The preview's profiles keep no secrets: nothing reaches the user's keyring.
class NoSecrets final : public Keychain {
 public:
  Result<std::optional<std::string>, KeychainFailure> read(const std::string&, const std::string&) override {
    return std::optional<std::string>();
  }
  Result<void, KeychainFailure> write(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  Result<void, KeychainFailure> remove(const std::string&, const std::string&) override { return {}; }
  Result<std::vector<std::string>, KeychainFailure> accounts(const std::string&) override {
    return std::vector<std::string>();
  }
};

// A fresh 0700 directory "halcyte-picker-preview-XXXXXX" in the runtime
// directory (else the temporary one): a predictable name in a shared
// directory could be claimed by another user first.
fs::path privatePreviewDirectory() {
  std::string base;
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      base = value;
      break;
    }
  }
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/halcyte-picker-preview-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot create the preview directory", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  return fs::path(pattern);
}

// Removes the preview's directory when the preview ends, however it ends;
// declared before the state over it, so the state has gone first.
struct RemovedAtEnd {
  fs::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

void writeFile(const fs::path& path, const QByteArray& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(data.constData(), data.size());
  if (out) out.flush();
  if (!out) {
    throw fs::filesystem_error("cannot write the preview", path, std::error_code(errno ? errno : EIO, std::generic_category()));
  }
}

}  // namespace

void QtProfileEditorController::renderPickerPreview(const fs::path& path) {
  // The preview state's store settles through these; both live to the end of the process.
  static auto* executor = new QtMainExecutor;
  static auto* keychain = new NoSecrets;
  // The preview's own defaults file in its directory: nothing is written to the user's.
  auto storage = privatePreviewDirectory();
  RemovedAtEnd removal{storage};
  UserDefaults defaults(storage / "defaults.json");
  AppState::Environment environment{*executor, defaults, HostSettings::current(), *keychain};
  auto state = AppState::createPreview(storage, std::move(environment));
  ProfileManager& store = state->profileManager();
  QElapsedTimer waited;
  waited.start();
  while (!store.isReady() && waited.elapsed() < kReadyLimitMs) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents();
  }

  ProfileSettings persistent;
  persistent.persistent = true;
  Profile work = store.createProfile("Work", "", ProfileColor::blue, persistent);
  store.createProfile("Personal", "", ProfileColor::purple, persistent);
  store.createProfile("Research", "", ProfileColor::teal, ProfileSettings());
  state->incrementProfileVersion();

  UUID workID = work.id();
  ProfilePickerView::Callbacks callbacks;
  callbacks.isUnavailable = [workID](const UUID& id) { return id == workID; };
  callbacks.onOpen = [](const UUID&) {};
  callbacks.onEdit = [](const UUID&) {};
  callbacks.onNew = [] {};
  callbacks.onDelete = [](const std::set<UUID>&) {};
  auto* view = new ProfilePickerView(state, std::move(callbacks));
  auto window = ProfileWindows::makeHostWindow(view, QCoreApplication::translate("ProfileEditorController", "Profiles"),
                                               Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  window->resize(kWidth, kHeight);
  window->setAttribute(Qt::WA_DontShowOnScreen);
  window->show();
  QCoreApplication::processEvents();

  QImage image = renderToImage(*view, view->devicePixelRatioF());
  if (image.isNull()) throw ProfilePickerPreviewError(ProfilePickerPreviewError::Code::noBitmap);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG") || png.isEmpty()) {
    throw ProfilePickerPreviewError(ProfilePickerPreviewError::Code::noPNGData);
  }
  writeFile(path, png);
  window->close();
}

}  // namespace halcyte
