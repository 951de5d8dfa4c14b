// Login, roles and navigation of the main window, against a real server.

#include "clientfixture.h"

#include "client/shell/aboutbox.h"
#include "client/shell/loginpage.h"
#include "client/shell/noticewindow.h"
#include "client/shell/passwordwindow.h"
#include "client/settlement/settlementpage.h"

#include <QAction>
#include <QMenu>
#include <QTabBar>
#include <QTabWidget>
#include <QWheelEvent>
#include <QtTest>

#include <stdexcept>

using namespace clienttest;
using qlnb::shell::MainWindow;
using qlnb::ui::RecordingDialogs;

namespace {

// The three texts are compared whole against what RecordingDialogs records, so any change to the
// window's wording must be copied here; kAdministrator is also the text on which ThrowingDialogs
// throws in roleStepFailureAfterLogin.
const QString kWrongPassword = QStringLiteral("代码或密码错误！");
const QString kDisabled = QStringLiteral("该站点已被停用！");
const QString kAdministrator = QStringLiteral("您以管理员身份登录了统筹程序！\n管理员没有进行统筹结算的权限！\n"
                                              "如需设置请打开合管办专用设置程序。");

/// Names of the top menus in the menu bar.
QStringList visibleMenus(MainWindow &w)
{
    QStringList out;
    // Checks the six top menus in this fixed order, so every expected list in the tests must
    // follow the same order; a menu counts as shown when its menu action in the bar is visible,
    // not when its popup is open.
    for (QMenu *m : {w.N1, w.N2, w.N14, w.N17, w.N21, w.N4})
        if (m->menuAction()->isVisible())
            out << m->objectName();
    return out;
}

bool settlementEnabled(MainWindow &w)
{
    // indexOf turns the page widget into its tab index, and isTabEnabled reports the tab, which
    // roles checks apart from the page widget's own enabled state.
    return w.cxPageControl1->isTabEnabled(w.cxPageControl1->indexOf(w.cxTabSheet1));
}

QString currentPage(MainWindow &w)
{
    // Gives the object name of the page on display whether or not its tab is visible, so pages
    // reached only through menus are reported too.
    return w.cxPageControl1->currentWidget()->objectName();
}

/// Names of the pages whose tabs show.
QStringList visibleTabs(MainWindow &w)
{
    QStringList out;
    // Walks every tab in index order and keeps only those whose tab button is visible; pages shown
    // with a hidden tab are left out.
    for (int i = 0; i < w.cxPageControl1->count(); ++i)
        if (w.cxPageControl1->isTabVisible(i))
            out << w.cxPageControl1->widget(i)->objectName();
    return out;
}

/// One attempt to change the page without the menus: Ctrl+Tab or
/// Ctrl+Shift+Tab inside the current page, the wheel over the tab bar, or
/// an arrow key given to the tab bar.
void stepWithoutMenus(MainWindow &w, const QString &action)
{
    QTabWidget *tabs = w.cxPageControl1;
    QTabBar *bar = tabs->tabBar();
    // Ctrl+Tab and Ctrl+Shift+Tab are sent from inside the current page, to its focused child or
    // to the page itself when nothing in it has focus, because the tab widget picks these keys up
    // from its pages rather than from the bar.
    if (action == QLatin1String("Ctrl+Tab") || action == QLatin1String("Ctrl+Shift+Tab")) {
        QWidget *page = tabs->currentWidget();
        QWidget *target = page->focusWidget() ? page->focusWidget() : page;
        if (action == QLatin1String("Ctrl+Tab"))
            QTest::keyClick(target, Qt::Key_Tab, Qt::ControlModifier);
        else
            QTest::keyClick(target, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    } else if (action.startsWith(QLatin1String("wheel"))) {
        // One wheel notch is 120 units of angle delta, positive for "wheel up"; the event is
        // placed at the centre of the current tab so the bar takes it as over itself.
        const int delta = action == QLatin1String("wheel up") ? 120 : -120;
        const QPointF at = bar->tabRect(tabs->currentIndex()).center();
        QWheelEvent wheel(at, bar->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // sendEvent delivers at once, so any page change has already happened when this returns.
        QApplication::sendEvent(bar, &wheel);
    } else {
        // Every other action string falls through to an arrow key: only "Left" gives Left, and
        // anything else, unknown text included, gives Right.
        QTest::keyClick(bar, action == QLatin1String("Left") ? Qt::Key_Left : Qt::Key_Right);
    }
}

/// Dialogs whose plain message boxes throw once they have recorded a given
/// text, standing in for a step that fails while the main window applies a
/// role.
class ThrowingDialogs : public RecordingDialogs {
public:
    explicit ThrowingDialogs(QString throwOn) : throwOn_(std::move(throwOn)) {}
    void message(QWidget *parent, const QString &text) override
    {
        // Records before the check, so the text that throws still appears in entries() after the
        // exception leaves message().
        RecordingDialogs::message(parent, text);
        // Exact comparison: only a message equal to throwOn_ throws, and every other message is
        // recorded as usual.
        if (text == throwOn_)
            throw std::runtime_error("page could not be shown");
    }

private:
    QString throwOn_;
};

} // namespace

// Each slot that has a _data twin runs once for every row the twin adds, and QFETCH reads that
// row's columns by name.
class TestLogin : public QObject {
    Q_OBJECT

private slots:
    void refusals_data();
    void refusals();
    void roles_data();
    void roles();
    void sessionRecord();
    void versionGate_data();
    void versionGate();
    void fourthPressEnds();
    void clearTextPasswordIsHashed();
    void reloginTakesTheNewRoleOnly();
    void missingSettingsRow();
    void serverErrorIsShown();
    void keyboard();
    void navigation_data();
    void navigation();
    void cardMappingSwitch_data();
    void cardMappingSwitch();
    void exitButtons_data();
    void exitButtons();
    void hiddenPagesOnlyThroughMenus_data();
    void hiddenPagesOnlyThroughMenus();
    void roleStepFailureAfterLogin();
};

void TestLogin::refusals_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");

    // The wrong-password rows cover a bad password, an unknown code, an empty code, another code's
    // password and a password differing only in letter case; each must give the same message.
    QTest::newRow("wrong password") << "0100" << "town1" << kWrongPassword;
    QTest::newRow("unknown code") << "9999" << "town0" << kWrongPassword;
    QTest::newRow("empty code") << "" << "town0" << kWrongPassword;
    QTest::newRow("another institution's password") << "0100" << "clinic1" << kWrongPassword;
    QTest::newRow("password differs in letter case") << "0101" << "CLINIC1" << kWrongPassword;
    // A disabled code is refused with its own message whatever password is typed, right, wrong or
    // empty.
    QTest::newRow("disabled, right password") << "0102" << "clinic2" << kDisabled;
    QTest::newRow("disabled, wrong password") << "0102" << "nothing" << kDisabled;
    QTest::newRow("disabled, empty password") << "0102" << "" << kDisabled;
    QTest::newRow("unknown role") << "0104" << "odd4"
                                  << QStringLiteral("该机构的类型（9）无法识别，不能登录，请咨询合管办！");
}

void TestLogin::refusals()
{
    QFETCH(QString, code);
    QFETCH(QString, password);
    QFETCH(QString, message);

    // Every row builds its own server and client, so no row sees the login state or press count of
    // another.
    SchemeServer server;
    Client client(server);
    MainWindow &w = client.window();
    // Waits until the window is active so the focus check below sees real keyboard focus.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    client.login(code, password);

    // Exactly one dialog, of the plain message kind, with the row's text.
    QCOMPARE(client.dialogs.texts(), QStringList{message});
    QCOMPARE(client.dialogs.entries().first().kind, RecordingDialogs::Kind::Message);
    QCOMPARE(QApplication::focusWidget(), w.cxTabSheet4->Edit1);
    // What was typed stays; nothing of the login took effect.
    QCOMPARE(w.cxTabSheet4->Edit1->text(), code);
    QCOMPARE(w.cxTabSheet4->Edit2->text(), password);
    QVERIFY(!w.session().loggedIn());
    QVERIFY(w.session().InstitutionCode.empty());
    // Logged out, only the menu named N4 is visible and the settlement tab stays disabled.
    QCOMPARE(visibleMenus(w), QStringList{"N4"});
    QVERIFY(!settlementEnabled(w));
    QCOMPARE(currentPage(w), QStringLiteral("cxTabSheet4"));
    // The refused press is still counted: attempts() is 1 after one press.
    QCOMPARE(w.cxTabSheet4->attempts(), 1);
    QVERIFY(!w.hasEnded());
}

void TestLogin::roles_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("menus");
    QTest::addColumn<QString>("page");
    QTest::addColumn<bool>("settlement");
    QTest::addColumn<QStringList>("messages");

