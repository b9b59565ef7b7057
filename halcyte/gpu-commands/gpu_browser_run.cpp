// gpu-browser's acceptance run: preparation, background checks, the
// monitoring loop, wind-down, reports, export and verdict.

#include <QApplication>
#include <QMainWindow>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "Platform/core/cancellable_sleep.h"
#include "Platform/core/descriptor_io.h"
#include "Platform/core/paths.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/profiles/vm_config_inputs.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/commands/command_exit.h"
#include "halcyte/gpu-commands/acceptance_profile.h"
#include "halcyte/gpu-commands/background_check.h"
#include "halcyte/gpu-commands/gpu_browser.h"
#include "halcyte/gpu-commands/gpu_browser_loop.h"
#include "halcyte/gpu-commands/guest_probe_upload.h"
#include "halcyte/gpu-commands/history_completion_check.h"
#include "halcyte/gpu-commands/renderer_menu_check.h"
#include "halcyte/gpu-commands/shared_input_check.h"
#include "halcyte/gpu-commands/shared_menu_check.h"
#include "halcyte/gpu-commands/shared_window_proof.h"
#include "halcyte/gpu-commands/tab_tear_off_check.h"
#include "halcyte/gpu-commands/updated_image_export.h"
#include "halcyte/session/browser_session_window.h"
#include "halcyte/session/host_gpu_frame_view.h"

namespace halcyte {

namespace {

namespace fs = std::filesystem;

// Boots one or more VMs from pools, shows their browser windows and turns what both report into a
// pass or an error. GPUBrowser::run writes the defaults overrides and drives browse on the main
// sequence, which builds an AcceptanceRun and awaits execute. There prepare fills the members that
// the later phases read, so it has to come before them; the background tasks then run beside the
// monitoring loop and share the stopping_ token. Hard failures travel as exceptions and are held
// until cleanUp is done, while softer ones are gathered in verdictFailed_ and raised last.
constexpr const char* kGpuBrowserRunTag = "[GPU browser] ";

// A VM beyond the primary one. Each has a pool of its own, so retiring it and shutting down must
// go through this pool and not through pool_.
struct AdditionalVM {
  std::shared_ptr<VMPool> pool;
  WarmVM warm;
  std::shared_ptr<BrowserSession> session;
};

double secondsOf(MainExecutor::Clock::time_point at) {
  return std::chrono::duration<double>(at.time_since_epoch()).count();
}

// Gives "0" for a session without a window. Asking for winId() makes Qt create the native window
// if there is none yet.
std::string windowID(const BrowserSession& session) {
  return session.window() ? std::to_string(session.window()->winId()) : "0";
}

// The first frame view in a view tree (the class has no meta-object of its own).
HostGPUFrameView* findFrameView(QWidget* view) {
  // The search covers all levels below the view but not the view itself, which is why
  // presentedFrames first tries a cast on the root.
  for (QWidget* child : view->findChildren<QWidget*>())
    if (auto* frames = dynamic_cast<HostGPUFrameView*>(child)) return frames;
  return nullptr;
}

// The presented frames of the first frame view in a window's VM view.
std::int64_t presentedFrames(const BrowserSession& session) {
  QWidget* view = session.vmView();
  if (!view) return 0;
  auto* frames = dynamic_cast<HostGPUFrameView*>(view);
  if (!frames) frames = findFrameView(view);
  // Zero stands both for a missing frame view and for one that has presented nothing yet.
  return frames ? frames->presentedFrameCount() : 0;
}

// Guest cursor images turned into native cursors in a view tree.
std::int64_t cursorImages(QWidget* view) {
  if (!view) return 0;
  // A frame view ends the descent, so its own children are not looked at.
  if (auto* frames = dynamic_cast<HostGPUFrameView*>(view)) return frames->nativeCursorImageCount();
  std::int64_t count = 0;
  // Direct children only, because the recursion reaches the deeper levels. With a full search at
  // each level, a frame view two levels below the root would be counted twice: once from the root
  // and once through its parent.
  for (QWidget* child : view->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) count += cursorImages(child);
  return count;
}

// A post-install progress event in its textual form.
std::string describe(const ProgressEvent& event) {
  switch (event.kind) {
    case ProgressEvent::Kind::message: return "message(\"" + event.text + "\")";
    case ProgressEvent::Kind::stepStart: return "stepStart(\"" + event.text + "\")";
    case ProgressEvent::Kind::stepDone: return "stepDone(\"" + event.text + "\")";
    case ProgressEvent::Kind::download:
      return "download(bytesReceived: " + std::to_string(event.bytesReceived) +
             ", totalBytes: " + std::to_string(event.totalBytes) + ")";
    case ProgressEvent::Kind::install: return "install(fraction: " + std::to_string(event.fraction) + ")";
    case ProgressEvent::Kind::consoleOutput: return "consoleOutput(\"" + event.text + "\")";
  }
  // Reached only by a kind that has no case above.
  return {};
}

// A WarmVM without a vm counts as not running, so callers need no null test of their own.
bool running(const WarmVM& warm) { return warm.vm && warm.vm->state() == VirtualMachineState::running; }

// State of a single run. It keeps references to the environment and its executor, so both must
// outlive it, and its background coroutines use this object, so cleanUp has to await them before
// it is destroyed.
class AcceptanceRun {
 public:
  AcceptanceRun(GPUBrowser::Options options, GPUTestEnvironment& environment, GPUBrowser::Timings timings)
      : o_(std::move(options)), env_(environment), t_(timings), ex_(*environment.executor), out_(environment.out) {}

