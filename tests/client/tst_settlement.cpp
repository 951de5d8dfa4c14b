// The settlement page against a real vvserver: the card box, the lookup
// and its messages, the family account, item entry with the payment rule,
// deleting lines, posting (rows and account read back from the database),
// a posting that fails, two desks posting at once, and the printed slip.

#include "clientfixture.h"

#include "client/queries/institutionquerypage.h"
#include "client/settlement/drugpicker.h"
#include "client/settlement/memberpicker.h"
#include "client/settlement/cardmappingpage.h"
#include "client/settlement/posting.h"
#include "client/settlement/refundpage.h"
#include "client/settlement/settlementpage.h"
#include "client/settlement/slipstate.h"
#include "client/ui/qtext.h"

#include <functional>
#include <QApplication>
#include <QRegularExpression>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QProcess>
#include <QStandardPaths>
#include <QTableView>
#include <QtTest>

#include <set>
#include <thread>

using namespace clienttest;
using qlnb::settlement::SettlementPage;
using qlnb::settlement::SlipState;
using qlnb::settlement::Money;

namespace {

// True when the text holds the value as a whole: "10.00元" is not found in
// "110.00元", nor "100" in "1000".
bool holdsValue(const QString &text, const QString &value)
{
    // The lookbehind rejects a match with a digit or a dot just before it, and the lookahead
    // rejects one with a digit just after it. escape() makes the dots and brackets in values such
    // as "壹佰元整(100.00元)" literal. For example, "100" is still found in "100.00元", because a dot
    // may follow. "-10" is not found in "-100", because a digit follows.
    const QRegularExpression whole(QStringLiteral("(?<![0-9.])") + QRegularExpression::escape(value) +
                                   QStringLiteral("(?![0-9])"));
    // One match anywhere in the text is enough; the position and the count of matches are not
    // used.
    return whole.match(text).hasMatch();
}

} // namespace

namespace {

// Families of the test county (region 439901): card, family serial.
const char *kFixture = R"(
INSERT INTO qhcun (qhdm, ssz, mc, py) VALUES ('439901101201', '439901101', '东村', 'dc');
INSERT INTO ckdzxx (ckbh, jtxh, qt2) VALUES ('11111111', '0000000001', '4399010000000001'),
  ('22222222', '0000000002', '4399010000000002'), ('33333333', '0000000003', '4399010000000003'),
  ('44444444', '0000000004', '4399010000000004'), ('55555555', '0000000005', '4399010000000005');
INSERT INTO chgrxx (nhzh, grbh, xm, xb, jtgx, jtbh, kyxbj) VALUES
  ('439901000101', 'P101', '张三', '男', '本人或户主', '4399010000000001', '0'),
  ('439901000102', 'P102', '李四', '女', '配偶', '4399010000000001', '0'),
  ('439901000103', 'P103', '张小', '男', '子', '4399010000000001', '1'),
  ('439901000201', 'P201', '王五', '男', '本人或户主', '4399010000000002', '0'),
  ('439901000301', 'P301', '赵六', '女', '本人或户主', '4399010000000003', '0'),
  ('439901000501', 'P501', '孙七', '男', '本人或户主', '4399010000000005', '0'),
  ('439901000502', 'P502', '周八', '女', '配偶', '4399010000000005', '0');
INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES ('4399010000000001', 15, 30),
  ('4399010000000003', 0, 20), ('4399010000000005', 60, NULL);
INSERT INTO ypml (bm, mc1, gg, dw, jx, py, xj, djbm) VALUES
  ('A001', '阿莫西林胶囊', '0.25g*24', '盒', '胶囊', 'amxl', 10, 1),
  ('A002', '板蓝根颗粒', NULL, '袋', '颗粒', 'blg', 0, 1),
  ('B001', '头孢曲松钠', '1g', '支', '针剂', 'tbqsn', 0, 0),
  ('C%1', '百分药', 'x', 'g', '', 'bfy', 0, 1);
)";

// Drives the lookup as the page's button does and then picks a member by emitting the picker's
// signal, without clicking the grid. A failing QVERIFY here leaves only this helper, so the
// calling test goes on with its checks after the failure is recorded.
void chooseOn(SettlementPage &page, const QString &card, const QString &name)
{
    page.Edit3->setText(card);
    page.Button3Click();
    QVERIFY(page.Form2->isVisible());
    QAbstractItemModel *m = page.Form2->DBGridEh1->model();
    int row = 0;
    // With an empty name the loop never runs and row 0 is chosen. When several rows carry the
    // name, the last one wins. Only the column whose header is 姓名 is compared, so a name in
    // another column never matches.
    for (int r = 0; r < m->rowCount() && !name.isEmpty(); ++r)
        for (int c = 0; c < m->columnCount(); ++c)
            if (m->headerData(c, Qt::Horizontal).toString() == QStringLiteral("姓名") && m->index(r, c).data().toString() == name)
                row = r;
    // The row number is the picker's grid row, which is the form memberChosen carries in every use
    // in this file.
    emit page.Form2->memberChosen(row);
}

// Gives each test its own server loaded with the families of kFixture and one logged-out client on
// it. `server` is declared before `client`, so the client is destroyed first and never outlives
// the server it talks to.
class Fixture {
public:
    Fixture()
    {
        // The rows are inserted before the Client exists, so nothing the client does at start-up
        // can run against an empty schema.
        server.exec(kFixture);
        client = std::make_unique<Client>(server);
    }
    // Goes through Client's operator-> to the main window and returns the settlement tab; it needs
    // `client` to be set, which the constructor always does.
    SettlementPage &page() { return *(*client)->cxTabSheet1; }
    qlnb::ui::RecordingDialogs &dialogs() { return client->dialogs; }
    // The defaults are the village clinic account that most tests log in with.
    void login(const char *code = "0101", const char *password = "clinic1") { client->login(code, password); }

    /// Looks a card up and picks the member of that name (the first
    /// member when no name is given).
    void choose(const QString &card, const QString &name = {}) { chooseOn(page(), card, name); }
    /// Searches the catalogue, picks the first row and adds a line.
    void addLine(const QString &search, const QString &price, const QString &quantity)
    {
        // Each call starts a new catalogue search, so a line always gets the first row the search
        // returns, never an item left from an earlier pick.
        page().Edit4->setText(search);
        page().Button4Click();
        // On failure the recorded dialog texts are printed, so the refusal that stopped the search
        // shows in the test log; the helper then returns without adding a line.
        QVERIFY2(page().Form3->isVisible(), qPrintable(dialogs().texts().join('|')));
        // Row 0 is taken, so the search text should match exactly the item wanted.
        emit page().Form3->itemChosen(0);
        page().Edit5->setText(price);
        page().Edit6->setText(quantity);
        // Adding can still be refused, for example for a bad quantity or a price too long. Callers
        // check the dialogs or RecordCount when that matters.
        page().Button5Click();
    }
    // Returns the first value of the query as text, so callers compare strings such as "1" or
    // "0.3" rather than numbers.
    QString scalar(const std::string &sql) { return QString::fromStdString(server.scalar(sql)); }
    // All result values are joined with commas, in the order of the query.
    QString joined(const std::string &sql) { return QString::fromStdString(server.joined(sql, ",")); }
    // Returns the query's value formatted by the server as a money figure, such as "30.00", so
    // comparisons do not depend on how the column stores the number.
    QString money(const std::string &sql) { return QString::fromStdString(server.money(sql)); }

    SchemeServer server;
    std::unique_ptr<Client> client;
};

/// A connection of its own to the test server, as a second desk has,
/// logged in as the institution.
void connectDesk(vv::TVereriVedConnection &conn, int port, const std::string &institution)
{
    // Each desk opens a connection of its own, so the two threads in twoDesksAtOnce share no
    // connection state.
    conn.setRemoteIP("127.0.0.1");
    conn.RemotePort = port;
    conn.ConnectionName = "dori_qlnb";
    // Returns a fixed string for every request; the desk's identity here comes from logInDesk, not
    // from this value.
    conn.AuthStringProvider = [] { return std::string("00-11-22-33-44-55"); };
    conn.setConnected(true);
    // The institution code passed in decides which institution the later postings belong to.
    logInDesk(conn, institution);
}

