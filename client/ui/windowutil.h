#pragma once
// Placing windows.

class QWidget;

namespace qlnb::ui {

/// Moves a top-level window to the middle of the available area of the
/// screen it is on (or the primary screen).
void centreOnScreen(QWidget *window);

} // namespace qlnb::ui