    // Each row gives the menus in visibleMenus order, the page shown after login, whether
    // settlement is enabled and the dialogs expected.
    QTest::newRow("township hospital") << "0100" << "town0" << QStringList{"N1", "N2", "N21", "N4"} << "cxTabSheet1"
                                       << true << QStringList{};
    QTest::newRow("village clinic") << "0101" << "clinic1" << QStringList{"N1", "N2", "N4"} << "cxTabSheet1" << true
                                    << QStringList{};
    // This code lands on a page other than settlement and gets the kAdministrator message while
    // still being logged in.
    QTest::newRow("scheme office") << "0001" << "admin1" << QStringList{"N14", "N4"} << "cxtbsht4" << false
                                   << QStringList{kAdministrator};
    QTest::newRow("drug delivery") << "0002" << "deliv2" << QStringList{"N17", "N4"} << "cxtbsht5" << false
                                   << QStringList{};
    // Blanks around the password are trimmed before the check, so "  clinic1 " logs in like
    // "clinic1".
    QTest::newRow("password typed with blanks around") << "0101" << "  clinic1 " << QStringList{"N1", "N2", "N4"}
                                                       << "cxTabSheet1" << true << QStringList{};
}

void TestLogin::roles()
{
    QFETCH(QString, code);
    QFETCH(QString, password);
    QFETCH(QStringList, menus);
    QFETCH(QString, page);
    QFETCH(bool, settlement);
    QFETCH(QStringList, messages);

    SchemeServer server;
    Client client(server);
    MainWindow &w = client.window();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    client.login(code, password);

    QCOMPARE(client.dialogs.texts(), messages);
    QCOMPARE(visibleMenus(w), menus);
    QCOMPARE(currentPage(w), page);
    QCOMPARE(settlementEnabled(w), settlement);
    QCOMPARE(w.cxTabSheet1->isEnabled(), settlement);
    // Only the settlement page has a visible tab; every other landing page is shown while its tab
    // stays hidden.
    if (page == QLatin1String("cxTabSheet1"))
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(w.cxTabSheet1->Edit3));
    else // the page is shown while its tab stays hidden
        QVERIFY(!w.cxPageControl1->isTabVisible(w.cxPageControl1->currentIndex()));
    QCOMPARE(QString::fromStdString(w.session().InstitutionCode), code);
    QVERIFY(w.session().loggedIn());
    // After a successful login the password box is emptied, unlike after a refusal.
    QVERIFY(w.cxTabSheet4->Edit2->text().isEmpty()); // the password does not stay in the box
}

