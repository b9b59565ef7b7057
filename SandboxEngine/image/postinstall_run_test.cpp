// The post-install run and the amendment of the installed image.

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/core/subprocess.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/build_vm_test_support.h"
#include "SandboxEngine/image/postinstall_steps.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::describe;
using testing::readAll;

PostinstallStep postinstallStep(std::string uuid, std::int64_t seq, std::string command = "true",
                     std::string description = "a step") {
  PostinstallStep s;
  s.uuid = std::move(uuid);
  s.seq = seq;
  s.command = std::move(command);
  s.description = std::move(description);
  return s;
}

// Differs from the well-formed document refused in OversizedOrInvalidCapabilitiesAreIgnored only
// by the "virgl" entry.
const std::string kValidCapabilities = R"({"configVersion":1,"graphicsBackends":["software","virgl"]})";

// Names sort as the steps run, whatever their seq; equal seqs go by uuid;
// colliding prefixes stay apart.
TEST(PostinstallSteps, FilesAreNamedByRunPositionWithTheWholeUUID) {
  // Given out of order on purpose: by seq they run as -4, 7, 7, 2000, 12345, and the two sevens
  // are told apart only by the last digit of their uuids.
  auto files = PostinstallSteps::stepFiles({postinstallStep("c1f0c2a9e-0002", 12345, "echo big"), postinstallStep("b1f0c2a9e-0001", 2000),
                                            postinstallStep("a1f0c2a9e-0009", 7), postinstallStep("a1f0c2a9e-0003", 7),
                                            postinstallStep("d-negative", -4, "echo first", "line one\nline two\n")});
  std::vector<std::string> names;
  for (auto& f : files) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"000001-d-negative.sh", "000002-a1f0c2a9e-0003.sh",
                                             "000003-a1f0c2a9e-0009.sh", "000004-b1f0c2a9e-0001.sh",
                                             "000005-c1f0c2a9e-0002.sh"}));
  // The zero-padded position makes name order equal run order. Names built from the bare seq would
  // put 12345 before 2000.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Each newline of the description becomes a space, the last one included. Otherwise "line two"
  // would leave the comment line and run as a command.
  EXPECT_EQ(files[0].contents, "# line one line two \nset -e\necho first\n");
  EXPECT_EQ(files[4].contents, "# a step\nset -e\necho big\n");
}

TEST(PostinstallSteps, RepeatedOrUnsafeUUIDsAreRefused) {
  // The uuid becomes part of a file name, so a path, an empty string and a space are refused. The
  // repeated uuid is refused although its seqs differ.
  for (auto steps : {std::vector<PostinstallStep>{postinstallStep("same", 1), postinstallStep("same", 2)},
                     std::vector<PostinstallStep>{postinstallStep("../escape", 1)}, std::vector<PostinstallStep>{postinstallStep("", 1)},
                     std::vector<PostinstallStep>{postinstallStep("a b", 1)}}) {
    EXPECT_THROW(PostinstallSteps::stepFiles(steps), SandboxError);
  }
}

// The command line's arguments reach the script as exactly four words,
// whatever quotes and metacharacters the values hold.
TEST(PostinstallSteps, CommandLineQuotingSurvivesTheShell) {
  struct Case {
    std::optional<ImagePersonalization::Values> values;
    bool fonts;
    std::vector<std::string> words;
  };
  // No values give a dash for each of the three settings, so the word count stays at four. The
  // last case holds a single quote, a command substitution, backticks, double quotes and a glob.
  for (auto& c : {Case{std::nullopt, false, {"0", "-", "-", "-"}},
                  Case{ImagePersonalization::Values{"us", true, "en_US"}, true, {"1", "us", "true", "en_US"}},
                  Case{ImagePersonalization::Values{"it's $(touch /tmp/x); `id` \"q\"", false, "de_DE*|&"},
                       true,
                       {"1", "it's $(touch /tmp/x); `id` \"q\"", "false", "de_DE*|&"}}}) {
    std::string line = PostinstallSteps::commandLine(c.fonts, c.values);
    const std::string prefix = "sh /tmp/vm-setup/postinstall.sh ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u);
    // A real shell parses the arguments and printf puts each on its own line. A value split in two
    // would show as an extra line, and an expanded one as different text.
    auto result = runSubprocess({"/bin/sh", "-c", "printf '%s\\n' " + line.substr(prefix.size())});
    ASSERT_TRUE(result);
    std::string expected;
    for (auto& w : c.words) expected += w + "\n";
    EXPECT_EQ(result->standardOutput, expected);
  }
}

