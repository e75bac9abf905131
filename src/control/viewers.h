// What a server run opens for the user: the album in the browser, and the start file that
// points Google Earth at the server.
#pragma once

namespace vl {

/// Opens "http://127.0.0.1:<port>/" in the user's browser. Raises ProgramError
/// "Cannot start Vistrelo browser: %s" when the opener reports a failure.
void openAlbumInBrowser();

/// Writes vistrelo.kml from libraryDir/vistrelo-in.kml with the server port filled in, into
/// folderForWrittenFiles(); kmlFileName and kmlDirectory then name it.
void writeEarthStartFile();

}  // namespace vl
