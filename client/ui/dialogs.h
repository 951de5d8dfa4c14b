#pragma once
// Every message box of the client goes through Dialogs, so that tests can
// read what a person would have been told and answer the questions.

#include <QList>
#include <QString>
#include <QStringList>

#include <exception>
#include <utility>

class QWidget;

namespace qlnb::ui {

class Dialogs {
public:
    virtual ~Dialogs() = default;

    /// A plain message box with an OK button.
    virtual void message(QWidget *parent, const QString &text) = 0;
    /// A Yes/No question; true when the answer is Yes.
    virtual bool question(QWidget *parent, const QString &text) = 0;
    /// An error box (error icon, OK button) with the given caption.
    virtual void error(QWidget *parent, const QString &caption, const QString &text) = 0;
    /// A file-save dialog with one filter ("Execl File (*.xls)"); the chosen
    /// path as typed, or empty when the person cancels.
    virtual QString saveFileName(QWidget *parent, const QString &filter) = 0;
};

/// Message boxes on the screen (QMessageBox). Plain messages and questions
/// carry the application name as caption.
class QtDialogs : public Dialogs {
public:
    void message(QWidget *parent, const QString &text) override;
    bool question(QWidget *parent, const QString &text) override;
    void error(QWidget *parent, const QString &caption, const QString &text) override;
    QString saveFileName(QWidget *parent, const QString &filter) override;
};

/// Records every box instead of showing it; questions are answered from a
/// preset queue (No when the queue is empty, noted in unansweredQuestions).
class RecordingDialogs : public Dialogs {
public:
    enum class Kind { Message, Question, Error, SaveFile };
    struct Entry {
        Kind kind;
        QString caption; // error boxes only
        QString text;
    };

    void message(QWidget *parent, const QString &text) override;
    bool question(QWidget *parent, const QString &text) override;
    void error(QWidget *parent, const QString &caption, const QString &text) override;
    /// Recorded with the filter as its text; answered from a preset queue
    /// (cancelled when the queue is empty).
    QString saveFileName(QWidget *parent, const QString &filter) override;

    /// Queues the answer of the next question.
    void answer(bool yes) { answers_.append(yes); }
    /// Queues the path the next file-save dialog returns (empty: cancel).
    void answerFile(const QString &path) { files_.append(path); }

    const QList<Entry> &entries() const { return entries_; }
    /// The texts of every box so far, in order.
    QStringList texts() const;
    int count() const { return static_cast<int>(entries_.size()); }
    int unansweredQuestions() const { return unanswered_; }
    void clear();

private:
    QList<Entry> entries_;
    QList<bool> answers_;
    QStringList files_;
    int unanswered_ = 0;
};

/// After a message: the text box that has the focus once the handler is
/// done gets its text selected (every Dialogs message and error does this).
void selectTextAfterMessage();

/// Caption of the error box that shows a failed operation.
QString errorCaption();

/// The message a person is shown for an exception of the data-access layer
/// or of the client: what went wrong in the system's words, then the
/// layer's own text.
QString describeException(const std::exception &e);

/// Shows describeException(e) in an error box.
void showException(Dialogs &dialogs, QWidget *parent, const std::exception &e);

/// Runs an event handler and shows whatever it throws, so that no exception
/// reaches the Qt event loop. Returns false when the handler threw.
template <typename F>
bool guarded(Dialogs &dialogs, QWidget *parent, F &&handler) noexcept
{
    try {
        std::forward<F>(handler)();
        return true;
    } catch (const std::exception &e) {
        try {
            showException(dialogs, parent, e);
        } catch (...) {
        }
    } catch (...) {
        try {
            dialogs.error(parent, errorCaption(), QStringLiteral("程序发生未知错误，本次操作未完成。"));
        } catch (...) {
        }
    }
    return false;
}

} // namespace qlnb::ui