  // C++ forbids co_await inside a catch handler, so the exception is stored and the clean-up runs
  // after the try block. The stored error goes before the verdict, since a run that threw may
  // never have reached the point where verdictFailed_ is set.
  Task<void> execute() {
    std::exception_ptr failure;
    try {
      auto shortMode = runShortModes();
      // A short mode that passes leaves here without cleanUp, because neither mode makes a pool,
      // claims a VM or opens a session. One that throws does go through cleanUp, with the members
      // still empty.
      if (co_await shortMode) co_return;
      auto preparing = prepare();
      co_await preparing;
      startBackgroundChecks();
      auto looping = loop();
      co_await looping;
      auto winding = windDown();
      co_await winding;
    } catch (...) {
      failure = std::current_exception();
    }
    auto cleaning = cleanUp();
    co_await cleaning;
    if (failure) std::rethrow_exception(failure);
    if (verdictFailed_) throw GPUTestFailure("Browser GPU acceptance failed");
  }

 private:
  // ---- The two modes that check one thing and pass ----

  Task<bool> runShortModes() {
    // With both modes requested, only this one runs.
    if (o_.postinstallCheck) {
      auto checked = postinstallCheck();
      co_await checked;
      co_return true;
    }
    if (o_.profilePickerPreview) {
      env_.renderPickerPreview(*o_.profilePickerPreview);
      printLine(out_, "HALCYTE_PROFILE_PICKER_PREVIEW_PASS");
      co_return true;
    }
    co_return false;
  }

  // Applies one step whose text is ":", the shell's no-op, and then asks a new LinuxImageManager
  // on the same storage whether the image now supports the renderer. Steps that finish without an
  // error are therefore not enough to pass.
  Task<void> postinstallCheck() {
    const fs::path storage(o_.storageDir);
    auto engine = env_.makeEngine(storage);
    PostinstallStep step{UUID::random().string(), 0, "Verify graphics metadata export", ":", std::nullopt};
    std::FILE* out = out_;
    CancellationToken quit = env_.quit;
    // The callback captures copies of the engine, step, stream and token, so it does not depend on
    // this run object. A null exception_ptr passed to done means success.
    auto applied = awaitCallback<std::exception_ptr>(ex_, [engine, step, out, quit](auto done) {
      engine->applyPostinstallSteps(
          {step}, quit, [out](const ProgressEvent& event) { printLine(out, describe(event)); }, done);
    });
    if (auto error = co_await applied) std::rethrow_exception(error);
    if (!LinuxImageManager(storage).supportsExperimentalVirgl())
      throw GPUTestFailure("Postinstall did not import a validated graphics marker");
    printLine(out_, GPUBrowser::postinstallMarker);
  }

  // ---- Preparation ----

  VMConfig acceptanceConfig() const {
    VMConfig c;
    // Without a request the VMConfig default stays. A request is forced into 1 to 12: 0 becomes 1
    // and 40 becomes 12.
    if (o_.stressVcpus) c.cpuCount = std::clamp<std::int64_t>(*o_.stressVcpus, 1, 12);
    // 4 GiB, in bytes.
    c.memorySize = 4294967296ull;
    c.sharedWindowScanoutCount = o_.sharedScanouts;
    c.displayWidth = 1920;
    c.displayHeight = 1080;
    c.pixelsPerInch = 144;
    c.enableAudio = !o_.withoutAudio;
    c.audioVolume = 100;
    c.ikev2UseDNS = true;
    c.swapCmdCtrl = true;
    c.homePage = o_.url;
    c.userAgent = "";
    c.enableGPU = c.enableWebGL = c.enableMetalRenderer = true;
    c.enableZeroCopy = c.enableSmoothScrolling = c.strictSiteIsolation = true;
    c.nativeChrome = o_.nativeChrome;
    // The inset grows with the display scale, which counts as at least 1: a scale of 2 gives 172
    // and a scale of 0 gives 86. Without native chrome there is no inset.
    c.nativeChromeInset = o_.nativeChrome ? 86 * std::max<std::int64_t>(VMConfig::resolvedDisplayScale(), 1) : 0;
    c.matchKeyboardLayout = true;
    c.extraKernelOptions = VMConfig::defaultExtraKernelOptions();
    // Nothing here puts a space before this constant, unlike the caller's own options below, so
    // any separator must be part of the constant.
    if (o_.sharedScanouts >= 2) c.extraKernelOptions += GPUBrowser::sharedWindowsKernelOption;
    if (o_.kernelOptions) c.extraKernelOptions += " " + *o_.kernelOptions;
    return c;
  }

  // Builds a pool from config_ as it stands at the time of the call, so a pool for an additional
  // VM also takes over a renderer that metalOptOutCheck has switched off.
  std::shared_ptr<VMPool> makePool() {
    VMPoolSettings settings;
    settings.storageDir = fs::path(o_.storageDir);
    settings.isolatePeers = true;
    settings.requireImageVersion = !o_.allowOlderTestImage;
    settings.experimentalGPU = !o_.appleVirtioGPU;
    settings.automaticallyReplenishes = true;
    auto pool = VMPool::create(config_, settings, env_.poolEnvironment());
    // Recorded before anyone warms the pool, so that cleanUp shuts it down even when the warm-up
    // throws.
    pools_.push_back(pool);
    return pool;
  }

