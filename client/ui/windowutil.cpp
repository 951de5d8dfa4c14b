/*
 * Centres a window on the available area of its screen, falling back to the primary screen, and
 * does nothing when no screen exists.
 */
#include "client/ui/windowutil.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace qlnb::ui {

void centreOnScreen(QWidget *window)
{
    QScreen *screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // Once shown, the frame includes the title bar and borders, so the whole window is centred and
    // not just its client area.
    QRect frame = window->frameGeometry();
    if (!window->isVisible()) // no frame yet: place the client area
        frame = QRect(QPoint(), window->size());
    frame.moveCenter(area.center());
    window->move(frame.topLeft());
}

} // namespace qlnb::ui
