#pragma once

// InstallationEngine whose operations the test ends by hand. Each call is
// recorded as an Operation; the test reports progress through it (from any
// thread, as the engine would) and finishes it with success or an error. A
// cancelled operation keeps running until the test finishes it, so callers'
// waits for the engine's end can be observed.

#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SandboxEngine/image/trailing_percent.h"
#include "halcyte/app-state/installation_engine.h"

namespace halcyte::testing {

// The error the fake classifies as a download-side failure.
class FakeDownloadSideError : public std::runtime_error {
 public:
  FakeDownloadSideError() : std::runtime_error("The image server could not be reached.") {}
};

class FakeInstallationEngine final : public InstallationEngine {
 public:
  struct Operation {
    enum class Kind { download, localBuild, verify, postinstall, provisioner };
    Kind kind;
    ImagePersonalization personalization;  // download
    LocalBuildRequest build;               // localBuild
    std::vector<PostinstallStep> steps;    // postinstall
    CancellationToken cancel;
    Progress progress;
    Completion done;
    bool finished = false;

    // Reports `event` from a thread of its own, as the engine's threads do.
    void emitFromWorker(const ProgressEvent& event) {
      std::thread([progress = progress, event] { progress(event); }).join();
    }
    void succeed() { finish(nullptr); }
    void failWith(std::exception_ptr error) { finish(std::move(error)); }
    template <class E>
    void failWith(E error) {
      finish(std::make_exception_ptr(std::move(error)));
    }
    void endCancelled() { failWith(InstallationCancelled()); }

   private:
    void finish(std::exception_ptr error) {
      finished = true;
      done(std::move(error));
    }
  };

  // A plain mapper: a message sets the status and (with a trailing
  // percentage) raises the fraction; a started step shows as "name…";
  // `fractionOverride` replaces the fraction, to feed out-of-range values.
  class Mapper final : public DownloadProgressMapper {
   public:
    void note(const ProgressEvent& event) override {
      ++noted;
      if (event.kind == ProgressEvent::Kind::message) {
        status_ = strippingTrailingPercent(event.text);
        if (auto fraction = trailingPercent(event.text)) fraction_ = std::max(fraction_, *fraction);
      } else if (event.kind == ProgressEvent::Kind::stepStart) {
        status_ = event.text + "…";
      }
    }
    double fraction() const override { return fractionOverride ? *fractionOverride : fraction_; }
    std::string status() const override { return status_; }

    std::optional<double> fractionOverride;
    int noted = 0;

   private:
    double fraction_ = 0;
    std::string status_;
  };

  void downloadBaseImage(ImagePersonalization personalization, std::function<bool(const PostinstallStep&)> includeStep,
                         CancellationToken cancel, Progress progress, Completion done) override {
    Operation op{Operation::Kind::download};
    op.personalization = std::move(personalization);
    includesEveryStep = includeStep && includeStep(PostinstallStep{});
    add(std::move(op), std::move(cancel), std::move(progress), std::move(done));
  }
  void createBaseImage(LocalBuildRequest request, CancellationToken cancel, Progress progress,
                       Completion done) override {
    Operation op{Operation::Kind::localBuild};
    op.build = std::move(request);
    add(std::move(op), std::move(cancel), std::move(progress), std::move(done));
  }
  void applyPostinstallSteps(std::vector<PostinstallStep> steps, CancellationToken cancel, Progress progress,
                             Completion done) override {
    Operation op{Operation::Kind::postinstall};
    op.steps = std::move(steps);
    add(std::move(op), std::move(cancel), std::move(progress), std::move(done));
  }
  void buildProvisioner(CancellationToken cancel, Progress progress, Completion done) override {
    add(Operation{Operation::Kind::provisioner}, std::move(cancel), std::move(progress), std::move(done));
  }
  void verifyImageBoots(std::filesystem::path, std::filesystem::path, std::filesystem::path, double,
                        CancellationToken cancel, Progress progress, Completion done) override {
    add(Operation{Operation::Kind::verify}, std::move(cancel), std::move(progress), std::move(done));
  }
  void refreshCatalogSteps(std::function<void(std::vector<PostinstallStep>)> done) override {
    ++catalogRefreshes;
    done(catalogSteps);
  }
  std::unique_ptr<DownloadProgressMapper> makeDownloadProgressMapper() override {
    auto mapper = std::make_unique<Mapper>();
    mapper->fractionOverride = mapperFractionOverride;
    return mapper;
  }
  bool isDownloadSideFailure(const std::exception_ptr& error) const override {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const FakeDownloadSideError&) {
      return true;
    } catch (...) {
      return false;
    }
  }

  // The operations started so far, oldest first.
  std::vector<std::shared_ptr<Operation>> operations() const {
    std::lock_guard lock(mutex_);
    return operations_;
  }
  std::shared_ptr<Operation> last() const {
    std::lock_guard lock(mutex_);
    return operations_.empty() ? nullptr : operations_.back();
  }
  std::size_t count(Operation::Kind kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& op : operations_) n += op->kind == kind;
    return n;
  }

  std::vector<PostinstallStep> catalogSteps;
  int catalogRefreshes = 0;
  // Called as each operation starts, outside the engine's lock (for example
  // to end it at once, as a command's test needs).
  std::function<void(Operation&)> onStart;
  bool includesEveryStep = false;
  std::optional<double> mapperFractionOverride;

 private:
  void add(Operation op, CancellationToken cancel, Progress progress, Completion done) {
    op.cancel = std::move(cancel);
    op.progress = std::move(progress);
    op.done = std::move(done);
    auto shared = std::make_shared<Operation>(std::move(op));
    {
      std::lock_guard lock(mutex_);
      operations_.push_back(shared);
    }
    if (onStart) onStart(*shared);
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Operation>> operations_;
};

}  // namespace halcyte::testing