  // The VM uses the device the run expects: QEMU's own without a custom
  // session, else a session of the "virgl" backend.
  bool graphicsCheck(const std::optional<WarmVM>& warm) const {
    // An empty claim fails in either mode, so callers may dereference the claim once this has
    // returned true.
    if (!warm) return false;
    if (expectsQEMUDevice_) return warm->graphicsSession == nullptr;
    return warm->graphicsSession && warm->graphicsSession->backendName() == "virgl";
  }

  // The prefix is written once for each chunk and not for each line: a line that arrives in two
  // chunks carries it twice. The observer stays in place until it is replaced by an empty one.
  void echoConsole(const WarmVM& warm, int number) {
    std::FILE* out = out_;
    const std::string prefix = "[VM " + std::to_string(number) + "] ";
    warm.serialWaiter->setObserver([out, prefix](std::string_view chunk) {
      std::fputs(prefix.c_str(), out);
      std::fwrite(chunk.data(), 1, chunk.size(), out);
      std::fflush(out);
    });
  }

  std::shared_ptr<BrowserSession> openSession(const std::shared_ptr<VMPool>& pool, const WarmVM& warm,
                                              std::optional<Profile> profile) {
    auto session = env_.makeSession(
        GUIAppDelegate::SessionRequest{warm, config_, std::move(profile), std::nullopt, false, false, pool});
    sessions_.push_back(session);
    return session;
  }

  void printWindowID(const BrowserSession& session) {
    if (!(o_.frameTrace || o_.stressCheck)) return;
    // Appended piece by piece: GCC 12's optimiser misreads the chain of
    // temporaries as an out-of-bounds copy and warns in release builds.
    std::string line(kGpuBrowserRunTag);
    line.append("Test window id: ").append(windowID(session));
    printLine(out_, line);
  }

  // Runs in a fixed order: configuration, optional profile, pool, warm-up, claim, device check,
  // window, then the additional VMs one at a time. Whatever is acquired is recorded for cleanUp as
  // soon as it exists, because most later steps can throw.
  Task<void> prepare() {
    config_ = acceptanceConfig();
    {
      // What the run reads of the pools' collaborators, looked up once.
      auto collaborators = env_.poolEnvironment();
      freeBytes_ = collaborators.freeBytes;
      host_ = &collaborators.host;
      rendererAvailable_ = collaborators.graphics && collaborators.graphics->available();
    }
    if (o_.testProfileDir) {
      profileDir_ = fs::path(*o_.testProfileDir);
      profile_ = AcceptanceProfile::prepare(*profileDir_, freeBytes_);
    }

    pool_ = makePool();
    auto warming = pool_->warmUp();
    co_await warming;
    // Has to sit between warmUp and the claim: the pool must already hold a VM with the renderer
    // on before config_ is changed to ask for one with it off.
    if (o_.profileMetalOffCheck) metalOptOutCheck();
    // Two ways lead to QEMU's own device: a pool made without the experimental GPU, or a claim
    // with the renderer off. Such VMs have no graphicsSession to count frames, so windDown excuses
    // them from the frame minimum.
    expectsQEMUDevice_ = o_.appleVirtioGPU || o_.profileMetalOffCheck;

    ClaimRequest request{config_};
    if (profile_) request.profileID = profile_->id();
    request.profileImageDir = profileDir_;
    auto claiming = pool_->claim(request);
    auto claimed = co_await claiming;
    // The VM is recorded before graphicsCheck, so one that came with the wrong device is still
    // retired when the check throws.
    if (claimed) {
      primary_ = *claimed;
      claimedVMs_.push_back({pool_, *claimed});
      // From the claim on, the console's marker lines are recorded.
      primary_->serialWaiter->startLineRecord();
    }
    if (!graphicsCheck(claimed)) throw GPUTestFailure("VM did not select the experimental GPU");
    if (o_.profileMetalOffCheck) printLine(out_, "HALCYTE_PROFILE_METAL_OFF_PASS");

    echoConsole(*primary_, 1);
    if (o_.interactive) forwardStandardInput();
    session_ = openSession(pool_, *primary_, profile_);
    if (o_.saveUpdatedImage && primary_->vm) {
      // The export powers the guest off itself: the window must not take that for the VM's end.
      primary_->vm->setGuestDidStopHandler(nullptr);
      primary_->vm->setStopWithErrorHandler(nullptr);
    }
    session_->show();
    if (o_.sharedNativeWindows) {
      // The callback holds the list itself and not this run, so a window that is reported later
      // still has a valid list to go into.
      auto shared = sharedSessions_;
      session_->startSharedWindows(false, [shared](std::shared_ptr<BrowserSession> window) {
        shared->push_back(std::move(window));
      });
      // Counting starts at 1 because startSharedWindows has already been called for the first
      // window: a count of 3 creates two here, and a count of 1 creates none.
      for (std::int64_t i = 1; i < o_.sharedNativeWindowCount; ++i)
        if (session_->hasSharedOwner()) session_->createSharedWindow("about:blank");
    }
    // Started here and not with the other background checks, so the proof's delay runs while the
    // additional VMs are still being prepared. It is left out when native shared windows are in
    // use.
    if (o_.sharedScanouts >= 2 && !o_.sharedNativeWindows) proofTask_ = BackgroundCheck::start(runProof());
    printWindowID(*session_);

    // The number is the VM's label in the output, with the primary as VM 1: a setting of 3 adds
    // VMs 2 and 3, and a setting of 1 adds none.
    for (std::int64_t number = 2; number <= o_.simultaneousVMs; ++number) {
      auto pool = makePool();
      auto warmingMore = pool->warmUp();
      co_await warmingMore;
      auto claimingMore = pool->claim(ClaimRequest{config_});
      auto more = co_await claimingMore;
      if (more) {
        claimedVMs_.push_back({pool, *more});
        more->serialWaiter->startLineRecord();
      }
      if (!graphicsCheck(more)) throw GPUTestFailure("Additional VM did not select the GPU");
      echoConsole(*more, static_cast<int>(number));
      auto session = openSession(pool, *more, std::nullopt);
      session->show();
      printWindowID(*session);
      additional_.push_back({pool, *more, session});
    }
    // The additional windows were shown after the primary one, so the primary is made active
    // again.
    if (session_->window()) session_->window()->activateWindow();
  }

