/*
 * Tests the transfer disk from both ends: what the host accepts or refuses, and whether the
 * guest's shell lines produce a disk it accepts. The fixture tests build a good disk with
 * writeTransfer, which repeats the layout arithmetic independently of the reader, and then damage
 * one part of it. The last test replaces that helper with the real guest lines run in a local
 * shell. Outcomes are compared as exact error texts, so rewording a message in the reader means
 * changing it here too.
 */
#include "SandboxEngine/image/transfer_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "Platform/core/paths.h"
#include "Platform/core/subprocess.h"
#include "Platform/crypto/sha256.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/transfer_disk_guest_lines.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {
namespace fs = std::filesystem;

// The standard fixes the output of mt19937 for a given seed, so each run sees the same bytes.
std::string randomBytes(std::size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

void writeAt(const fs::path& path, std::uint64_t offset, std::string_view bytes) {
  // Opened without O_CREAT or O_TRUNC: the file must exist already, and the bytes around the
  // written range keep their values.
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::string header(const std::string& kernelField, const std::string& initrdField) {
  char text[33];
  // Pads with spaces on the left, unlike the guest's zeros, so these cases also pass through the
  // reader's trimming. The width is a minimum: a field longer than 16 would shift the second one.
  std::snprintf(text, sizeof text, "%16s%16s", kernelField.c_str(), initrdField.c_str());
  return text;
}

// A transfer disk as the guest lines write it.
void writeTransfer(const fs::path& path, const std::string& kernel, const std::string& initrd) {
  // Starts from a blank disk each time, so neither damage nor a shorter length carries over from
  // an earlier case.
  TransferDisk::create(path);
  char sizes[33];
  std::snprintf(sizes, sizeof sizes, "%016zu%016zu", kernel.size(), initrd.size());
  writeAt(path, 0, sizes);
  writeAt(path, 32, sha256Hex(kernel) + sha256Hex(initrd));
  writeAt(path, 4096, kernel);
  // The initrd follows at the next block boundary: a kernel of 12 bytes takes one block, so the
  // initrd lands at 8192.
  writeAt(path, 4096 + (kernel.size() + 4095) / 4096 * 4096, initrd);
}

struct TransferRead : ::testing::Test {
  testing::TempDir dir;
  fs::path disk() const { return dir / "transfer.img"; }
  fs::path kernel() const { return dir / "vmlinuz.building"; }
  fs::path initrd() const { return dir / "initrd.building"; }
  std::string read(const fs::path& path) const { return readFile(path).valueOr("<missing>"); }

  // The diskCreationFailed text of a read-back, or "<ok>".
  std::string readBack() {
    try {
      // Only SandboxError is caught; a file-system error would escape and fail the test.
      TransferDisk::readBootFiles(disk(), kernel(), initrd());
    } catch (const SandboxError& e) {
      EXPECT_EQ(e.code(), SandboxError::Code::diskCreationFailed);
      return e.text();
    }
    return "<ok>";
  }
};

TEST_F(TransferRead, FilesSitWhereTheHeaderSays) {
  struct Case {
    std::size_t kernelBytes, initrdBytes;
  } cases[] = {{12345678, 4096}, {4096, 10}, {1, 1}};
  for (const auto& c : cases) {
    const std::string k = randomBytes(c.kernelBytes, 1), i = randomBytes(c.initrdBytes, 2);
    writeTransfer(disk(), k, i);
    EXPECT_EQ(readBack(), "<ok>") << c.kernelBytes;
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
    EXPECT_TRUE(read(kernel()) == k) << c.kernelBytes;
    EXPECT_TRUE(read(initrd()) == i) << c.kernelBytes;
  }
  // 12,345,678 rounds up to 12,349,440: the initrd begins at 12,353,536.
  writeTransfer(disk(), randomBytes(12345678, 3), "tail");
  std::string probe(4, '\0');
  // Reads the raw offset directly, so that an error made alike in writer and reader would still
  // show.
  int fd = ::open(disk().c_str(), O_RDONLY);
  ASSERT_EQ(::pread(fd, probe.data(), 4, 12353536), 4);
  ::close(fd);
  EXPECT_EQ(probe, "tail");
}

// Whatever the guest wrote, a bad header fails before anything is read or
// allocated, and no destination file is left.
TEST_F(TransferRead, BadHeadersAreRefused) {
  const std::string k = "kernel bytes", i = "initrd bytes";
  const std::string digests = sha256Hex(k) + sha256Hex(i);
  struct Case {
    const char* name;
    std::string header;                 // the 32 bytes at offset 0 (empty: none written)
    std::optional<std::string> digest;  // at offset 32 (absent: as written by writeTransfer)
    std::optional<std::uint64_t> length;  // truncate the disk to this many bytes
    std::string expected;
  } cases[] = {
      {"never written", std::string(32, '\0'), std::string(128, '\0'), std::nullopt,
       "Invalid sizes in transfer header: kernel='" + std::string(16, '\0') + "' initrd='" + std::string(16, '\0') + "'"},
      {"zero kernel", "0000000000000000000000000000000c", std::nullopt, std::nullopt,
       "Invalid sizes in transfer header: kernel='0000000000000000' initrd='000000000000000c'"},
      {"negative", header("-12", "12"), std::nullopt, std::nullopt,
       "Invalid sizes in transfer header: kernel='-12' initrd='12'"},
      {"not a number", header("12 kB", "12"), std::nullopt, std::nullopt,
       "Invalid sizes in transfer header: kernel='12 kB' initrd='12'"},
      {"huge", "99999999999999999999999999999999", std::nullopt, std::nullopt,
       "Boot files in transfer header do not fit the transfer disk: kernel=9999999999999999 initrd=9999999999999999 "
       "bytes"},
      {"together too large", header("67108864", "67108864"), std::nullopt, std::nullopt,
       "Boot files in transfer header do not fit the transfer disk: kernel=67108864 initrd=67108864 bytes"},
      {"not UTF-8", "\xff" + header("12", "12").substr(1), std::nullopt, std::nullopt,
       "Transfer disk has no valid header \u2014 boot file extraction failed in VM"},
      {"short disk", "", std::nullopt, 20, "Transfer disk has no valid header \u2014 boot file extraction failed in VM"},
      {"no digests", "", std::string(128, '\0'), std::nullopt,
       "Transfer disk has no boot file checksums \u2014 boot file extraction failed in VM"},
      {"initrd digest differs", "", sha256Hex(k) + sha256Hex("other"), std::nullopt,
       "Initramfs on transfer disk does not match its checksum"},
      {"kernel cut short", "", std::nullopt, 4096 + 5, "Failed to read kernel from transfer disk"},
  };
  for (const auto& c : cases) {
    // Each case begins as a valid disk and gets its damage on top, in this order: sizes, digests,
    // length.
    writeTransfer(disk(), k, i);
    if (!c.header.empty()) writeAt(disk(), 0, c.header);
    if (c.digest) writeAt(disk(), 32, *c.digest);
    if (c.length) {
      // Cutting to 20 bytes leaves the header itself incomplete. Cutting to 4101 keeps the sizes
      // and digests but only 5 of the kernel's 12 bytes.
      ASSERT_EQ(::truncate(disk().c_str(), static_cast<off_t>(*c.length)), 0);
    }
    EXPECT_EQ(readBack(), c.expected) << c.name;
    EXPECT_FALSE(fs::exists(initrd())) << c.name;
    // The initrd mismatch is found after the kernel has been copied in full, so that file rightly
    // stays. The case after it must reach the kernel copy, which removes the old file; a case
    // refused at the header would find it still there.
    if (!c.expected.starts_with("Initramfs")) {
      EXPECT_FALSE(fs::exists(kernel())) << c.name;
    }
  }
}

TEST(TransferDiskFile, CreatedSparseAtItsFullSize) {
  testing::TempDir dir;
  // The old file makes sure that create replaces what is there.
  ASSERT_TRUE(writeFileAtomically(dir / "transfer.img", "stale header"));
  TransferDisk::create(dir / "transfer.img");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "transfer.img").c_str(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), TransferDisk::kSize);
  EXPECT_LT(info.st_blocks, 64);
  try {
    TransferDisk::create(dir / "missing" / "transfer.img");
    // Reached only when create returns without an error.
    ADD_FAILURE();
  } catch (const SandboxError& e) {
    EXPECT_EQ(e.text(), "Failed to create transfer disk");
  }
}