// Runs the manager against simulated build VMs in a storage folder that already holds a base
// image. It keeps what the VM was given and each progress event for the tests to inspect.
class PostinstallRunTest : public ::testing::Test {
 protected:
  // The disk, kernel and initrd stand for an installed image; applyPostinstallSteps refuses to
  // start without its boot files. The disk's text lets a test see whether it was touched.
  PostinstallRunTest() {
    sim.writeNetbootFiles();
    std::ofstream(sim.storage() / "linux-base.img") << "LIVE-DISK";
    std::ofstream(sim.storage() / "vmlinuz") << "K";
    std::ofstream(sim.storage() / "initrd") << "I";
    // What the guest sees of its step share when the VM is made.
    sim.onCreate = [this](const VirtualMachineConfiguration& c) {
      for (auto& share : c.directoryShares) {
        if (share.tag != "postinstall") continue;
        stepShare = share.hostPath;
        // The names are taken while the VM is being made, because runPostinstall deletes the
        // folder before it returns. They add up over several VMs in one test.
        for (auto& entry : fs::directory_iterator(share.hostPath)) stepNames.push_back(entry.path().filename());
        // Directory iteration has no defined order.
        std::sort(stepNames.begin(), stepNames.end());
      }
    };
  }

  // The alias replaces sh in the simulated guest, so the typed postinstall command runs these
  // commands instead of a script. The echo then prints the success marker the run waits for.
  void guestWrites(const std::string& commands) {
    sim.guestArguments = {"--login", "root", "--alias", "sh=" + commands + ";echo SANDBOX_POSTINSTALL_DONE"};
  }

  // Returns what was thrown, for describe, and hands the value out through result. When the run
  // throws, *result keeps its earlier value. The live disk itself is the target here, with no
  // staged copy.
  std::exception_ptr runPostinstall(const std::vector<PostinstallStep>& steps, std::optional<std::string>* result,
                                    std::optional<ImagePersonalization> personalize = std::nullopt) {
    auto services = sim.services();
    return sim.runBlocking([&] {
      *result = manager.runPostinstall(services, steps, sim.storage() / "linux-base.img", false, personalize,
                                       std::nullopt, [this](const ProgressEvent& e) { record(e); });
    });
  }
  // A test passes custom to replace single services, such as cloneDisk or freeBytes; otherwise the
  // simulator's own are used.
  std::exception_ptr apply(const std::vector<PostinstallStep>& steps, BuildVMServices* custom = nullptr) {
    auto services = custom ? *custom : sim.services();
    return sim.runBlocking(
        [&] { manager.applyPostinstallSteps(services, steps, [this](const ProgressEvent& e) { record(e); }); });
  }
  // Progress may arrive on another thread than the test's, hence the lock.
  void record(const ProgressEvent& e) {
    std::lock_guard lock(mutex);
    events.push_back(e);
  }
  // Console text can arrive in pieces, so the events are joined before the search. The result runs
  // from the first match to the end of its line, and is empty when the command was never typed.
  std::string typedCommand() {
    std::lock_guard lock(mutex);
    std::string console;
    for (auto& e : events)
      if (e.kind == ProgressEvent::Kind::consoleOutput) console += e.text;
    auto at = console.find("sh /tmp/vm-setup/postinstall.sh");
    return at == std::string::npos ? "" : console.substr(at, console.find('\n', at) - at);
  }

  // Must be declared before manager, which is built from its storage path.
  testing::SimBuildVMs sim;
  LinuxImageManager manager{sim.storage()};
  std::mutex mutex;
  std::vector<ProgressEvent> events;
  fs::path stepShare;
  std::vector<fs::path> stepNames;
};