// Reads one column of the page's line table by field name, one entry per record from first to
// last, as the page itself would format the value.
QStringList lineColumn(SettlementPage &p, const char *field)
{
    QStringList out;
    // Index() of the named field gives the column number, so the result follows the table's field
    // order.
    const int col = p.dxmtbl1.FieldByName(field).Index();
    for (int r = 0; r < p.dxmtbl1.RecordCount(); ++r)
        out << qlnb::ui::toQ(p.dxmtbl1.valueAt(r, col).toString());
    return out;
}

// Extracts the slip's text with pdftotext; "-" sends it to standard output, and -layout keeps the
// lines of each row together.
QString pdfText(const QString &pdf)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    // If the tool hangs or is missing, whatever output exists (possibly none) is returned, and the
    // holdsValue checks fail instead of the test stopping.
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

// QtTest runs these slots one after another in declaration order, starting with initTestCase. Each
// `_data` slot supplies the rows of the test slot that shares its name.
class TestSettlement : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void paymentRule_data();
    void paymentRule();
    void cardBox();
    void lookupMessages_data();
    void lookupMessages();
    void accountBalance();
    void itemsAndTotals();
    void postAndPrint();
    void balanceUsedToExactlyZero();
    void failedPostingKeepsEverything();
    void twoDesksAtOnce();
    void refundRules();
    void reprint();
    void cardMapping();

private:
    // Stays alive for the whole run because it is the process's current folder after initTestCase;
    // the folder is removed when the test object is destroyed.
    QTemporaryDir dir_;
};

void TestSettlement::initTestCase()
{
    // The slip template is found in the current folder, as at a clinic.
    QVERIFY(dir_.isValid());
    // QLNB_SOURCE_DIR is glued to the path literal at compile time, so the template is taken from
    // the source tree whatever folder the test binary runs from.
    QVERIFY(QFile::copy(QLNB_SOURCE_DIR "/templates/mzjsd.fr3", dir_.filePath("mzjsd.fr3")));
    // The current folder is set once for every test that follows, so each posting and reprint
    // finds the slip template there.
    QVERIFY(QDir::setCurrent(dir_.path()));
}

// Every row starts one SlipState from the balance and feeds it each line in turn. Each line is
// paid from the account up to what is left, and the balance after the slip is the starting balance
// minus the slip total, so it may go below zero.
void TestSettlement::paymentRule_data()
{
    // Lines are "price×quantity" as typed; every figure is the text the
    // page, the stored slip or the print shows of it.
    QTest::addColumn<QString>("balance");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("amounts");
    QTest::addColumn<QStringList>("payments");
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("total");
    QTest::addColumn<QString>("paid");
    // Worked example: the 30 is paid in full, leaving 70 for the 80, so 70 is paid and 10 goes to
    // cash; the balance becomes 100 − 110 = −10.
    QTest::newRow("balance runs out") << "100" << QStringList{"30×1", "80×1"} << QStringList{"30.00", "80.00"}
                                      << QStringList{"30.00", "70.00"} << "-10" << "110.00" << "100.00";
    QTest::newRow("a fen left") << "0.01" << QStringList{"5×1"} << QStringList{"5.00"} << QStringList{"0.01"}
                                << "-4.99" << "5.00" << "0.01";
    // The balance reaches zero exactly on the first line, so the second line is paid nothing, and
    // the balance becomes 100 − 105 = −5.
    QTest::newRow("exactly reaching 0") << "100" << QStringList{"100×1", "5×1"} << QStringList{"100.00", "5.00"}
                                        << QStringList{"100.00", "0.00"} << "-5" << "105.00" << "100.00";
    // Three lines of 0.10, 0.20 and 1.00 against 0.30: the sums are kept in whole fen, so the
    // first two lines use the balance up exactly and the third line is paid 0.00.
    QTest::newRow("0.1 + 0.2 uses up 0.3") << "0.3" << QStringList{"0.1×1", "0.2×1", "1×1"}
                                          << QStringList{"0.10", "0.20", "1.00"} << QStringList{"0.10", "0.20", "0.00"}
                                          << "-1" << "1.30" << "0.30";
    QTest::newRow("three lines use the balance to exactly 0")
        << "0.6" << QStringList{"0.1×1", "0.2×1", "0.3×1"} << QStringList{"0.10", "0.20", "0.30"}
        << QStringList{"0.10", "0.20", "0.30"} << "0" << "0.60" << "0.60";
    // A half fen is rounded up, so 1.005 becomes 1.01.
    QTest::newRow("1.005 is 1.01") << "100" << QStringList{"1.005×1"} << QStringList{"1.01"} << QStringList{"1.01"}
                                   << "98.99" << "1.01" << "1.01";
    QTest::newRow("33.33 × 3") << "100" << QStringList{"33.33×3"} << QStringList{"99.99"} << QStringList{"99.99"}
                               << "0.01" << "99.99" << "99.99";
    // Each line is rounded on its own before summing, so 1.004 twice totals 2.00, not 2.008
    // rounded to 2.01.
    QTest::newRow("1.004 twice") << "100" << QStringList{"1.004×1", "1.004×1"} << QStringList{"1.00", "1.00"}
                                 << QStringList{"1.00", "1.00"} << "98" << "2.00" << "2.00";
    // Totals above ten million keep their fen: 12000000.02 − 20000000.01 = −7999999.99. The third
    // line gets what is left after the first two lines paid 10000000.02.
    QTest::newRow("past 10,000,000") << "12000000.02" << QStringList{"5000000.01×1", "5000000.01×1", "9999999.99×1"}
                                     << QStringList{"5000000.01", "5000000.01", "9999999.99"}
                                     << QStringList{"5000000.01", "5000000.01", "2000000.00"} << "-7999999.99"
                                     << "20000000.01" << "12000000.02";
}

// Tests the payment rule on SlipState alone, with no server or page. The text figures are compared
// so that the formatting the page shows is covered too.
void TestSettlement::paymentRule()
{
    QFETCH(QString, balance);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, amounts);
    QFETCH(QStringList, payments);
    QFETCH(QString, left);
    QFETCH(QString, total);
    QFETCH(QString, paid);
    SlipState s;
    // Money::parse must succeed for every balance in the table. start() begins the slip with that
    // balance and an empty Money as its second value.
    s.start(*Money::parse(balance.toStdString()), Money{});
    std::vector<Money> lineAmounts;
    for (int i = 0; i < lines.size(); ++i) {
        // Splits "price×quantity" on the multiplication sign, not the letter x, giving the price
        // and quantity texts as typed.
        const QStringList pq = lines[i].split(QStringLiteral("×"));
        // lineAmount works from the typed texts and may yield nothing; QVERIFY stops the row when
        // it does.
        const auto amount = common::lineAmount(pq[0].toStdString(), pq[1].toStdString());
        QVERIFY(amount);
        QCOMPARE(QString::fromStdString(amount->fixed2()), amounts[i]);
        // addLine returns the part of this line paid from the account, and it also updates the
        // running balance and totals in the state.
        QCOMPARE(QString::fromStdString(s.addLine(*amount).fixed2()), payments[i]);
        lineAmounts.push_back(*amount);
    }
    // general() prints without trailing zeros, such as "-10" or "98.99", which is why the `left`
    // column is written that way.
    QCOMPARE(QString::fromStdString(s.AccountBalance.general()), left);
    QCOMPARE(QString::fromStdString(s.SlipTotal.fixed2()), total);
    QCOMPARE(QString::fromStdString(s.SlipAccountPayment.fixed2()), paid);
    // The cash part is compared as Money, so it must match exactly, fen for fen, with no rounding
    // tolerance.
    QCOMPARE(s.SlipTotal - s.SlipAccountPayment, *Money::parse(total.toStdString()) - *Money::parse(paid.toStdString()));
    // Recomputing the same lines (after a deletion) gives the same money.
    const auto again = s.recompute(lineAmounts);
    for (int i = 0; i < lines.size(); ++i)
        QCOMPARE(QString::fromStdString(again[static_cast<std::size_t>(i)].fixed2()), payments[i]);
    QCOMPARE(QString::fromStdString(s.AccountBalance.general()), left);
}

