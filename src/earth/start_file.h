// The start file Google Earth is opened on: a network link that points it at the server.
#pragma once

#include <functional>
#include <string>

namespace vl {

/// Writes vistrelo.kml from libraryDir/vistrelo-in.kml with the server port filled in, into
/// the folder `chooseFolder` names; kmlFileName and kmlDirectory then name it. The folder is
/// chosen only once the template is open, so a missing template leaves nothing made.
void writeEarthStartFile(const std::function<std::string()>& chooseFolder);

}  // namespace vl
