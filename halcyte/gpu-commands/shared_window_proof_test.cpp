// The shared-window proof against a scripted controller on port 5832 and a
// two-output session on a manual clock: every message it sends, the poll,
// the published topology, the core marker and the source pixel, and each
// failure with its message.

#include "halcyte/gpu-commands/shared_window_proof.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <atomic>
#include <mutex>
#include <thread>

#include "SandboxEngine/shared-windows/shared_output_display.h"
#include "halcyte/gpu-commands/gpu_command_test_support.h"
#include "halcyte/session/host_gpu_frame_view.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_session_machine.h"
#include "testing/scripted_shared_window_controller.h"

namespace halcyte {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Output 2 of a guest that paints `colour` once its frames are observed.
class PaintedOutput final : public HostGraphicsSession {
 public:
  // The bytes are blue, green, red, alpha, the order in which the frame stores them. With `paints`
  // false the output exists but never delivers a frame.
  PaintedOutput(std::array<std::uint8_t, 4> bgra, bool paints) : bgra_(bgra), paints_(paints) {}
  std::string backendName() const override { return "virgl"; }
  std::int64_t outputCapacity() const override { return 1; }
  std::int64_t deliveredFrameCount() const override { return delivered_; }
  // The thread is joined before returning, so the observer runs off the calling thread and yet the
  // frame has been delivered and counted when this call ends. An empty observer gets no frame and
  // starts no thread.
  void observeFrames(FrameObserver observer) override {
    if (!paints_ || !observer) return;
    // The device's queue is another thread.
    std::thread([this, observer] {
      observer(testing::solidFrame(1280, 900, bgra_));
      ++delivered_;
    }).join();
  }
  void stop() override { stopped = true; }
  std::atomic<bool> stopped{false};

 private:
  std::array<std::uint8_t, 4> bgra_;
  bool paints_;
  std::atomic<std::int64_t> delivered_{0};
};

class TwoOutputs final : public HostGraphicsSession, public SharedOutputDisplay {
 public:
  explicit TwoOutputs(std::int64_t scanouts) : scanouts_(scanouts) {}
  std::string backendName() const override { return "virgl"; }
  std::int64_t outputCapacity() const override { return scanouts_; }
  void stop() override {}
  std::int64_t scanoutCount() const override { return scanouts_; }
  // Indexes count from zero, so 1 is output 2. `bgra` and `paints` are read at this moment, so a
  // test has to set them before the proof runs. The session is also kept in `output`, which lets a
  // test inspect it after a failed proof.
  std::shared_ptr<HostGraphicsSession> outputSession(std::int64_t index,
                                                     std::function<void(std::int64_t, std::int64_t)>) override {
    if (index != 1) return nullptr;
    output = std::make_shared<PaintedOutput>(bgra, paints);
    return output;
  }
  // Completes inside the call, so publishing takes no virtual time; the geometry is recorded first
  // for the test to compare.
  void publishOutputs(std::vector<OutputGeometry> geometry, std::function<void(Result<void, GPUError>)> done) override {
    published.push_back(geometry);
    done({});
  }
  // Blue comes first: {210, 84, 32} is the expected RGB of 32, 84, 210.
  std::array<std::uint8_t, 4> bgra{210, 84, 32, 255};
  bool paints = true;
  std::vector<std::vector<OutputGeometry>> published;
  std::shared_ptr<PaintedOutput> output;

 private:
  std::int64_t scanouts_;
};

// One proof with everything it runs against. The proof keeps the output stream's FILE pointer, so
// a ProofRun must outlive the proof it returns; the tests declare it first, which destroys it
// last.
struct ProofRun {
  testing::FakeMainExecutor clock;
  testing::CapturedStream out;
  UserDefaults defaults{std::filesystem::path{}};
  std::shared_ptr<testing::FakeSessionMachine> machine = std::make_shared<testing::FakeSessionMachine>();
  testing::ScriptedSharedWindowController controller;
  std::shared_ptr<TwoOutputs> outputs;

  explicit ProofRun(std::int64_t scanouts = 2) : outputs(std::make_shared<TwoOutputs>(scanouts)) {
    controller.attach(machine->sockets);
    controller.withModel([](auto& m) {
      // Window 7 is the single initial window; the attach request and the core marker are later
      // checked for this id.
      m.windows = {{7, std::nullopt, {"tab-7"}}};
      m.outputs = {{1, "Virtual-2"}, {0, "Virtual-1"}};  // listed in any order
    });
  }