TEST_F(PostinstallRunTest, RunSharesTheStepsReturnsValidCapabilitiesAndRemovesItsFolder) {
  guestWrites("sim-write out graphics-capabilities.json " + kValidCapabilities);
  std::optional<std::string> result;
  EXPECT_EQ(describe(runPostinstall({postinstallStep("u-2", 2), postinstallStep("u-1", 1)}, &result, ImagePersonalization("fr", false, "fr_FR"))),
            "success");
  // The file is returned byte for byte, with the newline that ends the guest's output.
  EXPECT_EQ(result, kValidCapabilities + "\n");
  // The steps were passed as u-2, u-1; their seqs decide the order.
  EXPECT_EQ(stepNames, (std::vector<fs::path>{"000001-u-1.sh", "000002-u-2.sh"}));
  // The 0 means no fonts. The two text values arrive quoted, the boolean bare.
  EXPECT_EQ(typedCommand(), "sh /tmp/vm-setup/postinstall.sh 0 'fr' false 'fr_FR'");
  // The share is the "steps" folder inside the work folder, so its parent is the whole private
  // folder.
  EXPECT_FALSE(fs::exists(stepShare.parent_path()));
  EXPECT_EQ(fs::status(stepShare.parent_path()).type(), fs::file_type::not_found);
  auto& c = sim.machines.at(0)->configuration;
  ASSERT_EQ(c.blockDevices.size(), 1u);
  // The run changes the disk in place, so it has to be attached writable.
  EXPECT_FALSE(c.blockDevices[0].readOnly);
  bool sawLabel = false;
  // The label joins the run's stage and runLabel. With an empty step list it would end in
  // "applying your settings".
  for (auto& e : events) sawLabel |= e.text == "Customizing the image: installing packages\u2026";
  EXPECT_TRUE(sawLabel);
}

// The guest's capabilities count only when small and acceptable; a failure
// of the read-back is no failure of the run.
TEST_F(PostinstallRunTest, OversizedOrInvalidCapabilitiesAreIgnored) {
  // In turn: a file over the size limit, malformed JSON, valid JSON that the capability check
  // refuses, and no file.
  for (std::string commands : {"sim-fill out graphics-capabilities.json 8193", "sim-write out graphics-capabilities.json {nope",
                               "sim-write out graphics-capabilities.json {\"configVersion\":1,\"graphicsBackends\":[\"software\"]}",
                               "echo nothing written"}) {
    SCOPED_TRACE(commands);
    guestWrites(commands);
    // Starts with a value, so the nullopt below can only come from the run.
    std::optional<std::string> result = "unset";
    EXPECT_EQ(describe(runPostinstall({}, &result)), "success");
    EXPECT_FALSE(result);
  }
  // Without personalization the three settings are dashes. The events of all four runs are kept,
  // and this finds the first command.
  EXPECT_EQ(typedCommand(), "sh /tmp/vm-setup/postinstall.sh 0 - - -");
}

TEST_F(PostinstallRunTest, DuplicateStepsAreRefusedBeforeAnyVM) {
  guestWrites("echo x");
  std::optional<std::string> result;
  EXPECT_NE(describe(runPostinstall({postinstallStep("dup", 1), postinstallStep("dup", 2)}, &result)), "success");
  // Both entry points build the step files before anything else that could start a VM, and that is
  // where the repeated uuid throws.
  EXPECT_TRUE(sim.machines.empty());
  EXPECT_NE(describe(apply({postinstallStep("dup", 1), postinstallStep("dup", 2)})), "success");
  EXPECT_TRUE(sim.machines.empty());
  EXPECT_EQ(readAll(sim.storage() / "linux-base.img"), "LIVE-DISK");
}

// On a file system without reflinks the live disk is copied; the copy
// replaces it, the capabilities are stored and the state is the union.
TEST_F(PostinstallRunTest, AmendmentCopiesTheDiskAndRecordsTheUnionOfSteps) {
  // b-old is already recorded and is applied again below, so the union must not list it twice.
  manager.writeImageState(BaseImageState("image-1", "504", {"b-old", "z-old"}));
  std::ofstream(sim.storage() / "graphics-capabilities.json") << "OLD";
  guestWrites("sim-write out graphics-capabilities.json " + kValidCapabilities);
  auto services = sim.services();
  int clones = 0;
  // A failed clone forces the fallback to a full copy. The counter shows that the clone was tried
  // first, and only once.
  services.cloneDisk = [&](const fs::path&, const fs::path&) -> Result<DiskClone, DiskCloneFailure> {
    ++clones;
    return fail(DiskCloneFailure{DiskCloneError::cloneUnsupported, "no reflinks here"});
  };
  // Exactly the minimum is enough, since only a smaller amount is refused.
  services.freeBytes = [](const fs::path&) { return std::optional<std::uint64_t>(8589934592ull); };
  EXPECT_EQ(describe(apply({postinstallStep("b-old", 3), postinstallStep("a-new", 1)}, &services)), "success");
  EXPECT_EQ(clones, 1);
  // The simulated guest changes nothing on the disk, so the text is the same after the swap. The
  // device path checked next is what shows that the VM worked on the staged file.
  EXPECT_EQ(readAll(sim.storage() / "linux-base.img"), "LIVE-DISK");
  EXPECT_EQ(sim.machines.at(0)->configuration.blockDevices.at(0).path, sim.storage() / "linux-base.img.partial");
  EXPECT_FALSE(fs::exists(sim.storage() / "linux-base.img.partial"));
  EXPECT_EQ(readAll(sim.storage() / "graphics-capabilities.json"), kValidCapabilities + "\n");
  auto state = manager.loadImageState();
  ASSERT_TRUE(state);
  // The amendment changes only the list of steps; the image keeps its identity.
  EXPECT_EQ(state->imageUUID, std::optional<std::string>("image-1"));
  EXPECT_EQ(state->appliedStepUUIDs, (std::vector<std::string>{"a-new", "b-old", "z-old"}));
  // Nothing is reported before the step starts, so the checks and the copying of the disk come
  // without events.
  std::vector<ProgressEvent> expected = {
      ProgressEvent::stepStart("Installing recommended packages"),
      ProgressEvent::message("Installing recommended packages (2 step(s))\u2026")};
  EXPECT_EQ(std::vector<ProgressEvent>(events.begin(), events.begin() + 2), expected);
  // The step is reported done when the guest has finished, before the disk is swapped, and no
  // event follows.
  EXPECT_EQ(events.back(), ProgressEvent::stepDone("Installing recommended packages"));
}