  // Follows the setting through its stored form. An empty object stands for a profile without the
  // key and must decode with the renderer on; a copy with it off then goes to JSON text and back
  // and on through toVMConfig, and the resulting configuration must still have it off.
  void metalOptOutCheck() {
    auto legacy = ProfileSettings::fromJSON(nlohmann::json::parse("{}"));
    if (!legacy || !legacy->enableMetalRenderer) throw GPUTestFailure("Legacy profile did not default to the OpenGL renderer");
    ProfileSettings optedOut = *legacy;
    optedOut.enableMetalRenderer = false;
    auto decoded = ProfileSettings::fromJSON(nlohmann::json::parse(optedOut.toJSON().dump()));
    // Starts as false, so a failed decode or a missing keychain counts as not persisted.
    bool persisted = false;
    if (decoded && env_.keychain) {
      VPNKeychain secrets(*env_.keychain);
      VMConfigInputs inputs{secrets, *env_.defaults, *host_, HostFacts::current()};
      persisted = !decoded->toVMConfig(std::nullopt, inputs).enableMetalRenderer;
    }
    if (!persisted) throw GPUTestFailure("Profile opt-out of the OpenGL renderer did not persist");
    // The claim asks a pool that warmed a VM with the renderer for one without.
    config_.enableMetalRenderer = false;
  }

