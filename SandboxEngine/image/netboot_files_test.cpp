/*
 * Runs the netboot download from end to end against local HTTP and HTTPS servers, with tar
 * archives and stub kernels built in memory, and checks pin parsing and kernel extraction on their
 * own. The NetbootTest fixture ties this together: publish() puts an archive and checksum on the
 * server and records a pin, and run() copies the recorded pins into a source and downloads into a
 * temporary folder. A test must therefore publish or set pins before it calls run(). Failures are
 * compared by their texts, and most failure cases also check that a kernel already in place
 * survives.
 */
#include "SandboxEngine/image/netboot_files.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>

#include "Platform/core/log.h"
#include "Platform/crypto/sha256.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "testing/gzip_test_file.h"
#include "testing/http_test_server.h"
#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using testing::HTTPTestServer;

// A missing file reads as an empty string, so comparing with a non-empty expected text also proves
// that the file exists.
std::string readFixtureFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on.
void writeFixtureFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The generator's sequence is fixed by the standard, so one seed gives the same bytes on each run
// and platform.
std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
  return bytes;
}

// A .tar.gz with the given members (regular files).
std::string netbootTarball(const std::map<std::string, std::string>& members) {
  std::string bytes;
  archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open(
      writer, &bytes, nullptr,
      [](archive*, void* target, const void* data, size_t size) -> la_ssize_t {
        // libarchive hands back the pointer given at opening, here the string that collects the
        // output. Returning the full size tells it that the whole block was taken.
        static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr);
  for (const auto& [name, content] : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    // The tar header records the size ahead of the data, so it has to be set before the header is
    // written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_write_header(writer, entry);
    archive_write_data(writer, content.data(), content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the last compressed blocks into the string; returning it any earlier would
  // give a cut archive.
  archive_write_close(writer);
  archive_write_free(writer);
  return bytes;
}

// Turns each outcome into a string, so one comparison covers both the kind of error and its text.
// The "other" prefixes keep a different exception with similar words from passing as the expected
// one.
std::string diskCreationText(const std::function<void()>& run) {
  try {
    run();
  } catch (const SandboxError& error) {
    if (error.code() == SandboxError::Code::diskCreationFailed) return error.text();
    return "other SandboxError: " + error.description();
  } catch (const std::exception& error) {
    return std::string("other: ") + error.what();
  }
  return "no error";
}

// The EFI stub shape: random bytes, a gzip member of the payload, then more
// random bytes.
std::string stubKernel(const std::string& payload) {
  // The leading bytes must not contain 1F 8B 08, or extraction would start there and not at the
  // real member. Fixed seeds keep that from varying between runs, so check it again when changing
  // a seed or length.
  return randomBytes(4096, 1) + testing::gzipMember(payload) + randomBytes(3000, 2);
}

class NetbootTest : public ::testing::Test {
 protected:
  NetbootSource source(const std::string& architecture) {
    NetbootSource s;
    // Cuts the last character of the base URL, because releasesBase() puts its own slash directly
    // after the origin.
    s.cdnOrigin = server.baseURL().substr(0, server.baseURL().size() - 1);
    s.architecture = architecture;
    return s;
  }
  std::string path(const NetbootSource& s, const std::string& suffix = "") {
    // The release folder is spelled out here and not taken from the code under test, so a changed
    // version shows up as a path the server does not serve.
    return "/alpine/v3.22/releases/" + s.architecture + "/" + s.archiveName() + suffix;
  }
  // Serves the archive and pins its digest (unless `pin` names another one).
  void publish(const NetbootSource& s, const std::string& archive, std::optional<std::string> checksum = {},
               std::optional<std::string> pin = {}) {
    // Goes into the fixture's map, not into the source passed in; run() carries it over. By
    // default the pin matches the archive, which lets a test get past verification to the step it
    // is about.
    pins[s.archiveName()] = pin.value_or(sha256Hex(archive));
    serve(server, s, archive, checksum);
  }
  // Serves the archive and its checksum on `on`, pinning nothing.
  void serve(HTTPTestServer& on, const NetbootSource& s, const std::string& archive,
             std::optional<std::string> checksum = {}) {
    on.serve(path(s), HTTPTestServer::Response::text(200, archive));
    // The default body has the form sha256sum prints: digest, two blanks, name. Passing a checksum
    // replaces the whole body, not just the digest.
    on.serve(path(s, ".sha256"),
             HTTPTestServer::Response::text(200, checksum.value_or(sha256Hex(archive) + "  " + s.archiveName() + "\n")));
  }
  void run(NetbootSource s, std::vector<ProgressEvent>* events = nullptr) {
    // Overwrites pins the source already had, in a copy, so the caller's source is unchanged. With
    // an empty map the run is an unpinned one.
    s.pinnedSHA256 = pins;
    downloadNetbootFiles(dir.path(), dir / "netboot-vmlinuz", dir / "netboot-initramfs",
                         [&](const ProgressEvent& e) {
                           if (events) events->push_back(e);
                         },
                         HTTPClient::shared(), s);
  }

  HTTPTestServer server;
  testing::TempDir dir;
  std::map<std::string, std::string> pins;
};

TEST_F(NetbootTest, Arm64KernelPayloadIsExtractedAndScratchFilesGo) {
  auto s = source("aarch64");
  std::string payload = randomBytes(300000, 7);
  // One initramfs name starts with "./" to cover the prefix stripping, and a third member shows
  // that unwanted entries do no harm.
  publish(s, netbootTarball({{"boot/vmlinuz-virt", stubKernel(payload)}, {"./boot/initramfs-virt", "INITRAMFS"},
                      {"boot/config-virt", "x"}}));
  std::vector<ProgressEvent> events;
  run(s, &events);
  EXPECT_EQ(readFixtureFile(dir / "netboot-vmlinuz"), payload);
  EXPECT_EQ(readFixtureFile(dir / "netboot-initramfs"), "INITRAMFS");
  for (const char* gone : {"netboot-extract", "kernel-raw", "alpine-netboot-3.22.3-aarch64.tar.gz",
                           "alpine-netboot-3.22.3-aarch64.tar.gz.sha256"})
    EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  std::vector<std::string> messages;
  bool sawDownload = false;
  for (auto& e : events) {
    // Messages are collected apart from the download events, whose number depends on how the body
    // arrives in chunks. The messages must match in order, while one download event is enough.
    if (e.kind == ProgressEvent::Kind::message) messages.push_back(e.text);
    sawDownload = sawDownload || e.kind == ProgressEvent::Kind::download;
  }
  EXPECT_TRUE(sawDownload);
  EXPECT_EQ(messages, (std::vector<std::string>{"Downloading checksum...", "Downloading the tools\u2026",
                                                "Verifying checksum...", "Unpacking the tools\u2026",
                                                "Extracting raw kernel..."}));
}

TEST_F(NetbootTest, X86KernelBootsAsItIs) {
  auto s = source("x86_64");
  // Holds a gzip member on purpose: if the x86_64 path extracted by mistake, the result would be
  // just "payload" and the comparison would fail.
  std::string bzImage = stubKernel("payload");
  std::string archive = netbootTarball({{"boot/vmlinuz-virt", bzImage}, {"boot/initramfs-virt", "INITRAMFS"}});
  publish(s, archive, sha256Hex(archive));  // a checksum file with the digest alone
  run(s);
  EXPECT_EQ(readFixtureFile(dir / "netboot-vmlinuz"), bzImage);

  // A server that publishes its digest in upper case agrees with the pin.
  fs::remove(dir / "netboot-vmlinuz");
  std::string upper = sha256Hex(archive);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publish(s, archive, upper + " *" + s.archiveName() + "\n");
  run(s);
  EXPECT_EQ(readFixtureFile(dir / "netboot-vmlinuz"), bzImage);
}

TEST_F(NetbootTest, FailuresAndTheirTexts) {
  auto s = source("aarch64");
  std::string good = netbootTarball({{"boot/vmlinuz-virt", stubKernel("k")}, {"boot/initramfs-virt", "i"}});
  // Stands for the kernel of an earlier successful run; no failure below may replace it.
  writeFixtureFile(dir / "netboot-vmlinuz", "previous kernel");

  // "text" is only the beginning of the expected message, since the full mismatch texts go on with
  // digests. "checksum" and "pin" left empty mean the archive's own digest, so such a case gets
  // through verification and fails later.
  struct Case {
    const char* name;
    std::string archive;
    std::optional<std::string> checksum;
    std::optional<std::string> pin;
    std::string text;
  } cases[] = {
      {"short token", good, std::string("abc123  file"), std::nullopt, "Invalid SHA-256 checksum file"},
      {"another archive's digest", good, sha256Hex("other"), std::nullopt,
       "Checksum mismatch for alpine-netboot-3.22.3-aarch64.tar.gz: expected "},
      // The server publishes the digest of what it serves; the pin decides.
      {"served archive is not the pinned one", netbootTarball({{"boot/vmlinuz-virt", stubKernel("evil")}}),
       sha256Hex(netbootTarball({{"boot/vmlinuz-virt", stubKernel("evil")}})), sha256Hex(good),
       "Checksum mismatch for alpine-netboot-3.22.3-aarch64.tar.gz: expected " + sha256Hex(good)},
      {"missing member", netbootTarball({{"boot/vmlinuz-virt", stubKernel("k")}}), std::nullopt, std::nullopt,
       "Failed to extract netboot tarball"},
      {"not an archive", "plain text", std::nullopt, std::nullopt, "Failed to extract netboot tarball"},
      {"no gzip stream", netbootTarball({{"boot/vmlinuz-virt", randomBytes(5000, 3)}, {"boot/initramfs-virt", "i"}}),
       std::nullopt, std::nullopt, "Could not find gzip stream in EFI stub kernel"},
  };
  for (const auto& c : cases) {
    publish(s, c.archive, c.checksum, c.pin);
    // Searching backwards from position 0 can only match at the start, so a result of 0 means that
    // the message begins with the expected text.
    EXPECT_EQ(diskCreationText([&] { run(s); }).rfind(c.text, 0), 0u) << c.name;
    EXPECT_EQ(readFixtureFile(dir / "netboot-vmlinuz"), "previous kernel") << c.name;
    // These cases fail on the published checksum, before the archive is requested. They have to
    // stay ahead of the cases that fail while unpacking, which leave their verified archive in the
    // shared folder.
    if (c.text.rfind("Checksum mismatch", 0) == 0) {
      EXPECT_FALSE(fs::exists(dir / s.archiveName()));
    }
  }
}

// Without a pin the server's checksum is all there is, and only HTTPS makes
// it the named server's: over HTTPS a damaged transfer is still refused, an
// intact one is used and the log says which check ran; plain HTTP, or a
// redirect to it, is refused before anything is used.
TEST_F(NetbootTest, AnUnpinnedArchiveIsTakenOnlyOverHTTPS) {
  auto ca = testing::makeTestCA("Netboot CDN CA");
  HTTPTestServer cdn{HTTPTestServer::TLSOptions{testing::makeTestLeaf("127.0.0.1", ca, true), std::nullopt}};
  auto s = source("aarch64");
  s.cdnOrigin = cdn.baseURL().substr(0, cdn.baseURL().size() - 1);
  // The test certificate authority is in no system store, so without this the HTTPS connection
  // itself would fail.
  s.trustedCertificatesPEM = ca.certificatePEM;
  std::string good = netbootTarball({{"boot/vmlinuz-virt", stubKernel("k")}, {"boot/initramfs-virt", "i"}});
  writeFixtureFile(dir / "netboot-vmlinuz", "previous kernel");
  LogCapture log;

  // The checksum belongs to the archive without the extra byte, which imitates a damaged transfer:
  // the published digest is accepted, and the comparison after the download fails.
  serve(cdn, s, good + "x", sha256Hex(good));
  EXPECT_EQ(diskCreationText([&] { run(s); }).rfind("Checksum mismatch", 0), 0u);
  EXPECT_EQ(readFixtureFile(dir / "netboot-vmlinuz"), "previous kernel");

  // A redirect from the HTTPS server to a plain one is refused unfollowed.
  serve(server, s, good);
  HTTPTestServer::Response moved;
  moved.status = 302;
  moved.headers = {{"Location", server.url(path(s, ".sha256").substr(1))}};
  cdn.serve(path(s, ".sha256"), moved);
  const std::string refusal = "No pinned SHA-256 for alpine-netboot-3.22.3-aarch64.tar.gz in vm-setup/netboot-sha256, and ";
  // The message names the redirect's target and not the HTTPS origin, as that target is what was
  // refused.
  EXPECT_EQ(diskCreationText([&] { run(s); }), refusal + server.url(path(s, ".sha256").substr(1)) +
                                                   " is not HTTPS: an archive without a pin is taken only over HTTPS");
  EXPECT_EQ(server.requestCount(path(s, ".sha256")), 0u);
  // The run before this one left its checksum file behind, so this shows that the refusal deletes
  // an older file too.
  EXPECT_FALSE(fs::exists(dir / (s.archiveName() + ".sha256")));
  EXPECT_EQ(readFixtureFile(dir / "netboot-vmlinuz"), "previous kernel");

  // A pinned archive may come through that hop: the pin decides.
  cdn.serve(path(s), HTTPTestServer::Response::text(200, good));
  pins[s.archiveName()] = sha256Hex(good);
  run(s);
  // The checksum redirect is still installed, so this one request proves that a pinned download
  // followed it to plain HTTP.
  EXPECT_EQ(server.requestCount(path(s, ".sha256")), 1u);
  EXPECT_NE(readFixtureFile(dir / "netboot-vmlinuz"), "previous kernel");
  // Back to the unpinned state for the remaining steps, with the old kernel restored so that a
  // change can be seen again.
  pins.clear();
  writeFixtureFile(dir / "netboot-vmlinuz", "previous kernel");

  // Plain HTTP from the start: not one request.
  auto plain = source("aarch64");
  // Counted beforehand, because the pinned run above already sent a request to this server.
  std::size_t requests = server.requests().size();
  EXPECT_EQ(diskCreationText([&] { run(plain); }),
            refusal + plain.cdnOrigin + " is not HTTPS: an archive without a pin is taken only over HTTPS");
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_EQ(readFixtureFile(dir / "netboot-vmlinuz"), "previous kernel");

  // The server's own checksum in upper case is its digest all the same.
  std::string upper = sha256Hex(good);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Serving the path again replaces the redirect with a direct answer from the HTTPS server.
  serve(cdn, s, good, upper);
  run(s);
  EXPECT_NE(readFixtureFile(dir / "netboot-vmlinuz"), "previous kernel");
  EXPECT_TRUE(log.contains("[Netboot] no pinned SHA-256 for alpine-netboot-3.22.3-aarch64.tar.gz in "
                           "vm-setup/netboot-sha256: checked against the server's checksum only"))
      << log.text();
}

TEST(NetbootPins, PinsAreReadInEitherCaseAndAMalformedLineRefusesTheList) {
  const std::string lower(64, 'a');
  // Mixes the accepted forms: comments plain and indented, blank lines, Unix and Windows line
  // ends, blanks or a tab between the fields, and the "*" mark. The expected keys have no mark and
  // the digests are in lower case.
  auto pins = NetbootSource::parsePins("# comment\n\n \t\n  # indented\r\n" + lower + "  alpine.tar.gz\n" +
                                       std::string(64, 'A') + "  upper.tar.gz\r\n" + std::string(32, 'C') +
                                       std::string(32, 'd') + "\tmixed.tar.gz\n" + lower + " *binary.tar.gz\n");
  ASSERT_TRUE(pins);
  EXPECT_EQ(*pins, (std::map<std::string, std::string>{{"alpine.tar.gz", lower},
                                                       {"upper.tar.gz", lower},
                                                       {"mixed.tar.gz", std::string(32, 'c') + std::string(32, 'd')},
                                                       {"binary.tar.gz", lower}}));

  const std::string notAPin = "vm-setup/netboot-sha256 line 3 is not a \"<64 hex digits>  <archive name>\" pin";
  struct Case {
    const char* name;
    std::string line;
    std::string text;
  } cases[] = {
      {"a short digest", std::string(63, 'b') + "  short.tar.gz", notAPin},
      {"a character that is no hex digit", std::string(63, 'b') + "g  x.tar.gz", notAPin},
      {"no name", lower, notAPin},
      {"two names", lower + "  two names", notAPin},
      {"the name first", "x.tar.gz  " + lower, notAPin},
      {"a binary marker without a name", lower + " *", notAPin},
      {"a second pin for one name, once marked binary", std::string(64, 'b') + " *first.tar.gz",
       "vm-setup/netboot-sha256 line 3 pins first.tar.gz a second time"},
      {"a second pin for one name", std::string(64, 'b') + "  first.tar.gz",
       "vm-setup/netboot-sha256 line 3 pins first.tar.gz a second time"},
  };
  for (const auto& c : cases) {
    auto refused = NetbootSource::parsePins("# pins\n" + lower + "  first.tar.gz\n" + c.line + "\n");
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().text(), c.text) << c.name;
  }
}

// A pin file that cannot be parsed turns pinning off for nothing: it is
// refused loudly, and every download fails with its fault before a request.
TEST_F(NetbootTest, AMalformedPinFileRefusesEveryDownload) {
  auto s = source("x86_64");
  // Absence is not a fault: it yields neither pins nor a refusal.
  s.readPinFile(dir / "no-such-file");
  EXPECT_TRUE(s.pinnedSHA256.empty());
  EXPECT_FALSE(s.pinFileRefusal);

  writeFixtureFile(dir / "netboot-sha256", std::string(64, 'E') + "  " + s.archiveName() + "\n");
  s.readPinFile(dir / "netboot-sha256");
  EXPECT_EQ(s.pinnedSHA256, (std::map<std::string, std::string>{{s.archiveName(), std::string(64, 'e')}}));

  LogCapture log;
  writeFixtureFile(dir / "netboot-sha256", "# pins\n" + std::string(64, 'E') + " " + s.archiveName() + " extra\n");
  s.readPinFile(dir / "netboot-sha256");
  // The successful read before had stored a pin; it must be gone and not linger beside the
  // refusal.
  EXPECT_TRUE(s.pinnedSHA256.empty());
  const std::string fault = "vm-setup/netboot-sha256 line 2 is not a \"<64 hex digits>  <archive name>\" pin";
  EXPECT_EQ(s.pinFileRefusal, fault);
  EXPECT_TRUE(log.contains("[Netboot] pin file refused: " + fault)) << log.text();
  // A complete archive is on the server, so the refusal is the only thing that can stop the
  // download. The recorded pin is dropped, and the source goes to the function directly with an
  // empty progress callback.
  publish(s, netbootTarball({{"boot/vmlinuz-virt", "KERNEL"}, {"boot/initramfs-virt", "INITRAMFS"}}));
  pins.clear();
  EXPECT_EQ(diskCreationText([&] {
              downloadNetbootFiles(dir.path(), dir / "netboot-vmlinuz", dir / "netboot-initramfs", {},
                                   HTTPClient::shared(), s);
            }),
            fault);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(dir / "netboot-vmlinuz"));
}

TEST_F(NetbootTest, EnsureDownloadsOnlyWhenAFileIsMissing) {
  auto s = source("x86_64");
  publish(s, netbootTarball({{"boot/vmlinuz-virt", "KERNEL"}, {"boot/initramfs-virt", "INITRAMFS"}}));
  // One file alone does not count as an installed environment, so the leftover must be overwritten
  // with the downloaded kernel.
  writeFixtureFile(dir / "netboot-vmlinuz", "leftover");
  // ensureNetbootFiles is called without run(), so the pins have to be copied by hand; the server
  // is plain HTTP and would be refused without them.
  s.pinnedSHA256 = pins;
  std::vector<ProgressEvent> events;
  auto record = [&](const ProgressEvent& e) { events.push_back(e); };
  ensureNetbootFiles(dir.path(), record, HTTPClient::shared(), s);
  EXPECT_EQ(readFixtureFile(dir / "netboot-vmlinuz"), "KERNEL");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), ProgressEvent::message("Customizing the image: downloading tools\u2026"));
  std::size_t requests = server.requests().size();
  events.clear();
  // Both files exist now, so the second call has to return without a request and without a
  // progress event.
  ensureNetbootFiles(dir.path(), record, HTTPClient::shared(), s);
  EXPECT_EQ(server.requests().size(), requests);
  EXPECT_TRUE(events.empty());
}

