// Start-up of the client: the configuration file, the connection and its
// failures, and the first show of the main window.

#include "clientfixture.h"
#include "vererived/scripted_peer.h"

#include "client/shell/loginpage.h"
#include "client/delivery/deliveryquerypages.h"
#include "client/delivery/requestpage.h"
#include "client/delivery/reviewpage.h"
#include "client/queries/institutionquerypage.h"
#include "client/queries/itemquerypage.h"
#include "client/queries/schemequerypage.h"
#include "client/settlement/settlementpage.h"

#include <QMenu>
#include <QTabWidget>
#include <QTcpServer>
#include <QtTest>

#include "report/engine.h"
#include "report/output.h"

#include <QDir>
#include <QFileInfo>

#include <sys/resource.h>

using namespace clienttest;
using qlnb::shell::MainWindow;
using qlnb::ui::RecordingDialogs;

namespace {

/// A loopback port with nobody listening.
int closedPort()
{
    // The server picks a free loopback port, and its destructor closes the listener when the
    // function returns, so the caller gets a port number that nothing is listening on any more.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost);
    return s.serverPort();
}

// Kind of peer that each row of failures sets up. The data table carries it as an int column, and
// failures() casts it back. None never opens a port, Closed and NoSocket use closedPort(),
// Refusing runs a SchemeServer, and VersionMismatch and Full run a ScriptedPeer.
enum class Peer { None, Closed, Refusing, VersionMismatch, Full, NoSocket };

/// Lowers the limit of open files so far that no further socket can be
/// made, when asked; puts the limit back when it goes.
class FileLimit {
public:
    // Snapshots the soft and hard limits once, so restore() can put back exactly what was there
    // before lower().
    FileLimit() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
    ~FileLimit() { restore(); }
    FileLimit(const FileLimit &) = delete;
    FileLimit &operator=(const FileLimit &) = delete;
    // Keeps the hard limit and sets only the soft limit to 0. After that, any call that needs a
    // new file descriptor (a socket included) fails. Returns whether setrlimit accepted the
    // change.
    bool lower()
    {
        rlimit none = saved_;
        none.rlim_cur = 0;
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &none) == 0;
        return lowered_;
    }
    // Resets only after a successful lower(), and clears the flag, so it can be called again
    // harmlessly. The destructor calls it too, so an early return from QSKIP or QFAIL still gets
    // the limit back.
    void restore()
    {
        if (lowered_)
            ::setrlimit(RLIMIT_NOFILE, &saved_);
        lowered_ = false;
    }

private:
    rlimit saved_{};
    // True only between a successful lower() and the next restore().
    bool lowered_ = false;
};

} // namespace

// QtTest runs each private slot, and a slot named x_data supplies the rows that the slot x is run
// once per.
class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void failures_data();
    void failures();
    void configurationKeys_data();
    void configurationKeys();
    void firstShow();
    void regionCode_data();
    void regionCode();
    void settingsUnreadable();
    void printFolder();
};

void TestStartup::failures_data()
{
    // Non-empty texts go to ConfigFile together with the port chosen in failures(). The %1 in some
    // rows marks where that port is written.
    QTest::addColumn<QString>("config"); // empty: no file
    QTest::addColumn<int>("peer");
    QTest::addColumn<QString>("text");
    // True: the dialog text must equal the expected text. False: it only has to contain it,
    // because those messages carry more around the quoted part.
    QTest::addColumn<bool>("exact");

    // Used by the rows whose configuration is valid, so that their failure can only come from the
    // peer.
    const QString std = standardConfig();
    QTest::newRow("no configuration file") << QString() << int(Peer::None) << QStringLiteral("找不到配置文件") << false;
    QTest::newRow("no port") << QStringLiteral("[Database]\nServerName=127.0.0.1\nDatabaseName=dori_qlnb\n")
                             << int(Peer::None) << QStringLiteral("没有服务器端口（Password 项）") << false;
    // A real port is written, but under Port. The message still reports a missing port, which
    // shows that only the Password key is read for it.
    QTest::newRow("port under another key") << QStringLiteral("[Database]\nPort=%1\n") << int(Peer::Closed)
                                            << QStringLiteral("没有服务器端口（Password 项）") << false;
    // "80o8" has a letter o in it. The message quotes the raw value and states the allowed range
    // of 1 to 65535.
    QTest::newRow("port not a number") << QStringLiteral("[Database]\nPassword=80o8\n") << int(Peer::None)
                                       << QStringLiteral("服务器端口（Password 项）为“80o8”，不是 1 到 65535 之间的整数")
                                       << false;
    // 70000 is a whole number but lies above 65535, so it fails the range check rather than the
    // number check.
    QTest::newRow("port out of range") << QStringLiteral("[Database]\nPassword=70000\n") << int(Peer::None)
                                       << QStringLiteral("为“70000”，不是 1 到 65535 之间的整数") << false;
    QTest::newRow("server unreachable")
        << std << int(Peer::Closed) << QStringLiteral("与服务器连接失败，请检查网络是否通畅或咨询合管办是否服务器故障！")
        << true;
    QTest::newRow("admission refused") << std << int(Peer::Refusing)
                                       << QStringLiteral("服务器拒绝连接：防火墙策略限制，请咨询合管办！") << true;
    QTest::newRow("version mismatch") << std << int(Peer::VersionMismatch)
                                      << QStringLiteral("客户端与服务端版本不匹配！") << true;
    QTest::newRow("server full") << std << int(Peer::Full)
                                 << QStringLiteral("服务器的连接数已满，暂时无法连接，请稍后再试或咨询合管办！") << true;
    // The connection layer throws when it cannot make a socket at all.
    QTest::newRow("no socket can be made") << std << int(Peer::NoSocket) << QStringLiteral("套接字创建失败") << true;
}

