// What a server run opens for the user: the album in the browser.
#pragma once

namespace vl {

/// Opens "http://127.0.0.1:<port>/" in the user's browser. Raises ProgramError
/// "Cannot start Vistrelo browser: %s" when the opener reports a failure.
void openAlbumInBrowser();

}  // namespace vl
