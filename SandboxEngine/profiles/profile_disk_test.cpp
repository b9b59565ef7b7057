#include "SandboxEngine/profiles/profile_disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "SandboxEngine/base/sandbox_error.h"
#include "testing/memory_keychain.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

class ProfileDiskTest : public ::testing::Test {
 protected:
  ProfileDisk diskWithFree(std::optional<std::uint64_t> free) {
    return ProfileDisk(keychain_, [free](const std::filesystem::path&) { return free; });
  }

  testing::TempDir dir_;
  testing::MemoryKeychain keychain_;
  UUID id_ = UUID::random();
  std::filesystem::path image_ = dir_ / "profiles" / "X" / "image" / "profile.img";
};

// The image is a sparse 1 GiB file with mode 0644, and a 64-hex-digit key is stored for the profile.
TEST_F(ProfileDiskTest, CreatesASparseImageAndAKey) {
  ProfileDisk disk = diskWithFree(2ull << 30);
  disk.createDisk(id_, image_, ProfileDisk::defaultSizeGB);
  struct stat st {};
  ASSERT_EQ(::stat(image_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(1) << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto key = keychain_.read("com.halcyte.profile-key", id_.string());
  ASSERT_TRUE(key.ok() && key->has_value());
  EXPECT_EQ((*key)->size(), 64u);
  EXPECT_EQ((*key)->find_first_not_of("0123456789abcdef"), std::string::npos);

  // Re-creating keeps the key; asking twice gives the same key.
  std::string first = disk.keyForProfile(id_);
  disk.createDisk(id_, image_, 1);
  EXPECT_EQ(disk.keyForProfile(id_), first);
  EXPECT_EQ(**key, first);
}

// Below 1 GiB free nothing is created and diskFull names the MiB and the folder.
TEST_F(ProfileDiskTest, RefusesWhenTheVolumeIsNearlyFull) {
  ProfileDisk disk = diskWithFree(900ull << 20);
  try {
    disk.createDisk(id_, image_, 1);
    FAIL() << "no error";
  } catch (const SandboxError& error) {
    EXPECT_EQ(error.code(), SandboxError::Code::diskFull);
    EXPECT_EQ(error.availableMB(), 900u);
    EXPECT_EQ(error.text(), image_.parent_path().string());
  }
  EXPECT_FALSE(ProfileDisk::diskExists(image_));
  EXPECT_EQ(keychain_.itemCount(), 0u);
}

// An unreadable keychain or a refused key is an error, and an existing key is
// never replaced. A refused key leaves no image, which a later window would
// take for a disk that once held a session.
TEST_F(ProfileDiskTest, NeverReplacesAKeyItCannotRead) {
  ProfileDisk disk = diskWithFree(std::nullopt);
  keychain_.unavailable = true;
  EXPECT_THROW(disk.keyForProfile(id_), SandboxError);
  keychain_.unavailable = false;
  ASSERT_TRUE(keychain_.write(ProfileDisk::keyService, id_.string(), "\xff\xfe").ok());
  EXPECT_THROW(disk.keyForProfile(id_), SandboxError);
  EXPECT_EQ(**keychain_.read(ProfileDisk::keyService, id_.string()), "\xff\xfe");
  keychain_.failWrites = true;
  EXPECT_THROW(disk.createDisk(UUID::random(), image_, 1), SandboxError);
  EXPECT_FALSE(ProfileDisk::diskExists(image_));
  keychain_.unavailable = true;
  EXPECT_THROW(disk.createDisk(UUID::random(), image_, 1), SandboxError);
  EXPECT_FALSE(ProfileDisk::diskExists(image_));
  keychain_.unavailable = false;

  keychain_.failWrites = false;
  disk.createDisk(id_ = UUID::random(), image_, 1);
  disk.deleteDisk(id_, image_);
  EXPECT_FALSE(ProfileDisk::diskExists(image_));
  EXPECT_FALSE(keychain_.read(ProfileDisk::keyService, id_.string())->has_value());
}

// The unlock line formats only a blank opened volume: a failed open or mkdir stops before mkfs.
TEST(ProfileDiskCommands, UnlockLineCannotFormatAfterAFailure) {
  std::string line = ProfileDisk::luksUnlockAndMountCommand("K", "D", "M");
  EXPECT_EQ(line,
            "echo -n 'K' | cryptsetup open D profile_data - && mkdir -p M && "
            "{ blkid /dev/mapper/profile_data >/dev/null 2>&1 || mkfs.ext4 -q /dev/mapper/profile_data; } && "
            "mount /dev/mapper/profile_data M && chown chrome:chrome M");
  EXPECT_EQ(ProfileDisk::luksFormatCommand("K", "/dev/vdb"), "echo -n 'K' | cryptsetup luksFormat --batch-mode /dev/vdb -");

  // Run the line with stand-ins that fail at open: mkfs must not run.
  testing::TempDir dir;
  auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  auto tool = [&](const char* name, const char* body) {
    auto path = bin / name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fprintf(f, "#!/bin/sh\n%s\n", body);
    std::fclose(f);
    ::chmod(path.c_str(), 0755);
  };
  std::string log = (dir / "log").string();
  tool("cryptsetup", ("echo cryptsetup >> " + log + "; exit 1").c_str());
  tool("blkid", ("echo blkid >> " + log + "; exit 2").c_str());
  tool("mkfs.ext4", ("echo mkfs >> " + log).c_str());
  tool("mount", ("echo mount >> " + log).c_str());
  tool("chown", ("echo chown >> " + log).c_str());
  std::string command = "PATH=" + bin.string() + ":/usr/bin:/bin sh -c \"" +
                        ProfileDisk::luksUnlockAndMountCommand("K", "D", (dir / "mnt").string()) + "\"";
  EXPECT_NE(std::system(command.c_str()), 0);
  FILE* f = std::fopen(log.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buffer[256] = {};
  std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buffer, n), "cryptsetup\n");
}

}  // namespace
}  // namespace halcyte