void TestLogin::sessionRecord()
{
    SchemeServer server;
    // Both updates run before the client starts, so the login reads these values from the
    // database.
    server.exec("UPDATE xtsz SET jtndfdbl = 25.5");
    server.exec("UPDATE czyxx SET ddmc = ' 城关镇卫生院 ', ssc = '439901101201', qt1 = 1 WHERE czybm = '0100'");
    Client client(server);
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    const auto &s = client->session();
    QCOMPARE(s.InstitutionCode, std::string("0100"));
    // The name is kept with its blanks; no trimming is applied to it.
    QCOMPARE(s.InstitutionName, std::string(" 城关镇卫生院 ")); // as the database gives it
    QCOMPARE(s.VillageCode, std::string("439901101201"));
    // Traced from the update above: qt1 = 1 gives InstitutionLevel 1, and jtndfdbl 25.5 comes back
    // as the string "25.5".
    QCOMPARE(s.InstitutionLevel, 1);
    QCOMPARE(s.RoleType, std::string("1"));
    QCOMPARE(s.FamilyAllotment, std::string("25.5"));
}

void TestLogin::versionGate_data()
{
    QTest::addColumn<QString>("required");
    QTest::addColumn<bool>("passes");

    // The rows show the check is by text after trimming: "4.3" and " 4.3  " pass, while "4.30",
    // numerically equal, fails, as do "4.4" and the empty value.
    QTest::newRow("4.3") << "4.3" << true;
    QTest::newRow("4.3 and blanks (trimmed)") << " 4.3  " << true;
    QTest::newRow("4.30") << "4.30" << false;
    QTest::newRow("4.4") << "4.4" << false;
    QTest::newRow("empty") << "" << false;
}

