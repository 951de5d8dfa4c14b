/*
 * Key-event filters for line edits. DigitKeyFilter decides, for each key press, whether it may
 * reach the box, and makeDigitBox pairs it with a validator and turns off input methods. The Enter
 * filters either move the focus or run a callback. Each filter object is parented to the widget it
 * watches, so it is deleted along with that widget.
 */
#include "client/ui/keyfilters.h"

#include <QAbstractButton>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>

namespace qlnb::ui {

DigitKeyFilter::DigitKeyFilter(bool allowDecimalPoint, QObject *parent)
    : QObject(parent), allowDecimalPoint_(allowDecimalPoint)
{
}

bool DigitKeyFilter::accepts(const QKeyEvent &event, bool allowDecimalPoint)
{
    // The clipboard keys, Shift+Insert and Shift+Delete among them, which
    // type no character at all.
    if (event.matches(QKeySequence::Paste) || event.matches(QKeySequence::Cut) || event.matches(QKeySequence::Copy))
        return false;
    // These keys pass before their text is examined, because some carry control characters that
    // the loop below would reject.
    switch (event.key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return true;
    // Moving the focus, deleting, closing a window: some platforms give
    // these keys a control character, but none of them types into the box.
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Delete:
    case Qt::Key_Escape:
        return true;
    default:
        break;
    }
    const QString text = event.text();
    if (text.isEmpty())
        return true; // types nothing: arrows, Home and End, modifiers alone
    // Every character of the text must be allowed, so a key that types several characters is
    // rejected if any one of them is not.
    for (QChar c : text) {
        if (c >= u'0' && c <= u'9')
            continue;
        // Repeated points are not stopped here; the validator from makeDigitBox allows at most
        // one.
        if (allowDecimalPoint && c == u'.')
            continue;
        return false; // any other character, control characters of shortcuts as well
    }
    return true;
}

bool DigitKeyFilter::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true swallows the key press; other events and accepted keys go on to the default
    // handling.
    if (event->type() == QEvent::KeyPress && !accepts(*static_cast<QKeyEvent *>(event), allowDecimalPoint_))
        return true;
    return QObject::eventFilter(watched, event);
}

void makeDigitBox(QLineEdit *edit, bool allowDecimalPoint)
{
    edit->installEventFilter(new DigitKeyFilter(allowDecimalPoint, edit));
    const QString pattern = allowDecimalPoint ? QStringLiteral("[0-9]*\\.?[0-9]*") : QStringLiteral("[0-9]*");
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(pattern), edit));
    // With input methods off, composed text cannot go around the key filter.
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
    edit->setInputMethodHints(allowDecimalPoint ? Qt::ImhFormattedNumbersOnly : Qt::ImhDigitsOnly);
}

EnterMovesFocus::EnterMovesFocus(QWidget *from, QWidget *to) : QObject(from), to_(to)
{
    from->installEventFilter(this);
    if (auto *button = qobject_cast<QPushButton *>(to))
        button->setAutoDefault(true);
}

bool EnterMovesFocus::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // With no target, the key passes on; to_ is a plain pointer, so the target has to outlive
        // from.
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && to_) {
            // The focus arrives as if by Tab.
            to_->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void moveFocusOnEnter(QWidget *from, QWidget *to)
{
    // The caller keeps no handle to the filter; its parent, from, deletes it.
    new EnterMovesFocus(from, to);
}

namespace {

class EnterRuns : public QObject {
public:
    EnterRuns(QWidget *widget, std::function<void()> action) : QObject(widget), action_(std::move(action))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                // The action runs inside the filter, and the key never reaches the widget.
                action_();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> action_;
};

} // namespace

void onEnter(QWidget *widget, std::function<void()> action)
{
    new EnterRuns(widget, std::move(action));
}

void makePasswordBox(QLineEdit *edit)
{
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 35; }")); // '#'
    edit->setAttribute(Qt::WA_InputMethodEnabled, false);
}

} // namespace qlnb::ui