// Exercises the card box's input rules through real key, mouse and clipboard events.
void TestSettlement::cardBox()
{
    Fixture f;
    f.login();
    SettlementPage &p = f.page();
    // After login the card box is the first widget to get focus.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(p.Edit3));

    // Typed by hand: two digits and a pause, and the box is empty again.
    QTest::keyClicks(p.Edit3, "12");
    // QTRY waits up to a second for the page to clear a short, hand-typed entry by itself.
    QTRY_VERIFY_WITH_TIMEOUT(p.Edit3->text().isEmpty(), 1000);
    // The two digits never started a lookup, so the member picker did not open.
    QVERIFY(!p.Form2->isVisible());

    // Letters never arrive; pasting brings nothing and empties the clipboard.
    QTest::keyClicks(p.Edit3, "ab");
    QCOMPARE(p.Edit3->text(), QString());
    QApplication::clipboard()->setText(QStringLiteral("55555555"));
    QTest::keySequence(p.Edit3, QKeySequence::Paste);
    // A paste brings no text into the box, and the clipboard is emptied as well.
    QCOMPARE(p.Edit3->text(), QString());
    QCOMPARE(QApplication::clipboard()->text(), QString());

    // A card reader: eight digits at once, then the timer looks them up.
    QTest::keyClicks(p.Edit3, "55555555");
    QTRY_VERIFY_WITH_TIMEOUT(p.Form2->isVisible(), 2000);
    // Family 5 has two members in the fixture, 孙七 and 周八, so the picker lists two rows.
    QCOMPARE(p.Form2->DBGridEh1->model()->rowCount(), 2);
    // The picker closed with Escape, a second card swiped: its number
    // replaces the first one's.
    QTest::keyClick(p.Form2, Qt::Key_Escape);
    QVERIFY(!p.Form2->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), static_cast<QWidget *>(p.Edit3), 1000);
    // Focus returns with the old number selected, so the next swipe overwrites it instead of
    // appending.
    QVERIFY(p.Edit3->hasSelectedText());
    QTest::keyClicks(p.Edit3, "11111111");
    QCOMPARE(p.Edit3->text(), QStringLiteral("11111111"));
    QTRY_VERIFY_WITH_TIMEOUT(p.Form2->isVisible(), 2000);
    // The picker is hidden by hand so it does not carry over into the next check.
    p.Form2->hide();

    // A click into the box empties it.
    p.Edit3->setText(QStringLiteral("5555"));
    QTest::mouseClick(p.Edit3, Qt::LeftButton);
    QCOMPARE(p.Edit3->text(), QString());
    // None of the steps above may raise a message box.
    QVERIFY(f.dialogs().texts().isEmpty());
}

// Each row gives a card, SQL run after login, and the one message the lookup must show. An empty
// card checks the empty box, 99999999 is on no card, and 44444444 maps to family 4, which has no
// members.
void TestSettlement::lookupMessages_data()
{
    QTest::addColumn<QString>("card");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty box") << "" << "" << "医疗证编号不可为空!";
    QTest::newRow("unknown card") << "99999999" << "" << "该参合号无信息！";
    QTest::newRow("card without participants") << "44444444" << "" << "该参合号无信息！";
    QTest::newRow("settlement stopped") << "11111111" << "UPDATE czyxx SET qt4='0' WHERE czybm='0101'"
                                        << "合管办已停止结算，只能查询！";
    QTest::newRow("institution disabled") << "11111111" << "UPDATE czyxx SET kyxbj='0' WHERE czybm='0101'"
                                          << "该站点已被停用！";
}

// Each row gets a fresh fixture, so the SQL change of one row never leaks into the next.
void TestSettlement::lookupMessages()
{
    QFETCH(QString, card);
    QFETCH(QString, setup);
    QFETCH(QString, message);
    Fixture f;
    f.login();
    // The setup runs after login, so the login itself is unaffected and only the lookup sees the
    // change.
    if (!setup.isEmpty())
        f.server.exec(setup.toStdString());
    // Clearing the dialogs first leaves only what the lookup says.
    f.dialogs().clear();
    f.page().Edit3->setText(card);
    f.page().Button3Click();
    QCOMPARE(f.dialogs().texts(), QStringList{message});
    QVERIFY(!f.page().Form2->isVisible());
    // Only the disabled-institution message ends the main window; every other refusal leaves it
    // running.
    QCOMPARE(f.client->window().hasEnded(), message == QStringLiteral("该站点已被停用！"));
}

// The balance is members × 20 plus the carried amount (jzzfy) minus this year's payments (bndzfy).
// A member marked with kyxbj '1', a family with no chfyjzxx row, and a balance of zero are each
// refused.
void TestSettlement::accountBalance()
{
    Fixture f;
    f.login();
    SettlementPage &p = f.page();
    struct Case {
        const char *card;
        const char *name;
        const char *message; // empty: chosen
        const char *balance;
    };
    // For 赵六: 1 × 20 + 0 − 20 = 0, so the account counts as used up.
    const Case cases[] = {
        {"11111111", "张小", "该参合人员已被停用！", ""},
        {"22222222", "王五", "该参合人员没有账户结转信息，请咨询合管办！", ""},
        {"33333333", "赵六", "该参合人员账户金额已用完！", ""},
        {"11111111", "张三", "", "45元"}, // 3 members × 20 + 15 − 30
        {"55555555", "周八", "", "100元"}, // 2 × 20 + 60, no payment yet (NULL)
    };
    for (const Case &c : cases) {
        f.dialogs().clear();
        f.choose(QString::fromLatin1(c.card), QString::fromUtf8(c.name));
        // An empty message means the member must be chosen without any dialog.
        QCOMPARE(f.dialogs().texts(), c.message[0] ? QStringList{QString::fromUtf8(c.message)} : QStringList{});
        // Label22 shows the balance only for a chosen member; after a refusal it is empty.
        QCOMPARE(p.Label22->text(), QString::fromUtf8(c.balance));
        QVERIFY(!p.Form2->isVisible());
        if (!c.message[0]) {
            // On success, focus moves on to the item search box and the member's name is shown.
            QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(p.Edit4));
            QVERIFY(!p.Label5->text().isEmpty());
        }
    }
    // The last case leaves 周八 chosen, with the family serial from the fixture shown in Label40.
    QCOMPARE(p.Label5->text(), QStringLiteral("周八"));
    QCOMPARE(p.Label40->text(), QStringLiteral("4399010000000005"));
}