void TestLogin::versionGate()
{
    QFETCH(QString, required);
    QFETCH(bool, passes);

    SchemeServer server;
    // The row's value is written into the settings table before the client starts, so the first
    // login press checks it.
    server.exec("UPDATE xtsz SET qt9 = '" + required.toStdString() + "'");
    // The MakerSite entry supplies the site text that the upgrade message quotes.
    Client client(server, standardConfig() + QStringLiteral("[Client]\nMakerSite=县合管办网站 http://zl.example/\n"));
    // A wrong password is used so that, when the gate passes, the wrong-password refusal proves
    // the press went on to check credentials.
    client.login(QStringLiteral("0101"), QStringLiteral("wrong"));

    if (passes) {
        QCOMPARE(client.dialogs.texts(), QStringList{kWrongPassword});
        QCOMPARE(client->cxTabSheet4->attempts(), 1);
        QVERIFY(!client->hasEnded());
        return;
    }
    QCOMPARE(client.dialogs.texts(),
             QStringList{QStringLiteral("系统版本已升级，请到县合管办网站 http://zl.example/下载安装程序重新安装！")});
    QVERIFY(client->hasEnded());
    QVERIFY(!client->isVisible());
    // A failed gate ends the program before the press is counted, so attempts() stays 0 and the
    // window is hidden.
    QCOMPARE(client->cxTabSheet4->attempts(), 0);
}

void TestLogin::fourthPressEnds()
{
    SchemeServer server;
    Client client(server);
    // A successful login does not reset the count.
    client.login(QStringLiteral("0101"), QStringLiteral("clinic1"));
    // Three presses in a row: a success, a wrong password, then a disabled code; the success does
    // not reset the count.
    client.login(QStringLiteral("0101"), QStringLiteral("wrong"));
    client.login(QStringLiteral("0102"), QStringLiteral("clinic2"));
    QVERIFY(!client->hasEnded());
    QCOMPARE(client.dialogs.texts(), (QStringList{kWrongPassword, kDisabled}));
    client.dialogs.clear();

    // After a login the window has left the login page, so it is shown again before the next
    // press.
    client->showPage(client->cxTabSheet4);
    client.login(QStringLiteral("0101"), QStringLiteral("clinic1"));
    // The fourth press ends the program with this message even though the code and password are
    // right.
    QCOMPARE(client.dialogs.texts(), QStringList{QStringLiteral("登录次数超过3次，系统将关闭！")});
    QVERIFY(client->hasEnded());
    QVERIFY(!client->isVisible());
}