  // Standard input goes to the primary VM's console until it ends.
  void forwardStandardInput() {
    stdinNotifier_ = std::make_unique<QSocketNotifier>(env_.standardInput, QSocketNotifier::Read);
    // The handler keeps its own share of the console, so the descriptor it writes to does not
    // depend on primary_.
    auto console = primary_->console;
    QSocketNotifier* notifier = stdinNotifier_.get();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, console](QSocketDescriptor fd) {
      char buffer[4096];
      ssize_t n = ::read(int(fd), buffer, sizeof buffer);
      // The notifier stays enabled, so Qt calls again when there is something to read.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (n <= 0) {
        // At end of input the descriptor stays readable, and an enabled notifier would fire again
        // and again.
        notifier->setEnabled(false);
        return;
      }
      // A failed write (a stopped VM) is ignored.
      if (console) (void)writeAll(console->inputWrite.get(), std::string_view(buffer, std::size_t(n)));
    });
  }

  // ---- Background checks ----

  std::vector<WarmVM> allVMs() const {
    // The primary is at index 0 and the others follow in the order they were prepared. uploads_
    // and acceptanceWaits_ use the same indices, so this order must not change. Needs a filled
    // primary_.
    std::vector<WarmVM> vms{*primary_};
    for (auto& vm : additional_) vms.push_back(vm.warm);
    return vms;
  }

  void startBackgroundChecks() {
    if (env_.environmentVariable("HALCYTE_GPU_CAPTURE_TRACE") == std::optional<std::string>("1"))
      samplingTask_ = BackgroundCheck::start(samplePresentation());
    // One entry for each VM must exist before the marker waits and uploadProbe start, since both
    // index into this list.
    for (std::size_t i = 0; i < allVMs().size(); ++i) uploads_.push_back(std::make_shared<ProbeUpload>());
    if (o_.requireGPUCheck) {
      const auto limit = std::chrono::seconds(o_.checkTimeout);
      const auto vms = allVMs();
      // The waits run side by side, each with the full limit, and each is tied to the upload of
      // its own VM.
      for (std::size_t i = 0; i < vms.size(); ++i)
        acceptanceWaits_.push_back(BackgroundCheck::start(awaitAcceptanceMarker(
            ex_, vms[i].serialWaiter, uploads_[i], GPUBrowser::acceptanceMarker, limit, stopping_)));
    }
    probeTask_ = BackgroundCheck::start(uploadProbe());
    startSharedWindowChecks();
  }

  // The checks of the shared VM's native windows, in this order; each runs
  // until it passes or fails, and the wind-down awaits them.
  void startSharedWindowChecks() {
    const WarmVM primary = *primary_;
    SharedWindowCheckContext context{ex_,      out_, session_, sharedSessions_, primary.serialWaiter,
                                     [primary] { return running(primary); }, stopping_};
    // Adapts a check that reports failure by throwing to the Task<bool> that BackgroundCheck
    // takes: true when it returns, with exceptions passed on. The lambda must stay without
    // captures, because they would live in the lambda object, which is gone once this function
    // returns while the coroutine goes on.
    auto checked = [](Task<void> check) -> Task<bool> {
      co_await check;
      co_return true;
    };
    if (o_.liquidTabDetachCheck)
      tearOffTask_ = BackgroundCheck::start(checked(TabTearOffCheck::run(context, o_.liquidClickCheck)));
    if (o_.historyCompletionCheck) historyTask_ = BackgroundCheck::start(checked(HistoryCompletionCheck::run(context)));
    if (o_.sharedMenuCheck) menuTask_ = BackgroundCheck::start(runSharedMenuCheck(context));
    // The IME and lifecycle options only select parts of this check, so they have no effect
    // without sharedInputCheck. The same holds for liquidClickCheck and the tear-off check above.
    if (o_.sharedInputCheck)
      inputTask_ = BackgroundCheck::start(
          checked(SharedInputCheck::run(context, {o_.sharedIMECheck, o_.sharedLifecycleCheck})));
  }

  // Takes the context by value so that the coroutine owns a copy; a reference would dangle once
  // startSharedWindowChecks has returned.
  Task<bool> runSharedMenuCheck(SharedWindowCheckContext context) {
    auto checking = SharedMenuCheck::run(context, o_.sharedMenuRootCloseCheck, rendererAvailable_, *env_.defaults);
    sharedMenu_ = co_await checking;
    co_return true;
  }

  // The marker waits hold these same objects, so each return path of uploadProbe must leave every
  // upload ended, whether written or cancelled.
  void endUploads(std::size_t from, bool cancelled) {
    for (std::size_t i = from; i < uploads_.size(); ++i) uploads_[i]->end(cancelled);
  }

  Task<bool> uploadProbe() {
    auto settled = sleepFor(ex_, t_.probeDelay, stopping_);
    co_await settled;
    const auto vms = allVMs();
    // A primary VM that is not running gives up the upload for all VMs. The false result does not
    // fail the run by itself, as windDown never looks at probeTask_.
    if (stopping_.isCancelled() || !running(vms[0])) {
      endUploads(0, true);
      co_return false;
    }
    std::optional<std::string> probe;
    if (o_.guestProbe) {
      // An unreadable probe is skipped without a word; a required marker then fails the run.
      if (auto bytes = readFile(*o_.guestProbe)) probe = *bytes;
    }
    if (probe) {
      for (std::size_t i = 0; i < vms.size(); ++i) {
        const WarmVM vm = vms[i];
        // The number in the upload text starts at 1, so index 0 is VM 1, as in the console
        // prefixes. The VMs are served one after another, and the next one starts only when this
        // text is written in full.
        auto writing = writeInChunks(ex_, vm.console ? vm.console->inputWrite.get() : -1,
                                     GPUBrowser::uploadText(static_cast<int>(i + 1), *probe), t_.uploadChunk,
                                     t_.uploadPause, stopping_, [vm] { return running(vm); });
        const bool written = co_await writing;
        uploads_[i]->end(!written);
        if (!written) {
          // A VM that stopped ends the whole upload: no further VM, no diagnostic line.
          endUploads(i + 1, true);
          co_return false;
        }
      }
    } else {
      // Without a probe every upload counts as cancelled, but the task goes on to the diagnostic
      // command.
      endUploads(0, true);
    }
    if (o_.sharedNativeWindows && session_->window()) {
      session_->window()->activateWindow();
      session_->window()->raise();
    }
    // Only the primary VM gets the diagnostics, and only after its probe, so the command cannot
    // land in the middle of the uploaded text.
    if (vms[0].console) (void)writeAll(vms[0].console->inputWrite.get(), GPUBrowser::diagnosticCommand());
    co_return true;
  }

  // Prints one line per interval until stopping_ is cancelled, which is its only way to end. The
  // token is tested right after the sleep, before any window is touched.
  Task<bool> samplePresentation() {
    for (;;) {
      auto slept = sleepFor(ex_, t_.samplingInterval, stopping_);
      co_await slept;
      if (stopping_.isCancelled()) co_return true;
      // The list is built anew in each round, because shared windows can be added while the
      // sampling runs.
      std::vector<std::shared_ptr<BrowserSession>> windows{session_};
      windows.insert(windows.end(), sharedSessions_->begin(), sharedSessions_->end());
      std::string line = "[GPU presentation] t=" + std::to_string(secondsOf(ex_.now()));
      for (auto& window : windows)
        line += " window=" + windowID(*window) + " completed=" + std::to_string(presentedFrames(*window));
      printLine(out_, line);
    }
  }

  Task<bool> runProof() {
    auto delayed = sleepFor(ex_, t_.proofDelay, stopping_);
    co_await delayed;
    // Throws instead of returning, so that a cancelled proof is recorded as an error and not as a
    // success with an empty proof_.
    if (stopping_.isCancelled()) throw GPUTestFailure("The shared-window proof was cancelled");
    SharedWindowProof::Environment environment{ex_, out_, *env_.defaults, t_.controllerTiming};
    environment.cancel = stopping_;
    auto proving = SharedWindowProof::run(*primary_, environment);
    proof_ = co_await proving;
    co_return true;
  }

  // ---- The monitoring loop ----

  Task<void> loop() {
    GPUBrowserLoop::Settings settings{o_.seconds, o_.inputCheck, o_.resizeCheck, o_.stressCheck, o_.resizeWidth,
                                      o_.resizeHeight, t_.loopPause};
    // others and otherGraphics are filled together, so the same index means the same VM. The
    // graphics entries are null for VMs on QEMU's own device.
    GPUBrowserLoop::Targets targets;
    targets.primary = session_->window();
    targets.primaryGraphics = primary_->graphicsSession;
    for (auto& vm : additional_) {
      targets.others.push_back(vm.session->window());
      targets.otherGraphics.push_back(vm.warm.graphicsSession);
    }
    auto vm = primary_->vm;
    // A missing VM counts as stopped.
    targets.primaryStopped = [vm] { return !vm || vm->state() == VirtualMachineState::stopped; };
    loop_ = std::make_unique<GPUBrowserLoop>(ex_, out_, settings, targets, [] {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    });
    auto looping = loop_->run(env_.quit);
    co_await looping;
    // Turns a quit during the loop into an error, so execute skips windDown with its reports and
    // export and goes straight to cleanUp.
    if (env_.quit.isCancelled()) throw GPUTestFailure("The run was cancelled");
  }

  // ---- Wind-down, results, export ----

  std::shared_ptr<BrowserSession> firstSharedOwner() const {
    // The primary session is asked first, then the shared windows in the order they were reported.
    // The result is null when no session has an owner.
    if (session_->hasSharedOwner()) return session_;
    for (auto& shared : *sharedSessions_)
      if (shared->hasSharedOwner()) return shared;
    return nullptr;
  }

  Task<void> waitForPrimaryRelease() {
    // Only a BrowserSessionWindow has closing resources to wait for; with another kind of session
    // this returns at once.
    if (auto window = std::dynamic_pointer_cast<BrowserSessionWindow>(session_)) {
      auto waiting = window->waitForClosingVMResources();
      co_await waiting;
    }
  }

  // Runs only after the loop has ended without an error. A failed shared-window check or proof
  // throws at once, while menu, marker, cursor and additional-VM failures are kept in flags, so
  // that the reports and the export still happen before the verdict.
  Task<void> windDown() {
    // The shared-window checks, in order; the first failure shuts the shared
    // browser down, lets the VM go and fails the run.
    std::exception_ptr checkFailure;
    const std::vector<std::shared_ptr<BackgroundCheck>> checks{tearOffTask_, historyTask_, menuTask_, inputTask_};
    for (const auto& check : checks) {
      if (!check) continue;
      auto ended = check->result(ex_);
      co_await ended;
      // The assignment is intended: result only waits for the check, and its exception is fetched
      // here. Checks after the failed one are not awaited at this point; cleanUp cancels and
      // awaits them.
      if ((checkFailure = check->error())) break;
    }
    if (checkFailure) {
      if (auto owner = firstSharedOwner()) {
        auto shutting = owner->shutdownSharedWindows();
        co_await shutting;
      }
      try {
        auto released = waitForPrimaryRelease();
        co_await released;
      } catch (...) {
        // The check's error is the one reported.
      }
      std::rethrow_exception(checkFailure);
    }

    if (o_.sharedQuitCheck) {
      if (auto owner = firstSharedOwner()) {
        auto shutting = owner->shutdownSharedWindows();
        co_await shutting;
      }
    }
    auto released = waitForPrimaryRelease();
    co_await released;

    if (proofTask_) {
      auto proved = proofTask_->result(ex_);
      co_await proved;
      if (proofTask_->error()) std::rethrow_exception(proofTask_->error());
    }
    // Taken before the menu check and the marker waits, so frames delivered during those do not
    // count towards the verdict.
    const std::int64_t frames = primary_->graphicsSession ? primary_->graphicsSession->deliveredFrameCount() : 0;
    bool menuFailed = false, markersFailed = false, cursorFailed = false, additionalFailed = false;
    if (o_.menuCheck) {
      std::vector<std::shared_ptr<BrowserSession>> windows{session_};
      for (auto& vm : additional_) windows.push_back(vm.session);
      auto outcome = RendererMenuCheck::run(windows, rendererAvailable_, expectsQEMUDevice_, ex_, *env_.defaults);
      menuFailed = !outcome.passed;
      printLine(out_, outcome.line());
    }
    for (auto& wait : acceptanceWaits_) {
      auto seen = wait->result(ex_);
      // The loop goes on after a failure, so each wait has ended before the counts below are
      // printed.
      if (!co_await seen) markersFailed = true;
    }
    if (proof_) proof_->verifySecondOutputColor();

    const auto& graphics = primary_->graphicsSession;
    const std::int64_t images = graphics ? graphics->deliveredCursorCount() : 0;
    const std::int64_t moves = graphics ? graphics->cursorMoveCount() : 0;
    QWidget* content = session_->window() ? session_->window()->centralWidget() : nullptr;
    const std::int64_t native = cursorImages(content);
    printLine(out_, std::string(kGpuBrowserRunTag) + "Frames delivered: " + std::to_string(frames));
    printLine(out_, std::string(kGpuBrowserRunTag) + "Cursor images: " + std::to_string(images) +
                        ", cursor moves: " + std::to_string(moves));
    printLine(out_, std::string(kGpuBrowserRunTag) + "Native host cursor images: " + std::to_string(native));
    // The cursor must show up on both sides: at least one image and one move from the guest, and
    // at least one native cursor made on the host. Three images without a move fail. So does a VM
    // without a graphicsSession, which means that this check cannot pass on QEMU's own device.
    if (o_.cursorCheck) cursorFailed = !(graphics && images >= 1 && moves >= 1 && native >= 1);

    for (std::size_t i = 0; i < additional_.size(); ++i) {
      auto& vm = additional_[i];
      const auto& session = vm.warm.graphicsSession;
      const std::int64_t delivered = session ? session->deliveredFrameCount() : 0;
      // Index 0 is VM 2, matching the prefix of its console output.
      printLine(out_, std::string(kGpuBrowserRunTag) + "VM " + std::to_string(i + 2) + " backend=" +
                          (session ? session->backendName() : "qemu") + " frames=" + std::to_string(delivered));
      if (!(delivered > 0 || expectsQEMUDevice_)) additionalFailed = true;
      // Stops the echo before the VM goes away. These VMs and pools also stay in claimedVMs_ and
      // pools_, so cleanUp calls retire and shutdown on them a second time, and both calls have to
      // accept that.
      vm.warm.serialWaiter->setObserver({});
      auto retiring = vm.pool->retire(vm.warm);
      co_await retiring;
      auto shutting = vm.pool->shutdown();
      co_await shutting;
    }

    if (o_.saveUpdatedImage) {
      auto exporting = exportImage();
      co_await exporting;
    }
    // Set after the export, so the updated image is written even when the verdict turns out to be
    // a failure.
    verdictFailed_ = (frames < 1 && !expectsQEMUDevice_) || markersFailed || additionalFailed || cursorFailed ||
                     menuFailed;
  }

  Task<void> exportImage() {
    // The guest has to be off before its disk is read, otherwise it could still be writing to it.
    auto poweringOff = UpdatedImageExport::powerOff(ex_, *primary_, t_.powerOffLimit, t_.powerOffPoll, env_.quit);
    co_await poweringOff;
    // Written on a worker: the loop goes on, with a line at every tenth.
    auto progress = [this, next = 0](int percent) mutable {
      // next is the lowest percentage that prints again. Starting from 0: 0 prints and sets it to
      // 10, 7 is skipped, 23 prints and sets it to 30, and 100 prints last.
      if (percent < next) return;
      printLine(out_, std::string(kGpuBrowserRunTag) + "Saving the updated image: " + std::to_string(percent) + "%");
      next = percent / 10 * 10 + 10;
    };
    auto writing = UpdatedImageExport::writeInBackground(ex_, *primary_->ephemeralDisk, fs::path(o_.storageDir),
                                                         fs::path(*o_.saveUpdatedImage), env_.qemuImg, progress);
    co_await writing;
    printLine(out_, std::string(kGpuBrowserRunTag) + "Updated image saved: " + *o_.saveUpdatedImage);
  }

  // ---- Every way out ----

  Task<void> cleanUp() {
    // Must come first: the background checks are awaited below, and the sampling would never end
    // without this.
    stopping_.cancel();
    // Ends the forwarding of input before the VM it writes to is retired.
    stdinNotifier_.reset();
    if (proof_) proof_->tearDown();
    // A failed check leaves the shared windows to shut down with their owner.
    if (auto owner = session_ ? firstSharedOwner() : nullptr) {
      auto shutting = owner->shutdownSharedWindows();
      co_await shutting;
    }
    // The coroutines use this object's members, so all of them must have ended before anything is
    // given back. Their errors are not read here, because what decides the outcome has been read
    // in windDown or is already held by execute.
    for (auto& check : backgroundChecks()) {
      auto ended = check->result(ex_);
      co_await ended;
    }
    // VMs are retired before their pools are shut down, each to the pool it was claimed from.
    for (auto& [pool, warm] : claimedVMs_) {
      warm.serialWaiter->setObserver({});
      auto retiring = pool->retire(warm);
      co_await retiring;
    }
    for (auto& pool : pools_) {
      auto shutting = pool->shutdown();
      co_await shutting;
    }
    // The windows go last: their VMs are stopped, so nothing more is typed.
    for (auto& session : sessions_) {
      auto closing = session->teardown();
      co_await closing;
    }
    proof_.reset();
    sharedMenu_.reset();
  }

  // Tasks that were not started are null and are dropped here, so callers need no test. A new task
  // member has to be added to this list, or the run could be destroyed while its coroutine is
  // still using it.
  std::vector<std::shared_ptr<BackgroundCheck>> backgroundChecks() const {
    std::vector<std::shared_ptr<BackgroundCheck>> checks{samplingTask_, probeTask_,  proofTask_, tearOffTask_,
                                                         historyTask_,  menuTask_, inputTask_};
    checks.insert(checks.end(), acceptanceWaits_.begin(), acceptanceWaits_.end());
    checks.erase(std::remove(checks.begin(), checks.end(), nullptr), checks.end());
    return checks;
  }

  GPUBrowser::Options o_;
  GPUTestEnvironment& env_;
  GPUBrowser::Timings t_;
  MainExecutor& ex_;
  std::FILE* out_;

  VMConfig config_;
  std::optional<Profile> profile_;
  std::optional<fs::path> profileDir_;
  bool expectsQEMUDevice_ = false;
  AcceptanceProfile::FreeBytes freeBytes_;
  HostSettings* host_ = nullptr;
  bool rendererAvailable_ = false;
  std::shared_ptr<VMPool> pool_;
  // Empty until the claim succeeds. Everything after prepare dereferences it without a test.
  std::optional<WarmVM> primary_;
  std::shared_ptr<BrowserSession> session_;
  std::shared_ptr<std::vector<std::shared_ptr<BrowserSession>>> sharedSessions_ =
      std::make_shared<std::vector<std::shared_ptr<BrowserSession>>>();
  std::vector<AdditionalVM> additional_;
  // What the clean-up gives back: every pool made and every VM claimed, and every window opened.
  std::vector<std::shared_ptr<VMPool>> pools_;
  // Each VM is kept with its pool, since with several VMs there are several pools.
  std::vector<std::pair<std::shared_ptr<VMPool>, WarmVM>> claimedVMs_;
  std::vector<std::shared_ptr<BrowserSession>> sessions_;

  CancellationToken stopping_;  // the run is over: the background checks end
  std::unique_ptr<QSocketNotifier> stdinNotifier_;
  std::vector<std::shared_ptr<ProbeUpload>> uploads_;
  std::shared_ptr<BackgroundCheck> samplingTask_, probeTask_, proofTask_;
  std::shared_ptr<BackgroundCheck> tearOffTask_, historyTask_, menuTask_, inputTask_;
  // What the shared menu check built, kept until the run ends.
  std::shared_ptr<SharedMenuCheck> sharedMenu_;
  std::vector<std::shared_ptr<BackgroundCheck>> acceptanceWaits_;
  // Set by runProof only when the proof has finished, so windDown reads it after awaiting
  // proofTask_.
  std::unique_ptr<SharedWindowProof> proof_;
  std::unique_ptr<GPUBrowserLoop> loop_;
  // Holds only the failures that do not throw by themselves; execute turns it into an error after
  // the clean-up.
  bool verdictFailed_ = false;
};

}  // namespace

