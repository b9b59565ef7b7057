/*
 * Supplies an engine that installs nothing. Its operations do no work: those that end with an
 * error call the completion on the caller's own thread, before they return, so a caller must be
 * ready for its callback to run inside the call. The progress callback and the token are left
 * untouched.
 */
#include "halcyte/app-state/installation_engine.h"

#include <stdexcept>

namespace halcyte {

namespace {

// Answers every operation at once with the same plain error; the setup
// window then shows it and offers a retry.
class UnavailableInstallationEngine final : public InstallationEngine {
 public:
  void downloadBaseImage(ImagePersonalization, std::function<bool(const PostinstallStep&)>, CancellationToken,
                         Progress, Completion done) override {
    done(unavailableError());
  }
  void createBaseImage(LocalBuildRequest, CancellationToken, Progress, Completion done) override {
    done(unavailableError());
  }
  void applyPostinstallSteps(std::vector<PostinstallStep>, CancellationToken, Progress, Completion done) override {
    done(unavailableError());
  }
  void buildProvisioner(CancellationToken, Progress, Completion done) override { done(unavailableError()); }
  void verifyImageBoots(std::filesystem::path, std::filesystem::path, std::filesystem::path, double, CancellationToken,
                        Progress, Completion done) override {
    done(unavailableError());
  }
  // An empty list stands for nothing to apply, since this callback has no way to carry an error.
  void refreshCatalogSteps(std::function<void(std::vector<PostinstallStep>)> done) override { done({}); }
  std::unique_ptr<DownloadProgressMapper> makeDownloadProgressMapper() override {
    return std::make_unique<PlainMapper>();
  }
  // Keeps the caller from answering the error with a local build, which would fail here in the
  // same way.
  bool isDownloadSideFailure(const std::exception_ptr&) const override { return false; }

 private:
  class PlainMapper final : public DownloadProgressMapper {
   public:
    void note(const ProgressEvent& event) override {
      // Other kinds of event leave the last message standing as the status.
      if (event.kind == ProgressEvent::Kind::message) status_ = event.text;
    }
    double fraction() const override { return 0; }
    std::string status() const override { return status_; }

   private:
    std::string status_;
  };

  static std::exception_ptr unavailableError() {
    return std::make_exception_ptr(
        std::runtime_error("Installing the base image is not available in this build of Halcyte."));
  }
};

}  // namespace

std::shared_ptr<InstallationEngine> InstallationEngine::unavailable() {
  return std::make_shared<UnavailableInstallationEngine>();
}

}  // namespace halcyte
