// Delivery requests against a real vvserver: the catalogue search by role,
// adding and deleting lines, saving with a delivery number drawn inside the
// transaction, refusals, a failed save that keeps the list, and two
// institutions saving at once.

#include "clientfixture.h"

#include "client/delivery/deliveryquerypages.h"
#include "client/delivery/requestpage.h"
#include "client/delivery/requestsave.h"
#include "client/ui/lookupbox.h"
#include "client/delivery/reviewpage.h"
#include "client/ui/qtext.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QLabel>
#include <QRadioButton>
#include <QLineEdit>
#include <QTableView>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <set>
#include <thread>

using namespace clienttest;
using qlnb::delivery::RequestPage;

namespace {

const char *kCatalogue = R"(
INSERT INTO ypml (bm, mc1, gg, dw, jx, py, xj, djbm) VALUES
  ('A001', '阿莫西林胶囊', '0.25g*24', '盒', '胶囊', 'amxl', 10, 1),
  ('A002', '板蓝根颗粒', '10g', NULL, '颗粒', 'blg', 0, 1),
  ('B001', '头孢曲松钠', '1g', '支', '针剂', 'tbqsn', 0, 0);
)";

// Reads one named column of the page's request list as text, row by row in list order, so a test
// can compare the order and contents of the lines with a single QCOMPARE.
QStringList column(RequestPage &p, const char *field)
{
    QStringList out;
    for (int r = 0; r < p.dxmtbl2.RecordCount(); ++r)
        out << qlnb::ui::toQ(p.dxmtbl2.valueAt(r, p.dxmtbl2.FieldByName(field).Index()).toString());
    return out;
}

} // namespace

// Each slot builds its own SchemeServer and clients, so no slot depends on rows or counters left
// behind by another.
class TestDelivery : public QObject {
    Q_OBJECT

private slots:
    void deliveryNumbers();
    void requestFlow();
    void refusalsAndFailures();
    void twoInstitutionsAtOnce();
    void review();
    void deliveryQueries();
};

// A delivery number is the eight-digit day followed by a four-digit counter. A last number from an
// earlier day, or the all-zero start, restarts the counter at 0001; the same day adds one, so
// 201001050099 becomes 201001050100. At 9999 on the same day the call throws RequestRefused rather
// than wrapping to 0000 or running into a thirteenth digit.
void TestDelivery::deliveryNumbers()
{
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"000000000000", "20100105", "201001050001"}, // the first request ever
        {"200912310007", "20100105", "201001050001"}, // the first of a new day
        {"201001050001", "20100105", "201001050002"},
        {"201001050099", "20100105", "201001050100"},
    };
    for (const auto &[last, day, next] : cases)
        QCOMPARE(QString::fromStdString(qlnb::delivery::nextDeliveryNumber(last, day)), QString::fromLatin1(next));
    QVERIFY_THROWS_EXCEPTION(qlnb::delivery::RequestRefused, qlnb::delivery::nextDeliveryNumber("201001059999", "20100105"));
}

