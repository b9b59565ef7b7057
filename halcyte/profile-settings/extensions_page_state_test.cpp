/*
 * Drives the page's state through its public operations and checks the draft's entries, the
 * message and the downloading flag. Most of the tests use a fake cache that holds each download
 * until the test finishes it, which lets them act while an add is running. The last one sends adds
 * through the real cache, a worker pool and a local HTTP server, with a hand-built package as the
 * answer.
 */
#include "halcyte/profile-settings/extensions_page_state.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "Platform/http/http_client.h"
#include "SandboxEngine/profiles/curated_extensions.h"
#include "SandboxEngine/profiles/extension_cache.h"
#include "halcyte/profile-settings/extension_id.h"
#include "testing/fake_main_executor.h"
#include "testing/http_test_server.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

const std::string kCustomID = "aaaabbbbccccddddeeeeffffgggghhhh";

// Answers each request when the test says so.
class FakeCache final : public ExtensionCacheQueue {
 public:
  // Only records the request; the page stays in its downloading state until finishDownload runs
  // the kept callback.
  void download(const std::string& id, std::function<void(std::optional<std::string>)> done) override {
    downloads.push_back(id);
    pendingDownloads.push_back(std::move(done));
  }
  // Answers within the call, so finishing a successful add also runs the naming step before
  // finishDownload returns. An ID without an entry in names counts as a package with no name.
  void extractName(const std::string& id, std::function<void(std::optional<std::string>)> done) override {
    nameRequests.push_back(id);
    done(names.count(id) ? std::optional(names[id]) : std::nullopt);
  }
  // The index counts download calls in order, those of recommended switches included, so a test
  // must know what was started earlier.
  void finishDownload(std::size_t index, std::optional<std::string> failure = std::nullopt) {
    pendingDownloads.at(index)(std::move(failure));
  }

  std::vector<std::string> downloads;
  std::vector<std::function<void(std::optional<std::string>)>> pendingDownloads;
  std::vector<std::string> nameRequests;
  std::map<std::string, std::string> names;
};

struct ExtensionsPageTest : ::testing::Test {
  ProfileSettings settings;
  int changes = 0;
  FakeCache cache;
  // Declared after the settings, the counter and the cache, which it refers to, so it is destroyed
  // before them.
  std::unique_ptr<ExtensionsPageState> page = std::make_unique<ExtensionsPageState>(
      cache, ExtensionsPageState::Access{[this]() -> ProfileSettings& { return settings; }, [this] { ++changes; }});
  const UserExtension& recommended = CuratedExtensions::all()[0];

  std::string detailURL(const std::string& id) { return "https://" + extensionStoreHost() + "/detail/x/" + id; }
};

TEST_F(ExtensionsPageTest, RecommendedSwitchesReuseTheirEntry) {
  EXPECT_FALSE(page->recommendedIsOn(recommended));
  page->setRecommended(recommended, true);
  ASSERT_EQ(settings.userExtensions.size(), 1u);
  EXPECT_TRUE(settings.userExtensions[0].curated);
  EXPECT_EQ(settings.userExtensions[0].id, recommended.id);
  EXPECT_EQ(cache.downloads, std::vector<std::string>{recommended.extensionID});
  // The switch started this download with a callback that ignores the failure, so the entry stays
  // on and no message appears.
  cache.finishDownload(0, "Failed to download extension");  // silent
  EXPECT_FALSE(page->extensionImportError());
  EXPECT_TRUE(page->recommendedIsOn(recommended));

  // Off keeps the entry and merely disables it, which is why switching on again finds it and needs
  // no new download.
  page->setRecommended(recommended, false);
  page->setRecommended(recommended, true);
  EXPECT_EQ(settings.userExtensions.size(), 1u);
  EXPECT_EQ(cache.downloads.size(), 1u) << "no second download";
  page->setRecommended(CuratedExtensions::all()[1], false);
  EXPECT_EQ(settings.userExtensions.size(), 1u) << "off without an entry does nothing";

  // Custom rows act by their row id; removal takes every entry of that id.
  UserExtension custom("Custom", kCustomID, false);
  // The same object is pushed twice to get two entries with one row id. They sit at positions 1
  // and 2, behind the recommended entry at 0.
  settings.userExtensions.push_back(custom);
  settings.userExtensions.push_back(custom);
  page->setCustomEnabled(custom.id, false);
  EXPECT_FALSE(settings.userExtensions[1].enabled);
  EXPECT_TRUE(settings.userExtensions[2].enabled) << "the first entry of that id";
  page->removeCustom(custom.id);
  EXPECT_EQ(settings.userExtensions.size(), 1u);
}