TEST_F(NetbootTest, NotFoundLeavesTheErrorPage) {
  auto s = source("aarch64");
  // Pin and served checksum agree, which takes the run past the first comparison to the archive
  // request that answers 404.
  pins[s.archiveName()] = std::string(64, 'a');
  server.serve(path(s, ".sha256"), HTTPTestServer::Response::text(200, std::string(64, 'a')));
  server.serve(path(s), HTTPTestServer::Response::text(404, "no such release"));
  try {
    run(s);
    // Returns from the test and does not throw, so the handler below does not catch it.
    FAIL() << "no error";
  } catch (const SandboxError& error) {
    EXPECT_EQ(error.code(), SandboxError::Code::downloadFailed);
    EXPECT_EQ(error.text(), "HTTP 404");
  }
  EXPECT_EQ(readFixtureFile(dir / s.archiveName()), "no such release");
}

// A missing or cut gzip stream never promotes anything, not even a stale
// "kernel-raw" left by an earlier run; trailing bytes after a complete
// member are fine.
TEST(ExtractRawKernel, OnlyACompleteFirstMemberIsPromoted) {
  testing::TempDir dir;
  std::string payload = randomBytes(200000, 9);
  std::string member = testing::gzipMember(payload);
  writeFixtureFile(dir / "kernel", "old");

  writeFixtureFile(dir / "kernel-raw", "stale from an earlier run");
  // Half a member has a valid signature but no end, so inflation starts and then runs out of
  // input.
  writeFixtureFile(dir / "stub", randomBytes(1000, 4) + member.substr(0, member.size() / 2));
  EXPECT_EQ(diskCreationText([&] { extractRawKernel(dir / "stub", dir / "kernel"); }), "Failed to decompress kernel");
  EXPECT_EQ(readFixtureFile(dir / "kernel"), "old");
  // Covers both ways the file could remain: the stale copy from before and the partial output of
  // this run.
  EXPECT_FALSE(fs::exists(dir / "kernel-raw"));

  std::string corrupt = member;
  // The damage sits in the middle, so the signature is still found and the failure comes from the
  // data or from the check value at the end.
  corrupt[corrupt.size() / 2] ^= 0x55;
  writeFixtureFile(dir / "stub", corrupt);
  EXPECT_EQ(diskCreationText([&] { extractRawKernel(dir / "stub", dir / "kernel"); }), "Failed to decompress kernel");

  // The image has 13 bytes and the signature starts at offset 10, too near the end for the search
  // to consider it.
  writeFixtureFile(dir / "stub", randomBytes(10, 5) + "\x1f\x8b\x08");  // a signature in the last three bytes
  EXPECT_EQ(diskCreationText([&] { extractRawKernel(dir / "stub", dir / "kernel"); }),
            "Could not find gzip stream in EFI stub kernel");

  // Inflation stops at the end of the first member, so neither the second member's text nor the
  // trailing bytes may appear in the kernel.
  writeFixtureFile(dir / "stub", member + testing::gzipMember("second member") + "trailing");
  extractRawKernel(dir / "stub", dir / "kernel");
  EXPECT_EQ(readFixtureFile(dir / "kernel"), payload);
}

}  // namespace
}  // namespace halcyte