void TestStartup::failures()
{
    QFETCH(QString, config);
    QFETCH(int, peer);
    QFETCH(QString, text);
    QFETCH(bool, exact);

    // Declared before the window, so these peers are destroyed after it and stay up for as long as
    // the window may talk to them.
    std::unique_ptr<SchemeServer> server;
    std::unique_ptr<testpeer::ScriptedPeer> scripted;
    // Rows with Peer::None fail while the configuration is read, before any connection, so port
    // stays 0.
    int port = 0;
    switch (static_cast<Peer>(peer)) {
    case Peer::None:
        break;
    case Peer::Closed:
    case Peer::NoSocket:
        port = closedPort();
        break;
    // The server admits only the one listed string. The row expects the client's admission to be
    // turned down.
    case Peer::Refusing: {
        vvs::ServerConfig cfg;
        cfg.admitAll = false;
        cfg.allowedAuth = {"AA-BB-CC-DD-EE-FF"};
        server = std::make_unique<SchemeServer>(cfg);
        port = server->port();
        break;
    }
    case Peer::VersionMismatch:
    case Peer::Full: {
        // Full answers with 100022 and VersionMismatch with 10008. The scripted peer gives the
        // same admit reply on every connection and ignores the lambda's int argument.
        const int32_t code = static_cast<Peer>(peer) == Peer::Full ? 100022 : 10008;
        scripted = std::make_unique<testpeer::ScriptedPeer>([code](testpeer::PeerConn &c, int) { c.admit(3, code); });
        port = scripted->port();
        break;
    }
    }

    const ConfigFile file = config.isEmpty() ? ConfigFile::missing() : ConfigFile(config, port);
    RecordingDialogs dialogs;
    MainWindow::Options opts = options(file);
    // Declared before the window, so the limit is put back only after the window is gone, even on
    // an early exit.
    FileLimit limit;
    bool lowered = false;
#if defined(__SANITIZE_ADDRESS__)
    // With no file left to open, the sanitizers' runtime cannot check the
    // exception thrown (it reports an object without type); the case runs
    // in the normal build.
    if (static_cast<Peer>(peer) == Peer::NoSocket)
        QSKIP("runs without the sanitizers");
#endif
    // The hook runs inside FormCreate, so the limit drops only then. The configuration file and
    // the test setup above still get their descriptors.
    if (static_cast<Peer>(peer) == Peer::NoSocket) {
        // The admission string is asked for right before the socket is made.
        opts.authString = [&limit, &lowered] {
            // Records whether the drop took effect. The fixed string lets the client carry on to
            // the point where it makes the socket.
            lowered = limit.lower();
            return std::string("00-11-22-33-44-55");
        };
    }
    MainWindow w(dialogs, opts);
    bool created = true;
    // FormCreate must report a failure by returning false and showing one dialog. An exception
    // becomes a test failure instead. The limit is restored on both paths before any check or
    // report runs.
    try {
        created = w.FormCreate();
        limit.restore();
    } catch (const std::exception &e) {
        limit.restore();
        QFAIL(qPrintable(QStringLiteral("FormCreate threw: ") + QString::fromUtf8(e.what())));
    }
    // If setrlimit refused the change, or the hook never ran, no socket failure could have
    // happened, so the row is skipped rather than judged.
    if (static_cast<Peer>(peer) == Peer::NoSocket && !lowered)
        QSKIP("the limit of open files cannot be lowered here");
    // Each failure shows exactly one error box, leaves the connection closed and keeps the window
    // hidden.
    QVERIFY(!created);

    QCOMPARE(dialogs.count(), 1);
    const auto &box = dialogs.entries().first();
    QCOMPARE(box.kind, RecordingDialogs::Kind::Error);
    QCOMPARE(box.caption, QStringLiteral("错误框"));
    if (exact)
        QCOMPARE(box.text, text);
    else
        QVERIFY2(box.text.contains(text), qPrintable(box.text));
    QVERIFY(!w.ADOConnection1.Connected());
    QVERIFY(!w.isVisible());
}

