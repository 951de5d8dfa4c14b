#pragma once
// The login page "系统登录": institution code and password, the login and
// exit buttons. A login checks the version the server requires, counts the
// attempts, refuses disabled institutions and wrong passwords, and fills
// the session; the main window then shapes itself for the role.

#include "client/ui/query.h"
#include "common/passwordhash.h"
#include "vererived/query.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace qlnb::shell {

class ShellContext;

class LoginPage : public QWidget {
    Q_OBJECT

public:
    explicit LoginPage(ShellContext &context, QWidget *parent = nullptr);

    /// Presses of the login button that passed the version gate this run.
    int attempts() const { return attempts_; }
    void resetAttempts() { attempts_ = 0; }
    void focusCodeBox();

    QLabel *Label1;
    QLineEdit *Edit1;
    QLabel *Label2;
    QLineEdit *Edit2;
    QPushButton *Button1;
    QPushButton *Button2;

    /// Most attempts allowed in one run.
    static constexpr int kMaxAttempts = 3;

signals:
    /// The session now holds a logged-in institution of a known role.
    void loggedIn();

public slots:
    void Button1Click();
    void Button2Click();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    /// Checks the code and password and fills the session; true when the
    /// institution is logged in.
    bool login();
    void refuse(const QString &text);

    ShellContext &ctx_;
    QWidget *box_;
    int attempts_ = 0;
    ui::Query ADOQuery1{"ADOQuery1"};
    ui::Query ADOQuery2{"ADOQuery2"};
    ui::Query ADOQuery3{"ADOQuery3"};
};

/// Proves a typed password for the challenge the server sent in place of
/// the stored password (login::proof() on query); true when the server
/// holds the proof. False at once when there is no challenge (no stored
/// password).
bool provePassword(vv::TVereriVedQuery &query, const std::string &code, const std::string &challenge,
                   const std::string &typed);

/// Proves the login of code again on a connection made anew, with the key
/// of the password typed at the login.
void reprove(vv::TVereriVedConnection &connection, const std::string &code, const common::LoginKey &key);

} // namespace qlnb::shell
