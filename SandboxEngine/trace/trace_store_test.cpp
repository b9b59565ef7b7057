#include "SandboxEngine/trace/trace_store.h"

#include <gtest/gtest.h>

#include "SandboxEngine/trace/trace_test_support.h"
#include <sys/stat.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/sqlite/sqlite_database.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TraceEvent loginEvent(std::string id = "login") {
  TraceEvent event(std::move(id), 1780000000.25, "POST", "https://user@accounts.test:8443/login");
  event.statusCode = 200;
  event.duration = 0.182;
  event.requestHeaders = TraceEvent::Headers{{"Cookie", "sid=1"}, {"Content-Type", "application/x-www-form-urlencoded"}};
  event.responseHeaders = TraceEvent::Headers{{"Set-Cookie", "sid=2"}};
  event.postData = "user=a&pw=it's";
  event.responseBody = "<html>welcome</html>";
  event.responseBodyTruncated = true;
  event.tabId = 3;
  event.formFields = std::vector<TraceEvent::FormFieldSnapshot>{{"user", "text", "a"}, {"pw", "password", "it's"}};
  return event;
}

// Counts rows through a second connection, as a reader of the file would.
std::int64_t rowCount(const fs::path& database, const std::string& table) {
  auto db = SQLiteDatabase::open(database);
  EXPECT_TRUE(db);
  auto count = db->prepare("SELECT COUNT(*) FROM " + table);
  EXPECT_TRUE(count);
  EXPECT_EQ(count->step().value(), SQLiteStatement::Step::row);
  return count->int64(0);
}

class TraceStoreFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path traces_ = dir_ / "traces";
};

// The database holds cookies and passwords in clear: nobody else may read it,
// and it must not outlive the throw-away session.
TEST_F(TraceStoreFileTest, KeepsThePrivateFilesOnlyForTheLifeOfTheStore) {
  fs::path url;
  {
    TraceStore store("S1", false, traces_);
    url = store.databaseURL();
    EXPECT_EQ(url, traces_ / "halcyte-trace-S1.sqlite");
    store.insert(loginEvent());
    EXPECT_EQ(modeOf(traces_), 0700u);
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(modeOf(url.string() + suffix), 0600u) << suffix;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(url.string() + suffix)) << suffix;
}

TEST(TraceStore, ReadsBackWhatWasStored) {
  TraceStore store("S", true);
  TraceEvent full = loginEvent();
  TraceEvent truncatedWithoutBody("bare", 1780000001, "GET", "data:text/plain,hi");
  truncatedWithoutBody.responseBodyTruncated = true;
  truncatedWithoutBody.requestHeaders = TraceEvent::Headers{};
  store.insert(full);
  store.insert(truncatedWithoutBody);

  auto events = store.queryEvents(TraceFilter::all);
  ASSERT_EQ(events.size(), 2u);
  // The host name derived from the URL is stored and read back.
  full.hostname = "accounts.test";
  EXPECT_EQ(events[0], full);
  // No body row means no truncation flag; an empty header map stores no rows;
  // a URL without a host keeps no host name.
  EXPECT_EQ(events[1], TraceEvent("bare", 1780000001, "GET", "data:text/plain,hi"));
}

// A re-sent event replaces the stored one whole; stale headers, bodies and
// form fields must not survive or be doubled.
TEST_F(TraceStoreFileTest, ResentEventReplacesEveryRowOfTheEarlierOne) {
  TraceStore store("S", false, traces_);
  store.insert(loginEvent("same"));
  TraceEvent second("same", 1780000009, "GET", "https://other.test/");
  second.requestHeaders = TraceEvent::Headers{{"Accept", "*/*"}};
  second.formFields = std::vector<TraceEvent::FormFieldSnapshot>{{"q", "search", "x"}};
  store.insert(second);

  auto events = store.queryEvents(TraceFilter::all);
  ASSERT_EQ(events.size(), 1u);
  second.hostname = "other.test";
  EXPECT_EQ(events[0], second);
  EXPECT_EQ(rowCount(store.databaseURL(), "headers"), 1);
  EXPECT_EQ(rowCount(store.databaseURL(), "bodies"), 0);
  EXPECT_EQ(rowCount(store.databaseURL(), "form_snapshots"), 1);
}

// A failed events row must leave no orphan rows and keep the stored event.
TEST_F(TraceStoreFileTest, FailedEventRowRollsTheWholeEventBack) {
  TraceStore store("S", false, traces_);
  store.insert(loginEvent("same"));
  TraceEvent broken = loginEvent("same");
  broken.timestamp = NAN;  // SQLite stores NaN as NULL: the NOT NULL constraint fails
  broken.requestHeaders = TraceEvent::Headers{{"X-Broken", "1"}};
  TraceEvent orphan = loginEvent("orphan");
  orphan.timestamp = NAN;
  store.insert(broken);
  store.insert(orphan);

  auto events = store.queryEvents(TraceFilter::all);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].requestHeaders, loginEvent().requestHeaders);
  EXPECT_EQ(rowCount(store.databaseURL(), "headers"), 3);
  EXPECT_EQ(rowCount(store.databaseURL(), "bodies"), 2);
  EXPECT_EQ(rowCount(store.databaseURL(), "form_snapshots"), 2);
}