void TestDelivery::requestFlow()
{
    SchemeServer server;
    server.exec(kCatalogue);
    Client client(server);
    client.login("0101", "clinic1"); // a village clinic
    client->N10Click();
    RequestPage &p = *client->cxtbsht2;
    // N10Click must both build the request page and make it the current tab of the page control.
    QCOMPARE(client->cxPageControl1->currentWidget(), static_cast<QWidget *>(&p));

    // A village clinic finds the essential list only; "%" is a character.
    p.Edit11->setText(QStringLiteral("tbqsn"));
    QCOMPARE(p.DBGridEh13->model()->rowCount(), 0);
    p.Edit11->setText(QStringLiteral("%"));
    QCOMPARE(p.DBGridEh13->model()->rowCount(), 0);
    // Adding with no drug picked shows the message and adds no line.
    p.Button20Click();
    QCOMPARE(client.dialogs.texts(), QStringList{"请选择一个药品再添加！"});
    client.dialogs.clear();

    p.Edit11->setText(QStringLiteral("blg"));
    QCOMPARE(p.DBGridEh13->model()->rowCount(), 1);
    p.drugPicked(0);
    // A002's unit is NULL in the catalogue and is shown as a single blank.
    QCOMPARE(p.Label54->text(), QStringLiteral(" ")); // a NULL unit
    // Zero, a fraction, an empty field and a non-number each get the same refusal, and none of
    // them adds a line.
    for (const char *bad : {"0", "1.5", "", "x"}) {
        client.dialogs.clear();
        p.Edit18->setText(QString::fromLatin1(bad));
        p.Button20Click();
        QCOMPARE(client.dialogs.texts(), QStringList{"数量必须是大于0的整数，请重新输入！"});
    }
    QCOMPARE(p.dxmtbl2.RecordCount(), 0);
    client.dialogs.clear();
    p.Edit18->setText(QStringLiteral("3"));
    p.Button20Click();
    p.Edit11->setText(QStringLiteral("amxl"));
    p.drugPicked(0);
    p.Edit18->setText(QStringLiteral("2"));
    p.Button20Click();
    // "A00" matches A001 and A002, and row 1 of the results is 板蓝根颗粒 (A002), as Label51 then
    // shows.
    p.Edit11->setText(QStringLiteral("A00"));
    // Enter on the highlighted drug picks it as a click does.
    p.DBGridEh13->setCurrentIndex(p.DBGridEh13->model()->index(1, 0));
    QTest::keyClick(p.DBGridEh13, Qt::Key_Return);
    QCOMPARE(p.Label51->text(), QStringLiteral("板蓝根颗粒"));
    p.Button20Click();
    // Adding A002 a second time makes a new line rather than raising the first one's quantity. The
    // third line's quantity is 1, although Edit18 last held 2, so the quantity does not carry over
    // to this pick.
    QCOMPARE(column(p, "药品编码"), (QStringList{"A002", "A001", "A002"}));
    QCOMPARE(column(p, "数量"), (QStringList{"3", "2", "1"}));
    // A screenshot is saved only when QLNB_SCREENSHOT_DIR is set.
    if (!qEnvironmentVariableIsEmpty("QLNB_SCREENSHOT_DIR"))
        client.window().grab().save(QDir(qEnvironmentVariable("QLNB_SCREENSHOT_DIR")).filePath("request.png"));

    // Delete the line the grid shows: No keeps it, Yes removes it.
    p.DBGridEh14->setCurrentIndex(p.DBGridEh14->model()->index(2, 0));
    client.dialogs.answer(false);
    p.Button38Click();
    QCOMPARE(p.dxmtbl2.RecordCount(), 3);
    client.dialogs.answer(true);
    p.Button38Click();
    QCOMPARE(column(p, "药品编码"), (QStringList{"A002", "A001"}));
    client.dialogs.clear();

    // Saving draws today's first number into xtsz.psdh and stores each line under it with the
    // institution code 0101, shbj 0 and the unit. A002's NULL unit is stored as a blank, as the "
    // " between "0:" and "," shows. The list is then emptied and the save button enabled for the
    // next request.
    p.Button21Click();
    QCOMPARE(client.dialogs.texts(), QStringList{"本次药品配送申请存盘成功！"});
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    QCOMPARE(QString::fromStdString(server.scalar("SELECT psdh FROM xtsz")), today + "0001");
    QCOMPARE(QString::fromStdString(server.joined(
                 "SELECT psdh || ':' || ypbm || ':' || ypsl || ':' || jgdm || ':' || shbj || ':' || ypdw FROM ypps ORDER BY ypbm DESC",
                 ",")),
             today + "0001:A002:3:0101:0: ," + today + "0001:A001:2:0101:0:盒");
    QCOMPARE(p.dxmtbl2.RecordCount(), 0);
    QVERIFY(p.Button21->isEnabled());
}