// Builds what is typed into a VM's console: a line exporting the VM's number, the head, the probe
// as base64 lines, and the tail. Base64 keeps control bytes out of the text, which a terminal
// would otherwise act on.
std::string GPUBrowser::uploadText(int vm, std::string_view probe) {
  std::string text = std::string(testVMExport) + std::to_string(vm) + "\n";
  text += uploadHead;
  text += base64Lines(probe);
  text += uploadTail;
  return text;
}

// Builds the text once, on first use, and returns a reference that stays valid for the rest of the
// program.
const std::string& GPUBrowser::diagnosticCommand() {
  static const std::string line = [] {
    const char* commands[] = {
        "echo HALCYTE_GPU_DIAGNOSTIC",
        "DISPLAY=:0 XAUTHORITY=/home/chrome/.Xauthority /usr/local/bin/graphics-diagnostics.py",
        // The browser's own GPU report, through the guest's tab agent and DevTools.
        "python3 -c 'import runpy,json,urllib.request; a=runpy.run_path(\"/usr/local/bin/tab-agent.py\"); "
        "v=json.load(urllib.request.urlopen(\"http://127.0.0.1:9222/json/version\")); "
        "print(json.dumps(a[\"cdp_ws_call\"](v[\"webSocketDebuggerUrl\"],\"SystemInfo.getInfo\")))'",
        "cat /tmp/startx.log | grep -E '(GL implementation|EGL|egl|ANGLE|Gpu|gpu_process|GL context)' | tail -30",
        "echo HALCYTE_GPU_DIAGNOSTIC_END",
    };
    std::string joined;
    // Joined with "; " and not "&&", so a command that fails does not keep the later ones, or the
    // closing marker, from running. The first command gets no separator because joined is still
    // empty.
    for (const char* command : commands) joined += (joined.empty() ? "" : "; ") + std::string(command);
    // The newline makes the guest's shell execute the line.
    return joined + "\n";
  }();
  return line;
}