void TestLogin::clearTextPasswordIsHashed()
{
    SchemeServer server;
    const std::string select = "SELECT dlmm FROM czyxx WHERE czybm = '0103'";
    // Code 0103 starts with its password stored as plain text.
    QCOMPARE(server.scalar(select), std::string("plain3"));
    Client client(server);
    client.login(QStringLiteral("0103"), QStringLiteral("plain3"));
    QCOMPARE(client.dialogs.count(), 0);
    QVERIFY(client->session().loggedIn());

    const std::string stored = server.scalar(select);
    // After the first login the stored value has been replaced by a hash that accepts "plain3" and
    // rejects its prefix "plain".
    QVERIFY(common::isPasswordHash(stored));
    QVERIFY(common::verifyPassword(stored, "plain3"));
    QVERIFY(!common::verifyPassword(stored, "plain"));

    // The hash logs in the next time.
    client->showPage(client->cxTabSheet4);
    client.login(QStringLiteral("0103"), QStringLiteral("plain3"));
    QCOMPARE(client.dialogs.count(), 0);
    // Logging in against the hash leaves the stored value unchanged, so an existing hash is not
    // rewritten.
    QCOMPARE(server.scalar(select), stored);
}

void TestLogin::reloginTakesTheNewRoleOnly()
{
    SchemeServer server;
    Client client(server);
    MainWindow &w = client.window();
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    QCOMPARE(visibleMenus(w), (QStringList{"N1", "N2", "N21", "N4"}));

    // A village clinic after a township hospital does not keep card mapping.
    w.showPage(w.cxTabSheet4);
    // The second login replaces the first role's menus instead of adding to them: the menu named
    // N21 disappears.
    client.login(QStringLiteral("0101"), QStringLiteral("clinic1"));
    QCOMPARE(visibleMenus(w), (QStringList{"N1", "N2", "N4"}));
    QCOMPARE(w.session().InstitutionCode, std::string("0101"));

    // A refused login leaves the institution logged in before as it was.
    w.showPage(w.cxTabSheet4);
    // Code 0104 has a role type the window cannot recognise; its refusal keeps the previous
    // session, code 0101, RoleType "2", settlement enabled.
    client.login(QStringLiteral("0104"), QStringLiteral("odd4"));
    QCOMPARE(visibleMenus(w), (QStringList{"N1", "N2", "N4"}));
    QCOMPARE(w.session().InstitutionCode, std::string("0101"));
    QCOMPARE(w.session().RoleType, std::string("2"));
    QVERIFY(settlementEnabled(w));
}

void TestLogin::missingSettingsRow()
{
    SchemeServer server;
    // Deleting every row leaves the client with no settings to load at startup and no required
    // version.
    server.exec("DELETE FROM xtsz");
    Client client(server);
    QCOMPARE(client.dialogs.count(), 0); // the first show has nothing to load
    QVERIFY(!client->session().SettingsLoaded);

    // No settings row, so no required version: the login asks for the
    // settings instead of claiming an upgrade.
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    // With no settings row the press asks for settings first, nothing else changes, and the
    // program keeps running.
    QCOMPARE(client.dialogs.texts(), QStringList{QStringLiteral("请先进行系统设置！")});
    QVERIFY(!client->hasEnded());
    QVERIFY(!client->session().loggedIn());
    QCOMPARE(visibleMenus(client.window()), QStringList{"N4"});
    QVERIFY(!settlementEnabled(client.window()));

    // Once the scheme office has made the row, the next press reads it.
    client.dialogs.clear();
    // The region code is stored scrambled with the default key; RegionCode reading back as kRegion
    // shows the login unscrambles it with that key.
    server.exec("INSERT INTO xtsz (qt11) VALUES ('" + common::scrambleRegionCode(kRegion, common::kDefaultRegionKey)
                + "')");
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    QCOMPARE(client.dialogs.count(), 0);
    QVERIFY(client->session().loggedIn());
    QCOMPARE(client->session().RegionCode, std::string(kRegion));
}

void TestLogin::serverErrorIsShown()
{
    SchemeServer server;
    Client client(server);
    // Renaming the table after the client has started makes the login query fail on the server.
    server.exec("ALTER TABLE czyxx RENAME TO czyxx_gone");
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    QCOMPARE(client.dialogs.count(), 1);
    const auto &box = client.dialogs.entries().first();
    QCOMPARE(box.kind, RecordingDialogs::Kind::Error);
    QCOMPARE(box.caption, QStringLiteral("错误"));
    // The error box starts with a fixed text and carries the failing query's name, "ADOQuery1:",
    // with the server's message.
    QVERIFY2(box.text.startsWith(QStringLiteral("服务器处理数据时出错，本次操作未完成")), qPrintable(box.text));
    QVERIFY2(box.text.contains(QLatin1String("ADOQuery1:")), qPrintable(box.text));
    QVERIFY(!client->session().loggedIn());
    QVERIFY(!client->hasEnded());
}