void TestDelivery::refusalsAndFailures()
{
    SchemeServer server;
    server.exec(kCatalogue);
    Client client(server);
    client.login("0100", "town0");
    client->N10Click();
    RequestPage &p = *client->cxtbsht2;

    // An empty list: refused, no number drawn.
    p.Button21Click();
    QCOMPARE(client.dialogs.texts(), QStringList{"申请列表中没有药品，没有存盘。请先添加药品。"});
    QCOMPARE(QString::fromStdString(server.scalar("SELECT psdh FROM xtsz")), QStringLiteral("000000000000"));

    // A township hospital sees every row; a failed save keeps the list and
    // uses no number.
    p.Edit11->setText(QStringLiteral("tbqsn"));
    QCOMPARE(p.DBGridEh13->model()->rowCount(), 1);
    p.drugPicked(0);
    p.Button20Click();
    // With ypps inserts refused, the save fails after the number was drawn. xtsz.psdh still
    // reading zeros and ypps being empty show that both steps were undone together, and the list
    // is kept so the request can be saved again.
    server.refuseInserts("ypps", "disk is full");
    client.dialogs.clear();
    p.Button21Click();
    QCOMPARE(client.dialogs.count(), 1);
    QVERIFY(client.dialogs.texts()[0].startsWith(QStringLiteral("存盘失败！错误信息：\r\n")));
    QCOMPARE(p.dxmtbl2.RecordCount(), 1);
    QCOMPARE(QString::fromStdString(server.scalar("SELECT psdh FROM xtsz")), QStringLiteral("000000000000"));
    QCOMPARE(QString::fromStdString(server.scalar("SELECT count(*) FROM ypps")), QStringLiteral("0"));
    server.allowInserts("ypps");

    // The day's 9999 numbers used up: refused with a message, the list kept.
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyyMMdd"));
    // With the counter at today's 9999, nextDeliveryNumber refuses. The page shows its own message
    // rather than the generic failure, stores nothing and keeps the list; the counter is reset
    // afterwards for the next part.
    server.exec("UPDATE xtsz SET psdh='" + today.toStdString() + "9999'");
    client.dialogs.clear();
    p.Button21Click();
    QCOMPARE(client.dialogs.texts(), QStringList{"今天的药品配送申请已达9999张，不能再存盘，请明天再申请！"});
    QCOMPARE(p.dxmtbl2.RecordCount(), 1);
    QCOMPARE(QString::fromStdString(server.scalar("SELECT count(*) FROM ypps")), QStringLiteral("0"));
    server.exec("UPDATE xtsz SET psdh='000000000000'");

    // A drug whose name or pack size a line cannot hold (outside GBK):
    // the add fails and the list is as it was; the next add stores only its
    // own line.
    server.exec("INSERT INTO ypml (bm, mc1, gg, dw, jx, py, xj, djbm) VALUES "
                "('C001', '维生素B₁₂片', '25µg', '片', '片剂', 'wssb', 1, 1)");
    p.Edit11->setText(QStringLiteral("wssb"));
    QCOMPARE(p.DBGridEh13->model()->rowCount(), 1);
    p.drugPicked(0);
    p.Edit18->setText(QStringLiteral("2"));
    client.dialogs.clear();
    p.Button20Click();
    QCOMPARE(client.dialogs.count(), 1);
    QCOMPARE(p.dxmtbl2.RecordCount(), 1);
    p.Edit11->setText(QStringLiteral("amxl"));
    p.drugPicked(0);
    p.Edit18->setText(QStringLiteral("4"));
    p.Button20Click();
    QCOMPARE(column(p, "药品编码"), (QStringList{"B001", "A001"}));

    // The answer to the commit lost on the way back: the request is stored,
    // so it is reported stored and the list leaves the page (saving again
    // would store it twice). The connection made again is logged in again.
    CommitLosingRelay relay(server.port());
    Client viaRelay(relay.port());
    viaRelay.login("0100", "town0");
    viaRelay->N10Click();
    RequestPage &q = *viaRelay->cxtbsht2;
    q.Edit11->setText(QStringLiteral("amxl"));
    q.drugPicked(0);
    q.Edit18->setText(QStringLiteral("1"));
    q.Button20Click();
    relay.loseNextCommitAnswer();
    viaRelay.dialogs.clear();
    q.Button21Click();
    QVERIFY(relay.lostOne());
    QCOMPARE(viaRelay.dialogs.texts(), QStringList{"本次药品配送申请存盘成功！"});
    QCOMPARE(q.dxmtbl2.RecordCount(), 0);
    QCOMPARE(QString::fromStdString(server.scalar("SELECT count(DISTINCT psdh) FROM ypps")), QStringLiteral("1"));
}

