// A file replaced by renaming a complete new copy over it.
#include "base/replacement_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <string>

#include "base/errors.h"
#include "support/test_support.h"

namespace vl {
namespace {

using vl::testing::readFile;
using vl::testing::TempDir;
using vl::testing::writeFile;

// Counts whatever lies in the directory, so a leftover temporary shows up under any name.
std::size_t entriesIn(const TempDir& dir) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++count;
  }
  return count;
}

TEST(ReplacementFile, TargetChangesOnlyWhenTheCopyIsPlaced) {
  TempDir dir;
  const std::string target = dir / "file";
  writeFile(target, "old");
  writeFile(dir / "source", "0123456789");
  const UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  {
    ReplacementFile file(target);
    file.write("head:");
    // The range runs from offset 2 up to but not including 6, so "0123456789" yields "2345".
    EXPECT_TRUE(file.copyFrom(source.get(), 2, 6));
    // Without the flush, an unchanged target could merely mean that the bytes were still in a
    // buffer.
    file.flush();
    EXPECT_EQ(readFile(target), "old") << "nothing shows before the rename";
    file.place();
  }
  EXPECT_EQ(readFile(target), "head:2345");
  {
    // Leaving the scope without place() drops the copy, and the target keeps its content.
    ReplacementFile unfinished(target);
    unfinished.write("half");
  }
  EXPECT_EQ(readFile(target), "head:2345");
  EXPECT_EQ(entriesIn(dir), 2u) << "an unplaced copy leaves no temporary";
}

TEST(ReplacementFile, ASourceShorterThanTheRangeIsReported) {
  TempDir dir;
  writeFile(dir / "source", "short");
  const UniqueFd source(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  ReplacementFile file(dir / "file");
  // Only 5 of the 100 bytes exist; the shortfall comes back as false, not as an exception.
  EXPECT_FALSE(file.copyFrom(source.get(), 0, 100));
}

TEST(ReplacementFile, APreparationThatRaisesLeavesNoTemporary) {
  TempDir dir;
  writeFile(dir / "file", "old");
  // Starting from -1 lets the later check prove that the hook ran and was given an open
  // descriptor.
  int prepared = -1;
  // The exception leaves the constructor, so the caller gets no object to clean up with; the
  // temporary has to be gone by the time it arrives here.
  EXPECT_THROW(ReplacementFile(dir / "file", 0666,
                               [&](int fd) {
                                 prepared = fd;
                                 throw ProgramError("refused");
                               }),
               ProgramError);
  EXPECT_GE(prepared, 0);
  EXPECT_EQ(entriesIn(dir), 1u);
  EXPECT_EQ(readFile(dir / "file"), "old");

  // The hook's 0640 replaces the 0600 passed in, and fchmod is not subject to the umask.
  ReplacementFile carried(dir / "file", 0600, [](int fd) { ASSERT_EQ(::fchmod(fd, 0640), 0); });
  struct stat facts {};
  ASSERT_EQ(::fstat(carried.fd(), &facts), 0);
  EXPECT_EQ(facts.st_mode & 0777, 0640u) << "the hook runs on the new copy";
}

}  // namespace
}  // namespace vl