// Walks item entry on a chosen member through search, price limit, quantity checks, totals, and
// deletion with the payments recomputed.
void TestSettlement::itemsAndTotals()
{
    Fixture f;
    f.login("0101", "clinic1"); // a village clinic: essential list, price limits
    SettlementPage &p = f.page();

    // Without a participant nothing is added.
    p.Label12->setText(QStringLiteral("x"));
    p.Button5Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"无参合人员信息或药品信息！"});
    p.Label12->clear();
    f.dialogs().clear();

    f.choose("55555555"); // balance 100
    // Pinyin initials find the item; a price above the limit is cut to it.
    p.Edit4->setText(QStringLiteral("amxl"));
    p.Button4Click();
    QVERIFY(p.Form3->isVisible());
    // Only A001 has the pinyin amxl, so the picker lists one row.
    QCOMPARE(p.Form3->DBGridEh1->model()->rowCount(), 1);
    emit p.Form3->itemChosen(0);
    QCOMPARE(p.Label12->text(), QStringLiteral("阿莫西林胶囊"));
    // The price box is left for the quantity box; the message box gives the
    // focus back to the quantity box with nothing selected, the cursor after
    // its "1".
    p.Edit5->setText(QStringLiteral("12"));
    p.Edit6->setText(QStringLiteral("1"));
    p.Edit6->setFocus();
    p.Edit6->deselect();
    p.Edit6->end(false);
    p.Edit5Exit();
    QCOMPARE(f.dialogs().texts(), QStringList{"该药品最高单价为：10元！"});
    QCOMPARE(p.Edit5->text(), QStringLiteral("10"));
    // After the message the box with the focus has its text selected: a
    // quantity typed now replaces it (it made 12 of it).
    QCoreApplication::processEvents();
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(p.Edit6));
    // The "1" is selected, so the key replaces it rather than making "12".
    QTest::keyClick(p.Edit6, Qt::Key_2);
    QCOMPARE(p.Edit6->text(), QStringLiteral("2"));
    f.dialogs().clear();

    // A village clinic does not see items off the essential list; "%" in a
    // search is a character, not a wildcard.
    p.Edit4->setText(QStringLiteral("tbqsn"));
    // The picker is hidden first, so a refusal cannot be confused with a picker left open.
    p.Form3->hide();
    p.Button4Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"无效的药品信息！"});
    f.dialogs().clear();
    p.Edit4->setText(QStringLiteral("C%"));
    p.Button4Click();
    // Only the code C%1 starts with "C%". A lone "%" finds nothing, even though C%1 contains it,
    // so it acts neither as a wildcard nor as a match inside a code.
    QCOMPARE(p.Form3->DBGridEh1->model()->rowCount(), 1);
    p.Edit4->setText(QStringLiteral("%"));
    p.Button4Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"无效的药品信息！"});
    f.dialogs().clear();
    p.Form3->hide();

    // Quantities that are not whole numbers above 0 are refused.
    for (const char *q : {"0", "", "1.5"}) {
        f.dialogs().clear();
        p.Edit4->setText(QStringLiteral("blg"));
        p.Button4Click();
        emit p.Form3->itemChosen(0);
        // A002's gg is NULL, and the page shows a single space for it.
        QCOMPARE(p.Label16->text(), QStringLiteral(" ")); // a NULL pack size
        p.Edit5->setText(QStringLiteral("1"));
        p.Edit6->setText(QString::fromLatin1(q));
        p.Button5Click();
        QCOMPARE(f.dialogs().count(), 1);
        QVERIFY(f.dialogs().texts()[0].startsWith(QStringLiteral("数量必须是大于0的整数")));
        QCOMPARE(p.dxmtbl1.RecordCount(), 0);
    }
    f.dialogs().clear();

    // Worked example: 30 + 1.5 × 3 = 4.50 + 80 gives 114.50. The balance of 100 pays 30, then
    // 4.50, then the 65.50 left; the cash is 14.50.
    f.addLine("blg", "30", "1");
    f.addLine("blg", "1.5", "3");
    f.addLine("blg", "80", "1");
    QCOMPARE(lineColumn(p, "单价"), (QStringList{"30", "1.5", "80"}));
    QCOMPARE(lineColumn(p, "金额"), (QStringList{"30.00", "4.50", "80.00"}));
    QCOMPARE(lineColumn(p, "补偿金额"), (QStringList{"30.00", "4.50", "65.50"}));
    QCOMPARE(p.Label26->text(), QStringLiteral("本次收费金额：114.50元"));
    QCOMPARE(p.Label27->text(), QStringLiteral("账户支付金额：100.00元"));
    QCOMPARE(p.Label25->text(), QStringLiteral("本次应收现金：14.50元"));
    QVERIFY(f.dialogs().texts().isEmpty());
    // The screenshot is only taken when the environment names a folder for it.
    if (!qEnvironmentVariableIsEmpty("QLNB_SCREENSHOT_DIR"))
        f.client->window().grab().save(QDir(qEnvironmentVariable("QLNB_SCREENSHOT_DIR")).filePath("settlement.png"));

    // The list shows the line 删除 takes: the one added last.
    QCOMPARE(p.DBGrid1->selectionModel()->selectedRows().size(), 1);
    // After each addition the selection is on the last row, the one the delete button would
    // remove.
    QCOMPARE(p.DBGrid1->selectionModel()->selectedRows().first().row(), p.dxmtbl1.RecordCount() - 1);
    // Deleting the first line (picked in the grid) frees its money for the
    // lines after it.
    p.DBGrid1->setCurrentIndex(p.DBGrid1->model()->index(0, 0));
    p.Button25Click();
    QCOMPARE(lineColumn(p, "单价"), (QStringList{"1.5", "80"}));
    QCOMPARE(lineColumn(p, "补偿金额"), (QStringList{"4.50", "80.00"}));
    QCOMPARE(p.Label26->text(), QStringLiteral("本次收费金额：84.50元"));
    QCOMPARE(p.Label27->text(), QStringLiteral("账户支付金额：84.50元"));
    QCOMPARE(p.Label25->text(), QStringLiteral("本次应收现金：0.00元"));
    // After the deletion 84.50 is paid, all from the account, and 100 − 84.50 leaves 15.50, which
    // is 1550 fen.
    QCOMPARE(p.slip.AccountBalance, Money::fromFen(1550));

    p.Button25Click();
    p.Button25Click();
    QCOMPARE(p.dxmtbl1.RecordCount(), 0);
    // A delete on an empty table only shows a message.
    p.Button25Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"没有可删除的收费项目！"});
}

// Posts a slip end to end and reads back the rows, the family account, the slip counter, the
// printed PDF and the reset page.
void TestSettlement::postAndPrint()
{
    Fixture f;
    f.login("0101", "clinic1");
    SettlementPage &p = f.page();
    // With the counter at 122, the slip drawn next gets the number ending in 123.
    f.server.exec("UPDATE xtsz SET sfid = 122");
    f.choose("55555555", "孙七"); // balance 100, nothing paid this year
    f.addLine("blg", "30", "1");
    f.addLine("blg", "80", "1");
    p.Button8Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"本次结算成功！"});

    // The rows as the database holds them.
    QCOMPARE(f.joined("SELECT sfid || ':' || CAST(ypbcje * 100 AS INTEGER) || ':' || ypsl || ':' || sszbm || ':' || qt3 "
                       "FROM mzsfxx ORDER BY ypbcje"),
             QStringLiteral("01010000123:3000:1:439901101:010101010000123,01010000123:7000:1:439901101:010101010000123"));
    // The summary holds total 110, account payment 100, the balance left (−10), the account used
    // (100), no refund flag, and the operator.
    QCOMPARE(f.scalar("SELECT CAST(ypzje * 100 AS INTEGER) || ':' || CAST(ypbcje * 100 AS INTEGER) || ':' || grndlj || ':' || "
                      "jtndlj || ':' || tfbj || ':' || czybm FROM mzhzxx"),
             QStringLiteral("11000:10000:-10:100:0:0101"));
    // A NULL bndzfy plus the payment of 100 is stored as exactly 100.
    QCOMPARE(f.scalar("SELECT CAST(bndzfy * 100 AS INTEGER) FROM chfyjzxx WHERE jtbh='4399010000000005'"), QStringLiteral("10000"));
    // One posting advances the counter by exactly one.
    QCOMPARE(f.scalar("SELECT sfid FROM xtsz"), QStringLiteral("123"));

    // The slip in the preview, with the values of its contract.
    QCOMPARE(f.client->prints.jobs().size(), 1);
    const auto &job = f.client->prints.jobs()[0];
    QCOMPARE(job.mode, report::RecordingOutput::Mode::Preview);
    QCOMPARE(job.number, QStringLiteral("01010000123"));
    if (!qEnvironmentVariableIsEmpty("QLNB_SCREENSHOT_DIR"))
        QFile::copy(job.pdfPath, QDir(qEnvironmentVariable("QLNB_SCREENSHOT_DIR")).filePath("slip.pdf"));
    // Fails with a clear text when pdftotext is missing, instead of the value checks failing
    // without saying why.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty(),
             "pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)");
    {
        const QString text = pdfText(job.pdfPath).simplified();
        // holdsValue is used so that "10.00元", the cash part, is not found inside "110.00元" and
        // cannot pass by accident. The payment is also checked written out in words.
        for (const char *s : {"东村卫生室", "01010000123", "孙七", "439901000501", "110.00元", "10.00元", "0.00元",
                              "100.00元", "壹佰元整(100.00元)", "板蓝根颗粒"})
            QVERIFY2(holdsValue(text, QString::fromUtf8(s)), s);
    }

    // The page is clear for the next visit.
    QCOMPARE(p.dxmtbl1.RecordCount(), 0);
    QVERIFY(p.Label5->text().isEmpty());
    // After posting, Label27 shows a different caption with 0.00, ready for the next slip.
    QCOMPARE(p.Label27->text(), QStringLiteral("本次统筹金额：0.00元"));
    QVERIFY(p.Button8->isEnabled());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(p.Edit3));

    // Posting without participant or without lines: refused, no number drawn.
    f.dialogs().clear();
    p.Button8Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"参合人员信息不全！是否未查询并选择？"});
    f.dialogs().clear();
    f.choose("11111111", "张三");
    p.Button8Click();
    QCOMPARE(f.dialogs().count(), 1);
    QVERIFY(f.dialogs().texts()[0].startsWith(QStringLiteral("没有收费项目")));
    QCOMPARE(f.scalar("SELECT sfid FROM xtsz"), QStringLiteral("123"));
}