void TestLogin::keyboard()
{
    SchemeServer server;
    Client client(server);
    MainWindow &w = client.window();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    auto *page = w.cxTabSheet4;

    // Four digits at most; letters and signs are swallowed.
    QTest::keyClicks(page->Edit1, QStringLiteral("0a1-0 .0x9"));
    QCOMPARE(page->Edit1->text(), QStringLiteral("0100"));
    page->Edit1->clear();
    QTest::keyClicks(page->Edit1, QStringLiteral("010"));
    // A full-width zero sent as text is rejected, so "010" plus Key_0 gives "0100"; Backspace then
    // removes one character.
    QKeyEvent fullWidth(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QStringLiteral("０"));
    QApplication::sendEvent(page->Edit1, &fullWidth); // a digit of the wide forms is no digit here
    QTest::keyClick(page->Edit1, Qt::Key_0);
    QCOMPARE(page->Edit1->text(), QStringLiteral("0100"));
    QTest::keyClick(page->Edit1, Qt::Key_Backspace);
    QCOMPARE(page->Edit1->text(), QStringLiteral("010"));
    QTest::keyClicks(page->Edit1, QStringLiteral("0"));

    // Return in the code box moves focus on to the password box.
    QTest::keyClick(page->Edit1, Qt::Key_Return);
    QCOMPARE(QApplication::focusWidget(), page->Edit2);
    QTest::keyClicks(page->Edit2, QStringLiteral("town0"));
    QCOMPARE(page->Edit2->echoMode(), QLineEdit::Password);
    // Enter in the password box moves on to the button; it does not log in.
    QTest::keyClick(page->Edit2, Qt::Key_Enter);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(page->Button1));
    QCOMPARE(page->attempts(), 0);
    QCOMPARE(client.dialogs.count(), 0);
    // Enter on the button presses it.
    QTest::keyClick(page->Button1, Qt::Key_Return);
    QCOMPARE(page->attempts(), 1);
    QCOMPARE(w.session().InstitutionCode, std::string("0100"));
}

void TestLogin::navigation_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("page");

    // Each row triggers a menu action by object name and names the page or dialog it should show;
    // several actions share a page.
    QTest::newRow("门诊收费") << "N5" << "cxTabSheet1";
    QTest::newRow("门诊退费") << "N6" << "cxtbsht3";
    QTest::newRow("结算单补打") << "N16" << "cxtbsht3";
    QTest::newRow("定点机构补偿查询") << "N7" << "cxtbsht1";
    QTest::newRow("配送药品申请") << "N10" << "cxtbsht2";
    QTest::newRow("定点机构项目查询") << "N3" << "cxTabSheet2";
    QTest::newRow("合管办查询") << "N20" << "cxtbsht4";
    QTest::newRow("药品配送及消耗查询 (N11)") << "N11" << "cxTabSheet5";
    QTest::newRow("配送药品审核") << "N19" << "cxTabSheet3";
    QTest::newRow("配送药品查询") << "N18" << "cxtbsht5";
    QTest::newRow("药品配送及消耗查询 (N8)") << "N8" << "cxTabSheet5";
    QTest::newRow("磁卡对照") << "N22" << "cxtbsht6";
    QTest::newRow("关于本系统") << "N12" << "Form5";
    QTest::newRow("查看通知") << "N9" << "Form6";
    QTest::newRow("修改密码") << "N15" << "Form7";
}

