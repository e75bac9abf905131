// What the album tests share: a scratch installation and small photos.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vl::testing {

/// A scratch installation (lib/ with gallery_src.html, cgi/) made the program's installation
/// directory while it lives, with the debug level set to `debugLevel`.
class ScratchInstallation {
 public:
  explicit ScratchInstallation(int debugLevel = 1);
  ~ScratchInstallation();
  ScratchInstallation(const ScratchInstallation&) = delete;
  ScratchInstallation& operator=(const ScratchInstallation&) = delete;
  std::string path(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::string savedInstall_, savedLibrary_;
  int savedDebug_ = 0;
};

/// Writes a small real JPEG (made by ImageMagick) of `width` x `height` at `path`.
void makePhoto(const std::string& path, int width = 64, int height = 48);

/// Sets a file's modification time to `seconds` since 1970.
void setModificationTime(const std::string& path, double seconds);

/// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text);

}  // namespace vl::testing