// Checks that a balance reaching zero stays exactly zero all the way through: on the page, in the
// stored rows, on the print and on the next lookup.
void TestSettlement::balanceUsedToExactlyZero()
{
    Fixture f;
    f.login("0101", "clinic1");
    SettlementPage &p = f.page();
    // 2 × 20 + 60 − 99.4 leaves 0.6: in binary fractions 0.5999999999999943.
    f.server.exec("UPDATE chfyjzxx SET bndzfy = 99.4 WHERE jtbh = '4399010000000005'");
    f.choose("55555555", "孙七");
    // The balance is shown in general form, "0.6元", and not as the float error in the comment
    // above.
    QCOMPARE(p.Label22->text(), QStringLiteral("0.6元"));
    for (const char *price : {"0.1", "0.2", "0.3"})
        f.addLine("blg", price, "1");
    QCOMPARE(lineColumn(p, "补偿金额"), (QStringList{"0.10", "0.20", "0.30"}));
    QCOMPARE(p.Label26->text(), QStringLiteral("本次收费金额：0.60元"));
    QCOMPARE(p.Label27->text(), QStringLiteral("账户支付金额：0.60元"));
    QCOMPARE(p.Label25->text(), QStringLiteral("本次应收现金：0.00元"));
    // After the three lines the balance is exactly zero, not a tiny remainder.
    QCOMPARE(p.slip.AccountBalance, Money{});
    if (!qEnvironmentVariableIsEmpty("QLNB_SCREENSHOT_DIR"))
        f.client->window().grab().save(QDir(qEnvironmentVariable("QLNB_SCREENSHOT_DIR")).filePath("balance-zero.png"));
    p.Button8Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"本次结算成功！"});

    // What is stored is the amount itself: the balance left is 0, the
    // account used exactly 100.
    QCOMPARE(f.scalar("SELECT count(*) FROM mzhzxx WHERE grndlj = '0' AND jtndlj = '100' AND ypbcje = 0.6"), QStringLiteral("1"));
    QCOMPARE(f.scalar("SELECT count(*) FROM mzsfxx WHERE grndlj = '0'"), QStringLiteral("3"));
    QCOMPARE(f.scalar("SELECT count(*) FROM chfyjzxx WHERE jtbh = '4399010000000005' AND bndzfy = 100"), QStringLiteral("1"));
    QCOMPARE(f.client->prints.jobs().size(), 1);
    const QString pdf = f.client->prints.jobs()[0].pdfPath;
    if (!qEnvironmentVariableIsEmpty("QLNB_SCREENSHOT_DIR"))
        QFile::copy(pdf, QDir(qEnvironmentVariable("QLNB_SCREENSHOT_DIR")).filePath("balance-zero.pdf"));
    const QString text = pdfText(pdf).simplified();
    for (const char *s : {"0.60元", "0.00元", "100.00元", "陆角(0.60元)"})
        QVERIFY2(holdsValue(text, QString::fromUtf8(s)), s);
    // There is no scientific notation and no "0.59…" anywhere on the slip.
    QVERIFY2(!text.contains(QLatin1Char('E')) && !text.contains(QStringLiteral("0.59")), qPrintable(text));

    // The account is used up: the next visit is refused.
    f.dialogs().clear();
    f.choose("55555555", "孙七");
    // 2 × 20 + 60 − 100 = 0, so the next visit is refused and no balance is shown.
    QCOMPARE(f.dialogs().texts(), QStringList{"该参合人员账户金额已用完！"});
    QVERIFY(p.Label22->text().isEmpty());

    // The account's usage is kept to the fen in the database: 0.1 and a
    // payment of 0.2 are 0.3, not 0.30000000000000004.
    f.server.exec("UPDATE chfyjzxx SET bndzfy = 0.1 WHERE jtbh = '4399010000000001'");
    f.dialogs().clear();
    f.choose("11111111", "张三");
    f.addLine("blg", "0.2", "1");
    p.Button8Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"本次结算成功！"});
    QCOMPARE(f.scalar("SELECT count(*) FROM chfyjzxx WHERE jtbh = '4399010000000001' AND bndzfy = 0.3"), QStringLiteral("1"));

    // A price whose amount no account could hold is refused at 添加.
    f.dialogs().clear();
    f.choose("11111111", "张三");
    // A 400-digit price times 2 is refused when the line is added, and the table stays empty.
    f.addLine("blg", QString(400, QLatin1Char('9')), "2");
    QCOMPARE(f.dialogs().count(), 1);
    QVERIFY2(f.dialogs().texts()[0].endsWith(QStringLiteral("的金额过大，不能保存，请重新输入！")), qPrintable(f.dialogs().texts()[0]));
    QCOMPARE(p.dxmtbl1.RecordCount(), 0);
}