  // The proof, or the text of its failure.
  std::pair<std::unique_ptr<SharedWindowProof>, std::string> run() {
    WarmVM warm;
    warm.vm = machine;
    warm.graphicsSession = outputs;
    std::unique_ptr<SharedWindowProof> proof;
    std::string failure;
    bool done = false;
    // Only the first three fields are given. The limits and pauses keep their defaults (45 s and
    // 500 ms for the poll, 15 s and 100 ms for the frame) and pass on the fake clock.
    spawn(SharedWindowProof::run(warm, {clock, out.file(), defaults}),
          [&](std::optional<std::unique_ptr<SharedWindowProof>> made, std::exception_ptr error) {
            if (made) proof = std::move(*made);
            failure = errorDescription(error);
            done = true;
          });
    // Virtual time moves in small steps while the exchanges run on their own thread.
    for (int i = 0; !done && i < 200000; ++i) {
      clock.advance(5ms);
      QCoreApplication::processEvents();
      std::this_thread::sleep_for(50us);
    }
    // An EXPECT, since ASSERT returns without a value and cannot be used in a function that
    // returns one.
    EXPECT_TRUE(done);
    return {std::move(proof), failure};
  }

  // The printed lines that begin with `prefix`, in order; searching backwards from position 0 can
  // match only at the start of a line.
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream text(out.text());
    for (std::string line; std::getline(text, line);)
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
  }
};

// Creates a frame view and drops it at once, because only a real attempt shows whether this
// display can provide OpenGL.
bool haveOpenGL() {
  testing::FakeMainExecutor probe;
  return static_cast<bool>(HostGPUFrameView::create(probe));
}

TEST(SharedWindowProof, ThePollTheMessagesTheMarkerAndThePixel) {
  if (!haveOpenGL()) GTEST_SKIP() << "no OpenGL here (run under xvfb-run with QT_QPA_PLATFORM=xcb)";
  ProofRun r;
  // The controller is not ready for the first two polls.
  std::atomic<int> polls{0};
  // Only "list" requests reach the counter, as the first condition short-circuits. Counts 0 and 1
  // get the model's reply with its windows emptied; the third list and the other commands return
  // nullopt, which leaves the normal reply in place. The counter is atomic because the exchanges
  // run on their own thread.
  r.controller.setScript([&](const json& request, const std::string&) -> std::optional<testing::ScriptedSharedWindowController::Reply> {
    if (request.value("cmd", "") != "list" || polls++ >= 2) return std::nullopt;
    json reply = r.controller.modelReply(request);
    reply["windows"] = json::array();
    return testing::ScriptedSharedWindowController::Reply{reply.dump() + "\n"};
  });
  const auto start = r.clock.now();
  auto [proof, failure] = r.run();
  ASSERT_TRUE(proof) << failure << "\n" << r.out.text();
  // A lower bound, because the later steps may add virtual time of their own.
  EXPECT_GE(r.clock.now() - start, 1s) << "two pauses of 0.5 s";

  EXPECT_EQ(r.controller.commands(), (std::vector<std::string>{"list", "list", "list", "attachPrimary", "create"}));
  auto requests = r.controller.requests();
  EXPECT_EQ(requests[0]["expectedScanouts"], 2);
  // Output 2 starts at x 1280, directly right of output 1's 1280 columns. It has no windowId
  // because its window does not exist yet, and the create request carries this same topology.
  const json topology = json::parse(R"([
    {"scanout":0,"output":"Virtual-1","x":0,"y":0,"width":1280,"height":900,"enabled":true,"windowId":7},
    {"scanout":1,"output":"Virtual-2","x":1280,"y":0,"width":1280,"height":900,"enabled":true}])");
  EXPECT_EQ(requests[3]["scanout"], 0);
  EXPECT_EQ(requests[3]["windowId"], 7);
  EXPECT_EQ(requests[3]["topology"], topology);
  EXPECT_EQ(requests[4]["scanout"], 1);
  EXPECT_EQ(requests[4]["url"], "about:blank");
  EXPECT_EQ(requests[4]["topology"], topology);
  ASSERT_EQ(r.outputs->published.size(), 1u);
  EXPECT_EQ(r.outputs->published[0], (std::vector<SharedOutputDisplay::OutputGeometry>{{0, 0, 0, 1280, 900, true},
                                                                                        {1, 1280, 0, 1280, 900, true}}));

  EXPECT_EQ(r.lines("[shared-window] waiting: ").size(), 2u);
  EXPECT_EQ(r.lines("[shared-window] initial state: ").size(), 1u);
  auto core = r.lines("HALCYTE_SHARED_WINDOW_CORE_PASS ");
  ASSERT_EQ(core.size(), 1u);
  // The VM's identity is not fixed by the test, so the line is checked in two parts: everything
  // before it, then the last field. One frame is expected because the painted output delivers just
  // one per observer.
  EXPECT_EQ(core[0].rfind("HALCYTE_SHARED_WINDOW_CORE_PASS primary=7 secondary=100 VM=", 0), 0u) << core[0];
  EXPECT_EQ(core[0].substr(core[0].rfind(' ')), " frames=1");
  EXPECT_EQ(proof->window()->windowTitle().toStdString(), "Halcyte · Shared Chromium · Output 2");

  r.clock.runPending();  // the frame's hop to the main sequence
  proof->verifySecondOutputColor();
  EXPECT_EQ(r.lines("HALCYTE_SHARED_WINDOW_SOURCE_PIXEL_PASS"),
            std::vector<std::string>{"HALCYTE_SHARED_WINDOW_SOURCE_PIXEL_PASS RGB=[32, 84, 210]"});
  proof->tearDown();
  EXPECT_TRUE(r.outputs->output->stopped);
  // The window object outlives tearDown and is only hidden, so it can still be asked.
  EXPECT_FALSE(proof->window()->isVisible());
}

