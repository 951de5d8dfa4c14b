// The pop-up windows: password change, about box, notice window.

#include "clientfixture.h"

#include "client/shell/aboutbox.h"
#include "client/shell/loginpage.h"
#include "client/shell/noticewindow.h"
#include "client/shell/passwordwindow.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTabWidget>
#include <QtTest>

using namespace clienttest;
using qlnb::shell::MainWindow;

namespace {

/// SQL literal of a text, or NULL for a null QString.
std::string literal(const QString &v)
{
    // A null QString becomes the bare SQL NULL, while an empty one becomes a quoted empty literal.
    // This lets the data rows tell an unset settings column apart from an empty one.
    return v.isNull() ? std::string("NULL") : "'" + v.toStdString() + "'";
}

/// Types text key by key, characters outside ASCII included (QTest's own
/// key clicks take ASCII only).
void typeText(QWidget *w, const QString &text)
{
    for (QChar c : text) {
        // The key code is Qt::Key_unknown and the character travels only as the event text. The
        // line edit inserts it from that text, so characters QTest::keyClicks cannot send get
        // through.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        // sendEvent delivers at once rather than posting the event, so each character is in the
        // box before the loop goes on and before typeText returns.
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &release);
    }
}

} // namespace

/// Receives the addresses the about box hands to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Every address received, in order of arrival; aboutBoxAddressOpens expects exactly one after
    // a single click.
    QList<QUrl> urls;
public slots:
    // The slot is named "open" because that name is what setUrlHandler is given, and
    // QDesktopServices calls it with the QUrl instead of starting a browser.
    void open(const QUrl &url) { urls << url; }
};

// Each test function builds its own SchemeServer and Client, so nothing stored by one test or data
// row is seen by the next.
class TestPopups : public QObject {
    Q_OBJECT

private slots:
    void passwordChange_data();
    void passwordChange();
    void passwordBeforeLogin();
    void passwordKeys();
    void longPasswordsKeptWhole();
    void aboutBox_data();
    void aboutBox();
    void aboutBoxAddressOpens();
    void noticeSwitch_data();
    void noticeSwitch();
    void noticeFromMenu();
};

// Each row has the two entries, the single message expected, and the password that must log in
// afterwards: the trimmed new one on success, otherwise the unchanged "town0".
void TestPopups::passwordChange_data()
{
    QTest::addColumn<QString>("oldPassword");
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("loginAfter"); // the password that opens 0100 afterwards

    const QString changed = QStringLiteral("密码修改成功，请重新登录！");
    const QString wrongOld = QStringLiteral("老密码有误！");
    QTest::newRow("changed") << "town0" << "s3cret" << changed << "s3cret";
    // Both entries are trimmed, so " town0  " still matches the stored old password and "  s3cret
    // " is stored as "s3cret".
    QTest::newRow("blanks around both entries are dropped") << " town0  " << "  s3cret " << changed << "s3cret";
    QTest::newRow("Chinese characters") << "town0" << "新密码9" << changed << "新密码9";
    QTest::newRow("old password wrong") << "town1" << "s3cret" << wrongOld << "town0";
    // An empty old entry is not a case of its own: it gets the same message as a wrong old
    // password.
    QTest::newRow("old password empty") << "" << "s3cret" << wrongOld << "town0";
    // Blanks only trim to an empty new password, which has its own message; the stored password
    // stays "town0".
    QTest::newRow("new password empty") << "town0" << "   " << QStringLiteral("新密码不能为空！") << "town0";
}

void TestPopups::passwordChange()
{
    QFETCH(QString, oldPassword);
    QFETCH(QString, newPassword);
    QFETCH(QString, message);
    QFETCH(QString, loginAfter);

    SchemeServer server;
    Client client(server);
    // The change needs a logged-in session; passwordBeforeLogin shows it is refused without one.
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    QVERIFY(client->session().loggedIn());

    // Triggering N15 shows Form7; the boxes are filled with setText, and passwordKeys covers the
    // keyboard path.
    client->N15->trigger();
    auto *form = client->Form7;
    QVERIFY(form->isVisible());
    form->Edit1->setText(oldPassword);
    form->Edit2->setText(newPassword);
    form->Button1->click();

    // dialogs records every message box text the client raised, so comparing the whole list also
    // proves no second message came up.
    QCOMPARE(client.dialogs.texts(), QStringList{message});
    // The window stays open with what was typed; the session stays.
    QVERIFY(form->isVisible());
    QCOMPARE(form->Edit2->text(), newPassword);
    QCOMPARE(client->session().InstitutionCode, std::string("0100"));

    // The stored value is read straight from the czyxx row of 0100, so the check does not go
    // through the client's own login code.
    const std::string stored = server.scalar("SELECT dlmm FROM czyxx WHERE czybm = '0100'");
    QVERIFY(common::isPasswordHash(stored)); // never stored in clear
    // For the failing rows loginAfter is still "town0", so this also proves a refused change left
    // the stored hash as it was.
    QVERIFY(common::verifyPassword(stored, loginAfter.toStdString()));

    // A new login takes the password now stored.
    client.dialogs.clear();
    // cxTabSheet4 is the login page; the second login starts from there as a user would after
    // being told to log in again.
    client->showPage(client->cxTabSheet4);
    client.login(QStringLiteral("0100"), loginAfter);
    // No message at all means the login succeeded; a wrong password raises one, as
    // longPasswordsKeptWhole shows.
    QCOMPARE(client.dialogs.count(), 0);
}

