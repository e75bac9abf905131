// What the Google Earth actions need from the desktop: whether a KML application is
// installed, Google Earth's main window (found over X11, also under XWayland), bringing it
// to the front, and starting it on the network-link document.
//
// One X connection and the last window found are kept for the process, under one lock;
// the connection is made again when the display went away. Nothing here raises.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/file_serving.h"

namespace vl {

/// An X window id; 0 means no window.
using EarthWindow = std::uint32_t;

/// The type the desktop opens Google Earth for.
inline constexpr std::string_view kmlMimeType = kmlContentType.substr(0, kmlContentType.find(' '));

/// Whether `title` is one of the titles of Google Earth's main window, whole and with its
/// case: "Google Earth" or "Google Earth Pro".
bool isEarthWindowTitle(std::string_view title);

/// The cached window while it still exists with its title; otherwise the first top-level
/// client window the window manager lists (without one, the root's children) with an
/// Earth title, or 0. With no reachable display: 0, logged once.
EarthWindow findEarthWindow();

/// Activates `window` through the window manager and puts it above the others; unless
/// `keepOnTop`, other windows may cover it again later. Without a window manager, raises
/// it in the stacking order.
void raiseEarthWindow(EarthWindow window, bool keepOnTop);

/// True when the desktop names an application for kmlMimeType (xdg-mime) and that
/// application's desktop file exists.
bool earthInstalled();

/// The network-link document Google Earth is started on: kmlFileName in kmlDirectory (the
/// library, or the state folder when the library cannot be written).
std::string earthDocumentPath();

/// Hands `document` to the desktop's opener (xdg-open), detached: the opener may wait for
/// the application it starts. Whether it succeeded is not known.
void startEarth(const std::string& document);

}  // namespace vl