TEST(SharedWindowProof, EachFailureWithItsMessage) {
  if (!haveOpenGL()) GTEST_SKIP() << "no OpenGL here (run under xvfb-run with QT_QPA_PLATFORM=xcb)";
  using Reply = testing::ScriptedSharedWindowController::Reply;
  // Each row changes a fresh ProofRun before the proof starts and names the exact text of the
  // failure it must cause.
  struct Row {
    const char* name;
    std::function<void(ProofRun&)> arrange;
    std::string failure;
  } rows[] = {
      {"three scanouts", [](ProofRun&) {}, "Two shared scanouts are required"},
      {"two windows",
       [](ProofRun& r) { r.controller.withModel([](auto& m) { m.windows.push_back({8, std::nullopt, {}}); }); },
       "Initial browser/mapping unavailable"},
      {"no output 2", [](ProofRun& r) { r.controller.withModel([](auto& m) { m.outputs = {{0, "Virtual-1"}, {3, "X"}}; }); },
       "Missing authoritative connector mapping"},
      {"the root again",
       [](ProofRun& r) {
         // The create reply repeats id 7, the initial window, so no second window has been made
         // even though the command was answered.
         r.controller.setScript([&r](const json& request, const std::string&) -> std::optional<Reply> {
           if (request.value("cmd", "") != "create") return std::nullopt;
           json reply = r.controller.modelReply(request);
           reply["windowId"] = 7;
           return Reply{reply.dump() + "\n"};
         });
       },
       "Second browser window creation failed"},
      {"no frames", [](ProofRun& r) { r.outputs->paints = false; }, "Second output received no frames"},
  };
  for (auto& row : rows) {
    ProofRun r(std::string(row.name) == "three scanouts" ? 3 : 2);
    row.arrange(r);
    auto [proof, failure] = r.run();
    EXPECT_FALSE(proof) << row.name;
    EXPECT_EQ(failure, row.failure) << row.name;
    // This failure comes after output 2's session was opened. The caller receives no proof to tear
    // down, so the failed run must have stopped the session itself.
    if (std::string(row.name) == "no frames") {
      EXPECT_TRUE(r.outputs->output->stopped);
    }
  }

  // A colour one byte off fails the pixel check with the colour read.
  ProofRun off;
  off.outputs->bgra = {210, 84, 33, 255};
  auto [proof, failure] = off.run();
  ASSERT_TRUE(proof) << failure;
  off.clock.runPending();
  try {
    proof->verifySecondOutputColor();
    ADD_FAILURE() << "the pixel check passed";
  } catch (const SharedWindowProofError& error) {
    EXPECT_STREQ(error.what(), "Second output source pixels incorrect: [33, 84, 210]");
  }
}

}  // namespace
}  // namespace halcyte