void TestPopups::passwordBeforeLogin()
{
    SchemeServer server;
    Client client(server);
    client->N15->trigger();
    client->Form7->Edit1->setText(QStringLiteral("town0"));
    client->Form7->Edit2->setText(QStringLiteral("x"));
    client->Form7->Button1->click();
    // "town0" is the right old password of 0100, yet without a session the change is refused with
    // the wrong-old-password message.
    QCOMPARE(client.dialogs.texts(), QStringList{QStringLiteral("老密码有误！")});
    QVERIFY(common::verifyPassword(server.scalar("SELECT dlmm FROM czyxx WHERE czybm = '0100'"), "town0"));
}

void TestPopups::passwordKeys()
{
    SchemeServer server;
    Client client(server);
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    client->N15->trigger();
    auto *form = client->Form7;
    // QTRY_COMPARE polls because the window becomes active through the event loop some time after
    // it is shown.
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(form));
    QCOMPARE(QApplication::focusWidget(), form->Edit1);
    QCOMPARE(form->Edit1->echoMode(), QLineEdit::Password);
    QCOMPARE(form->Edit2->echoMode(), QLineEdit::Password);

    QTest::keyClicks(form->Edit1, QStringLiteral("town0"));
    // Return in the first box only moves focus to the second box.
    QTest::keyClick(form->Edit1, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), form->Edit2);
    QTest::keyClicks(form->Edit2, QStringLiteral("next1"));
    QTest::keyClick(form->Edit2, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(form->Button1));
    // Return in the second box moves focus to Button1 without submitting, so no message exists
    // yet.
    QCOMPARE(client.dialogs.count(), 0); // moving on does not change anything
    // Only Return on Button1 submits the change.
    QTest::keyClick(form->Button1, Qt::Key_Return);
    QCOMPARE(client.dialogs.texts(), QStringList{QStringLiteral("密码修改成功，请重新登录！")});

    // After a success the window stays open; only Button2 hides it.
    form->Button2->click();
    QVERIFY(!form->isVisible());
}

void TestPopups::longPasswordsKeptWhole()
{
    // Neither box of the window cuts what is typed: the whole password is
    // stored, and the whole password is asked for again.
    const QString first = QStringLiteral("a1").repeated(60);
    // second is 70 times two characters plus "9": 141 characters. first is 120 characters.
    const QString second = QStringLiteral("密码").repeated(70) + QStringLiteral("9");
    SchemeServer server;
    Client client(server);
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    client->N15->trigger();
    auto *form = client->Form7;
    // The second change gives the first new password as the old one, so it passes only if the
    // first was stored whole.
    const QList<QPair<QString, QString>> changes{{QStringLiteral("town0"), first}, {first, second}};
    // typeText is needed because second is not ASCII, which QTest::keyClicks cannot type.
    for (const auto &[oldPassword, newPassword] : changes) {
        typeText(form->Edit1, oldPassword);
        typeText(form->Edit2, newPassword);
        // Reading the text back right after typing proves neither box cut the entry to a maximum
        // length.
        QCOMPARE(form->Edit1->text(), oldPassword);
        QCOMPARE(form->Edit2->text(), newPassword);
        form->Button1->click();
        QCOMPARE(client.dialogs.texts(), QStringList{QStringLiteral("密码修改成功，请重新登录！")});
        client.dialogs.clear();
        // The window keeps the typed text after a success, so the boxes are emptied before the
        // next round types into them.
        form->Edit1->clear();
        form->Edit2->clear();
        const std::string stored = server.scalar("SELECT dlmm FROM czyxx WHERE czybm = '0100'");
        QVERIFY(common::verifyPassword(stored, newPassword.toStdString()));
        // The hash must reject the password without its last character; a store that cut long
        // input would still verify here.
        QVERIFY(!common::verifyPassword(stored, newPassword.chopped(1).toStdString()));
    }

    client->showPage(client->cxTabSheet4);
    // Without the final "9", 140 of the 141 characters, the login fails with the code-or-password
    // message.
    client.login(QStringLiteral("0100"), second.chopped(1));
    QCOMPARE(client.dialogs.texts(), QStringList{QStringLiteral("代码或密码错误！")});
    client.dialogs.clear();
    client.login(QStringLiteral("0100"), second);
    QCOMPARE(client.dialogs.count(), 0);
}

