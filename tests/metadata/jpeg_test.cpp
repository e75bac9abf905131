// The segment container: what opens, what fails, and what a save writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "fixtures.h"
#include "metadata/jpeg.h"
#include "support/test_support.h"

namespace vl::testing {
namespace {

namespace fs = std::filesystem;

// Failure texts are compared in full with what failureOf returns, so a change of wording in the
// library has to be repeated here. These two are constants because several cases in the table
// below share them.
constexpr const char* kNotJpeg = "The file is not a JPEG photo (it has no SOI marker)";
constexpr const char* kBadLength =
    "The photo is damaged: a segment's length is wrong (or the file is cut short)";

// Each case puts its bytes on disk, opens and closes them, and expects one exact reason. A
// segment's length field counts its own two bytes, so 0 and 1 can never be right, while 0x1000
// promises 4096 bytes where only "short" follows. An SOI that comes after an EOI does not count,
// because the file has to begin with it.
TEST(JpegOpen, BrokenStructuresFailWithTheirReason) {
  struct Case {
    const char* what;
    // Cases with zero bytes inside give std::string an explicit size, such as 6 for marker, marker
    // and length; without it the string would end at the first zero.
    std::string bytes;
    const char* failure;
  } cases[] = {
      {"empty file", "", "The file is empty or cut short: not a JPEG photo"},
      {"one byte", "\xFF", "The file is empty or cut short: not a JPEG photo"},
      {"starts with EOI", "\xFF\xD9\xFF\xD8", kNotJpeg},
      {"no marker at all", "GIF89a......", kNotJpeg},
      {"APP segments and no SOS", "\xFF\xD8" + segment(0xE0, "JFIF") + segment(0xE2, "x"),
       "The photo is damaged: it has no image data"},
      {"length field 0", std::string("\xFF\xD8\xFF\xE0\x00\x00", 6) + "rest of file", kBadLength},
      {"length field 1", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6) + "rest of file", kBadLength},
      {"length past the end", std::string("\xFF\xD8\xFF\xE0\x10\x00", 6) + "short", kBadLength},
      {"marker without length", "\xFF\xD8\xFF\xE0\x00", "The photo is cut short"},
      {"two EXIF segments",
       jpegWith({segment(0xE1, exifPayload({})), segment(0xE1, exifPayload({}))}),
       "The photo has two EXIF blocks"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir / "photo.jpg", c.bytes);
    EXPECT_EQ(failureOf([&] { jpegClose(jpegOpen(dir / "photo.jpg")); }), c.failure) << c.what;
    // Opening must not alter the file, not even one it rejects.
    EXPECT_EQ(readFile(dir / "photo.jpg"), c.bytes) << c.what;
  }
  EXPECT_EQ(failureOf([&] { jpegOpen(dir / "missing.jpg"); }), "No such photo: missing.jpg");
  EXPECT_EQ(failureOf([&] { jpegOpen(dir.path().string()); }),
            "Not a photo file: " + dir.path().filename().string());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // an open that waited would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);
  EXPECT_EQ(failureOf([&] { jpegOpen(dir / "pipe.jpg"); }), "Not a photo file: pipe.jpg")
      << "and does not block";
  // A default JpegHandle holds no photo; saving through it must give an error, not a crash.
  EXPECT_EQ(failureOf([&] { jpegSave(*JpegHandle(), dir / "photo.jpg"); }), "Null jpeg");
}

// The EXIF signature is six bytes, "Exif\0\0", so five bytes must not be taken for it, and an XMP
// signature with an empty packet behind it holds nothing to parse. Both searches find nothing, and
// a save without edits has to give back the same bytes.
TEST(JpegOpen, ShortSignaturesAreOnlyKept) {
  // Exactly "Exif\0" or exactly the XMP signature is too short to carry anything.
  TempDir dir;
  const std::string bytes =
      jpegWith({segment(0xE1, std::string("Exif\0", 5)), segment(0xE1, xmpPayload(""))});
  writeFile(dir / "p.jpg", bytes);
  OpenPhoto photo(dir / "p.jpg");
  EXPECT_EQ(jpegFindDate(photo), std::nullopt);
  EXPECT_EQ(jpegFindXMP(photo, "Description"), std::nullopt);
  jpegSave(photo, dir / "p.jpg");
  EXPECT_EQ(readFile(dir / "p.jpg"), bytes);
}

TEST(JpegSave, WritesExifFirstThenTheOtherSegmentsUnchanged) {
  TempDir dir;
  const std::string exif = exifPayload({{0, 0x010F, 2, 5, std::string("Make\0", 5)}});
  const std::string tail = "trailing bytes after EOI";
  // The input has EXIF after JFIF, two fill bytes ahead of the EXIF marker and stray text behind
  // its segment, so one save shows the reordering and the clean-up together. The "odd" payload has
  // three bytes, where a writer that pads to even lengths would add a fourth.
  std::string bytes = "\xFF\xD8" + segment(0xE0, "JFIF0") + std::string("\xFF\xFF", 2) +
                      segment(0xE1, exif) + "junk" + segment(0xFE, "even") + segment(0xDB, "odd") +
                      segment(0xDA, "sos") + "image data \xFF\x00" + "\xFF\xD9" + tail;
  writeFile(dir / "p.jpg", bytes);
  {
    OpenPhoto photo(dir / "p.jpg");
    jpegSave(photo, dir / "p.jpg");
  }
  // Odd payloads get no fill byte, and fill and stray bytes between segments go.
  const std::string expected = "\xFF\xD8" + segment(0xE1, exif) + segment(0xE0, "JFIF0") +
                               segment(0xFE, "even") + segment(0xDB, "odd") +
                               bytes.substr(bytes.find("\xFF\xDA"));
  EXPECT_EQ(readFile(dir / "p.jpg"), expected);
  // What follows EOI belongs to the copied remainder too: from SOS to the end of the file nothing
  // is interpreted or cut.
  EXPECT_TRUE(readFile(dir / "p.jpg").ends_with("\xFF\xD9" + tail));
}

TEST(JpegSave, ALeadingJfifHeaderStaysFirst) {
  // JFIF (and its extension) right after SOI stay there, the new EXIF and XMP right after
  // them; an APP0 of another kind, or a JFIF header further down, is not moved.
  const std::string jfif = segment(0xE0, std::string("JFIF\0\1\2\0\0\1\0\1\0\0", 14));
  const std::string jfxx = segment(0xE0, std::string("JFXX\0\x10", 6));
  const std::string other = segment(0xE0, std::string("AVI1\0", 5));
  const std::string icc = segment(0xE2, "ICC_PROFILE");
  // The saved order must be front, new EXIF, new XMP, back. For "JFIF" that is jfif, EXIF, XMP,
  // icc: four segments, with the new ones at index 1 and 2. For "another APP0" front is empty, so
  // the new ones sit at 0 and 1, and the JFIF behind the other APP0 stays where it was.
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::vector<std::string> front;  // kept ahead of the new segments
    std::vector<std::string> back;
  } cases[] = {
      {"JFIF", {jfif, icc}, {jfif}, {icc}},
      {"JFIF and JFXX", {jfif, jfxx, icc}, {jfif, jfxx}, {icc}},
      {"another APP0", {other, jfif}, {}, {other, jfif}},
      {"JFIF after another segment", {icc, jfif}, {}, {icc, jfif}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    writeFile(dir / "p.jpg", jpegWith(c.before));
    {
      OpenPhoto photo(dir / "p.jpg");
      jpegSetGPS(photo, false, 1);
      jpegSetXMP(photo, "Description", "d");
      jpegSave(photo, dir / "p.jpg");
    }
    const auto segments = segmentsOf(readFile(dir / "p.jpg"));
    // This has to be an ASSERT: the iterator ranges and indexes below would run outside the vector
    // if segments were missing.
    ASSERT_EQ(segments.size(), c.front.size() + 2 + c.back.size());
    std::vector<std::string> got;
    // Building each segment again from marker and payload makes it comparable with the table,
    // which holds whole segments.
    for (const auto& found : segments) got.push_back(segment(found.marker, found.payload));
    std::vector<std::string> front(got.begin(), got.begin() + c.front.size());
    std::vector<std::string> back(got.end() - c.back.size(), got.end());
    EXPECT_EQ(front, c.front);
    EXPECT_EQ(back, c.back);
    EXPECT_TRUE(segments[c.front.size()].payload.starts_with(std::string("Exif\0\0", 6)));
    EXPECT_TRUE(segments[c.front.size() + 1].payload.starts_with("http://ns.adobe.com/xap/1.0/"));
  }
}

// The caption shrinks from 20000 bytes to five, so the new file is much shorter than the old one.
// Any old bytes left behind the new end would show as a wrong last few bytes.
TEST(JpegSave, ShorterHeaderLeavesExactlyTheNewLength) {
  TempDir dir;
  const std::string packet =
      "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='r'><rdf:Description "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:description><rdf:Alt><rdf:li>" +
      std::string(20000, 'a') +
      "</rdf:li></rdf:Alt></dc:description></rdf:Description></rdf:RDF></x:xmpmeta>";
  const std::string bytes = jpegWith({segment(0xE1, xmpPayload(packet))});
  writeFile(dir / "p.jpg", bytes);
  OpenPhoto photo(dir / "p.jpg");
  jpegSetXMP(photo, "Description", "short");
  jpegSave(photo, dir / "p.jpg");
  const std::string written = readFile(dir / "p.jpg");
  EXPECT_LT(written.size(), bytes.size());
  EXPECT_EQ(fs::file_size(dir / "p.jpg"), written.size());
  EXPECT_TRUE(written.ends_with("SCAN\xFF\xD9"));
  // The first photo is still open here; a second open works because a thread does not wait for a
  // lock it holds itself.
  OpenPhoto again(dir / "p.jpg");
  EXPECT_EQ(present(jpegFindXMP(again, "Description")), "short");
}

// Lists every entry, so a temporary left by a save shows up as an extra name. Sorting is needed
// because directory_iterator gives entries in no fixed order.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// A save puts a new file under the old name instead of writing into the old one. That is why the
// mode has to be carried over (0640 here), and why the inode number must differ afterwards.
TEST(JpegSave, ReplacesTheFileSafely) {
  TempDir dir;
  const std::string bytes = jpegWith({segment(0xE0, "JFIF")});
  writeFile(dir / "p.jpg", bytes);
  ::chmod((dir / "p.jpg").c_str(), 0640);
  struct stat before {};
  ::stat((dir / "p.jpg").c_str(), &before);
  {
    OpenPhoto photo(dir / "p.jpg");
    jpegSetGPS(photo, false, 12.5);
    jpegSave(photo, dir / "p.jpg");
  }
  struct stat after {};
  ::stat((dir / "p.jpg").c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file takes the old one's place";
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"p.jpg"});