TEST_F(ExtensionsPageTest, AddRefusesBadAndKnownIDsAndRunsOneAtATime) {
  const std::string host = extensionStoreHost();
  page->openURLField();
  // In turn: empty text, an ID in capitals, bytes that are not UTF-8, and an address with two path
  // parts before the ID, where only one is allowed.
  for (std::string bad : {std::string(""), std::string("DDKJIAHEJLHFCAFBDDMGIAHCPHECMPFH"), std::string("\xff\xfe", 2),
                          "https://" + host + "/detail/x/../" + kCustomID}) {
    page->setExtensionURL(bad);
    page->submitURLField();
    EXPECT_EQ(page->extensionImportError(),
              "Invalid Chrome Web Store URL. Expected format: " + host + "/detail/.../EXTENSION_ID")
        << bad;
  }
  // On and then off leaves a disabled entry in the list, and its download takes index 0 in the
  // fake cache.
  page->setRecommended(recommended, true);
  page->setRecommended(recommended, false);
  page->setExtensionURL(detailURL(recommended.extensionID));
  page->addExtensionFromURL();
  EXPECT_EQ(page->extensionImportError(), "This extension is already added.") << "even while disabled";

  // A bare ID with white space around it is accepted as an address.
  page->setExtensionURL(" " + kCustomID + "\n");
  EXPECT_TRUE(page->canAdd());
  page->addExtensionFromURL();
  EXPECT_FALSE(page->extensionImportError());
  EXPECT_TRUE(page->extensionDownloading());
  EXPECT_FALSE(page->canAdd());
  // Both ways into the add are tried while one is running, and neither may reach the cache.
  page->submitURLField();
  page->addExtensionFromURL();
  EXPECT_EQ(cache.downloads.size(), 2u) << "the recommended one and this one; no second add";

  // Cancel closes the row; the download goes on and still lands.
  page->cancelURLField();
  EXPECT_TRUE(page->extensionDownloading());
  // The name has to be there before the download ends, because the fake looks it up during
  // finishDownload.
  cache.names[kCustomID] = "Custom Tool";
  // Index 1 is the custom add; index 0 belongs to the recommended switch above.
  cache.finishDownload(1);
  ASSERT_EQ(settings.userExtensions.size(), 2u);
  EXPECT_EQ(settings.userExtensions[1].name, "Custom Tool");
  EXPECT_FALSE(settings.userExtensions[1].curated);
  EXPECT_TRUE(settings.userExtensions[1].enabled);
  EXPECT_FALSE(page->extensionDownloading());
  EXPECT_FALSE(page->showExtensionURLField());
}

TEST_F(ExtensionsPageTest, AFailedDownloadKeepsTheRowAndANamelessPackageIsNamedByItsID) {
  page->openURLField();
  page->setExtensionURL(detailURL(kCustomID));
  page->addExtensionFromURL();
  cache.finishDownload(0, "Failed to download extension");
  // The page puts its own prefix before the cache's text, and here the two read alike, so the
  // phrase appears twice.
  EXPECT_EQ(page->extensionImportError(), "Failed to download extension: Failed to download extension");
  EXPECT_FALSE(page->extensionDownloading());
  EXPECT_TRUE(page->showExtensionURLField());
  EXPECT_EQ(page->extensionURL(), detailURL(kCustomID));
  EXPECT_TRUE(settings.userExtensions.empty());

  // The address is still in the field after the failure, so the add is repeated without entering
  // it again. This second request has index 1.
  page->addExtensionFromURL();
  EXPECT_FALSE(page->extensionImportError()) << "the next add clears the message";
  cache.finishDownload(1);
  ASSERT_EQ(settings.userExtensions.size(), 1u);
  EXPECT_EQ(settings.userExtensions[0].name, kCustomID);
  EXPECT_EQ(page->extensionURL(), "");
}

// A recommended switch turned on during the add's download: one entry, enabled.
TEST_F(ExtensionsPageTest, ADownloadEndingAfterTheSameIDWasAddedReusesThatEntry) {
  page->setExtensionURL(recommended.extensionID);
  page->addExtensionFromURL();
  page->setRecommended(recommended, true);
  // Switched off again before the add ends, so that the enabled flag checked below can only come
  // from the add's own answer.
  page->setRecommended(recommended, false);
  // Index 0 is the add. The switch started download 1, which is left unanswered, and the custom
  // add further down becomes 2.
  cache.finishDownload(0);
  ASSERT_EQ(settings.userExtensions.size(), 1u);
  EXPECT_TRUE(settings.userExtensions[0].curated);
  EXPECT_TRUE(settings.userExtensions[0].enabled);
  EXPECT_FALSE(page->extensionDownloading());

  // An answer after the editor is gone is dropped.
  page->setExtensionURL(kCustomID);
  page->addExtensionFromURL();
  // Destroys the state while download 2 is pending; the callback the fake still holds then finds
  // its weak pointer expired and leaves the settings alone.
  page.reset();
  cache.finishDownload(2);
  EXPECT_EQ(settings.userExtensions.size(), 1u);
}

