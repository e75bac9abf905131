/*
 * Checks the path functions on plain strings and the file functions on real files in a temporary
 * directory. The tests set modification times themselves with utimensat, so no result depends on
 * the clock. Two kinds of failure appear: the file facts raise a ProgramError that names the path,
 * and listing a missing directory raises a SystemError.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/paths.h"
#include "support/test_support.h"

namespace vl {
namespace {

TEST(Paths, JoinAndSplit) {
  struct Case {
    const char* path;
    const char* directory;
    const char* base;
  };
  // Doubled and trailing slashes belong to neither part: "a/b/" splits into "a" and "b". A bare
  // name has the directory ".", and the root is both its own directory and its own base.
  const Case cases[] = {
      {"photo.jpg", ".", "photo.jpg"},
      {"a/photo.jpg", "a", "photo.jpg"},
      {"/a/b/photo.jpg", "/a/b", "photo.jpg"},
      {"/photo.jpg", "/", "photo.jpg"},
      {"a//b", "a", "b"},
      {"a/b/", "a", "b"},
      {"./x", ".", "x"},
      {"/", "/", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.directory, directoryPart(c.path)) << c.path;
    EXPECT_EQ(c.base, baseName(c.path)) << c.path;
  }
  EXPECT_EQ("a/lib", joinPath("a", "lib"));
  EXPECT_EQ("a/lib", joinPath("a/", "lib"));
  // An empty directory adds no slash; otherwise a relative name would turn into one at the root.
  EXPECT_EQ("lib", joinPath("", "lib"));
  EXPECT_EQ("/lib", joinPath("/", "lib"));
  EXPECT_EQ("C:\\x/y", toNativePath("C:\\x/y"));
}

TEST(FileFacts, TimesKeepTheirFractionAndSizesAreExact) {
  vl::testing::TempDir dir;
  std::string file = dir / "f";
  vl::testing::writeFile(file, "12345");
  // The second entry is the modification time. Its 250000000 nanoseconds are 0.25 s, which a
  // double holds exactly.
  timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), times, 0));
  EXPECT_DOUBLE_EQ(1700000000.25, modificationTime(file));
  EXPECT_EQ(5, fileSize(file));
  EXPECT_TRUE(fileExists(file));
  EXPECT_TRUE(fileExists(dir.path().string()));
  EXPECT_FALSE(fileExists(dir / "missing"));
}

TEST(FileFacts, FailuresNameThePath) {
  const std::string missing = "/nonexistent/vistrelo/f";
  // Only a ProgramError is turned into text; another kind of exception escapes and fails the test.
  auto messageOf = [](auto&& call) {
    try {
      call();
    } catch (const ProgramError& error) {
      return error.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ("Cannot get the modification time of " + missing + "\n",
            messageOf([&] { modificationTime(missing); }));
  EXPECT_EQ("Cannot get the file size of " + missing, messageOf([&] { fileSize(missing); }));
}

TEST(FileFacts, ModificationTimesTellANanosecondApart) {
  vl::testing::TempDir dir;
  std::string older = dir / "older", newer = dir / "newer";
  vl::testing::writeFile(older, "");
  vl::testing::writeFile(newer, "");
  // Even a double tells these two apart: near 1000 s its steps are about 1e-13 s, while near
  // 1700000000 s they are about 2.4e-7 s, too coarse for one nanosecond.
  timespec oldTimes[2] = {{1000, 0}, {1000, 0}}, newTimes[2] = {{1000, 1}, {1000, 1}};
  ::utimensat(AT_FDCWD, older.c_str(), oldTimes, 0);
  ::utimensat(AT_FDCWD, newer.c_str(), newTimes, 0);
  EXPECT_GT(modificationTime(newer), modificationTime(older));
  EXPECT_DOUBLE_EQ(1000.0, modificationTime(older));
}

TEST(DirectoryListing, ListsEntriesWithoutDots) {
  vl::testing::TempDir dir;
  vl::testing::writeFile(dir / "a", "");
  std::string name;
  DirectoryListing listing(dir.path().string());
  ASSERT_TRUE(listing.next(name));
  EXPECT_EQ("a", name);
  // A listing that let "." or ".." through would still return true here.
  EXPECT_FALSE(listing.next(name));
  EXPECT_THROW(DirectoryListing("/nonexistent/vistrelo"), SystemError);
}

}  // namespace
}  // namespace vl
