#pragma once

// What every window may show of the program without linking its body: the
// maker's home page and the program's icon. The running version is in the
// generated program/version.h (target velotune_version).

#include <QIcon>

namespace program {

// The address of the maker's home page, opened by the main window's link
// label and "Help" and shown by the About window.
inline constexpr char kHomePage[] = "http://velotune.example/";

// The program's icon, for its windows and tray icons: loaded once (six sizes,
// 0.36 MiB of pixmaps) and kept as the application's window icon, which they
// all share. User-interface thread, with the application constructed.
QIcon Icon();

} // namespace program