  // Through a symbolic link: the file it points to is replaced, the link stays.
  fs::create_directory(dir / "real");
  writeFile(dir / "real/q.jpg", bytes);
  // The link's target is relative to the folder of the link, not to the working directory of the
  // test.
  fs::create_symlink("real/q.jpg", dir / "link.jpg");
  {
    OpenPhoto photo(dir / "link.jpg");
    jpegSetGPS(photo, true, -3.25);
    jpegSave(photo, dir / "link.jpg");
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.jpg"));
  OpenPhoto target(dir / "real/q.jpg");
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(target, true)), -3.25);
  // The folder of the real file is checked as well as the link, since a temporary could be left
  // beside the target.
  EXPECT_EQ(namesIn(dir / "real"), std::vector<std::string>{"q.jpg"});
}

TEST(JpegSave, FailedSaveLeavesThePhotoAndNoTemporary) {
  // A disk that fills up part-way: the file size limit makes the write fail.
  TempDir dir;
  const std::string bytes = jpegWith({segment(0xE0, "JFIF")}, std::string(200000, 's'));
  writeFile(dir / "p.jpg", bytes);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child process so that it cannot affect the rest of the tests. SIGXFSZ is
  // ignored there because its default action kills the process; once ignored, the write fails with
  // EFBIG, which reads "File too large". The child leaves through _exit, so no destructors or exit
  // handlers of the test program run twice.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit drops to 100000 bytes, half of the image data; the hard limit stays
    // unlimited, so the child can raise the soft one again later.
    struct rlimit limit {
      100000, RLIM_INFINITY
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string failure = failureOf([&] {
      JpegHandle photo = jpegOpen(dir / "p.jpg");
      jpegSetGPS(*photo, false, 1);
      // The inner failureOf catches the expected failure so that the same handle can be used
      // again; the outer one reports anything unexpected.
      std::string saving = failureOf([&] { jpegSave(*photo, dir / "p.jpg"); });
      // The image stays usable for a later save.
      limit = {RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      jpegSave(*photo, dir / "copy.jpg");
      if (saving != "The photo cannot be written: File too large") {
        throw ProgramError("save gave " + saving);
      }
    });
    if (!failure.empty()) ::write(2, failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  // Zero means the child exited normally with code 0; a signal or a failed check gives another
  // value.
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(readFile(dir / "p.jpg") == bytes);
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"copy.jpg", "p.jpg"}));
  OpenPhoto copy(dir / "copy.jpg");
  EXPECT_DOUBLE_EQ(present(jpegFindGPS(copy, false)), 1);
}

