#pragma once
// Application-wide settings of the client, made once before any window.

class QApplication;

namespace qlnb::shell {

/// The application title, shown by the desktop for the running client.
inline constexpr const char *kApplicationTitle = "ravodarov";

/// Sets the application title and installs Qt's own Chinese texts (the
/// buttons of message boxes, the edit boxes' context menus) when the
/// translations are installed.
void prepareApplication(QApplication &app);

} // namespace qlnb::shell