void TestPopups::aboutBox_data()
{
    // qt1 to qt3 are written to the xtsz settings row; label4 to label6 are the texts the box must
    // show for them.
    QTest::addColumn<QString>("qt1");
    QTest::addColumn<QString>("qt2");
    QTest::addColumn<QString>("qt3");
    QTest::addColumn<QString>("label4");
    QTest::addColumn<QString>("label5");
    QTest::addColumn<QString>("label6");

    QTest::newRow("all set") << "http://help.example/" << "12345" << "0745-1"
                             << "http://help.example/" << "QQ:12345" << "电话：0745-1";
    // A null qt2 leaves Label5 empty with no prefix, while "x" in qt3 still gets its prefix in
    // Label6.
    QTest::newRow("QQ not stored") << "http://help.example/" << QString() << "x"
                                   << "http://help.example/" << "" << "电话：x";
    QTest::newRow("nothing stored") << QString() << QString() << QString() << "" << "" << "";
    // Empty strings, unlike nulls, keep the prefixes of Label5 and Label6; Label4 has no prefix in
    // either case.
    QTest::newRow("empty texts keep their prefix") << "" << "" << "" << "" << "QQ:" << "电话：";
    // Wider than the empty box, within what a window may take of the screen.
    const QString wide = QStringLiteral("http://help.example/") + QStringLiteral("x").repeated(25);
    // wide is 20 + 25 = 45 characters. Together with the two phone numbers it must make the box
    // grow past its empty size.
    const QString phones = QStringLiteral("0745-1234567 0745-7654321");
    QTest::newRow("texts wider than the empty box") << wide << "12345" << phones << wide << "QQ:12345"
                                                    << QStringLiteral("电话：") + phones;
}