// The header is read at opening but the image data only when saving, so a file cut from over
// 300000 to 100000 bytes in between lacks data the save needs. The save must notice this and leave
// the shortened file alone, not put a photo with missing data in its place.
TEST(JpegSave, FailsWhenThePhotoIsShortenedWhileOpen) {
  TempDir dir;
  const std::string bytes = jpegWith({segment(0xE0, "JFIF")}, std::string(300000, 'x'));
  writeFile(dir / "p.jpg", bytes);
  OpenPhoto photo(dir / "p.jpg");
  ::truncate((dir / "p.jpg").c_str(), 100000);
  jpegSetGPS(photo, false, 1);
  EXPECT_EQ(failureOf([&] { jpegSave(photo, dir / "p.jpg"); }),
            "The photo was shortened by another program meanwhile");
  EXPECT_EQ(fs::file_size(dir / "p.jpg"), 100000u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"p.jpg"});
}

TEST(JpegOpen, ReadsOnlyTheHeader) {
  // 16 GiB of (sparse) image data: reading it would take long and more memory than there is.
  TempDir dir;
  // The empty image data leaves the SOS segment in place, so the header is complete and everything
  // truncate adds counts as image data.
  writeFile(dir / "p.jpg", jpegWith({segment(0xE0, "JFIF")}, ""));
  ASSERT_EQ(::truncate((dir / "p.jpg").c_str(), 16ll << 30), 0);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  {
    OpenPhoto photo(dir / "p.jpg");
    EXPECT_EQ(jpegFindDate(photo), std::nullopt);
  }
  // Nor does a file without image data: the search for it gives up after 64 MiB.
  writeFile(dir / "q.jpg", "\xFF\xD8");
  ASSERT_EQ(::truncate((dir / "q.jpg").c_str(), 16ll << 30), 0);
  EXPECT_EQ(failureOf([&] { jpegOpen(dir / "q.jpg"); }),
            "The photo is damaged: it has no image data");
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is the peak in kilobytes on Linux, so memory already given back still counts. The
  // bound is 150 MiB, which leaves room for a 64 MiB search but not for reading either file whole.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 150 * 1024) << "kilobytes";
}