TEST_F(PostinstallRunTest, AmendmentWithAnUnreadableStateStartsAfresh) {
  // A state that can't be parsed is treated like a missing one and doesn't stop the amendment.
  std::ofstream(manager.imageStateURL()) << "{not json";
  std::ofstream(sim.storage() / "graphics-capabilities.json") << "OLD";
  guestWrites("sim-fill out graphics-capabilities.json 8193");
  EXPECT_EQ(describe(apply({postinstallStep("only", 1)})), "success");
  auto state = manager.loadImageState();
  ASSERT_TRUE(state);
  // The fresh state has no image uuid, takes the manager's current version and lists just the step
  // applied now.
  EXPECT_FALSE(state->imageUUID);
  EXPECT_EQ(state->version, "504");
  EXPECT_EQ(state->appliedStepUUIDs, std::vector<std::string>{"only"});
  // Too large: the old document is gone and none replaces it.
  EXPECT_FALSE(fs::exists(sim.storage() / "graphics-capabilities.json"));
}

TEST_F(PostinstallRunTest, AmendmentFailuresLeaveTheLiveImage) {
  // An empty list returns before the first check, so it succeeds with no event and no VM.
  EXPECT_EQ(describe(apply({})), "success");
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(sim.machines.empty());

  auto services = sim.services();
  // One byte below the minimum. The error gives whole mebibytes, rounded down: 8589934591 /
  // 1048576 is 8191.
  services.freeBytes = [](const fs::path&) { return std::optional<std::uint64_t>(8589934591ull); };
  EXPECT_EQ(describe(apply({postinstallStep("a", 1)}, &services)),
            SandboxError::diskFull(8191, sim.storage().string()).description());

  // The guest prints the failure marker instead. The error expected below is a general one and
  // doesn't repeat the "step 1" that follows the marker.
  sim.guestArguments = {"--login", "root", "--alias", "sh=echo SANDBOX_POSTINSTALL_FAILED: step 1"};
  manager.writeImageState(BaseImageState(std::nullopt, "504", {"x"}));
  EXPECT_EQ(describe(apply({postinstallStep("a", 1)})),
            SandboxError::diskCreationFailed(
                "Postinstall failed inside the VM. Check your internet connection and try again.")
                .description());
  // After the failed run the live disk and the recorded steps are as before, and the staged copy
  // is gone.
  EXPECT_EQ(readAll(sim.storage() / "linux-base.img"), "LIVE-DISK");
  EXPECT_FALSE(fs::exists(sim.storage() / "linux-base.img.partial"));
  EXPECT_EQ(manager.loadImageState()->appliedStepUUIDs, std::vector<std::string>{"x"});

  // The disk alone is not enough: without its kernel the image counts as not installed, and the
  // amendment stops before copying anything.
  fs::remove(sim.storage() / "vmlinuz");
  EXPECT_EQ(describe(apply({postinstallStep("a", 1)})),
            SandboxError::diskCreationFailed("no base image to amend").description());
}

}  // namespace
}  // namespace halcyte
