// What surrounds a photo on disk, through the real program: a save keeps the photo's
// attributes, ACL and owner, refuses what the user may not write, fits any name, cleans up
// after a killed save, and takes turns with other runs on the same photo.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "fixtures.h"
#include "metadata/photo_file.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;

/// A real camera photo when the corpus is there, else one made by ImageMagick.
std::string cameraPhoto(const TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  if (auto corpus = corpusDir()) {
    fs::copy_file(*corpus / "Canon_40D.jpg", path);
    // copy_file copies the permissions too, so a read-only corpus would give a photo that the
    // program refuses to write.
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  } else {
    // ImageMagick works in a folder of its own: the tests list the photo's folder.
    TempDir scratch;
    writeFile(path, imageMagickJpeg(scratch.path().string(), 64, 48));
  }
  return path;
}

std::string attribute(const std::string& path, const char* name) {
  char value[256];
  ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
  return size < 0 ? "<none>" : std::string(value, static_cast<std::size_t>(size));
}

// stat follows symbolic links; if it fails, the structure stays all zero.
struct stat factsOf(const std::string& path) {
  struct stat facts {};
  ::stat(path.c_str(), &facts);
  return facts;
}

// Returns every entry in sorted order, so a test can compare the whole folder and notice a
// temporary left behind.
std::vector<std::string> namesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool haveTool(const char* tool) {
  return run({"sh", "-c", std::string("command -v ") + tool}).status == 0;
}

// A save puts a new file in the photo's place, so extended attributes, ACL, owner and mode do not
// carry over by themselves. The test sets each of them, edits the photo through the program and
// compares.
TEST(PhotoSave, KeepsWhatSurroundsThePhoto) {
  TempDir dir;
  const std::string photo = cameraPhoto(dir, "p.jpg");
  // The size 13 counts "holiday,beach" without a terminating zero.
  ASSERT_EQ(::setxattr(photo.c_str(), "user.xdg.tags", "holiday,beach", 13, 0), 0);
  ASSERT_EQ(::setxattr(photo.c_str(), "user.rating", "5", 1, 0), 0);
  const bool acl = haveTool("setfacl");
  if (acl) {
    ASSERT_EQ(run({"setfacl", "-m", "u:nobody:rw", photo}).status, 0);
  }
  // Only root may give a file to another user, so the owner check depends on it. The chown comes
  // before the chmod because changing the owner can clear set-id bits. With an ACL, the group
  // digit of the mode sets the mask: 6 keeps nobody's rw effective, where 4 would cut it down to
  // reading.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(photo.c_str(), 65534, 65534), 0);
  }
  ::chmod(photo.c_str(), acl ? 06764 : 06744);  // set-id bits that must not be copied
  const struct stat before = factsOf(photo);

  auto result = runVistrelo({"-Latitude=", "10", "-Description=", "kept", photo});
  ASSERT_EQ(result.status, 0) << result.err;
  const struct stat after = factsOf(photo);
  EXPECT_NE(after.st_ino, before.st_ino) << "the photo was replaced";
  EXPECT_EQ(attribute(photo, "user.xdg.tags"), "holiday,beach");
  EXPECT_EQ(attribute(photo, "user.rating"), "5");
  if (acl) {
    EXPECT_NE(run({"getfacl", "-c", photo}).out.find("user:nobody:rw-"), std::string::npos);
  }
  if (root) {
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(after.st_gid, 65534u);
  }
  // Only the nine permission bits may survive: 06764 before the save has to be 0764 after it.
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 0777);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"p.jpg"});
}

// A save needs write permission only on the folder, so the program itself has to respect the
// photo's own protection. The first half also runs as root, whom the kernel lets write to a 0444
// file, so there the refusal has to come from the mode.
TEST(PhotoSave, RefusesAPhotoTheUserMayNotWrite) {
  TempDir dir;
  const std::string photo = cameraPhoto(dir, "read-only.jpg");
  ::chmod(photo.c_str(), 0444);
  const std::string bytes = readFile(photo);
  auto result = runVistrelo({"-Latitude=", "10", photo});
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.err.find("read-only.jpg failed: WriteRefused(\"The photo is write-protected\")"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(readFile(photo) == bytes);
  EXPECT_EQ(factsOf(photo).st_mode & 07777, 0444u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"read-only.jpg"});

  // Another user's photo in a folder anyone may write: not replaced behind its owner's back.
  if (::geteuid() != 0 || !haveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  ::chmod(dir.path().c_str(), 0777);
  ::chmod(photo.c_str(), 0644);
  // setpriv runs the program as user 65534 without extra groups. The folder is 0777, so replacing
  // the file would succeed, but the 0644 photo belongs to root and this user may only read it.
  result = run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", programPath(),
                "-Latitude=", "10", photo});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("may not be written by this user"), std::string::npos) << result.err;
  EXPECT_TRUE(readFile(photo) == bytes);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"read-only.jpg"});
}