TEST(JpegSave, SegmentThatCannotFitIsRefused) {
  TempDir dir;
  const std::string bytes = jpegWith({segment(0xE0, "JFIF")});
  writeFile(dir / "p.jpg", bytes);
  OpenPhoto photo(dir / "p.jpg");
  // Fits only when the padding shrinks.
  const std::size_t room = 65533 - 29 - 53 - 19;
  std::string fresh;
  // The probe save measures how large the packet is around a one-byte caption, so the test can
  // work out a caption that nearly fills a segment.
  jpegSetXMP(photo, "Description", "x");
  jpegSave(photo, dir / "probe.jpg");
  const std::string probe = xmpPacketsOf(readFile(dir / "probe.jpg")).at(0);
  const std::size_t tree = probe.size() - 53 - 512 - 19;  // the elements with "x"
  // Taking away the one byte of "x" and adding this caption gives elements of room - 100 bytes. As
  // room is 65432, they take 65332, and just 100 bytes remain for the padding.
  const std::string nearlyFull(room - tree + 1 - 100, 'y');
  jpegSetXMP(photo, "Description", nearlyFull);
  jpegSave(photo, dir / "p.jpg");
  const std::string packet = xmpPacketsOf(readFile(dir / "p.jpg")).at(0);
  // A segment's length field holds at most 65535 and counts its own two bytes, leaving 65533 for
  // the payload; 29 of those are the XMP signature with its closing zero.
  EXPECT_EQ(packet.size() + 29, 65533u - 0) << "padding shrank to what fits";
  EXPECT_NE(packet.find(nearlyFull), std::string::npos);
  // One that cannot fit at all is refused and the photo stays as it was.
  const std::string before = readFile(dir / "p.jpg");
  // 70000 bytes exceed a segment even with no padding at all, so there is nothing left to shrink.
  jpegSetXMP(photo, "Description", std::string(70000, 'z'));
  EXPECT_EQ(failureOf([&] { jpegSave(photo, dir / "p.jpg"); }),
            "The caption is too long to fit in the photo");
  EXPECT_EQ(readFile(dir / "p.jpg"), before);
}

