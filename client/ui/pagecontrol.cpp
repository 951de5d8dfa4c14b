/*
 * A tab widget whose bar skips hidden and disabled tabs. Left and Right in the bar, and Ctrl+Tab
 * in the widget, step through nextReachableTab, and each turn by key or click is first offered to
 * the optional mayTurnTo check, which can refuse it. The mouse wheel does not turn pages.
 */
#include "client/ui/pagecontrol.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

namespace qlnb::ui {

PageTabBar::PageTabBar(QWidget *parent) : QTabBar(parent)
{
    setFocusPolicy(Qt::NoFocus);
}

int PageTabBar::nextReachableTab(int from, int step, bool wrap) const
{
    const int n = count();
    if (n == 0)
        return -1;
    int index = from;
    // At most n steps, so a bar with no reachable tab returns -1 instead of looping forever; with
    // wrap, the starting tab itself can come back.
    for (int tried = 0; tried < n; ++tried) {
        index += step;
        if (index < 0 || index >= n) {
            if (!wrap)
                return -1;
            index = index < 0 ? n - 1 : 0;
        }
        if (isTabVisible(index) && isTabEnabled(index))
            return index;
    }
    return -1;
}

void PageTabBar::keyPressEvent(QKeyEvent *event)
{
    // QTabBar would step onto hidden tabs as well.
    if (event->key() != Qt::Key_Left && event->key() != Qt::Key_Right) {
        // Other keys are ignored, so they go on to the parent.
        event->ignore();
        return;
    }
    // In a right-to-left layout the Right key steps back.
    const bool back = event->key() == (isRightToLeft() ? Qt::Key_Right : Qt::Key_Left);
    const int next = nextReachableTab(currentIndex(), back ? -1 : 1, false);
    if (next >= 0 && (!mayTurnTo || mayTurnTo(next)))
        setCurrentIndex(next);
}

void PageTabBar::mousePressEvent(QMouseEvent *event)
{
    const int index = tabAt(event->position().toPoint());
    // A refused click is accepted and dropped before QTabBar sees it; clicks on the current tab or
    // outside every tab pass through.
    if (index >= 0 && index != currentIndex() && mayTurnTo && !mayTurnTo(index)) {
        event->accept();
        return;
    }
    QTabBar::mousePressEvent(event);
}

void PageTabBar::wheelEvent(QWheelEvent *event)
{
    // The wheel does not turn pages.
    event->ignore();
}

PageControl::PageControl(QWidget *parent) : QTabWidget(parent), bar_(new PageTabBar(this))
{
    setTabBar(bar_);
    setFocusPolicy(Qt::NoFocus);
}

void PageControl::keyPressEvent(QKeyEvent *event)
{
    const bool tab = event->key() == Qt::Key_Tab || event->key() == Qt::Key_Backtab;
    if (!tab || !(event->modifiers() & Qt::ControlModifier)) {
        QTabWidget::keyPressEvent(event);
        return;
    }
    const bool back = event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier);
    const int next = bar_->nextReachableTab(currentIndex(), back ? -1 : 1, true);
    // Ctrl+Tab wraps around, unlike the bar's arrow keys, and the event is accepted even when no
    // turn happens.
    if (next >= 0 && next != currentIndex() && (!bar_->mayTurnTo || bar_->mayTurnTo(next)))
        setCurrentIndex(next);
    event->accept();
}

} // namespace qlnb::ui