TEST(PhotoSave, AnyNameFitsAndAKilledSaveIsCleanedUpByTheNext) {
  TempDir dir;
  // File names on common Linux file systems end at 255 bytes, so a temporary named after the photo
  // has just five bytes to add.
  const std::string longName = std::string(246, 'n') + ".jpg";  // 250 bytes
  const std::string photo = cameraPhoto(dir, longName);
  auto result = runVistrelo({"-Latitude=", "10", photo});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(runVistrelo({"-Latitude", photo}).out, "Latitude    : 10.\n");
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{longName});

  // Saves killed at random moments until one leaves its temporary behind.
  const std::string big = dir / "big.jpg";
  // Eight MiB of image data keep each save busy long enough to be killed while writing.
  const std::string original =
      jpegWith({segment(0xE0, std::string("JFIF\0", 5))}, std::string(8 << 20, 's'));
  std::mt19937 random(4711);
  bool leftOver = false;
  for (int trial = 0; trial < 60 && !leftOver; ++trial) {
    writeFile(big, original);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child becomes the real program, with its output sent to /dev/null so that dozens of runs
    // do not fill the test log; 127 is reached only if exec fails.
    if (child == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(programPath().c_str(), "vistrelo", "-Latitude=", "20", big.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(static_cast<useconds_t>(random() % 40000));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Two names are expected, the long one and big.jpg; a third is the temporary of the killed
    // save, and it ends the loop.
    leftOver = namesIn(dir.path()).size() > 2;
  }
  ASSERT_TRUE(leftOver) << "no save was killed while writing";
  // The next save of the same photo has to succeed and also remove what the killed one left.
  result = runVistrelo({"-Latitude=", "30", big});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"big.jpg", longName}));
}

TEST(PhotoSave, RunsOnOnePhotoTakeTurns) {
  // Three runs setting different tags on one photo at once: none loses another's edit.
  TempDir dir;
  const std::string photo = dir / "p.jpg";
  const std::string original =
      jpegWith({segment(0xE0, std::string("JFIF\0", 5))}, std::string(2 << 20, 's'));
  // Every round starts again from the untagged original, so a tag from an earlier round cannot
  // hide a lost edit.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    writeFile(photo, original);
    // launch::async gives each run its own thread; with the default policy they might start one
    // after another, only when get is called.
    auto latitude = std::async(std::launch::async, [&] {
      return runVistrelo({"-Latitude=", "1", photo});
    });
    auto longitude = std::async(std::launch::async, [&] {
      return runVistrelo({"-Longitude=", "2", photo});
    });
    auto caption = std::async(std::launch::async, [&] {
      return runVistrelo({"-Description=", "three", photo});
    });
    for (auto* run : {&latitude, &longitude, &caption}) EXPECT_EQ(run->get().status, 0);
    // Each run reads the photo, adds its tag and replaces the file. Had two of them started from
    // the same old contents, the later save would have dropped the other's tag.
    EXPECT_EQ(runVistrelo({"-Latitude", "-Longitude", "-Description", photo}).out,
              "Description     : three\nLatitude    : 1.\nLongitude    : 2.\n");
  }
}

TEST(PhotoSave, OnlyRunsOnTheSamePhotoWait) {
  TempDir dir;
  const std::string held = cameraPhoto(dir, "held.jpg");
  const std::string other = cameraPhoto(dir, "other.jpg");
  int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);  // not passed on to the runs
  ASSERT_GE(fd, 0);
  // An exclusive flock works on a descriptor opened only for reading. It belongs to the open file,
  // so a run that inherited the descriptor would keep it locked after the close below.
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // as another run editing it would
  auto waiting = std::async(std::launch::async, [&] {
    return runVistrelo({"-Latitude=", "5", held});
  });
  EXPECT_EQ(runVistrelo({"-Latitude=", "6", other}).status, 0) << "a different photo does not wait";
  // The timeout is the expected result: the run is still waiting for the lock after 300 ms.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ::close(fd);
  EXPECT_EQ(waiting.get().status, 0);
  EXPECT_EQ(runVistrelo({"-Latitude", held}).out, "Latitude    : 5.\n");
}

TEST(PhotoEditLock, OnePhotoUnderAnyOfItsNamesTakesTurns) {
  TempDir dir;
  writeFile(dir / "p.jpg", "photo");
  fs::create_symlink("p.jpg", dir / "link.jpg");
  // Held through a pointer so that reset can release the lock in mid-test. The competing locks are
  // taken on other threads, where waiting does not stop the test itself.
  auto edit = std::make_unique<PhotoEditLock>(dir / "p.jpg");
  auto sameThroughLink =
      std::async(std::launch::async, [&] { PhotoEditLock waits(dir / "link.jpg"); });
  auto other = std::async(std::launch::async, [&] { PhotoEditLock free(dir / "q.jpg"); });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "another photo (even a missing one) does not wait";
  // The link leads to the photo being held, so its lock must wait although the path is different.
  EXPECT_EQ(sameThroughLink.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  edit.reset();
  // The ten seconds are only an upper limit for a slow machine; the wait ends as soon as the lock
  // is obtained.
  EXPECT_EQ(sameThroughLink.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace vl::testing