// A CRX3 package around a zip holding `manifest`.
std::string crxWithManifest(const std::string& manifest) {
  std::string zip;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  // The write callback appends every block libarchive hands over to the string, and reports the
  // full size as written.
  archive_write_open(
      writer, &zip, nullptr,
      [](archive*, void* out, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
        return la_ssize_t(size);
      },
      nullptr);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "manifest.json");
  archive_entry_set_size(entry, la_int64_t(manifest.size()));
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  archive_write_header(writer, entry);
  archive_write_data(writer, manifest.data(), manifest.size());
  archive_entry_free(entry);
  // Closing writes out the end of the zip, including its central directory, so the string is
  // complete only after this call.
  archive_write_close(writer);
  archive_write_free(writer);
  std::string package = "Cr24";
  // After the magic come the version, 3, and the header length, 4, each as four bytes with the
  // lowest first: 3 becomes 03 00 00 00. The length must match the four bytes of "head" that stand
  // in for the header, since the zip is expected right behind them.
  for (std::uint32_t value : {3u, 4u})
    for (int shift = 0; shift < 32; shift += 8) package += char((value >> shift) & 0xff);
  return package + "head" + zip;
}

// The add operation through the real cache on its serial queue, against a loopback update service.
TEST(ExtensionsPageCache, AddsThroughTheRealCache) {
  testing::HTTPTestServer server;
  testing::TempDir root;
  std::unique_ptr<HTTPClient> http = makeCurlHTTPClient();
  ExtensionCache cache(root.path(), *http, server.baseURL());
  // A single worker, so the cache's jobs run one after another.
  WorkerPool pool(1);
  testing::FakeMainExecutor executor;
  SerialExtensionCacheQueue queue(cache, pool, executor);
  ProfileSettings settings;
  ExtensionsPageState page(queue, {[&]() -> ProfileSettings& { return settings; }, [] {}});

  // One package with a name, one whose manifest has none, an empty body sent with status 200, and
  // a server error. The last two must both end as failed downloads.
  std::map<std::string, testing::HTTPTestServer::Response> packages = {
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", testing::HTTPTestServer::Response::text(
                                               200, crxWithManifest(R"({"name": "Named Tool", "version": "1"})"))},
      {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
       testing::HTTPTestServer::Response::text(200, crxWithManifest(R"({"version": "1"})"))},
      {"cccccccccccccccccccccccccccccccc", testing::HTTPTestServer::Response::text(200, "")},
      {"dddddddddddddddddddddddddddddddd", testing::HTTPTestServer::Response::text(500, "down")},
  };
  server.serve("/service/update2/crx", [&](const testing::HTTPTestServer::Request& request) {
    for (auto& [id, response] : packages) {
      // The ID arrives inside an encoded parameter, where %3D is "=" and %26 is "&". Matching both
      // ends means that the whole ID has to agree.
      if (request.target.find("id%3D" + id + "%26") != std::string::npos) return response;
    }
    return testing::HTTPTestServer::Response::text(404, "");
  });
  struct Row {
    std::string id;
    std::optional<std::string> name;   // the new entry's name; none: no entry
    std::optional<std::string> error;
  };
  const std::string failed = "Failed to download extension: Failed to download extension";
  std::vector<Row> rows = {
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "Named Tool", std::nullopt},
      {"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", std::nullopt},
      {"cccccccccccccccccccccccccccccccc", std::nullopt, failed},
      {"dddddddddddddddddddddddddddddddd", std::nullopt, failed},
  };
  for (const auto& row : rows) {
    // The rows share one page and one settings object, so the list keeps growing and each row is
    // measured against the count before it.
    std::size_t before = settings.userExtensions.size();
    page.setExtensionURL(row.id);
    page.addExtensionFromURL();
    // The executor's pending work is run on the test's own thread before each look at the flag.
    // Without that the answers would not land and the wait would run out.
    ASSERT_TRUE(testing::waitUntil([&] {
      executor.runPending();
      return !page.extensionDownloading();
    })) << row.id;
    // This also shows that no message is carried over from one row to the next, because each add
    // clears it first.
    EXPECT_EQ(page.extensionImportError(), row.error) << row.id;
    if (row.name) {
      ASSERT_EQ(settings.userExtensions.size(), before + 1) << row.id;
      EXPECT_EQ(settings.userExtensions.back().name, *row.name);
      EXPECT_TRUE(cache.cachedPath(row.id)) << "the package stays in the cache";
    } else {
      EXPECT_EQ(settings.userExtensions.size(), before) << row.id;
    }
  }
}

}  // namespace
}  // namespace halcyte