void TestStartup::configurationKeys_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("connectionName");

    // Every row must connect, and the connection name falls back to dori_qlnb when no DatabaseName
    // is given.
    QTest::newRow("as written") << standardConfig() << QStringLiteral("dori_qlnb");
    QTest::newRow("letter case of sections and keys ignored")
        << QStringLiteral("[DATABASE]\nservername=127.0.0.1\nPASSWORD=%1\ndatabasename=dori_qlnb\n")
        << QStringLiteral("dori_qlnb");
    QTest::newRow("no server name: 127.0.0.1") << QStringLiteral("[Database]\nPassword=%1\nDatabaseName=dori_qlnb\n")
                                                << QStringLiteral("dori_qlnb");
    QTest::newRow("no database name: the built-in one") << QStringLiteral("[Database]\nPassword=%1\n")
                                                         << QStringLiteral("dori_qlnb");
    // The Password in [Other] and the comment line are not read. The spaces around %1 are trimmed.
    // An empty RegionKey in [Client] does not stop start-up.
    QTest::newRow("other keys and sections ignored")
        << QStringLiteral("; comment\n[Other]\nPassword=1\n[Database]\nPassword= %1 \nUser=x\n[Client]\nRegionKey=\n")
        << QStringLiteral("dori_qlnb");
}

void TestStartup::configurationKeys()
{
    QFETCH(QString, config);
    QFETCH(QString, connectionName);

    SchemeServer server;
    Client client(server, config);
    // On failure, the recorded dialog texts joined by | become the failure message.
    QVERIFY2(client.created, qPrintable(client.dialogs.texts().join(QLatin1Char('|'))));
    QCOMPARE(client.dialogs.count(), 0);
    QVERIFY(client->ADOConnection1.Connected());
    // Holds for every row, including the one with no ServerName.
    QCOMPARE(client->ADOConnection1.RemoteIP(), std::string("127.0.0.1"));
    QCOMPARE(client->ADOConnection1.RemotePort, server.port());
    QCOMPARE(QString::fromStdString(client->ADOConnection1.ConnectionName), connectionName);
    // The connection is usable: the settings row was read at first show.
    QCOMPARE(client->session().RequiredVersion, std::string("4.3"));
}