void TestLogin::navigation()
{
    QFETCH(QString, item);
    QFETCH(QString, page);

    SchemeServer server;
    Client client(server);
    MainWindow &w = client.window();
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    // Goes back to the login page so every action starts from the same page.
    w.showPage(w.cxTabSheet4);

    auto *action = w.findChild<QAction *>(item);
    QVERIFY(action);
    action->trigger();

    // Names starting with Form are dialogs: they open as children of the window without changing
    // the page, Form5 application-modal and the others non-modal.
    if (page.startsWith(QLatin1String("Form"))) {
        auto *window = w.findChild<QDialog *>(page);
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowModality(), page == QLatin1String("Form5") ? Qt::ApplicationModal : Qt::NonModal);
        QCOMPARE(currentPage(w), QStringLiteral("cxTabSheet4"));
    } else {
        QCOMPARE(currentPage(w), page);
        // Pages other than settlement are shown with their tab hidden.
        if (page != QLatin1String("cxTabSheet1"))
            QVERIFY(!w.cxPageControl1->isTabVisible(w.cxPageControl1->currentIndex()));
    }
    QCOMPARE(client.dialogs.count(), 0);
}

void TestLogin::cardMappingSwitch_data()
{
    QTest::addColumn<QString>("qt6");
    QTest::addColumn<bool>("open");

    // Only the text "0" in qt6 opens the function; "1" and the empty value both suspend it.
    QTest::newRow("0: open") << "0" << true;
    QTest::newRow("1: suspended") << "1" << false;
    QTest::newRow("empty: suspended") << "" << false;
}

void TestLogin::cardMappingSwitch()
{
    QFETCH(QString, qt6);
    QFETCH(bool, open);

    SchemeServer server;
    server.exec("UPDATE xtsz SET qt6 = '" + qt6.toStdString() + "'");
    Client client(server);
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    // The action is triggered right after login, so a suspended function leaves the settlement
    // page on display.
    client->N22->trigger();
    if (open) {
        QCOMPARE(client.dialogs.count(), 0);
        QCOMPARE(currentPage(client.window()), QStringLiteral("cxtbsht6"));
    } else {
        QCOMPARE(client.dialogs.texts(), QStringList{QStringLiteral("合管办已暂停该功能!")});
        QCOMPARE(currentPage(client.window()), QStringLiteral("cxTabSheet1"));
    }
}

void TestLogin::exitButtons_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("退出 on the login page") << "Button2";
    QTest::newRow("退出系统 in the menu") << "N13";
}

void TestLogin::exitButtons()
{
    QFETCH(QString, how);
    SchemeServer server;
    Client client(server);
    // Form7 is opened first so the test can check that a pop-up window closes along with the main
    // window.
    client->N15->trigger(); // an open pop-up window closes with the main window
    if (how == QLatin1String("N13"))
        client->N13->trigger();
    else
        client->cxTabSheet4->Button2->click();
    // Both ways end the program at once, with no confirmation dialog.
    QVERIFY(client->hasEnded());
    QVERIFY(!client->isVisible());
    QVERIFY(!client->Form7->isVisible());
    QCOMPARE(client.dialogs.count(), 0);
}

void TestLogin::hiddenPagesOnlyThroughMenus_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("loggedIn");
    QTest::addColumn<QString>("next"); // the page one step from the login page leads to

    // Logged out the settlement tab is disabled: nothing to step to.
    for (const char *action : {"Ctrl+Tab", "Ctrl+Shift+Tab", "wheel up", "wheel down", "Left", "Right"})
        QTest::addRow("%s, logged out", action) << action << false << "cxTabSheet4";
    // Logged in, both Ctrl+Tab directions and Left reach the settlement page, while the wheel and
    // Right stay on the login page.
    QTest::newRow("Ctrl+Tab, logged in") << "Ctrl+Tab" << true << "cxTabSheet1";
    QTest::newRow("Ctrl+Shift+Tab, logged in") << "Ctrl+Shift+Tab" << true << "cxTabSheet1";
    QTest::newRow("wheel up, logged in") << "wheel up" << true << "cxTabSheet4";
    QTest::newRow("wheel down, logged in") << "wheel down" << true << "cxTabSheet4";
    QTest::newRow("Left, logged in") << "Left" << true << "cxTabSheet1";
    QTest::newRow("Right, logged in") << "Right" << true << "cxTabSheet4";
}