TEST_F(TraceStoreFileTest, DestroyLeavesAnEmptyUsableDatabase) {
  TraceStore store("S", false, traces_);
  store.insert(loginEvent());
  store.destroy();
  EXPECT_EQ(store.exportAsJSON(), "[]");
  EXPECT_TRUE(fs::exists(store.databaseURL()));
  EXPECT_EQ(modeOf(store.databaseURL()), 0600u);
  EXPECT_EQ(rowCount(store.databaseURL(), "events"), 0);
  store.insert(loginEvent("again"));
  EXPECT_EQ(store.eventCount(TraceFilter::all), 1);

  TraceStore memory("M", true);
  memory.insert(loginEvent());
  memory.destroy();
  EXPECT_EQ(memory.eventCount(TraceFilter::all), 0);
  memory.insert(loginEvent());
  EXPECT_EQ(memory.eventCount(TraceFilter::all), 1);
}

TEST_F(TraceStoreFileTest, ExportedDatabaseHoldsEveryCommittedEvent) {
  TraceStore store("S", false, traces_);
  for (int i = 0; i < 50; ++i) store.insert(loginEvent("e" + std::to_string(i)));
  auto copy = dir_ / "copy.sqlite";
  store.exportDatabase(copy);
  EXPECT_EQ(modeOf(copy), 0600u);
  // The copy is read without its source's write-ahead log.
  EXPECT_EQ(rowCount(copy, "events"), 50);
  EXPECT_EQ(rowCount(copy, "headers"), 150);

  // An existing destination is refused and left as it was.
  ASSERT_TRUE(writeFileAtomically(dir_ / "taken", "mine"));
  try {
    store.exportDatabase(dir_ / "taken");
    ADD_FAILURE() << "export over an existing file succeeded";
  } catch (const TraceStoreError& error) {
    EXPECT_EQ(error.code(), TraceStoreError::Code::copyFailed);
    EXPECT_EQ(error.systemCode(), EEXIST);
  }
  EXPECT_EQ(readFile(dir_ / "taken").value(), "mine");

  // A reader's export, on its own thread while the owner goes on writing, is
  // one consistent snapshot: whole events only, private, never over a file.
  auto reader = TraceStore::reader(store.databaseURL());
  std::thread writer([&store] {
    for (int i = 50; i < 300; ++i) store.insert(loginEvent("e" + std::to_string(i)));
  });
  auto snapshot = dir_ / "snapshot.sqlite";
  reader->exportDatabase(snapshot);
  writer.join();
  EXPECT_EQ(modeOf(snapshot), 0600u);
  auto events = rowCount(snapshot, "events");
  EXPECT_GE(events, 50);
  EXPECT_LE(events, 300);
  EXPECT_EQ(rowCount(snapshot, "headers"), 3 * events);
  EXPECT_THROW(reader->exportDatabase(dir_ / "taken"), TraceStoreError);
  EXPECT_EQ(readFile(dir_ / "taken").value(), "mine");
}

TEST_F(TraceStoreFileTest, InMemoryStoreRefusesADatabaseExport) {
  TraceStore store("M", true, traces_);
  store.insert(loginEvent());
  try {
    store.exportDatabase(dir_ / "copy.sqlite");
    ADD_FAILURE() << "in-memory export succeeded";
  } catch (const TraceStoreError& error) {
    EXPECT_EQ(error.code(), TraceStoreError::Code::inMemoryStore);
    EXPECT_EQ(error.systemCode(), EACCES);
    EXPECT_FALSE(error.description().empty());
  }
  EXPECT_FALSE(fs::exists(dir_ / "copy.sqlite"));
  EXPECT_FALSE(fs::exists(traces_));
}

// A store that cannot open its database says so once and then does nothing,
// without crashing, for every call.
TEST_F(TraceStoreFileTest, StoreWithoutADatabaseRefusesWritesAndAnswersEmpty) {
  ASSERT_TRUE(writeFileAtomically(dir_ / "file", "not a directory"));
  LogCapture log;
  TraceStore store("S", false, dir_ / "file" / "traces");
  EXPECT_TRUE(log.contains("[Trace-Store] failed to open database: "));
  EXPECT_FALSE(store.isOpen());
  store.insert(loginEvent());
  store.destroy();
  EXPECT_TRUE(store.queryEvents(TraceFilter::all).empty());
  EXPECT_EQ(store.eventCount(TraceFilter::all), 0);
  EXPECT_TRUE(store.distinctHostnames().empty());
  EXPECT_EQ(store.exportAsJSON(), "[]");
  EXPECT_THROW(store.exportDatabase(dir_ / "copy.sqlite"), TraceStoreError);

  TraceStore badName("../escape", false, traces_);
  EXPECT_FALSE(badName.isOpen());
}

// The default location is private to this user under the runtime directory.
TEST(TraceStore, DefaultDirectoryIsPrivateUnderTheRuntimeDirectory) {
  auto runtime = runtimeDirectory();
  ASSERT_TRUE(runtime);
  TraceStore store("D-" + std::to_string(::getpid()), false);
  EXPECT_EQ(store.databaseURL().parent_path(), *runtime / "traces");
  EXPECT_EQ(modeOf(*runtime / "traces"), 0700u);
  EXPECT_TRUE(store.isOpen());
}

}  // namespace
}  // namespace halcyte