// Makes the summary insert fail on the server and checks that nothing of the slip is kept. The
// counter, the account, the print and the page all stay as they were, and the same slip posts once
// inserts are allowed again.
void TestSettlement::failedPostingKeepsEverything()
{
    Fixture f;
    f.login("0101", "clinic1");
    SettlementPage &p = f.page();
    // Inserts into mzhzxx fail with this text until allowInserts is called.
    f.server.refuseInserts("mzhzxx", "disk is full");
    f.choose("11111111", "张三"); // balance 45
    f.addLine("blg", "10", "2");
    f.dialogs().clear();
    p.Button8Click();
    QCOMPARE(f.dialogs().count(), 1);
    // The message starts with a fixed caption and CRLF, followed by the server's own error text.
    QVERIFY2(f.dialogs().texts()[0].startsWith(QStringLiteral("本次存盘失败！错误信息：\r\n")), qPrintable(f.dialogs().texts()[0]));
    QVERIFY(f.dialogs().texts()[0].contains(QStringLiteral("disk is full")));
    QCOMPARE(f.scalar("SELECT count(*) FROM mzsfxx"), QStringLiteral("0"));
    // The counter is still 0, so the number drawn for the failed slip was not kept.
    QCOMPARE(f.scalar("SELECT sfid FROM xtsz"), QStringLiteral("0"));
    // The family's payments stay at the fixture's 30.
    QCOMPARE(f.money("SELECT bndzfy FROM chfyjzxx WHERE jtbh=\'4399010000000001\'"), QStringLiteral("30.00"));
    QCOMPARE(f.client->prints.jobs().size(), 0);
    QCOMPARE(p.dxmtbl1.RecordCount(), 1);
    QCOMPARE(p.Label5->text(), QStringLiteral("张三"));
    QVERIFY(p.Button8->isEnabled());
    // Focus is left on the posting button, so Enter posts again.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(p.Button8)); // Enter tries again

    // Once the server takes it, the same lines post.
    f.server.allowInserts("mzhzxx");
    f.dialogs().clear();
    p.Button8Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"本次结算成功！"});
    // The successful retry gets counter value 1, the first number, because the failed try used
    // none.
    QCOMPARE(f.scalar("SELECT sfid FROM mzhzxx"), QStringLiteral("01010000001"));
    // The second attempt adds the line of 10 × 2 = 20 to the 30 already paid.
    QCOMPARE(f.money("SELECT bndzfy FROM chfyjzxx WHERE jtbh=\'4399010000000001\'"), QStringLiteral("50.00"));

    // The family's account gone between the card and the posting: no slip
    // is kept, and the page keeps its lines.
    f.choose("11111111", "张三");
    f.addLine("blg", "10", "1");
    // The account row is removed after the member was chosen, so the page still thinks the family
    // can pay.
    f.server.exec("DELETE FROM chfyjzxx WHERE jtbh='4399010000000001'");
    f.dialogs().clear();
    p.Button8Click();
    QCOMPARE(f.dialogs().count(), 1);
    QVERIFY2(f.dialogs().texts()[0].contains(QStringLiteral("没有找到该家庭的账户")), qPrintable(f.dialogs().texts()[0]));
    // Still only the one earlier summary, and the counter is unchanged at 1.
    QCOMPARE(f.scalar("SELECT count(*) FROM mzhzxx"), QStringLiteral("1"));
    QCOMPARE(f.scalar("SELECT sfid FROM xtsz"), QStringLiteral("1"));
    QCOMPARE(p.dxmtbl1.RecordCount(), 1);

    // A price or an amount longer than the line's field is refused as typed
    // (it used to be cut when stored).
    const struct {
        const char *price, *quantity, *message;
    } tooLong[] = {
        {"12345678.91", "1", "单价“12345678.91”超过10位，不能保存，请重新输入！"},
        {"9999999", "100", "金额“999999900.00”超过10位，不能保存，请重新输入！"},
    };
    for (const auto &c : tooLong) {
        f.dialogs().clear();
        f.addLine("blg", QString::fromLatin1(c.price), QString::fromLatin1(c.quantity));
        QCOMPARE(f.dialogs().texts(), QStringList{QString::fromUtf8(c.message)});
        // The one line kept from the refused posting is the only record, so the long values added
        // nothing.
        QCOMPARE(p.dxmtbl1.RecordCount(), 1);
    }
}

// Works below the page with two raw connections, one per thread, each calling postSlip twenty
// times for family 5.
void TestSettlement::twoDesksAtOnce()
{
    // Two desks of one institution post for one family at the same time,
    // many times over: every slip number is distinct and the account holds
    // the exact sum.
    SchemeServer server;
    server.exec(kFixture);
    constexpr int kSlips = 20;
    // Exceptions are caught inside the thread and handed back as text, because an exception
    // escaping a std::thread function ends the process. The QtTest checks run only after join.
    auto desk = [&](std::vector<std::string> &numbers, std::string &error) {
        try {
            vv::TVereriVedConnection conn("ADOConnection1");
            connectDesk(conn, server.port(), "0101");
            for (int i = 0; i < kSlips; ++i) {
                qlnb::settlement::PostingInput in;
                in.institutionCode = "0101";
                in.serverDate = "2026-12-13";
                in.family = "4399010000000005";
                in.certificate = "439901000501";
                // Each slip is 1.25 and is paid in full from the account.
                in.slipTotal = in.slipPayment = common::Money::fromFen(125);
                in.lines.push_back({"A002", "板蓝根颗粒", "", "袋", 1, 1.25, in.slipTotal, in.slipTotal});
                numbers.push_back(qlnb::settlement::postSlip(conn, in));
            }
        } catch (const std::exception &e) {
            error = e.what();
        }
    };
    std::vector<std::string> a, b;
    std::string ea, eb;
    std::thread t1([&] { desk(a, ea); });
    std::thread t2([&] { desk(b, eb); });
    t1.join();
    t2.join();
    // Both desks must finish every posting without an exception.
    QVERIFY2(ea.empty() && eb.empty(), (ea + eb).c_str());
    std::set<std::string> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    // The set drops duplicates, so 40 entries means no slip number was handed out twice.
    QCOMPARE(int(all.size()), 2 * kSlips);
    // 40 slips × 1.25 = 50.00 added to a NULL bndzfy, with no update lost between the desks.
    QCOMPARE(QString::fromStdString(server.money("SELECT bndzfy FROM chfyjzxx WHERE jtbh='4399010000000005'")),
             QStringLiteral("50.00"));
    QCOMPARE(QString::fromStdString(server.scalar("SELECT count(*) FROM mzhzxx")), QString::number(2 * kSlips));

    // A slip longer than one insert statement holds: every line, in order.
    vv::TVereriVedConnection conn("ADOConnection1");
    // Institution 0100 posts for family 1 with 95 lines, each with quantity i and amount i yuan.
    connectDesk(conn, server.port(), "0100");
    qlnb::settlement::PostingInput in;
    in.institutionCode = "0100";
    in.serverDate = "2026-12-13";
    in.family = "4399010000000001";
    for (int i = 1; i <= 95; ++i)
        in.lines.push_back({"L" + std::to_string(i), "第" + std::to_string(i) + "项", "", "", i, 1, Money::fromFen(i * 100), Money{}});
    const std::string slip = qlnb::settlement::postSlip(conn, in);
    // 1 + 2 + … + 95 = 95 × 96 / 2 = 4560. Codes are sorted by their number after the L, so L10
    // comes after L9, and are joined with no separator to match the expected string.
    QCOMPARE(QString::fromStdString(server.scalar("SELECT count(*) || ':' || sum(ypsl) || ':' FROM mzsfxx WHERE sfid='" + slip + "'") +
                                    server.joined("SELECT ypbm FROM mzsfxx WHERE sfid='" + slip +
                                                      "' ORDER BY CAST(substr(ypbm, 2) AS INTEGER)",
                                                  "")),
             QStringLiteral("95:4560:") + [] {
                 QString codes;
                 for (int i = 1; i <= 95; ++i)
                     codes += QStringLiteral("L%1").arg(i);
                 return codes;
             }());
}


namespace {

/// Posts a slip of 30 + 80 for family 5 (balance 100) and returns its number.
QString postFamily5(Fixture &f)
{
    f.choose("55555555", "孙七");
    f.addLine("blg", "30", "1");
    f.addLine("blg", "80", "1");
    f.page().Button8Click();
    return f.scalar("SELECT max(sfid) FROM mzhzxx");
}

} // namespace