void TestLogin::hiddenPagesOnlyThroughMenus()
{
    QFETCH(QString, action);
    QFETCH(bool, loggedIn);
    QFETCH(QString, next);

    SchemeServer server;
    Client client(server);
    MainWindow &w = client.window();
    QTabWidget *tabs = w.cxPageControl1;
    if (loggedIn) {
        client.login(QStringLiteral("0100"), QStringLiteral("town0"));
        QVERIFY(w.session().loggedIn());
    }
    // The same two tabs are visible whether logged in or not.
    QCOMPARE(visibleTabs(w), (QStringList{"cxTabSheet1", "cxTabSheet4"}));

    w.showPage(w.cxTabSheet4);
    stepWithoutMenus(w, action);
    QCOMPARE(currentPage(w), next);

    // From every page, however often: once off the page the menus opened,
    // only pages with visible tabs.
    for (int i = 0; i < tabs->count(); ++i) {
        // Disabled tabs are skipped as start pages.
        if (!tabs->isTabEnabled(i))
            continue;
        QWidget *start = tabs->widget(i);
        w.showPage(start);
        bool moved = false;
        for (int n = 0; n < tabs->count() + 2; ++n) {
            stepWithoutMenus(w, action);
            // moved stays true once set, so coming back to a start page whose tab is hidden also
            // fails the check.
            moved = moved || tabs->currentWidget() != start;
            QVERIFY2(!moved || tabs->isTabVisible(tabs->currentIndex()),
                     qPrintable(start->objectName() + QStringLiteral(" -> ") + currentPage(w)));
        }
    }
    QCOMPARE(visibleTabs(w), (QStringList{"cxTabSheet1", "cxTabSheet4"}));
    QVERIFY2(client.dialogs.count() == 0, qPrintable(client.dialogs.texts().join(" | ")));
    // No focus for the tab bar, so arrow keys never reach it.
    QCOMPARE(tabs->tabBar()->focusPolicy(), Qt::NoFocus);
}

void TestLogin::roleStepFailureAfterLogin()
{
    // The login itself succeeded; a failure while the window takes on the
    // role is shown in an error box of its own and does not undo the login.
    SchemeServer server;
    // The window is built by hand instead of through Client so that ThrowingDialogs can be passed
    // in; FormCreate must succeed and the first show must finish before typing.
    ConfigFile config(standardConfig(), server.port());
    ThrowingDialogs dialogs(kAdministrator);
    MainWindow w(dialogs, options(config));
    QVERIFY(w.FormCreate());
    w.show();
    QVERIFY(QTest::qWaitFor([&w] { return w.firstShowDone(); }));

    w.cxTabSheet4->Edit1->setText(QStringLiteral("0001"));
    w.cxTabSheet4->Edit2->setText(QStringLiteral("admin1"));
    // The fields are set directly and the button clicked, skipping the keyboard path covered in
    // keyboard().
    w.cxTabSheet4->Button1->click();

    // Two entries: the administrator message, which threw after being recorded, then an error box
    // carrying the exception's text.
    QCOMPARE(dialogs.count(), 2);
    QCOMPARE(dialogs.entries().at(0).text, kAdministrator);
    const auto &box = dialogs.entries().at(1);
    QCOMPARE(box.kind, RecordingDialogs::Kind::Error);
    QVERIFY2(box.text.contains(QLatin1String("page could not be shown")), qPrintable(box.text));
    // The login stays in effect after the failure: logged in as 0001, password box cleared,
    // program still running.
    QVERIFY(w.session().loggedIn());
    QCOMPARE(w.session().InstitutionCode, std::string("0001"));
    QVERIFY(w.cxTabSheet4->Edit2->text().isEmpty());
    QVERIFY(!w.hasEnded());
}

// QTEST_MAIN builds the application and runs every private slot; the moc include is needed because
// TestLogin, with Q_OBJECT, is declared in this file.
QTEST_MAIN(TestLogin)
#include "tst_login.moc"
