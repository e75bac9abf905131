// Files the server hands the browser: the library's pages and images, any file of the user
// named by its absolute path, an album catalogue wrapped as a script, and the hand-off of
// remote album addresses to the relay.
//
// A file is opened before anything is written: what cannot be opened (missing, a directory,
// no read permission) is answered "404 Not Found" and logged, never with an empty "200 OK".
// File replies carry their length and "Last-Modified"; a request whose "If-Modified-Since"
// names exactly that time is answered "304 Not Modified" with no body. A file whose size the
// kernel does not know (those of /proc say 0) is read whole when small and sent with its
// true length, and otherwise sent without one.
//
// Only the program's own library runs as a page of the local origin. A folder's files are
// anyone's (a shared album, a downloaded site): each one served by path says
// "Content-Security-Policy: sandbox" and "X-Content-Type-Options: nosniff", so that an HTML
// or SVG file of a folder opens as an inert document, and the album page of a folder (its
// "gallery.html" and what it loads from its "lib/") is answered from the library.
#pragma once

#include <string>
#include <string_view>

#include "web/connection.h"

namespace vl {

/// The content type of KML replies and of served .kml files: the KML type, then the
/// extension, as KML clients have always been sent it.
inline constexpr std::string_view kmlContentType = "application/vnd.google-earth.kml+xml kml";

/// The content type for an extension (any case); "text/plain" for the unknown and "".
std::string_view contentTypeFor(std::string_view extension);

/// The "Last-Modified" form of a time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(long long secondsSince1970);

/// Where a file comes from: the library's files are the program's own pages and scripts;
/// any other is served as an inert document.
enum class FileSource { Folder, Library };

/// The library's file of that name (the Google Earth start file lives apart when the
/// library is not ours to write).
std::string libraryFile(const std::string& name);

/// True when ".." stands as a segment of the path ("a/../b", "..", "a/.."), not merely in a
/// name ("Summer... 2019", "...jpg").
bool hasParentSegment(std::string_view path);

/// Header with content type, length and time, then the file's bytes. Raises ProgramError
/// "Cannot open %s file" (after a "404 Not Found" header) when the file cannot be opened.
void sendFile(Connection& connection, const std::string& name,
              FileSource source = FileSource::Folder);

/// A file of the library by its name there, as the request gives it (not decoded). A name
/// with a ".." segment or a NUL is answered "400 Bad Request".
void sendLibraryFile(Connection& connection, const std::string& name);

/// The directory's "photocatalogue.js" between a "<script>" and a "</script>" line, as
/// "text/plain" with "X-Content-Type-Options: nosniff" (the page reads it as data) without
/// a length. Raises as sendFile when the catalogue cannot be opened.
void sendCatalogueScript(Connection& connection, const std::string& directory);

/// A plain file request by absolute path, or a remote album address ("/http.../rest"),
/// which goes to the relay. A folder's "gallery.html" and the files of its "lib/" that the
/// library holds are the library's. A missing file is answered "File not found"; a name
/// with a ".." segment or a NUL is answered "400 Bad Request"; a path that cannot be
/// decoded gets "400 Bad Request" and raises.
void serveFileRequest(Connection& connection);

}  // namespace vl