// Blocks until the run has ended. An error from the run is printed to the environment's error
// stream and replaced by CommandFailure, while one from requireCapability leaves directly, before
// any run is started.
void GPUBrowser::run(const Options& options, GPUTestEnvironment& environment, Timings timings) {
  // Every line reaches a reading harness at once.
  if (environment.out == stdout) std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The overrides are added to the existing argument domain, so other entries survive. Something
  // that is not an object is replaced first, because setting a key on an array, for instance,
  // would throw.
  nlohmann::json domain = environment.defaults->argumentDomain();
  if (!domain.is_object()) domain = nlohmann::json::object();
  domain["vm.displayScale"] = options.displayScale;
  domain["vm.traceGPUFrames"] = options.frameTrace;
  // The optional keys are written only on request, so without one an entry already in the domain
  // keeps its value.
  if (options.withoutAudio) domain["vm.gpuTestOmitSoundDevice"] = true;
  if (options.outputOnlyAudio) domain["vm.gpuTestOutputOnlySoundDevice"] = true;
  if (options.chromeFlags) domain["vm.extraChromeFlags"] = *options.chromeFlags;
  // Done before browse starts, so that whatever the run reads from the defaults already sees the
  // overrides.
  environment.defaults->setArgumentDomain(domain);
  // The post-install check and the picker preview boot no VM; QEMU's own device needs no renderer.
  if (!options.postinstallCheck && !options.profilePickerPreview && !options.appleVirtioGPU)
    requireCapability(environment.gpuVMUnavailable);

  auto failure = runOnMainSequence(environment, browse(options, environment, timings));
  if (!failure) return;
  std::fprintf(environment.err, "%s%s\n", failurePrefix, errorDescription(failure).c_str());
  std::fflush(environment.err);
  throw CommandFailure();
}

// Takes the options by value so that the coroutine owns them. The run object lives in this
// coroutine's frame and so stays alive until execute, clean-up included, has finished.
Task<void> GPUBrowser::browse(Options options, GPUTestEnvironment& environment, Timings timings) {
  AcceptanceRun run(std::move(options), environment, timings);
  auto executed = run.execute();
  co_await executed;
}

}  // namespace halcyte