// Two threads each open their own connection and log in as different institutions, then save 20
// one-line requests each for the fixed day 2026-12-13. Forty distinct numbers between 202612130001
// and 202612130040 can only be that whole run, so numbers are handed out with no duplicate and no
// gap across concurrent connections.
void TestDelivery::twoInstitutionsAtOnce()
{
    SchemeServer server;
    constexpr int kRequests = 20;
    // Any exception in a thread is kept as text and checked on the main thread after both joins,
    // because QtTest's checks are made only there.
    auto desk = [&](const std::string &code, std::vector<std::string> &numbers, std::string &error) {
        try {
            vv::TVereriVedConnection conn("ADOConnection1");
            conn.setRemoteIP("127.0.0.1");
            conn.RemotePort = server.port();
            conn.ConnectionName = "dori_qlnb";
            conn.AuthStringProvider = [] { return std::string("00-11-22-33-44-55"); };
            conn.setConnected(true);
            logInDesk(conn, code);
            for (int i = 0; i < kRequests; ++i)
                numbers.push_back(qlnb::delivery::saveRequest(conn, code, {{"A001", "阿莫西林胶囊", "", "盒", "", "amxl", 1}},
                                                              "2026-12-13", "10:00:00"));
        } catch (const std::exception &e) {
            error = e.what();
        }
    };
    std::vector<std::string> a, b;
    std::string ea, eb;
    std::thread t1([&] { desk("0101", a, ea); });
    std::thread t2([&] { desk("0103", b, eb); });
    t1.join();
    t2.join();
    QVERIFY2(ea.empty() && eb.empty(), (ea + eb).c_str());
    std::set<std::string> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    QCOMPARE(int(all.size()), 2 * kRequests);
    QCOMPARE(QString::fromStdString(*all.begin()), QStringLiteral("202612130001"));
    QCOMPARE(QString::fromStdString(*all.rbegin()), QStringLiteral("202612130040"));
}


