#pragma once
// The page control of the main window: a tab widget whose hidden tabs are
// reached only by the program (the menus), never by the keyboard or the
// mouse wheel. Ctrl+Tab and Ctrl+Shift+Tab step between the enabled pages
// whose tabs show; the tab bar takes no focus, ignores the wheel, and its
// arrow keys skip hidden and disabled tabs.

#include <QTabBar>
#include <QTabWidget>

#include <functional>

namespace qlnb::ui {

class PageTabBar : public QTabBar {
    Q_OBJECT

public:
    explicit PageTabBar(QWidget *parent = nullptr);

    /// The next tab from `from` in direction `step` (+1 or -1) that shows
    /// and is enabled; -1 when there is none. With `wrap`, the search goes
    /// on from the other end and may come back to `from`.
    int nextReachableTab(int from, int step, bool wrap) const;

    /// Asked before the person turns to another page (a click on its tab,
    /// the arrow keys, Ctrl+Tab): false keeps the current page.
    std::function<bool(int index)> mayTurnTo;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
};

class PageControl : public QTabWidget {
    Q_OBJECT

public:
    explicit PageControl(QWidget *parent = nullptr);

    PageTabBar *pageTabBar() const { return bar_; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    PageTabBar *bar_;
};

} // namespace qlnb::ui