std::string replacingAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern itself
  // cannot loop for ever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The guest lines, typed into /bin/sh with files in place of the two disks:
// the target is a real ext4 image, "mounted" by copying its /boot out with
// debugfs. The newest kernel comes back byte for byte.
TEST(TransferDiskGuestLines, RoundTripThroughTheShell) {
  auto tool = [](const char* name) -> std::string {
    for (const char* dir : {"/usr/sbin/", "/sbin/"})
      if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
    return {};
  };
  const std::string mkfs = tool("mkfs.ext4"), debugfs = tool("debugfs");
  if (mkfs.empty() || debugfs.empty()) GTEST_SKIP() << "e2fsprogs missing";
  testing::TempDir dir;
  // Neither size is a multiple of 4096. The kernel takes 302 blocks, so the guest's KBLOCKS is
  // 303, counting the header block.
  const std::string newest = randomBytes(1234567, 4), initrd = randomBytes(3000001, 5);
  fs::create_directories(dir / "root" / "boot");
  // A plain text sort would put 9 after 10 and pick this file.
  ASSERT_TRUE(writeFileAtomically(dir / "root/boot/vmlinuz-6.8.0-9-generic", "older"));
  ASSERT_TRUE(writeFileAtomically(dir / "root/boot/vmlinuz-6.8.0-10-generic", newest));  // sort -V: 10 after 9
  ASSERT_TRUE(writeFileAtomically(dir / "root/boot/initrd.img-6.8.0-10-generic", initrd));
  // The -d option fills the image from a folder while formatting, so no mount and no root rights
  // are needed.
  auto made = runSubprocess({mkfs, "-q", "-F", "-d", (dir / "root").string(), (dir / "target.img").string(), "16M"},
                            {}, std::chrono::seconds(60));
  ASSERT_TRUE(made && made->status.exitCode == 0) << (made ? made->standardError : "spawn failed");
  TransferDisk::create(dir / "transfer.img");
  fs::create_directories(dir / "mnt");

  // Shell functions take precedence over programs of the same name. In "mount -t ext4 /dev/vda
  // /mnt" the image is $3 and the target folder $4, and rdump recreates boot below that folder.
  std::string typed =
      "modprobe() { :; }\n"
      "umount() { :; }\n"
      "mount() { " + debugfs + " -R \"rdump /boot $4\" \"$3\" >/dev/null 2>&1; }\n";
  for (const char* line : TransferDiskGuest::kLines) {
    EXPECT_EQ(std::string(line).find(TransferDiskGuest::kDoneMarker), std::string::npos) << line;  // the echo cannot match
    std::string text = replacingAll(line, "/dev/vdb", (dir / "transfer.img").string());
    text = replacingAll(text, "/dev/vda", (dir / "target.img").string());
    typed += replacingAll(text, "/mnt", (dir / "mnt").string()) + "\n";
  }
  // The script goes in through standard input, as if typed. On a regular file, dd without
  // conv=notrunc cuts the output at its seek point, so the disk loses its full length here; the
  // lines write in ascending order, so no earlier part is lost.
  auto ran = runSubprocess({"/bin/sh"}, typed, std::chrono::seconds(120));
  ASSERT_TRUE(ran);
  EXPECT_NE(ran->standardOutput.find("EXTRACT_DONE\n"), std::string::npos) << ran->standardOutput << ran->standardError;
  // The size also proves the choice of kernel, since the older one has 5 bytes.
  EXPECT_NE(ran->standardOutput.find("KERNEL_SIZE=1234567 INITRD_SIZE=3000001"), std::string::npos);

  TransferDisk::readBootFiles(dir / "transfer.img", dir / "vmlinuz", dir / "initrd");
  EXPECT_TRUE(readFile(dir / "vmlinuz").valueOr("") == newest);
  EXPECT_TRUE(readFile(dir / "initrd").valueOr("") == initrd);
}

}  // namespace
}  // namespace halcyte
