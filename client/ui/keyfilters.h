#pragma once
// Keyboard rules shared by the entry boxes of every page: boxes that take
// only digits (and, where prices are typed, a decimal point), and Enter
// moving the focus on to the next box or button.

#include <QObject>

#include <functional>

class QKeyEvent;
class QLineEdit;
class QWidget;

namespace qlnb::ui {

/// Swallows every key that would type a character other than a digit (or
/// the decimal point, when allowed), control characters included, so that
/// shortcuts such as Ctrl+A or Ctrl+Z do nothing; the clipboard keys (paste,
/// cut, copy) are swallowed too. Backspace, Enter, Tab, Delete, Esc and keys
/// that type nothing (arrows, Home, End) pass.
class DigitKeyFilter : public QObject {
    Q_OBJECT

public:
    explicit DigitKeyFilter(bool allowDecimalPoint, QObject *parent = nullptr);

    /// Whether the key event may reach the box.
    static bool accepts(const QKeyEvent &event, bool allowDecimalPoint);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool allowDecimalPoint_;
};

/// Makes a line edit a digit box: the key filter above, plus a validator so
/// that text pasted or typed through an input method cannot bring other
/// characters in (with a decimal point, at most one).
void makeDigitBox(QLineEdit *edit, bool allowDecimalPoint = false);

/// Enter (Return or the keypad's Enter) in `from` moves the focus to `to`
/// and goes no further. A button that receives the focus this way is
/// pressed by the next Enter.
class EnterMovesFocus : public QObject {
    Q_OBJECT

public:
    EnterMovesFocus(QWidget *from, QWidget *to);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *to_;
};

/// Installs EnterMovesFocus (owned by `from`).
void moveFocusOnEnter(QWidget *from, QWidget *to);

/// Enter (Return or the keypad's Enter) in `widget` runs `action` and goes
/// no further: a list's highlighted row picked by the keyboard as by a click.
void onEnter(QWidget *widget, std::function<void()> action);

/// Makes a line edit a password box: it shows '#' for every character and
/// takes no input method.
void makePasswordBox(QLineEdit *edit);

} // namespace qlnb::ui