TEST(JpegSave, KilledSaveLeavesOldOrNewPhotoWhole) {
  TempDir dir;
  // Three MiB of image data make the save last long enough for a kill to land inside it.
  const std::string old = jpegWith({segment(0xE0, "JFIF")}, std::string(3 << 20, 'o'));
  writeFile(dir / "p.jpg", old);
  std::string fresh;
  // Kills fall within twice the time a whole save takes here, so that some land before its
  // end and some after, however loaded the machine (a sanitizer build, a busy disk).
  long saveMicroseconds = 0;
  {
    // What a completed save writes.
    writeFile(dir / "model.jpg", old);
    // The timing covers opening, editing and saving, the same steps each child goes through. The
    // result also serves as the model: the same edit of the same bytes must give the same file.
    const auto start = std::chrono::steady_clock::now();
    OpenPhoto photo(dir / "model.jpg");
    jpegSetGPS(photo, false, 48.5);
    jpegSave(photo, dir / "model.jpg");
    saveMicroseconds = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
    fresh = readFile(dir / "model.jpg");
  }
  // If a whole save takes 40 ms, kills are spread over 80 ms; for very quick saves the window
  // stays at 30 ms.
  const long killWindow = std::max(30000L, 2 * saveMicroseconds);
  std::mt19937 random(12345);
  int sawOld = 0, sawNew = 0;
  for (int trial = 0; trial < 40; ++trial) {
    writeFile(dir / "p.jpg", old);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string failure = failureOf([&] {
        JpegHandle photo = jpegOpen(dir / "p.jpg");
        jpegSetGPS(*photo, false, 48.5);
        jpegSave(*photo, dir / "p.jpg");
      });
      ::_exit(failure.empty() ? 0 : 1);
    }
    ::usleep(static_cast<useconds_t>(static_cast<long>(random()) % killWindow));
    ::kill(child, SIGKILL);
    // Until this wait the child's process id stays reserved, so the kill above cannot hit another
    // process even if the save had already ended. After it, nobody is writing to the folder any
    // more.
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = readFile(dir / "p.jpg");
    // Whole contents are compared, so a mixture of old and new bytes fails as much as a short file
    // does.
    ASSERT_TRUE(now == old || now == fresh) << "trial " << trial << ": " << now.size();
    (now == old ? sawOld : sawNew)++;
    for (const auto& name : namesIn(dir.path())) {
      if (name != "p.jpg" && name != "model.jpg") fs::remove(dir / name);  // killed mid-way
    }
  }
  // Without at least one kill on each side of the replacement the trials would prove nothing.
  EXPECT_GT(sawOld, 0) << "no save was interrupted";
  EXPECT_GT(sawNew, 0) << "no save completed";
}

TEST(JpegOpen, EditsOfOnePhotoTakeTurnsAcrossThreadsButNotWithinOne) {
  TempDir dir;
  writeFile(dir / "p.jpg", jpegWith({segment(0xE0, "JFIF")}));
  // This lock is held until the save below. The nested open and close on the next line must not
  // release it, or the other thread would get in too early.
  OpenPhoto first(dir / "p.jpg");
  { OpenPhoto again(dir / "p.jpg"); }  // the thread that holds it does not wait for itself
  std::atomic<bool> opened{false};
  double seen = 0;
  std::thread other([&] {
    OpenPhoto waiting(dir / "p.jpg");
    opened = true;
    seen = present(jpegFindGPS(waiting, false));  // the photo as the first edit saved it
  });
  // EXPECT and not ASSERT from here to the join: an early return would destroy a thread that can
  // still be joined, which ends the whole program.
  EXPECT_TRUE(waitForLockWaiter(dir / "p.jpg"));
  EXPECT_FALSE(opened);
  jpegSetGPS(first, false, 12.5);
  jpegSave(first, dir / "p.jpg");  // the end of the save lets the next edit in
  // The join returns only if the save released the lock, since first is still open. It also makes
  // the plain double seen readable here without a data race.
  other.join();
  EXPECT_TRUE(opened);
  EXPECT_DOUBLE_EQ(seen, 12.5);
}

}  // namespace
}  // namespace vl::testing
