#include "client/shell/loginpage.h"

#include "client/shell/shellcontext.h"
#include "client/ui/dialogs.h"
#include "client/ui/keyfilters.h"
#include "client/ui/qtext.h"
#include "common/passwordhash.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace qlnb::shell {

LoginPage::LoginPage(ShellContext &context, QWidget *parent) : QWidget(parent), ctx_(context)
{
    setObjectName(QStringLiteral("cxTabSheet4"));

    // The box is drawn by paintEvent, on the page's background.
    auto *box = new QWidget(this);
    box->setObjectName(QStringLiteral("LoginBox"));
    box_ = box;
    auto *grid = new QGridLayout(box);
    grid->setContentsMargins(28, 24, 28, 20);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(12);

    Label1 = new QLabel(QStringLiteral("机构代码："), box);
    Label1->setObjectName(QStringLiteral("Label1"));
    Edit1 = new QLineEdit(box);
    Edit1->setObjectName(QStringLiteral("Edit1"));
    Edit1->setMaxLength(4);
    ui::makeDigitBox(Edit1);
    Label2 = new QLabel(QStringLiteral("登录密码："), box);
    Label2->setObjectName(QStringLiteral("Label2"));
    Edit2 = new QLineEdit(box);
    Edit2->setObjectName(QStringLiteral("Edit2"));
    ui::makePasswordBox(Edit2);
    Label1->setBuddy(Edit1);
    Label2->setBuddy(Edit2);
    Edit1->setMinimumWidth(170);

    Button1 = new QPushButton(QStringLiteral("登录"), box);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2 = new QPushButton(QStringLiteral("退出"), box);
    Button2->setObjectName(QStringLiteral("Button2"));
    Button2->setAutoDefault(true);

    grid->addWidget(Label1, 0, 0);
    grid->addWidget(Edit1, 0, 1);
    grid->addWidget(Label2, 1, 0);
    grid->addWidget(Edit2, 1, 1);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    grid->addLayout(buttons, 2, 0, 1, 2);

    auto *outer = new QVBoxLayout(this);
    outer->addStretch(5);
    auto *row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(box);
    row->addStretch();
    outer->addLayout(row);
    outer->addStretch(4);

    ui::moveFocusOnEnter(Edit1, Edit2);
    ui::moveFocusOnEnter(Edit2, Button1);
    setTabOrder(Edit1, Edit2);
    setTabOrder(Edit2, Button1);
    setTabOrder(Button1, Button2);

    connect(Button1, &QPushButton::clicked, this, &LoginPage::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &LoginPage::Button2Click);
}

void LoginPage::focusCodeBox()
{
    Edit1->setFocus(Qt::OtherFocusReason);
}

void LoginPage::refuse(const QString &text)
{
    ctx_.dialogs().message(window(), text);
    Edit1->setFocus(Qt::OtherFocusReason);
}

void LoginPage::Button1Click()
{
    ui::Dialogs &dialogs = ctx_.dialogs();
    // Without the settings row there is no required version to compare
    // with: it may have been missing, or unreadable, at the first show.
    if (!ctx_.session().SettingsLoaded) {
        switch (ctx_.loadSettingsRow()) {
        case ShellContext::SettingsLoad::Loaded:
            break;
        case ShellContext::SettingsLoad::Missing:
            dialogs.message(window(), QStringLiteral("请先进行系统设置！"));
            return;
        case ShellContext::SettingsLoad::Failed:
            return;
        }
    }
    if (ctx_.session().RequiredVersion != kClientVersion) {
        dialogs.message(window(), QStringLiteral("系统版本已升级，请到") + ui::toQ(ctx_.config().makerSite)
                                      + QStringLiteral("下载安装程序重新安装！"));
        ctx_.endClient();
        return;
    }
    if (++attempts_ > kMaxAttempts) {
        dialogs.message(window(), QStringLiteral("登录次数超过3次，系统将关闭！"));
        ctx_.endClient();
        return;
    }
    bool succeeded = false;
    ui::guarded(dialogs, window(), [this, &succeeded] { succeeded = login(); });
    // Outside the guard of the login: what the main window does for the
    // role is no part of the login, and it shows its own failures.
    if (succeeded)
        emit loggedIn();
}