void TestDelivery::review()
{
    SchemeServer server;
    // Request 202612130001 of institution 0101 has two open A001 lines (3 and 4) and one A002 line
    // approved already (shbj 1). Request 202612130002 belongs to 0103.
    server.exec(R"(
INSERT INTO ypps (psdh, ypbm, ypmc, ypgg, ypdw, ypsl, sqrq, jgdm, shbj) VALUES
  ('202612130002', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 2, '2026-12-13', '0103', 0),
  ('202612130001', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 3, '2026-12-13', '0101', 0),
  ('202612130001', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 4, '2026-12-13', '0101', 0),
  ('202612130001', 'A002', '板蓝根颗粒', '10g', '袋', 5, '2026-12-13', '0101', 1);
)");
    Client first(server), second(server);
    first.login("0002", "deliv2");
    // Both clients log in as the same delivery-centre user, so the second can race the first on
    // one request.
    second.login("0002", "deliv2");
    first->N19Click();
    second->N19Click();
    qlnb::delivery::ReviewPage &p = *first->cxTabSheet3;
    qlnb::delivery::ReviewPage &p2 = *second->cxTabSheet3;
    first.dialogs.clear();
    second.dialogs.clear();

    // Approving before any request is selected only shows the message.
    p.Button32Click();
    QCOMPARE(first.dialogs.texts(), QStringList{"请先选择一个配送记录!"});
    p.Button34Click();
    // The listing shows one row per request number, sorted by number, although 0002 was inserted
    // first.
    QCOMPARE(p.DBGridEh9->model()->rowCount(), 2);
    QCOMPARE(p.DBGridEh9->model()->index(0, 0).data().toString(), QStringLiteral("202612130001"));
    // The request is the highlighted row, however it was reached: the
    // second clicked, then the arrow key up to the first.
    p.requestClicked(1);
    QTest::keyClick(p.DBGridEh9, Qt::Key_Up);
    QCOMPARE(p.DBGridEh9->currentIndex().row(), 0);
    // The same drug on two lines is one row with the summed quantity; the
    // line approved already is not shown.
    QCOMPARE(p.DBGridEh10->model()->rowCount(), 1);
    QCOMPARE(p.DBGridEh10->model()->index(0, 4).data().toString(), QStringLiteral("7"));
    if (!qEnvironmentVariableIsEmpty("QLNB_SCREENSHOT_DIR"))
        first.window().grab().save(QDir(qEnvironmentVariable("QLNB_SCREENSHOT_DIR")).filePath("review.png"));

    // No: nothing happens.
    first.dialogs.clear();
    first.dialogs.answer(false);
    p.Button32Click();
    QCOMPARE(first.dialogs.texts(), QStringList{"确认配送该定点机构的申请吗？"});
    QCOMPARE(QString::fromStdString(server.scalar("SELECT count(*) FROM ypps WHERE shbj=0")), QStringLiteral("3"));

    // Yes: approved, "审核成功!", the dispatch list printed.
    first.dialogs.clear();
    first.dialogs.answer(true);
    p.Button32Click();
    QCOMPARE(first.dialogs.texts(), (QStringList{"确认配送该定点机构的申请吗？", "审核成功!"}));
    QCOMPARE(QString::fromStdString(server.scalar("SELECT count(*) FROM ypps WHERE psdh='202612130001' AND shbj=1 AND shrq<>''")),
             QStringLiteral("2")); // the rows still open; the one approved before keeps its own
    QCOMPARE(QString::fromStdString(server.scalar("SELECT count(*) FROM ypps WHERE psdh='202612130001' AND shbj=0")),
             QStringLiteral("0"));
    QCOMPARE(first.prints.jobs().size(), 1);
    QCOMPARE(first.prints.jobs()[0].kind, QStringLiteral("dispatch"));
    QCOMPARE(first.prints.jobs()[0].number, QStringLiteral("202612130001"));
    // The PDF text is checked only where pdftotext is installed. Spaces are removed because the
    // layout pads lines; the quantity shown is the summed 7.
    if (!QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty()) {
        QProcess pdf;
        pdf.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), first.prints.jobs()[0].pdfPath, QStringLiteral("-")});
        pdf.waitForFinished(30000);
        const QString text = QString::fromUtf8(pdf.readAllStandardOutput()).remove(' ');
        for (const char *t : {"药品配送清单", "配送单号：202612130001", "定点机构名称：东村卫生室", "打印：县药品配送中心",
                              "第1页", "阿莫西林胶囊", "7"})
            QVERIFY2(text.contains(QString::fromUtf8(t)), t);
    }
    // The next approval needs a fresh click.
    QVERIFY(!p.selectionMark());
    first.dialogs.clear();
    p.Button32Click();
    QCOMPARE(first.dialogs.texts(), QStringList{"请先选择一个配送记录!"});

    // Two reviewers on one request: the second is told, and prints nothing.
    p.Button34Click();
    p2.Button34Click();
    // Both clients select row 0 of their own fresh listing. The first approves it; the second,
    // answering Yes, is told the request was already approved and records no print job.
    p.requestClicked(0);
    p2.requestClicked(0);
    first.dialogs.answer(true);
    p.Button32Click();
    second.dialogs.clear();
    second.dialogs.answer(true);
    p2.Button32Click();
    QCOMPARE(second.dialogs.texts(), (QStringList{"确认配送该定点机构的申请吗？", "该配送申请已由其他人审核，无需重复审核。"}));
    QCOMPARE(second.prints.jobs().size(), 0);

    // Reprint: a number is needed; an approved one shows its items and prints.
    first.dialogs.clear();
    // Reprinting with no number entered only shows the message.
    p.Button41Click();
    QCOMPARE(first.dialogs.texts(), QStringList{"请先输入一个配送单号！"});
    p.Edit24->setText(QStringLiteral("202612130001"));
    first.dialogs.answer(true);
    // An approved number shows its items: A001 (3 and 4) summed to one row and A002 on another,
    // two rows in all. The job count reaches 3: the first approval, the approval at the race, and
    // this reprint.
    p.Button41Click();
    QCOMPARE(p.DBGridEh10->model()->rowCount(), 2);
    QCOMPARE(first.prints.jobs().size(), 3);
    // An unknown number with the answer No leaves the items grid empty and adds no print job.
    p.Edit24->setText(QStringLiteral("209912310001"));
    first.dialogs.answer(false);
    p.Button41Click();
    QCOMPARE(p.DBGridEh10->model()->rowCount(), 0);
    QCOMPARE(first.prints.jobs().size(), 3);
}