void TestStartup::firstShow()
{
    SchemeServer server;
    // Settings values are trimmed at first show.
    server.exec("UPDATE xtsz SET qt9 = '4.3 ', qt6 = ' 1', pic1 = ' file:/b.png ', pic2 = 'file:/s.png'");
    Client client(server);
    QVERIFY(client.created);
    MainWindow &w = client.window();
    // Waits until the window is shown and active. The geometry and focus checks below depend on
    // it.
    QVERIFY(QTest::qWaitForWindowActive(&w));

    // The title ends with the trimmed qt9 value, 4.3.
    QCOMPARE(w.windowTitle(), QStringLiteral("柘岭县农村合作医疗门诊统筹收费系统4.3"));
    QCOMPARE(w.size(), QSize(1009, 674));
    QCOMPARE(w.Panel1->width(), 97);
    QCOMPARE(client.dialogs.count(), 0);

    // Every page is there with its caption; only login and settlement show a tab.
    QTabWidget *pages = w.cxPageControl1;
    QCOMPARE(pages->tabPosition(), QTabWidget::West);
    QStringList captions, visible;
    // Collects every tab caption in tab order, plus the object names of the visible tabs only.
    // "配送药品" is expected twice, on two different pages.
    for (int i = 0; i < pages->count(); ++i) {
        captions << pages->tabText(i);
        if (pages->isTabVisible(i))
            visible << pages->widget(i)->objectName();
    }
    QCOMPARE(captions, (QStringList{QStringLiteral("统筹结算"), QStringLiteral("系统登录"), QStringLiteral("定点查询"),
                                    QStringLiteral("其他"), QStringLiteral("退费"), QStringLiteral("农合查询"),
                                    QStringLiteral("配送药品"), QStringLiteral("机构费用"), QStringLiteral("配送审核"),
                                    QStringLiteral("配送药品"), QStringLiteral("磁卡对照")}));
    QCOMPARE(visible, (QStringList{QStringLiteral("cxTabSheet1"), QStringLiteral("cxTabSheet4")}));
    // The settlement tab is visible, but both its tab and its page stay disabled until login.
    QVERIFY(!pages->isTabEnabled(pages->indexOf(w.cxTabSheet1)));
    QVERIFY(!w.cxTabSheet1->isEnabled());
    QCOMPARE(pages->currentWidget(), w.cxTabSheet4);

    // Only "关于" is in the menu bar.
    for (QMenu *m : {w.N1, w.N2, w.N14, w.N17, w.N21})
        QVERIFY2(!m->menuAction()->isVisible(), qPrintable(m->objectName()));
    QVERIFY(w.N4->menuAction()->isVisible());

    // Focus lands on the login page's Edit1, and no login attempt has been counted yet.
    QCOMPARE(QApplication::focusWidget(), w.cxTabSheet4->Edit1);
    QCOMPARE(w.cxTabSheet4->attempts(), 0);

    const auto &s = w.session();
    QCOMPARE(s.RequiredVersion, std::string("4.3"));
    QCOMPARE(s.CardMappingSwitch, std::string("1"));
    QCOMPARE(s.BannerAddress, std::string("file:/b.png"));
    QCOMPARE(s.SidePanelAddress, std::string("file:/s.png"));
    // With the built-in key and the stored qt11 untouched, the region decodes to kRegion.
    QCOMPARE(s.RegionCode, std::string(kRegion));
    QVERIFY(!s.loggedIn());
}

void TestStartup::regionCode_data()
{
    QTest::addColumn<QString>("config");
    QTest::addColumn<QString>("qt11"); // empty: as stored by vvadmin
    QTest::addColumn<QString>("region");
    QTest::addColumn<bool>("warned");

    // Ends at "RegionKey=", so each row appends its key and a newline.
    const QString withKey = QStringLiteral("[Database]\nPassword=%1\n[Client]\nRegionKey=") ;
    QTest::newRow("built-in key") << standardConfig() << QString() << QString::fromLatin1(kRegion) << false;
    // qt11 is scrambled with Other9, and the configuration also gives Other9, so it decodes to
    // 341225 without a warning.
    QTest::newRow("key from the configuration")
        << withKey + QStringLiteral("Other9\n")
        << QString::fromStdString(common::scrambleRegionCode("341225", "Other9")) << QStringLiteral("341225") << false;
    // The configuration key is Other9, but qt11 keeps the value written with another key. The
    // region comes out empty and one warning is shown.
    QTest::newRow("key differs from the writer's") << withKey + QStringLiteral("Other9\n") << QString() << QString()
                                                   << true;
    // G is not a hexadecimal digit, so A5G1 is rejected.
    QTest::newRow("not hexadecimal") << standardConfig() << QStringLiteral("A5G1") << QString() << true;
    // A single pair, A5, is not accepted as a region code.
    QTest::newRow("single pair") << standardConfig() << QStringLiteral("A5") << QString() << true;
    // A valid scrambled value with one space added is rejected, because qt11 is not trimmed before
    // decoding.
    QTest::newRow("blank after the pairs (not trimmed)")
        << standardConfig() << QString::fromStdString(common::scrambleRegionCode(kRegion, common::kDefaultRegionKey) + " ")
        << QString() << true;
}

