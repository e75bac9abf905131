// What a server run opens for the user: the album in the browser, and the start file that
// points Google Earth at the server.
#pragma once

namespace vl {

/// Opens "http://127.0.0.1:<port>/" in the user's browser. Raises ProgramError
/// "Cannot start Vistrelo browser: %s" when the opener reports a failure.
void openAlbumInBrowser();

/// Writes libraryDir/vistrelo.kml from vistrelo-in.kml with the server port filled in.
void writeEarthStartFile();

}  // namespace vl
