/*
 * Lets the logged-in institution replace its password. The constructor lays out two password boxes
 * and two buttons, showWindow shows the dialog without blocking, and the change button runs
 * changePassword through ui::guarded with the context's message boxes. changePassword first reads
 * the institution's stored row by the session's institution code. It then has provePassword check
 * the typed old password against that row, and only after that writes the hash of the new
 * password. Each of the three queries keeps its own statement and is pointed at the context's one
 * connection just before it is used.
 */
#include "client/shell/passwordwindow.h"

#include "client/shell/loginpage.h"
#include "client/shell/shellcontext.h"
#include "client/ui/dialogs.h"
#include "client/ui/keyfilters.h"
#include "client/ui/qtext.h"
#include "client/ui/windowutil.h"
#include "common/passwordhash.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace qlnb::shell {

PasswordWindow::PasswordWindow(ShellContext &context, QWidget *parent) : QDialog(parent), ctx_(context)
{
    setObjectName(QStringLiteral("Form7"));
    setWindowTitle(QStringLiteral("修改密码"));

    Label1 = new QLabel(QStringLiteral("老密码："), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Edit1 = new QLineEdit(this);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Label2 = new QLabel(QStringLiteral("新密码："), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Edit2 = new QLineEdit(this);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    for (QLineEdit *e : {Edit1, Edit2}) {
        // No length limit, as in the login box: a password is never cut.
        ui::makePasswordBox(e);
        e->setMinimumWidth(180);
    }
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);

    Button1 = new QPushButton(QStringLiteral("修改"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2 = new QPushButton(QStringLiteral("退出"), this);
    Button2->setObjectName(QStringLiteral("Button2"));

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(24, 20, 24, 16);
    grid->setVerticalSpacing(12);
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(Edit1, 0, 1);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(Edit2, 1, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    grid->addLayout(buttons, 2, 0, 1, 2);

    // Enter walks from the old password to the new one and then to the change button, so the whole
    // form can be filled from the keyboard.
    ui::moveFocusOnEnter(Edit1, Edit2);
    ui::moveFocusOnEnter(Edit2, Button1);
    // The change button is not the dialog's default, so Enter in a box is left to the focus moves
    // above rather than starting a change at once.
    Button1->setDefault(false);
    connect(Button1, &QPushButton::clicked, this, &PasswordWindow::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &PasswordWindow::Button2Click);
}

void PasswordWindow::showWindow()
{
    adjustSize();
    ui::centreOnScreen(this);
    show();
    raise();
    activateWindow();
}

void PasswordWindow::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // Typing starts in the old-password box on every show, including a show after the window was
    // closed with the focus elsewhere.
    Edit1->setFocus(Qt::OtherFocusReason);
}

void PasswordWindow::Button1Click()
{
    ui::guarded(ctx_.dialogs(), this, [this] { changePassword(); });
}

void PasswordWindow::changePassword()
{
    // Empty before a login. The lookup below is then skipped, and provePassword gets an empty code
    // and an empty challenge.
    const std::string code = ctx_.session().InstitutionCode;
    // No row (not logged in), no stored password or a different one:
    // refused. The old password is proved to the server as at the login.
    // Before a login there is no institution to ask the server about.
    std::string challenge;
    if (!code.empty()) {
        adoquery1.Connection = &ctx_.connection();
        adoquery1.Close();
        ui::setStatement(adoquery1, sql::password::institution());
        adoquery1.ParamByName("bm") = code;
        adoquery1.Open();
        // Only dlmm of the first row is read. With no row, the challenge stays empty.
        if (adoquery1.RecordCount() > 0)
            challenge = adoquery1.FieldByName("dlmm").AsString();
    }
    adoquery3.Connection = &ctx_.connection();
    // The old password is trimmed before the check, and the new one is trimmed before hashing, so
    // spaces around either never count.
    if (!provePassword(adoquery3, code, challenge, ui::trimmedStd(Edit1->text()))) {
        ctx_.dialogs().message(this, QStringLiteral("老密码有误！"));
        Edit1->setFocus(Qt::OtherFocusReason);
        return;
    }
    const std::string fresh = ui::trimmedStd(Edit2->text());
    if (fresh.empty()) {
        ctx_.dialogs().message(this, QStringLiteral("新密码不能为空！"));
        Edit2->setFocus(Qt::OtherFocusReason);
        return;
    }
    adoquery2.Connection = &ctx_.connection();
    adoquery2.Close();
    ui::setStatement(adoquery2, sql::password::change());
    // Only the hash of the trimmed new password is written, not its text.
    adoquery2.ParamByName("mm") = common::hashPassword(fresh);
    adoquery2.ParamByName("bm") = code;
    // ExecSQL gives the number of rows changed. Zero means that no czyxx row has the session's
    // code.
    if (adoquery2.ExecSQL() == 0) {
        ctx_.dialogs().message(this, QStringLiteral("密码没有修改：找不到本机构的登录信息，请重新登录后再试！"));
        return;
    }
    // The window stays open after a success, and both boxes keep their text.
    ctx_.dialogs().message(this, QStringLiteral("密码修改成功，请重新登录！"));
}

void PasswordWindow::Button2Click()
{
    close();
}

} // namespace qlnb::shell