void TestStartup::regionCode()
{
    QFETCH(QString, config);
    QFETCH(QString, qt11);
    QFETCH(QString, region);
    QFETCH(bool, warned);

    SchemeServer server;
    if (!qt11.isEmpty())
        server.exec("UPDATE xtsz SET qt11 = '" + qt11.toStdString() + "'");
    Client client(server, config);
    QVERIFY(client.created);
    QCOMPARE(QString::fromStdString(client->session().RegionCode), region);
    // When warned, the only dialog must be that warning. Otherwise no dialog may appear at all.
    if (warned) {
        QCOMPARE(client.dialogs.texts(),
                 QStringList{QStringLiteral("系统设置中的地区编码无法识别（设置有误或与本机的密钥设置不一致），"
                                            "将无法查找参合人员，请咨询合管办！")});
    } else {
        QCOMPARE(client.dialogs.count(), 0);
    }
    // The first show goes on to the login page either way.
    QCOMPARE(client->cxPageControl1->currentWidget(), client->cxTabSheet4);
    // The cxtbsht1 tab stays hidden whether or not the region decoded.
    QVERIFY(!client->cxPageControl1->isTabVisible(client->cxPageControl1->indexOf(client->cxtbsht1)));
}

void TestStartup::settingsUnreadable()
{
    SchemeServer server;
    // Makes the settings query fail. The table gets its name back further down, before the second
    // login.
    server.exec("ALTER TABLE xtsz RENAME TO xtsz_gone");
    Client client(server);
    QVERIFY(client.created);
    // The failure is shown and the first show still ends on the login page.
    QCOMPARE(client.dialogs.count(), 1);
    QCOMPARE(client.dialogs.entries().first().kind, RecordingDialogs::Kind::Error);
    // The error text names the failing query, ADOQuery4.
    QVERIFY2(client.dialogs.texts().first().contains(QLatin1String("ADOQuery4:")),
             qPrintable(client.dialogs.texts().first()));
    QCOMPARE(client->cxPageControl1->currentWidget(), client->cxTabSheet4);
    QCOMPARE(client->cxTabSheet4->Edit1, client->focusWidget());

    // The login tries the settings row again rather than claiming an upgrade.
    client.dialogs.clear();
    // While the table is missing, login shows one error, the window does not end, and the attempt
    // counter stays at 0.
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    QCOMPARE(client.dialogs.count(), 1);
    QCOMPARE(client.dialogs.entries().first().kind, RecordingDialogs::Kind::Error);
    QVERIFY(!client->hasEnded());
    QCOMPARE(client->cxTabSheet4->attempts(), 0);

    client.dialogs.clear();
    // With the table back, the same credentials log in without any dialog.
    server.exec("ALTER TABLE xtsz_gone RENAME TO xtsz");
    client.login(QStringLiteral("0100"), QStringLiteral("town0"));
    QCOMPARE(client.dialogs.count(), 0);
    QVERIFY(client->session().loggedIn());
}


void TestStartup::printFolder()
{
    // [Print] PdfFolder: every print also leaves a PDF in that folder, a
    // relative one beside the configuration file.
    SchemeServer server;
    // Appends a [Print] section that sets PdfFolder to the relative folder pdf.
    Client client(server, standardConfig() + QStringLiteral("[Print]\nPdfFolder=pdf\n"));
    QVERIFY(client.created);
    auto report = report::prepare(report::statisticsReport(QLNB_SOURCE_DIR "/templates/mztjd.fr3",
                                                           {"全部费用", "2026-01-01", "2026-12-31", "全部费用", 1, common::Money::fromFen(200), common::Money::fromFen(100), "卫生院"}, nullptr));
    // Previewing records one print job and writes one statistics_*.pdf into pdf, resolved against
    // the configuration file's own directory.
    client->reportOutput().preview(*report, &client.window());
    QCOMPARE(client.prints.jobs().size(), 1);
    const QDir folder(QFileInfo(client->configPath()).absoluteDir().filePath(QStringLiteral("pdf")));
    QCOMPARE(folder.entryList({QStringLiteral("statistics_*.pdf")}, QDir::Files).size(), 1);

    // A second client against the same server, with no [Print] section. A direct print still
    // records one job, in Print mode.
    Client plain(server);
    QVERIFY(plain.created);
    plain->reportOutput().print(*report);
    QCOMPARE(plain.prints.jobs().size(), 1);
    QCOMPARE(plain.prints.jobs()[0].mode, report::RecordingOutput::Mode::Print);
}

// Creates the application object and runs the private slots of TestStartup in the order they are
// declared.
QTEST_MAIN(TestStartup)
#include "tst_startup.moc"
