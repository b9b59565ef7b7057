#include <gtest/gtest.h>

#include <thread>

#include "Platform/core/paths.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/catalog/image_fetch.h"
#include "SandboxEngine/image/image_install_test_support.h"
#include "SandboxEngine/image/operation_cancelled.h"

namespace halcyte {
namespace {

using testing::HTTPTestServer;
using testing::ImageInstallWorld;
using Kind = ProgressEvent::Kind;

// A file that cannot be read gives "<missing>", so a comparison fails with a readable text.
std::string contents(const ImageInstallWorld& world, const char* name) {
  return readFile(world.storage / name).valueOr("<missing>");
}

// The description() of whatever `run` throws.
template <class F>
std::string failureText(F&& run) {
  // Standard exceptions outside the two known types get the "other: " prefix, so their text cannot
  // pass for an expected description.
  try {
    run();
  } catch (const ImageFetchError& e) {
    return e.description();
  } catch (const SandboxError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
  // Returned when nothing was thrown, so an unexpected success fails the comparison too.
  return "<no failure>";
}

// The five files a first install must not leave behind when it fails, the same ones cleanUp
// removes. The capabilities file is not among them.
const char* const kLiveFiles[] = {"linux-base.img", "vmlinuz", "initrd", "image-version", "image-state.json"};

// Follows one successful install through all its results: promoted files, records, the call to the
// runner, and the order of messages and events.
TEST(BaseImageDownload, FirstInstallPromotesPersonalisesAndRecords) {
  ImageInstallWorld world;
  ImageCatalog catalog = world.standardCatalog();
  // A digest in capitals matches the file it names.
  for (auto& c : catalog.image->disk.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  world.serveCatalog(catalog);
  world.runner.capabilities = R"({"configVersion":1,"graphicsBackends":["software","virgl"]})";

  world.install();

  EXPECT_TRUE(world.manager.baseImageExists());
  EXPECT_EQ(contents(world, "image-version"), "504");
  EXPECT_EQ(contents(world, "vmlinuz"), "KERNEL-v1");
  EXPECT_EQ(contents(world, "initrd"), "INITRD-v1");
  // The expanded disk is 5 + 2 + 3145728 + 3 = 3145738 bytes, so it spans several MiB.
  EXPECT_EQ(std::filesystem::file_size(world.storage / "linux-base.img"), 5u + 2 + (3u << 20) + 3);
  EXPECT_EQ(contents(world, "provisioner-vmlinuz"), "PROV-KERNEL-v1");
  EXPECT_EQ(contents(world, "provisioner-initrd"), "PROV-INITRD-v1");
  EXPECT_EQ(contents(world, "graphics-capabilities.json"), *world.runner.capabilities);
  // The recorded steps keep the sorted order s-c, s-a, s-b, the same one the runner receives
  // below.
  EXPECT_EQ(world.manager.loadImageState(),
            BaseImageState("IMG-7", "2026.01", std::vector<std::string>{"s-c", "s-a", "s-b"}));
  EXPECT_TRUE(world.partialFiles().empty());
  EXPECT_FALSE(world.exists(".promotion.json"));

  ASSERT_EQ(world.runner.calls.size(), 1u);
  const auto& call = world.runner.calls[0];
  EXPECT_EQ(call.stepUUIDs, (std::vector<std::string>{"s-c", "s-a", "s-b"}));
  // The runner gets the partial disk, which shows that personalisation comes before promotion.
  EXPECT_EQ(call.targetDisk, world.storage / "linux-base.img.partial");
  EXPECT_TRUE(call.targetExisted && call.copyFonts && !call.environmentOverride);
  EXPECT_EQ(call.personalize, world.personalization);

  // The messages the progress bands read, in order.
  const std::string disk = "Test Linux image (" + ImageFetch::formatByteCount(catalog.image->disk.compressedBytes) + ")";
  std::vector<std::string> expected = {"Fetching image catalog\u2026", "Downloading " + disk + "\u2026",
                                       "Downloading " + disk + "\u2026 100%", "Verifying Test Linux image checksum\u2026",
                                       "Expanding Test Linux image\u2026"};
  auto messages = world.messages();
  // Must be an ASSERT: with fewer than five messages, begin() + 5 below would run past the end.
  ASSERT_GE(messages.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 5), expected);
  EXPECT_EQ(messages.back(), "Base image ready at " + (world.storage / "linux-base.img").string() + " (Test Linux)");
  // A text that was not sent gives the size of the list, so its absence on the left side of
  // EXPECT_LT fails the test.
  auto at = [&](const std::string& text) { return std::find(messages.begin(), messages.end(), text) - messages.begin(); };
  EXPECT_LT(at("Expanding vmlinuz\u2026"), at("Verifying initrd checksum\u2026"));
  EXPECT_LT(at("Expanding initrd\u2026"), at("Expanding customization tools (1 of 2)\u2026"));
  EXPECT_LT(at("Expanding customization tools (2 of 2)\u2026"),
            at("Installing recommended packages (3 step(s)) and personalizing\u2026"));

  // With messages filtered out, what remains is the personalisation step, with the runner's
  // console output between its start and its end.
  std::vector<Kind> tail;
  for (const auto& event : world.events)
    if (event.kind != Kind::message) tail.push_back(event.kind);
  EXPECT_EQ(tail, (std::vector<Kind>{Kind::stepStart, Kind::consoleOutput, Kind::stepDone}));
  EXPECT_TRUE(world.waits.empty());
}

// A mismatch on the last artifact: everything is removed before the retry,
// and the second attempt starts from nothing, without waiting.
TEST(BaseImageDownload, ChecksumMismatchRetriesEveryArtifactWithoutWaiting) {
  ImageInstallWorld world;
  ImageCatalog catalog = world.standardCatalog();
  const std::string good = testing::gzipMember("INITRD-v1");
  // The first request gets a valid gzip member with the wrong content, and later ones get the
  // right one. Both texts have the same length, so the expanded size does not give the fault away.
  int served = 0;
  world.server.serve("/img/initrd.gz", [&](const HTTPTestServer::Request&) {
    return HTTPTestServer::Response::text(200, served++ == 0 ? testing::gzipMember("INITRD-v0") : good);
  });
  // Entry 1 of the boot list is the initrd. Its declared size has to match the good member, or the
  // second attempt would be checked against a wrong length.
  catalog.image->boot->at(1).compressedBytes = static_cast<std::int64_t>(good.size());
  world.serveCatalog(catalog);
  // The placeholder makes the emptiness check fail if the retry message is never sent.
  std::vector<std::string> leftAtRetry = {"<no retry>"};
  // Looks at the directory while the retry message is being delivered, before the next attempt can
  // write new partial files.
  world.onEvent = [&](const ProgressEvent& event) {
    if (event.text == "Retrying download (attempt 2/3)\u2026") leftAtRetry = world.partialFiles();
  };

  world.install();

  EXPECT_TRUE(leftAtRetry.empty()) << leftAtRetry.size();
  // Two requests per path: the disk and the kernel were fine the first time but are fetched again,
  // and so is the catalog.
  for (const char* path : {"/img/disk.gz", "/img/vmlinuz.gz", "/img/initrd.gz", "/browser-images/img-catalog.json"})
    EXPECT_EQ(world.server.requestCount(path), 2u) << path;
  EXPECT_TRUE(world.waits.empty());
  EXPECT_EQ(contents(world, "initrd"), "INITRD-v1");
}

// No catalog at all, or a catalog without an image: three attempts, a wait
// after each, then catalogUnavailable; the console log has each try, its
// host and what it met.
TEST(BaseImageDownload, ACatalogThatStaysUnavailableFailsAfterThreeWaits) {
  for (bool served : {false, true}) {
    ImageInstallWorld world;
    if (served) world.serveCatalog(ImageCatalog{});  // unsigned, no image; otherwise nothing is served (404)
    std::exception_ptr error;
    try {
      world.install();
    } catch (...) {
      error = std::current_exception();
    }
    // Rethrowing a null exception_ptr is undefined, so the test must stop here if install()
    // succeeded.
    ASSERT_TRUE(error);
    EXPECT_EQ(failureText([&] { std::rethrow_exception(error); }), "The image catalog could not be downloaded.");
    EXPECT_TRUE(LinuxImageManager::isDownloadSideFailure(error));
    EXPECT_EQ(world.messages(),
              (std::vector<std::string>{"Fetching image catalog\u2026", "Retrying download (attempt 2/3)\u2026",
                                        "Fetching image catalog\u2026", "Retrying download (attempt 3/3)\u2026",
                                        "Fetching image catalog\u2026"}));
    // The last attempt waits as well, hence three entries of 2000 ms and not two.
    EXPECT_EQ(world.waits, (std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(2))));
    EXPECT_TRUE(world.runner.calls.empty());
    // The unsigned catalog is refused on its signature, so the message about a missing base image
    // does not appear in either case.
    const std::string met = served ? "The catalog's signature does not verify." : "The server answered HTTP 404.";
    std::vector<std::string> console;
    for (int attempt = 1; attempt <= 3; ++attempt)
      console.push_back("Image catalog from 127.0.0.1 (try " + std::to_string(attempt) + " of 3): " + met + "\n");
    EXPECT_EQ(world.messages(Kind::consoleOutput), console);
  }
}

// Catalog faults that end every attempt before a byte of that artifact moves.
TEST(BaseImageDownload, CatalogFaultsFailBeforeDownloading) {
  // Each edit is made before the catalog is served, so the fault arrives inside a catalog that is
  // accepted.
  struct Case {
    const char* name;
    std::function<void(ImageCatalog&)> edit;
    const char* text;
  } cases[] = {
      {"no initrd", [](ImageCatalog& c) { c.image->boot->erase(c.image->boot->begin() + 1); },
       "Could not expand the downloaded image: catalog names no vmlinuz/initrd boot artifacts"},
      {"capital compression", [](ImageCatalog& c) { c.image->disk.compression = "GZIP"; },
       "Unsupported image compression \u201cGZIP\u201d."},
      {"bad path", [](ImageCatalog& c) { c.image->disk.path = "bad path.gz"; },
       "Could not expand the downloaded image: bad artifact path bad path.gz"},
  };
  for (const auto& c : cases) {
    ImageInstallWorld world;
    ImageCatalog catalog = world.standardCatalog();
    c.edit(catalog);
    world.serveCatalog(catalog);
    EXPECT_EQ(failureText([&] { world.install(); }), c.text) << c.name;
    // The boot files are looked up before the loop and the disk is its first item, so none of
    // these faults lets a transfer begin.
    for (const char* path : {"/img/disk.gz", "/img/vmlinuz.gz", "/img/initrd.gz"})
      EXPECT_EQ(world.server.requestCount(path), 0u) << c.name << " " << path;
    // The faults surface while artifacts are fetched, so they use up all three attempts, each with
    // a fresh catalog. No waits are recorded because the catalog itself arrived.
    EXPECT_EQ(world.server.requestCount("/browser-images/img-catalog.json"), 3u) << c.name;
    EXPECT_TRUE(world.waits.empty()) << c.name;
  }
}

// With no boot files beforehand, cleanUp treats this as a first install and removes the live files
// along with the partial ones.
TEST(BaseImageDownload, FailedPersonalisationOfAFirstInstallLeavesNoImage) {
  ImageInstallWorld world;
  world.serveCatalog(world.standardCatalog());
  world.runner.failure = std::make_exception_ptr(SandboxError::vmStartFailed("guest said no"));
  std::exception_ptr error;
  try {
    world.install();
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_EQ(failureText([&] { std::rethrow_exception(error); }), SandboxError::vmStartFailed("guest said no").description());
  // The error comes after the downloads have succeeded, so it must not be classed as a download
  // failure.
  EXPECT_FALSE(LinuxImageManager::isDownloadSideFailure(error));
  EXPECT_TRUE(world.partialFiles().empty());
  for (const char* name : kLiveFiles) {
    EXPECT_FALSE(world.exists(name)) << name;
  }
  // The provisioner files are fetched before personalisation and are not on cleanUp's list, so
  // they stay.
  EXPECT_TRUE(world.exists("provisioner-vmlinuz") && world.exists("provisioner-initrd"));
  EXPECT_EQ(world.server.requestCount("/img/disk.gz"), 1u);  // personalisation is not retried
}

// Boot files exist at the start, so cleanUp is limited to the partial files, and the previous
// image must survive byte for byte.
TEST(BaseImageDownload, FailedPersonalisationOfAReinstallKeepsThePreviousImage) {
  ImageInstallWorld world;
  // The old capabilities belong here too: they are removed only after personalisation has
  // succeeded, which this test does not reach.
  const std::pair<const char*, const char*> previous[] = {
      {"linux-base.img", "old disk"}, {"vmlinuz", "old kernel"}, {"initrd", "old initrd"},
      {"image-version", "503"},      {"image-state.json", R"({"version":"503","appliedStepUUIDs":[]})"},
      {"graphics-capabilities.json", "old caps"}};
  for (auto [name, text] : previous) {
    ASSERT_TRUE(writeFileAtomically(world.storage / name, text));
  }
  world.serveCatalog(world.standardCatalog());
  world.runner.failure = std::make_exception_ptr(std::runtime_error("post-install VM failed"));
  // The runner's own exception type passes through, since the token is not cancelled.
  EXPECT_THROW(world.install(), std::runtime_error);
  for (auto [name, text] : previous) {
    EXPECT_EQ(contents(world, name), text) << name;
  }
  EXPECT_TRUE(world.partialFiles().empty());
}

// No capabilities from the guest: the old file goes. No step included: the
// generic personalisation message, and an empty list of applied steps.
TEST(BaseImageDownload, NoCapabilitiesAndNoSteps) {
  ImageInstallWorld world;
  ASSERT_TRUE(writeFileAtomically(world.storage / "graphics-capabilities.json", "stale"));
  world.serveCatalog(world.standardCatalog());
  // Refusing every step still leaves personalisation to run, now with an empty step list.
  world.install([](const PostinstallStep&) { return false; });
  EXPECT_FALSE(world.exists("graphics-capabilities.json"));
  EXPECT_EQ(world.manager.loadImageState()->appliedStepUUIDs, std::vector<std::string>{});
  auto messages = world.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Personalizing image (fonts, keyboard, locale)\u2026"),
            messages.end());
}

// The floor is inclusive: exactly 8589934592 bytes, 8 GiB, pass and one byte less fails. An
// unknown amount passes as well.
TEST(BaseImageDownload, FreeSpaceFloor) {
  struct Case {
    std::optional<std::uint64_t> free;
    bool passes;
  } cases[] = {{8589934592ull, true}, {8589934591ull, false}, {std::nullopt, true}};
  for (const auto& c : cases) {
    ImageInstallWorld world;
    world.serveCatalog(world.standardCatalog());
    world.freeBytes = c.free;
    if (c.passes) {
      EXPECT_NO_THROW(world.install());
      continue;
    }
    try {
      world.install();
      ADD_FAILURE() << "no diskFull";
    } catch (const SandboxError& error) {
      EXPECT_EQ(error.code(), SandboxError::Code::diskFull);
      // 8589934591 / 1048576 is just under 8192, and integer division gives 8191.
      EXPECT_EQ(error.availableMB(), 8191u);
      EXPECT_EQ(error.text(), world.storage.path().string());
    }
    // The space check precedes the first message and the first request, so a refused install
    // leaves neither.
    EXPECT_TRUE(world.server.requests().empty());
    EXPECT_TRUE(world.events.empty());
  }
}

// A cancellation stops the running transfer, is not retried, leaves nothing
// half-installed and does not count as a download-side failure.
TEST(BaseImageDownload, CancellingStopsTheTransferAndCleansUp) {
  ImageInstallWorld world;
  ImageCatalog catalog = world.standardCatalog();
  HTTPTestServer::Response endless;
  // Without a length and with a pause between chunks, the body goes on until the client gives up.
  endless.source = HTTPTestServer::repeating('z');
  endless.omitContentLength = true;
  endless.delayBetweenChunks = std::chrono::milliseconds(20);
  world.server.serve("/img/disk.gz", endless);
  catalog.image->disk.compressedBytes = 1ll << 40;  // room for the endless body until the cancellation
  world.serveCatalog(catalog);

  CancellationToken token;
  // Waits until the server has sent some body bytes, so the cancellation hits an install that is
  // already under way.
  std::thread canceller([&] {
    testing::waitUntil([&] { return world.server.bodyBytesSent() > 0; });
    token.cancel();
  });
  std::exception_ptr error;
  try {
    world.install({}, token);
  } catch (...) {
    error = std::current_exception();
  }
  // Must come before the ASSERT below, because returning from the test with a joinable thread
  // would terminate the program.
  canceller.join();
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), OperationCancelled);
  EXPECT_FALSE(LinuxImageManager::isDownloadSideFailure(error));
  EXPECT_TRUE(world.partialFiles().empty());
  for (const char* name : kLiveFiles) {
    EXPECT_FALSE(world.exists(name)) << name;
  }
  // An empty call list shows that the install stopped before personalisation.
  EXPECT_TRUE(world.runner.calls.empty());
  // A single catalog request shows that no second attempt followed the cancellation.
  EXPECT_EQ(world.server.requestCount("/browser-images/img-catalog.json"), 1u);
}

}  // namespace
}  // namespace halcyte