// Covers the refund page: its checks on input, the confirmation, a refund of the account, a second
// desk working on the same slip, the rule that only today's slips can be refunded, and accounts
// that cannot take a refund.
void TestSettlement::refundRules()
{
    Fixture f;
    f.login("0101", "clinic1");
    const QString slip = postFamily5(f);
    QCOMPARE(f.money("SELECT bndzfy FROM chfyjzxx WHERE jtbh=\'4399010000000005\'"), QStringLiteral("100.00"));
    // The same window is used for the settlement page, the refund page and the page switches
    // below.
    qlnb::shell::MainWindow &w = f.client->window();
    w.N6Click();
    qlnb::settlement::RefundPage &r = *w.cxtbsht3;
    QCOMPARE(r.Label35->text(), QStringLiteral("提示：只有当天的收费单可以退！"));
    // In refund mode the refund button shows and the reprint button is hidden.
    QVERIFY(r.Button14->isVisible() && !r.Button26->isVisible());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(r.Edit8));

    // Missing numbers; a certificate number of another length.
    f.dialogs().clear();
    r.Button13Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"信息不全！"});
    f.dialogs().clear();
    r.Edit9->setText(QStringLiteral("123"));
    // Edit9Exit is called directly, as when the certificate box is left; three digits fail its
    // twelve-digit rule.
    r.Edit9Exit();
    QCOMPARE(f.dialogs().texts(), QStringList{"农合证编号必须为12位!"});

    // Fills the slip number and 孙七's certificate, then looks the slip up.
    auto lookUp = [&](const QString &number) {
        r.Edit8->setText(number);
        r.Edit9->setText(QStringLiteral("439901000501"));
        r.Button13Click();
    };
    lookUp(slip);
    QCOMPARE(r.Label37->text(), QStringLiteral("该收费单药品总金额为110元，补偿总金额为100元"));
    QCOMPARE(r.DBGridEh3->model()->rowCount(), 2);
    QVERIFY(r.Button14->isEnabled());

    // No to the question: nothing changes, the button stays enabled.
    f.dialogs().clear();
    // Sets the reply the recorded dialogs give to the next question.
    f.dialogs().answer(false);
    r.Button14Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"确认退掉这张收费单吗？"});
    QVERIFY(r.Button14->isEnabled());
    QCOMPARE(f.scalar("SELECT tfbj FROM mzhzxx"), QStringLiteral("0"));

    // A second desk looks the same slip up; the first refunds it.
    Client second(f.server);
    second.login("0101", "clinic1");
    second->N6Click();
    qlnb::settlement::RefundPage &r2 = *second->cxtbsht3;
    r2.Edit8->setText(slip);
    r2.Edit9->setText(QStringLiteral("439901000501"));
    r2.Button13Click();

    f.dialogs().clear();
    f.dialogs().answer(true);
    r.Button14Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"确认退掉这张收费单吗？"}); // a refund says nothing more
    QCOMPARE(f.scalar("SELECT tfbj FROM mzhzxx"), QStringLiteral("1"));
    // The payment of 100 is taken back from the account's 100.
    QCOMPARE(f.money("SELECT bndzfy FROM chfyjzxx WHERE jtbh=\'4399010000000005\'"), QStringLiteral("0.00"));
    QVERIFY(r.Edit8->text().isEmpty() && r.Edit9->text().isEmpty());

    // The second desk's refund of the same slip changes nothing.
    second.dialogs.clear();
    second.dialogs.answer(true);
    r2.Button14Click();
    // The second desk still asks for confirmation, then finds the slip already refunded; the
    // account does not drop below 0.00.
    QCOMPARE(second.dialogs.texts(), (QStringList{"确认退掉这张收费单吗？", "无效的收费单号！"}));
    QCOMPARE(f.money("SELECT bndzfy FROM chfyjzxx WHERE jtbh=\'4399010000000005\'"), QStringLiteral("0.00"));

    // Looked up again: totals 0.00 while its lines are still listed.
    lookUp(slip);
    QCOMPARE(r.Label37->text(), QStringLiteral("该收费单药品总金额为0.00元，补偿总金额为0.00元"));
    QCOMPARE(r.DBGridEh3->model()->rowCount(), 2);

    // Yesterday's slip and another institution's are not refunded.
    f.client->window().N5Click();
    const QString old = postFamily5(f);
    // Both tables are backdated, so the slip looks like an old one to every refund query.
    f.server.exec("UPDATE mzhzxx SET sfrq='2000-01-01' WHERE sfid='" + old.toStdString() + "';"
                  "UPDATE mzsfxx SET sfrq='2000-01-01' WHERE sfid='" + old.toStdString() + "'");
    w.N6Click();
    lookUp(old);
    QCOMPARE(r.Label37->text(), QStringLiteral("该收费单药品总金额为0.00元，补偿总金额为0.00元"));
    QCOMPARE(r.DBGridEh3->model()->rowCount(), 0);
    f.dialogs().clear();
    f.dialogs().answer(true);
    r.Button14Click();
    // .last() skips the confirmation that comes first.
    QCOMPARE(f.dialogs().texts().last(), QStringLiteral("无效的收费单号！"));

    // A refund between another desk's choice of the family and its
    // posting: the posting adds to the account as it stands (30 + 5), not
    // to what that desk read (40 + 5).
    w.N5Click();
    f.choose("11111111", "张三");
    f.addLine("blg", "10", "1");
    f.page().Button8Click();
    // The slip is found by its total of 10, the only one in these tests.
    const QString ten = f.scalar("SELECT sfid FROM mzhzxx WHERE ypzje=10");
    QCOMPARE(f.money("SELECT bndzfy FROM chfyjzxx WHERE jtbh=\'4399010000000001\'"), QStringLiteral("40.00"));
    second->N5Click();
    qlnb::settlement::SettlementPage &p2 = *second->cxTabSheet1;
    // The second desk reads the family's balance while it is 40 paid.
    chooseOn(p2, QStringLiteral("11111111"), QStringLiteral("张三"));
    w.N6Click();
    r.Edit8->setText(ten);
    r.Edit9->setText(QStringLiteral("439901000101"));
    r.Button13Click();
    f.dialogs().answer(true);
    r.Button14Click();
    QCOMPARE(f.money("SELECT bndzfy FROM chfyjzxx WHERE jtbh=\'4399010000000001\'"), QStringLiteral("30.00"));
    p2.Edit4->setText(QStringLiteral("blg"));
    p2.Button4Click();
    emit p2.Form3->itemChosen(0);
    p2.Edit5->setText(QStringLiteral("5"));
    p2.Edit6->setText(QStringLiteral("1"));
    p2.Button5Click();
    second.dialogs.clear();
    p2.Button8Click();
    QCOMPARE(second.dialogs.texts(), QStringList{"本次结算成功！"});
    // The second desk's slip of 5 is added to the 30 left after the refund.
    QCOMPARE(f.money("SELECT bndzfy FROM chfyjzxx WHERE jtbh=\'4399010000000001\'"), QStringLiteral("35.00"));

    // An account with no payment recorded, and an account gone: the refund
    // is refused and nothing is written.
    const struct {
        const char *what, *change, *message;
    } broken[] = {
        {"no payment recorded", "UPDATE chfyjzxx SET bndzfy=NULL WHERE jtbh='4399010000000001'",
         "该家庭账户没有补偿支付记录，不能退费！"},
        {"account gone", "DELETE FROM chfyjzxx WHERE jtbh='4399010000000001'", "没有找到该家庭的账户，不能退费！"},
    };
    // The slip of 5 from the second desk is the one both broken cases try to refund.
    const QString five = f.scalar("SELECT sfid FROM mzhzxx WHERE ypzje=5");
    // The cases run in order on one account: first its payments become NULL, then its row is
    // deleted.
    for (const auto &b : broken) {
        f.server.exec(b.change);
        w.N6Click();
        r.Edit8->setText(five);
        r.Edit9->setText(QStringLiteral("439901000101"));
        r.Button13Click();
        f.dialogs().clear();
        f.dialogs().answer(true);
        r.Button14Click();
        QCOMPARE(f.dialogs().texts(), (QStringList{"确认退掉这张收费单吗？", QString::fromUtf8(b.message)}));
        // The refund flag stays 0, so nothing was written.
        QCOMPARE(f.scalar("SELECT tfbj FROM mzhzxx WHERE sfid='" + five.toStdString() + "'"), QStringLiteral("0"));
    }
}