void TestPopups::aboutBox()
{
    QFETCH(QString, qt1);
    QFETCH(QString, qt2);
    QFETCH(QString, qt3);
    QFETCH(QString, label4);
    QFETCH(QString, label5);
    QFETCH(QString, label6);

    SchemeServer server;
    Client client(server);
    // The row is updated after the Client exists, so the box must read the settings when it is
    // shown, not at start-up.
    server.exec("UPDATE xtsz SET qt1 = " + literal(qt1) + ", qt2 = " + literal(qt2) + ", qt3 = " + literal(qt3));
    client->N12->trigger();
    auto *box = client->Form5;
    QVERIFY(box->isVisible());
    QVERIFY(box->windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(box->Label1->text(), QStringLiteral("virurarivuvirovi"));
    QCOMPARE(box->Label2->text(), QStringLiteral("版本号：4.3"));
    QCOMPARE(box->Label4->text(), label4);
    QCOMPARE(box->Label5->text(), label5);
    QCOMPARE(box->Label6->text(), label6);
    QCOMPARE(client.dialogs.count(), 0);

    // Sized for what it shows, and in the middle of the screen.
    QCoreApplication::processEvents();
    // processEvents has let the pending layout and resize run, so these sizes are the final ones.
    QVERIFY(box->width() >= box->sizeHint().width());
    QVERIFY(box->height() >= box->sizeHint().height());
    for (QLabel *l : {box->Label4, box->Label5, box->Label6})
        QVERIFY(l->width() >= l->sizeHint().width());
    const QPoint centre = box->frameGeometry().center();
    const QPoint screenCentre = box->screen()->availableGeometry().center();
    // The box's centre may be off the screen's by at most 2 pixels over x and y together, which
    // leaves room for halving odd sizes.
    QVERIFY2((centre - screenCentre).manhattanLength() <= 2,
             qPrintable(QStringLiteral("box centre %1,%2; screen centre %3,%4")
                            .arg(centre.x())
                            .arg(centre.y())
                            .arg(screenCentre.x())
                            .arg(screenCentre.y())));

    // Shown again, it reads the settings row again.
    QTest::keyClick(box, Qt::Key_Escape);
    // Escape hides the box.
    QVERIFY(!box->isVisible());
    server.exec("UPDATE xtsz SET qt3 = '110'");
    client->N12->trigger();
    // The new qt3 shows on the next trigger of N12, so the box reads the row on each show.
    QCOMPARE(box->Label6->text(), QStringLiteral("电话：110"));
}

void TestPopups::aboutBoxAddressOpens()
{
    SchemeServer server;
    server.exec("UPDATE xtsz SET qt1 = 'http://help.example/faq'");
    Client client(server);
    UrlCatcher catcher;
    // Every http address that QDesktopServices::openUrl gets now goes to catcher.open. The handler
    // is removed right after the click so the desktop default comes back.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    client->N12->trigger();
    // A left click on Label4 is what hands its address to the desktop.
    QTest::mouseClick(client->Form5->Label4, Qt::LeftButton);
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QCOMPARE(catcher.urls, QList<QUrl>{QUrl(QStringLiteral("http://help.example/faq"))});
}

void TestPopups::noticeSwitch_data()
{
    QTest::addColumn<QString>("sygb");
    QTest::addColumn<QString>("gbnr");
    QTest::addColumn<bool>("shown");

    // Only sygb "1" shows the notice; "0", NULL and "2" all keep it hidden whatever gbnr holds.
    QTest::newRow("on") << "1" << "明天停电，请提前结算。" << true;
    // With the switch on and no text the window still shows; its memo then compares equal to the
    // null QString.
    QTest::newRow("on without text") << "1" << QString() << true;
    QTest::newRow("off") << "0" << "明天停电" << false;
    QTest::newRow("switch not set") << QString() << "明天停电" << false;
    QTest::newRow("anything but 1") << "2" << "明天停电" << false;
}

void TestPopups::noticeSwitch()
{
    QFETCH(QString, sygb);
    QFETCH(QString, gbnr);
    QFETCH(bool, shown);

    SchemeServer server;
    // Written before the Client exists, so the choice is made during the main window's first show.
    server.exec("UPDATE xtsz SET sygb = " + literal(sygb) + ", gbnr = " + literal(gbnr));
    Client client(server);
    auto *notice = client->Form6;
    QCOMPARE(notice->isVisible(), shown);
    if (shown) {
        // Opened by the login page the notice is application modal; opened from the menu it is
        // not, as noticeFromMenu checks.
        QCOMPARE(notice->windowModality(), Qt::ApplicationModal);
        QCOMPARE(notice->Memo1->toPlainText(), gbnr);
        QVERIFY(notice->Memo1->isReadOnly());
        QCOMPARE(notice->Label38->text(), QStringLiteral("通    知"));
        QVERIFY(!notice->GroupBox2->isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(notice));
        // Focus starts on Button1, so Return alone closes the notice.
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(notice->Button1));
        notice->Button1->click();
        QVERIFY(!notice->isVisible());
    }
    // The main window finished its first show behind the notice.
    QCOMPARE(client->cxPageControl1->currentWidget(), client->cxTabSheet4);
    QCOMPARE(client->cxTabSheet4->Edit1, client->focusWidget());
    QCOMPARE(client.dialogs.count(), 0);

    // Every return to the login page checks again.
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    // Logging in leaves the login page, so the notice does not come back there.
    QVERIFY(!notice->isVisible());
    server.exec("UPDATE xtsz SET gbnr = '第二次'");
    client->cxPageControl1->setCurrentWidget(client->cxTabSheet4);
    // Going back to cxTabSheet4 reads both settings again, so the new text "第二次" shows only when
    // the switch is on.
    QCOMPARE(notice->isVisible(), shown);
    if (shown)
        QCOMPARE(notice->Memo1->toPlainText(), QStringLiteral("第二次"));
}

void TestPopups::noticeFromMenu()
{
    SchemeServer server;
    Client client(server);
    auto *notice = client->Form6;
    // Before the login page has put a notice there, the window is empty.
    client->N9->trigger();
    QVERIFY(notice->isVisible());
    // From the menu N9 the notice is non-modal, and before any login page check its memo is empty.
    QCOMPARE(notice->windowModality(), Qt::NonModal);
    QCOMPARE(notice->Memo1->toPlainText(), QString());
    notice->Button1->click();

    server.exec("UPDATE xtsz SET sygb = '1', gbnr = '通知一'");
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    // The switch was set after start-up, so the notice first appears on this return to the login
    // page, modal.
    client->cxPageControl1->setCurrentWidget(client->cxTabSheet4);
    QCOMPARE(notice->windowModality(), Qt::ApplicationModal);
    notice->Button1->click();
    server.exec("UPDATE xtsz SET gbnr = '通知二'");
    client->N9->trigger(); // shows what the login page last put there
    QVERIFY(notice->isVisible());
    QCOMPARE(notice->windowModality(), Qt::NonModal);
    // The menu does not read the row again: it still shows "通知一" even though gbnr now holds "通知二".
    QCOMPARE(notice->Memo1->toPlainText(), QStringLiteral("通知一"));
}

QTEST_MAIN(TestPopups)
#include "tst_popups.moc"