namespace {

// Joins each row's cells with '|', taking every column of the model whether or not the view shows
// it.
QStringList rowsOf(QTableView *v)
{
    QStringList out;
    for (int r = 0; r < v->model()->rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < v->model()->columnCount(); ++c)
            cells << v->model()->index(r, c).data().toString();
        out << cells.join('|');
    }
    return out;
}

} // namespace

void TestDelivery::deliveryQueries()
{
    SchemeServer server;
    server.exec(kCatalogue);
    // Request 0001 was made on 11-20 but its A001 line was approved on 12-01; its A002 line is
    // still open. Slip S2 is marked refunded (tfbj 1).
    server.exec(R"(
INSERT INTO ypps (psdh, ypbm, ypmc, ypgg, ypdw, ypsl, sqrq, jgdm, shbj, shrq) VALUES
  ('202612010001', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 5, '2026-11-20', '0101', 1, '2026-12-01'),
  ('202612010001', 'A002', '板蓝根颗粒', '10g', '袋', 2, '2026-11-20', '0101', 0, NULL),
  ('202612020001', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 3, '2026-12-02', '0103', 1, '2026-12-03');
INSERT INTO mzsfxx (sfid, nhzh, czybm, ypbm, ypmc, ypgg, ypdw, ypsl, ypzje, ypbcje, sfrq, tfbj) VALUES
  ('S1', 'n', '0101', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 2, 1, 1, '2026-12-05', 0),
  ('S2', 'n', '0101', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 9, 1, 1, '2026-12-05', 1),
  ('S3', 'n', '0103', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 1, 1, 1, '2026-12-06', 0);
)");
    Client client(server);
    client.login("0002", "deliv2");
    client->N18Click();
    qlnb::delivery::DeliveryListPage &l = *client->cxtbsht5;
    QCOMPARE(client->cxPageControl1->currentWidget(), static_cast<QWidget *>(&l));
    l.Button6Click();
    // With no filter every line is listed, including the open A002 line.
    QCOMPARE(l.DBGridEh4->model()->rowCount(), 3); // every row of every institution
    // Choosing rb14 alone narrows the three lines to two; the typed number does not count until
    // chk1 is ticked.
    l.rb14->click();
    l.Edit19->setText(QStringLiteral("202612010001")); // not ticked: ignored
    l.Button6Click();
    QCOMPARE(l.DBGridEh4->model()->rowCount(), 2);
    // With rb14 chosen and the number applied, only the approved A001 line of 0001 is listed; the
    // open A002 line of the same number is not.
    l.chk1->setChecked(true);
    l.Button6Click();
    QCOMPARE(rowsOf(l.DBGridEh4), QStringList{"202612010001|东村卫生室|A001|阿莫西林胶囊|5|0.25g*24|盒"});
    l.rb13->click();
    l.chk1->setChecked(false);
    l.chk3->setChecked(true);
    // Typing into the drug box opens its lookup list, and picking a result fills the box with the
    // drug's code, not the typed "blg".
    l.Edit10->setText(QStringLiteral("blg"));
    QVERIFY(l.dblklst4->isVisible());
    l.drugLookup->picked(0);
    QCOMPARE(l.Edit10->text(), QStringLiteral("A002"));
    l.Button6Click();
    QCOMPARE(l.DBGridEh4->model()->rowCount(), 1);

    client->N8Click();
    qlnb::delivery::ConsumptionPage &c = *client->cxTabSheet5;
    c.dtp6->setDate(QDate(2026, 12, 1));
    c.dtp9->setDate(QDate(2026, 12, 31));
    // Lines are taken by approval date, so 0001's A001 line (requested 11-20, approved 12-01)
    // falls inside December.
    c.Button31Click();
    // Approved within the range by approval date, though requested earlier.
    QCOMPARE(rowsOf(c.DBGridEh11), (QStringList{"0101|东村卫生室|A001|阿莫西林胶囊|5|0.25g*24|盒",
                                                "0103|南村卫生室|A001|阿莫西林胶囊|3|0.25g*24|盒"}));
    // S2, refunded, is left out, so 0101's quantity is 2 rather than 11.
    c.Button36Click();
    // Refunded slip lines do not count.
    QCOMPARE(rowsOf(c.DBGridEh12), (QStringList{"0101|东村卫生室|A001|阿莫西林胶囊|2|0.25g*24|盒",
                                                "0103|南村卫生室|A001|阿莫西林胶囊|1|0.25g*24|盒"}));
    c.chk4->setChecked(true);
    // Typing an institution code opens the institution lookup list as well, and picking keeps the
    // code.
    c.Edit22->setText(QStringLiteral("0103"));
    QVERIFY(c.dblklst6->isVisible());
    c.institutionLookup->picked(0);
    QCOMPARE(c.Edit22->text(), QStringLiteral("0103"));

    // Every filter of both quantity queries: delivered or dispensed,
    // institution, drug, and the quantities expected.
    struct Case {
        bool delivered;
        const char *institution, *drug; // null: filter not ticked
        QStringList quantities;
    };
    // An unticked filter is given a value that matches no row (9999 or ZZZ), so any row that
    // appears shows that the filter is ignored. A ticked institution filter with an empty code
    // returns no rows.
    const Case cases[] = {
        {true, "0101", nullptr, {"5"}},       {true, nullptr, "A001", {"5", "3"}}, {true, "0103", "A001", {"3"}},
        {true, nullptr, "A002", {}},          {false, "0101", nullptr, {"2"}},     {false, nullptr, "A001", {"2", "1"}},
        {false, "0103", "A001", {"1"}},       {false, "0101", "A002", {}},         {true, "", nullptr, {}},
    };
    for (const Case &k : cases) {
        c.chk4->setChecked(k.institution != nullptr);
        c.chk5->setChecked(k.drug != nullptr);
        {
            // The signal blockers keep the text changes from opening the lookup lists, so only the
            // filter values change.
            const QSignalBlocker b1(c.Edit22), b2(c.Edit23);
            c.Edit22->setText(QString::fromLatin1(k.institution ? k.institution : "9999"));
            c.Edit23->setText(QString::fromLatin1(k.drug ? k.drug : "ZZZ"));
        }
        k.delivered ? c.Button31Click() : c.Button36Click();
        QTableView *g = k.delivered ? c.DBGridEh11 : c.DBGridEh12;
        QStringList quantities;
        for (int r = 0; r < g->model()->rowCount(); ++r)
            quantities << g->model()->index(r, 4).data().toString();
        QCOMPARE(quantities, k.quantities);
    }
    // Not one message box appears during any of the queries.
    QCOMPARE(client.dialogs.texts(), QStringList{});
}

QTEST_MAIN(TestDelivery)
#include "tst_delivery.moc"