// Checks that pending lines guard every way of leaving the settlement page, then tests reprint
// mode on a backdated slip.
void TestSettlement::reprint()
{
    Fixture f;
    f.login("0101", "clinic1");
    const QString slip = postFamily5(f); // balance left -10, stored as text
    // Unsettled lines are not given up without asking: leaving through a
    // menu, 退出 and a new card's lookup ask first, and No keeps
    // everything. (Left with Yes, the lines stay until the page is shown
    // again.)
    f.choose("11111111", "张三");
    f.addLine("blg", "2", "1");
    qlnb::shell::MainWindow &w = f.client->window();
    const QStringList asked{"有未结算的收费明细，确定放弃吗？"};
    const struct {
        const char *what;
        // std::function lets lambdas of different types sit in one array.
        std::function<void()> act;
    } leaving[] = {
        {"结算单补打 from the menu", [&] { w.N16Click(); }},
        {"定点机构补偿查询 from the menu", [&] { w.N7Click(); }},
        {"退出", [&] { f.page().Button9->click(); }},
        {"a new card", [&] {
             f.page().Edit3->setText(QStringLiteral("22222222"));
             f.page().Button3Click();
         }},
        {"退出系统 or the window's close button", [&] { w.close(); }},
        {"the login page's tab", [&] {
             // Clicks the centre of the login tab in the tab bar, as a user would.
             QTabBar *bar = w.cxPageControl1->tabBar();
             const int login = w.cxPageControl1->indexOf(w.cxTabSheet4);
             QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(login).center());
         }},
        {"Ctrl+Tab", [&] { QTest::keyClick(w.cxPageControl1, Qt::Key_Tab, Qt::ControlModifier); }},
    };
    // Each way of leaving is answered No: it must ask once and leave the page, the line, the
    // member and the window as they were.
    for (const auto &l : leaving) {
        f.dialogs().clear();
        f.dialogs().answer(false);
        l.act();
        QVERIFY2(f.dialogs().texts() == asked, l.what);
        QVERIFY2(w.cxPageControl1->currentWidget() == &f.page(), l.what);
        QVERIFY2(f.page().dxmtbl1.RecordCount() == 1, l.what);
        QVERIFY2(f.page().Label5->text() == QStringLiteral("张三"), l.what);
        QVERIFY2(!f.client->window().hasEnded(), l.what);
    }
    // Yes: asked once, and the page changes (the lines wait until the
    // settlement page is shown again).
    f.dialogs().clear();
    f.dialogs().answer(true);
    // Answered Yes, the window moves to the query page.
    w.N7Click();
    QCOMPARE(f.dialogs().texts(), asked);
    QCOMPARE(w.cxPageControl1->currentWidget(), static_cast<QWidget *>(w.cxtbsht1));
    f.dialogs().clear();
    // The settlement page is no longer shown, so going on to reprint asks nothing, even though its
    // line is still there.
    w.N16Click();
    QCOMPARE(f.dialogs().texts(), QStringList{});
    qlnb::settlement::RefundPage &r = *w.cxtbsht3;
    QCOMPARE(w.cxPageControl1->currentWidget(), static_cast<QWidget *>(&r));
    // In reprint mode only the reprint button shows, and it stays disabled until a slip is looked
    // up.
    QVERIFY(!r.Button14->isVisible() && r.Button26->isVisible() && !r.Button26->isEnabled());
    QCOMPARE(r.Label35->text(), QString());
    f.dialogs().clear();
    // Clicked directly while disabled, it only shows a message.
    r.Button26Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"无数据可打印!"});
    f.server.exec("UPDATE mzhzxx SET sfrq='2000-01-01'; UPDATE mzsfxx SET sfrq='2000-01-01'");
    r.Edit8->setText(slip);
    r.Edit9->setText(QStringLiteral("439901000501"));
    // The slip is found even though both tables were backdated to 2000-01-01.
    r.Button13Click(); // any day in reprint mode
    QCOMPARE(r.DBGridEh3->model()->rowCount(), 2);
    const int before = int(f.client->prints.jobs().size());
    r.Button26Click();
    QCOMPARE(int(f.client->prints.jobs().size()), before + 1);
    const auto &job = f.client->prints.jobs().last();
    QCOMPARE(job.kind, QStringLiteral("reprint"));
    // Printing from the refund page leaves the settlement page's pending line alone.
    QCOMPARE(f.page().dxmtbl1.RecordCount(), 1);
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty(),
             "pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)");
    {
        const QString text = pdfText(job.pdfPath).simplified();
        // "-10" and "100" are matched as whole values. For example, "-10" is found in "-10" or
        // "-10.00" but not in "-100".
        for (const char *s : {"2000-01-01", "孙七", "-10", "100", "壹佰元整(100.00元)", "10.00元"})
            QVERIFY2(holdsValue(text, QString::fromUtf8(s)), s);
    }
    // The slip box is emptied once the slip is printed.
    QVERIFY(r.Edit8->text().isEmpty());
}

// Logs in as institution 0100 and drives the card mapping page: the switch that pauses it,
// filtering, the rules for each input, and replacing a family's card.
void TestSettlement::cardMapping()
{
    Fixture f;
    f.login("0100", "town0");
    qlnb::shell::MainWindow &w = f.client->window();
    f.server.exec("UPDATE xtsz SET qt6='1'");
    // The window reads the settings row again, so the change to qt6 takes effect now.
    w.loadSettingsRow();
    f.dialogs().clear();
    w.N22Click();
    QCOMPARE(f.dialogs().texts(), QStringList{"合管办已暂停该功能!"});
    f.server.exec("UPDATE xtsz SET qt6='0'");
    w.loadSettingsRow();
    w.N22Click();
    qlnb::settlement::CardMappingPage &c = *w.cxtbsht6;
    QCOMPARE(w.cxPageControl1->currentWidget(), static_cast<QWidget *>(&c));
    // Family 4 has no member in chgrxx, which leaves four families.
    QCOMPARE(c.DBGridEh2->model()->rowCount(), 4); // household heads of families 1, 2, 3 and 5
    QCOMPARE(c.DBGridEh2->model()->columnCount(), 3);

    f.server.exec("UPDATE ckdzxx SET ckbh='0' WHERE jtxh='0000000002'");
    c.rb22->setChecked(true);
    // With rb22 chosen, the list filters down to the one family whose card was just set to '0'.
    c.Button42Click();
    QCOMPARE(c.DBGridEh2->model()->rowCount(), 1);
    c.familyClicked(0, true);
    QCOMPARE(c.Edit25->text(), QStringLiteral("0000000002"));
    // Family 2 has one member in the fixture.
    QCOMPARE(c.DBGridEh15->model()->rowCount(), 1);

    struct Case {
        const char *card, *family, *message;
    };
    // The cases in order: a five-digit card, a nine-digit family number, a card that family 1
    // already has, and a family number that does not exist. The last case shows that six and ten
    // digits pass the length checks.
    const Case cases[] = {
        {"12345", "0000000002", "磁卡编号或家庭编号错误!"},
        {"123456", "000000002", "磁卡编号或家庭编号错误!"},
        {"11111111", "0000000002", "磁卡编号重复!"},
        {"123456", "0000000009", "没有家庭编号为0000000009的家庭，磁卡对照没有保存！"},
    };
    for (const Case &k : cases) {
        f.dialogs().clear();
        c.Edit26->setText(QString::fromLatin1(k.card));
        c.Edit25->setText(QString::fromLatin1(k.family));
        c.Button29Click();
        QCOMPARE(f.dialogs().texts(), QStringList{QString::fromUtf8(k.message)});
    }
    // A new card for family 1: the old card finds nothing any more.
    c.rb20->setChecked(true);
    f.dialogs().clear();
    c.Edit26->setText(QStringLiteral("123456"));
    c.Edit25->setText(QStringLiteral("0000000001"));
    c.Button29Click();
    // Saved silently: the mapping is stored, both boxes are cleared, and family 1's row is
    // selected.
    QVERIFY(f.dialogs().texts().isEmpty());
    QCOMPARE(f.scalar("SELECT ckbh FROM ckdzxx WHERE jtxh='0000000001'"), QStringLiteral("123456"));
    QVERIFY(c.Edit25->text().isEmpty() && c.Edit26->text().isEmpty());
    const QModelIndexList selected = c.DBGridEh2->selectionModel()->selectedRows();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(c.DBGridEh2->model()->index(selected[0].row(), 0).data().toString(), QStringLiteral("0000000001"));
    w.N5Click();
    f.page().Edit3->setText(QStringLiteral("11111111"));
    f.page().Button3Click();
    // Looking up the old card on the settlement page now finds no family.
    QCOMPARE(f.dialogs().texts(), QStringList{"该参合号无信息！"});
}

// Creates the application object and runs the slots. The .moc include follows because the Q_OBJECT
// class is declared in this .cpp file.
QTEST_MAIN(TestSettlement)
#include "tst_settlement.moc"
