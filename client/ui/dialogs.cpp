/*
 * Shows the client's message boxes on screen with QMessageBox and QFileDialog, records them
 * instead for tests, and turns exceptions into the text of an error box. QtDialogs and
 * RecordingDialogs both pass message and error through selectTextAfterMessage, so text selection
 * behaves the same on screen and in tests; question and saveFileName do not call it.
 * describeException chooses its wording by the exception's type, and showException puts that text
 * under errorCaption.
 */
#include "client/ui/dialogs.h"

#include "common/codepage.h"
#include "vererived/connection.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

namespace qlnb::ui {

void selectTextAfterMessage()
{
    // Once the handler that showed the box is done, the box that has the
    // focus (given back by the message box, or set by the page after it)
    // has its text selected: what is typed next replaces it instead of
    // running on from it.
    QTimer::singleShot(0, qApp, [] {
        // Only an editable QLineEdit is selected. Focus on any other widget, or on none, leaves
        // nothing to do.
        if (auto *edit = qobject_cast<QLineEdit *>(QApplication::focusWidget()); edit && !edit->isReadOnly())
            edit->selectAll();
    });
}

void QtDialogs::message(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok, parent);
    box.exec();
    selectTextAfterMessage();
}

bool QtDialogs::question(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Question, QCoreApplication::applicationName(), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    // Yes is the default button, so Enter answers Yes.
    box.setDefaultButton(QMessageBox::Yes);
    // Any result other than Yes, such as No or Escape, returns false.
    return box.exec() == QMessageBox::Yes;
}

void QtDialogs::error(QWidget *parent, const QString &caption, const QString &text)
{
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok, parent);
    box.exec();
    selectTextAfterMessage();
}

QString QtDialogs::saveFileName(QWidget *parent, const QString &filter)
{
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilter(filter);
    // No default suffix: the caller decides what the name becomes.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    // In AnyFile mode the accepted name may be a file that does not exist yet. Only the first
    // selected path is used.
    return dialog.selectedFiles().constFirst();
}

QString RecordingDialogs::saveFileName(QWidget *, const QString &filter)
{
    entries_.append({Kind::SaveFile, {}, filter});
    // Each call takes one queued path. An empty queue answers as if the dialog were cancelled,
    // with an empty string, which exportGrid treats as no export.
    return files_.isEmpty() ? QString() : files_.takeFirst();
}

void RecordingDialogs::message(QWidget *, const QString &text)
{
    entries_.append({Kind::Message, {}, text});
    selectTextAfterMessage();
}

bool RecordingDialogs::question(QWidget *, const QString &text)
{
    entries_.append({Kind::Question, {}, text});
    // An empty queue answers No and counts the question in unanswered_, so a test can tell an
    // unexpected question from one it answered No.
    if (answers_.isEmpty()) {
        ++unanswered_;
        return false;
    }
    return answers_.takeFirst();
}

void RecordingDialogs::error(QWidget *, const QString &caption, const QString &text)
{
    entries_.append({Kind::Error, caption, text});
    selectTextAfterMessage();
}

QStringList RecordingDialogs::texts() const
{
    QStringList out;
    for (const auto &e : entries_)
        out << e.text;
    return out;
}

void RecordingDialogs::clear()
{
    entries_.clear();
    // Queued answers and paths that were never used are dropped too, so the next step of a test
    // starts from nothing.
    answers_.clear();
    files_.clear();
    unanswered_ = 0;
}

QString errorCaption()
{
    return QStringLiteral("错误");
}

QString describeException(const std::exception &e)
{
    const QString detail = QString::fromUtf8(e.what());
    // The data-layer exception is tested first. Its error code chooses between a refused or lost
    // connection, a transaction the server rolled back, and any other server error. In each case
    // the what() text follows after a blank line.
    if (const auto *v = dynamic_cast<const vv::EVereriVedException *>(&e)) {
        switch (v->ErrorCode) {
        case vv::kErrCannotConnect:
        case vv::kErrRefused:
        case vv::kErrConnectionLimit:
            return QStringLiteral("与服务器的连接中断，本次操作未完成。请检查网络是否通畅或咨询合管办！\n\n")
                   + detail;
        case vv::kErrTransactionLost:
            return QStringLiteral("与服务器的连接中断，未完成的修改已被服务器撤销，请重新操作！\n\n") + detail;
        default:
            return QStringLiteral("服务器处理数据时出错，本次操作未完成：\n\n") + detail;
        }
    }
    // Other types fall through to broader messages, and anything not recognised gets the generic
    // program-error wording.
    if (dynamic_cast<const vv::Error *>(&e))
        return QStringLiteral("数据处理出错，本次操作未完成：\n\n") + detail;
    if (dynamic_cast<const common::CodePageError *>(&e))
        return QStringLiteral("文字含有无法转换的字符，本次操作未完成：\n\n") + detail;
    return QStringLiteral("程序出错，本次操作未完成：\n\n") + detail;
}

void showException(Dialogs &dialogs, QWidget *parent, const std::exception &e)
{
    dialogs.error(parent, errorCaption(), describeException(e));
}

} // namespace qlnb::ui