bool LoginPage::login()
{
    const std::string code = ui::trimmedStd(Edit1->text());
    const std::string typed = ui::trimmedStd(Edit2->text());
    // A login attempt ends the one before, on the server as here.
    ctx_.connection().AfterReconnect = nullptr;

    ADOQuery1.Connection = &ctx_.connection();
    ADOQuery3.Connection = &ctx_.connection();
    ADOQuery1.Close();
    ui::setStatement(ADOQuery1, sql::login::institution());
    ADOQuery1.ParamByName("bm") = code;
    ADOQuery1.Open();
    const bool found = ADOQuery1.RecordCount() > 0;

    // A disabled institution is refused before its password is looked at.
    if (found && ADOQuery1.FieldByName("kyxbj").AsString() == "0") {
        refuse(QStringLiteral("该站点已被停用！"));
        return false;
    }
    // An unknown code fails like a wrong password. So does an institution
    // without a stored password: an empty password box must not open it.
    // The server answers with a challenge; the password is proved to it and
    // never leaves this workstation, nor does the stored hash reach it.
    const std::string challenge = found ? ADOQuery1.FieldByName("dlmm").AsString() : std::string();
    if (!found || !provePassword(ADOQuery3, code, challenge, typed)) {
        refuse(QStringLiteral("代码或密码错误！"));
        return false;
    }

    ADOQuery2.Connection = &ctx_.connection();
    ADOQuery2.Close();
    ui::setStatement(ADOQuery2, sql::settingsRow());
    ADOQuery2.Open();
    if (ADOQuery2.RecordCount() == 0) {
        ctx_.dialogs().message(window(), QStringLiteral("请先进行系统设置！"));
        return false;
    }

    const std::string roleType = ADOQuery1.FieldByName("ddlx").AsString();
    if (!isKnownRole(roleType)) {
        refuse(QStringLiteral("该机构的类型（") + ui::toQ(roleType)
               + QStringLiteral("）无法识别，不能登录，请咨询合管办！"));
        return false;
    }

    Session &s = ctx_.session();
    s.InstitutionCode = code;
    s.InstitutionName = ADOQuery1.FieldByName("ddmc").AsString();
    s.VillageCode = ADOQuery1.FieldByName("ssc").AsString();
    s.InstitutionLevel = ADOQuery1.FieldByName("qt1").AsInteger();
    s.FamilyAllotment = ADOQuery2.FieldByName("jtndfdbl").AsString();
    s.RoleType = roleType;
    // A connection made again (after a network fault, a server restart)
    // is a new one to the server: the login is proved on it again with the
    // password's key, kept in memory only, never the password itself.
    if (auto key = common::loginKey(challenge, typed))
        ctx_.connection().AfterReconnect = [code, key = std::move(*key)](vv::TVereriVedConnection &c) {
            reprove(c, code, key);
        };
    // The password does not wait in the box for whoever comes next.
    Edit2->clear();
    return true;
}

bool provePassword(vv::TVereriVedQuery &query, const std::string &code, const std::string &challenge,
                   const std::string &typed)
{
    // A server from before proved logins sends the stored hash itself.
    if (common::isPasswordHash(challenge))
        return common::verifyPassword(challenge, typed);
    const std::string proof = common::proveChallenge(challenge, typed);
    if (proof.empty())
        return false; // no challenge: no stored password
    query.Close();
    ui::setStatement(query, sql::login::proof());
    query.ParamByName("bm") = code;
    query.ParamByName("proof") = proof;
    query.Open();
    return query.RecordCount() > 0;
}

void reprove(vv::TVereriVedConnection &connection, const std::string &code, const common::LoginKey &key)
{
    ui::Query row("ADOQuery1");
    row.Connection = &connection;
    ui::setStatement(row, sql::login::institution());
    row.ParamByName("bm") = code;
    row.Open();
    const std::string proof =
        common::proveWithKey(row.RecordCount() > 0 ? row.FieldByName("dlmm").AsString() : std::string(), key);
    if (proof.empty())
        return; // the password was changed meanwhile: the next request says so
    ui::Query check("ADOQuery3");
    check.Connection = &connection;
    ui::setStatement(check, sql::login::proof());
    check.ParamByName("bm") = code;
    check.ParamByName("proof") = proof;
    check.Open();
}

void LoginPage::Button2Click()
{
    ctx_.endClient();
}

void LoginPage::paintEvent(QPaintEvent *)
{
    // The page's background picture: a sky gradient with the system's name.
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0.0, QColor(0x2f, 0x6f, 0xb5));
    g.setColorAt(0.55, QColor(0xa9, 0xcd, 0xee));
    g.setColorAt(1.0, QColor(0xe9, 0xf3, 0xfb));
    p.fillRect(rect(), g);

    QFont f = font();
    f.setPointSizeF(f.pointSizeF() * 2.2);
    f.setBold(true);
    p.setFont(f);
    const QRect titleRect(0, height() / 8, width(), height() / 5);
    p.setPen(QColor(0, 0, 0, 70));
    p.drawText(titleRect.translated(2, 2), Qt::AlignCenter, QStringLiteral("农村合作医疗门诊统筹收费系统"));
    p.setPen(Qt::white);
    p.drawText(titleRect, Qt::AlignCenter, QStringLiteral("农村合作医疗门诊统筹收费系统"));

    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0x7d, 0xa7, 0xd9));
    p.setBrush(QColor(255, 255, 255, 225));
    p.drawRoundedRect(QRectF(box_->geometry()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

} // namespace qlnb::shell
