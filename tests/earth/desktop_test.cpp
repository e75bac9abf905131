/*
 * Checks how Google Earth's window is found and raised and how the application is started, on a
 * private X server. Ordinary windows with the right titles take the application's place, next to
 * decoys that differ in one respect. Tests with a window manager watch the lists and states it
 * publishes, while the bare display has only the root's children to go by. Window managers and
 * started programs act in their own time, so most effects are awaited through eventually. The
 * display object has to exist before a client, which connects to the display it sets up.
 */
#include "earth/desktop.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/settings.h"
#include "earth/actions.h"
#include "earth_test_support.h"

namespace vl {
namespace {

using testing::CapturedLog;
using testing::countOf;
using testing::eventually;
using testing::readFile;
using testing::ScratchDesktop;
using testing::TempDir;
using testing::VirtualDisplay;
using testing::writeFile;
using testing::writeRecordingHandler;
using testing::XClient;

bool contains(const std::vector<xcb_window_t>& list, xcb_window_t window) {
  return std::find(list.begin(), list.end(), window) != list.end();
}

/// Whether `upper` comes after `lower` in the bottom-to-top list.
bool isAbove(const std::vector<xcb_window_t>& list, xcb_window_t upper, xcb_window_t lower) {
  // Both windows must be in the list. Without that check a missing upper would be end(), which
  // compares greater than any position and would pass as above.
  auto u = std::find(list.begin(), list.end(), upper);
  auto l = std::find(list.begin(), list.end(), lower);
  return u != list.end() && l != list.end() && u > l;
}

TEST(EarthWindowTitle, IsOneOfTheApplicationsTitlesWholeAndWithItsCase) {
  for (const char* title : {"Google Earth", "Google Earth Pro"})
    EXPECT_TRUE(isEarthWindowTitle(title));
  for (const char* title : {"", "Google Earth Pro - x", "google earth pro", "Google Earth ",
                            " Google Earth", "Google", "GOOGLE EARTH", "Google Earth Pro\n"}) {
    EXPECT_FALSE(isEarthWindowTitle(title)) << title;
  }
}

TEST(EarthWindow, WithoutADisplayThereIsNoneAndThatIsLoggedOnce) {
  // The value is copied because the pointer from getenv may no longer hold once the variable is
  // changed.
  const char* saved = std::getenv("DISPLAY");
  std::string savedDisplay = saved ? saved : "";
  ::unsetenv("DISPLAY");
  CapturedLog log;
  EXPECT_EQ(0u, findEarthWindow());
  EXPECT_EQ(0u, findEarthWindow());
  // The window id is arbitrary; without a display the call just has to return.
  raiseEarthWindow(0x400001, true);
  ::setenv("DISPLAY", ":65000", 1);  // nothing listens there
  EXPECT_EQ(0u, findEarthWindow());
  // Four calls on an unset and then an unreachable display leave a single line, so counting line
  // breaks counts the messages.
  EXPECT_EQ(1u, countOf(log.text(), "\n")) << log.text();
  EXPECT_NE(std::string::npos, log.text().find("Cannot reach the X display")) << log.text();
  if (saved) {
    ::setenv("DISPLAY", savedDisplay.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

class ManagedDesktop : public ::testing::Test {
 protected:
  // Declared before client, which connects to this display when it is constructed.
  VirtualDisplay display{true};
  XClient client;

  /// Waits until the window manager lists (or no longer lists) `window`.
  bool listed(xcb_window_t window, bool expected = true) {
    // Comparing with expected lets the same poll wait for a window to appear or, with false, to
    // vanish.
    return eventually([&] {
      return contains(client.rootWindowList(client.ewmh()._NET_CLIENT_LIST), window) == expected;
    });
  }
  std::vector<xcb_window_t> stacking() {
    return client.rootWindowList(client.ewmh()._NET_CLIENT_LIST_STACKING);
  }
  // Reads the state from the window's property, so it reflects what the manager has put into
  // effect, not what was requested.
  bool keptAbove(xcb_window_t window) {
    auto state = client.windowState(window);
    return contains(state, client.ewmh()._NET_WM_STATE_ABOVE);
  }
};

TEST_F(ManagedDesktop, FindsTheMainWindowByItsWholeTitleAndKeepsIt) {
  XClient app;
  auto wrongTitle = app.createWindow("Google Earth Pro - x", "Google Earth Pro - x");
  auto wrongCase = app.createWindow("google earth pro", "google earth pro");
  auto holder = app.createWindow("Photos", "Photos");
  app.createWindow("Google Earth Pro", "Google Earth Pro", holder);  // a child, not top-level
  // This one is top-level and has the right title, but it is marked as transient for holder and so
  // does not count as the main window.
  auto dialog = app.createWindow("Google Earth Pro", "Google Earth Pro", 0, holder);
  // Without this wait the 0 below could merely mean that the windows were not managed yet.
  ASSERT_TRUE(listed(wrongTitle) && listed(wrongCase) && listed(holder) && listed(dialog));
  EXPECT_EQ(0u, findEarthWindow());

  auto earth = app.createWindow("Google Earth Pro", "");
  ASSERT_TRUE(listed(earth));
  EXPECT_EQ(earth, findEarthWindow());

  // Found again without the window list: a list without it changes nothing.
  client.setRootWindowList(client.ewmh()._NET_CLIENT_LIST, {wrongTitle});
  EXPECT_EQ(earth, findEarthWindow());

  // Closed: gone from the cache; a new one (titled only in WM_NAME) is found.
  app.destroyWindow(earth);
  ASSERT_TRUE(listed(earth, false));
  EXPECT_EQ(0u, findEarthWindow());
  XClient restarted;
  // The first client is still connected, so a window of the new connection gets a different id and
  // cannot be mistaken for the cached one.
  auto again = restarted.createWindow("", "Google Earth");
  ASSERT_TRUE(listed(again));
  EXPECT_EQ(again, findEarthWindow());
}

TEST_F(ManagedDesktop, RaisesTheWindowAndKeepsItOnTopOnlyWhenAsked) {
  XClient app, other;
  auto earth = app.createWindow("Google Earth Pro", "Google Earth Pro");
  auto editor = other.createWindow("Editor", "Editor");
  ASSERT_TRUE(listed(earth) && listed(editor));
  other.activate(editor);
  // The editor has to be on top first, or the check after raising could pass without any raise.
  ASSERT_TRUE(eventually([&] { return isAbove(stacking(), editor, earth); }));

  raiseEarthWindow(earth, true);
  EXPECT_TRUE(eventually([&] { return keptAbove(earth) && isAbove(stacking(), earth, editor); }));
  other.activate(editor);
  // Here the wait is expected to run out: the activated editor gets 500 ms to come above and must
  // not.
  EXPECT_FALSE(eventually([&] { return isAbove(stacking(), editor, earth); },
                          std::chrono::milliseconds(500)));
  EXPECT_TRUE(keptAbove(earth));

  // With false the window is still raised, but the state that kept it on top is taken away, so the
  // editor can cover it again.
  raiseEarthWindow(earth, false);
  EXPECT_TRUE(eventually([&] { return !keptAbove(earth) && isAbove(stacking(), earth, editor); }));
  other.activate(editor);
  EXPECT_TRUE(eventually([&] { return isAbove(stacking(), editor, earth); }));
  EXPECT_FALSE(keptAbove(earth));
}

// No manager publishes a window list here, so the search has to go through the root's children.
// The exact title inside decoy is not among them and must not be found.
TEST(BareDisplay, FindsAndRaisesAmongTheRootsChildren) {
  VirtualDisplay display{false};
  XClient app, other;
  auto earth = app.createWindow("Google Earth Pro", "Google Earth Pro");
  auto decoy = app.createWindow("Google Earth Pro - x", "");
  app.createWindow("Google Earth", "", decoy);
  auto cover = other.createWindow("Editor", "Editor");
  EXPECT_EQ(earth, findEarthWindow());
  // X lists the root's children from bottom to top, so the window created last starts out above
  // the others.
  ASSERT_TRUE(isAbove(app.rootChildren(), cover, earth));
  raiseEarthWindow(earth, false);
  EXPECT_TRUE(eventually([&] { return isAbove(app.rootChildren(), earth, cover); }));
}

TEST(EarthInstalled, WhenTheDesktopNamesAKmlApplicationWhoseFileExists) {
  ScratchDesktop desktop;
  EXPECT_FALSE(earthInstalled());
  // The false leaves out the desktop file: the default for KML names an application that does not
  // exist, which does not count as installed.
  desktop.registerKmlHandler("vistrelo-missing-globe.desktop", "/bin/true", false);
  EXPECT_FALSE(earthInstalled());
  desktop.registerKmlHandler("vistrelo-test-globe.desktop", "/bin/true");
  EXPECT_TRUE(earthInstalled());
}

TEST(StartEarth, HandsTheNetworkLinkDocumentToTheKmlApplication) {
  VirtualDisplay display{true};
  ScratchDesktop desktop;
  TempDir library;
  std::string record = desktop.dir() / "started";
  desktop.registerKmlHandler("vistrelo-test-globe.desktop",
                             writeRecordingHandler(desktop.dir() / "globe", record));
  // A library directory that does not exist shows that the document's path is taken from
  // kmlDirectory.
  settings().libraryDir = "/nonexistent";
  settings().kmlDirectory = library.path().string();  // written where it could be
  settings().kmlFileName = "vistrelo.kml";
  writeFile(library / "vistrelo.kml", "<kml/>");
  EXPECT_EQ(library / "vistrelo.kml", earthDocumentPath());

  showGEarth(false, true);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record); }));
  // The shell creates the record before it echoes into it, so the file can exist while still empty
  // and the content needs its own wait.
  EXPECT_TRUE(eventually([&] { return readFile(record) == library / "vistrelo.kml\n"; }));

  // With its window there, Google Earth is raised, not started again.
  XClient app;
  auto earth = app.createWindow("Google Earth Pro", "Google Earth Pro");
  XClient observer;
  // A window that is not listed yet could be missed, and the application would then be started a
  // second time.
  ASSERT_TRUE(eventually(
      [&] { return contains(observer.rootWindowList(observer.ewmh()._NET_CLIENT_LIST), earth); }));
  showGEarth(true, true);
  EXPECT_TRUE(eventually(
      [&] { return contains(observer.windowState(earth), observer.ewmh()._NET_WM_STATE_ABOVE); }));
  // The script appends to its record, so a second start would show as a second line.
  EXPECT_EQ(library / "vistrelo.kml\n", readFile(record));
  // The settings are shared by the whole process; this puts the file name back for later tests.
  settings().kmlFileName = "error.kml";
}

}  // namespace
}  // namespace vl
