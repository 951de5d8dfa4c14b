// The institution's fee query against a real vvserver: every mode's rows,
// titles and figures checked against sums computed in SQL on the fixture,
// the items of a slip, the hand-over to refund and reprint, the statistics
// report and the list print, and a failing statement.

#include "clientfixture.h"

#include "client/queries/institutionquerypage.h"
#include "client/queries/itemquerypage.h"
#include "client/queries/schemequerypage.h"
#include "client/settlement/refundpage.h"
#include "client/ui/qtext.h"

#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTableView>
#include <QtTest>

using namespace clienttest;
using qlnb::queries::InstitutionQueryPage;

namespace {

// Institutions 0100 (township 439901101) with its clinics 0101 and 0103 in
// the same township; slips of December 2026, one refunded, one of
// November; a family of two at two institutions.
const char *kFixture = R"(
UPDATE czyxx SET ssc='439901101201' WHERE czybm IN ('0100','0101');
UPDATE czyxx SET ssc='439901101202', qt5='6222000011112222' WHERE czybm='0103';
INSERT INTO qhcun (qhdm, ssz, mc, py) VALUES ('439901101201', '439901101', '东村', 'dc'),
  ('439901101202', '439901101', '南村', 'nc'), ('439901102201', '439901102', '外乡', 'wx');
INSERT INTO mzhzxx (sfid, nhzh, jtxh, grxh, xm, xb, sfrq, czybm, sscbm, sszbm, qt1, qt3, grndlj, jtndlj, ypzje, ypbcje, tfbj) VALUES
  ('01010000001', '439901000101', '4399010000000001', 'P1', '张三', '男', '2026-12-01', '0101', '439901101201', '439901101', 0, 'V1', '10', '20', 12.5, 10, 0),
  ('01010000002', '439901000102', '4399010000000001', 'P2', '李四', '女', '2026-12-05', '0101', '439901101201', '439901101', 0, 'V2', '5', '30', 30, 20, 0),
  ('01010000003', '439901000101', '4399010000000001', 'P1', '张三', '男', '2026-12-05', '0101', '439901101201', '439901101', 0, 'V3', '5', '30', 99, 99, 1),
  ('01010000004', '439901000201', '4399010000000002', 'P3', '王五', '男', '2026-11-30', '0101', '439901101201', '439901101', 0, 'V4', '0', '0', 7, 7, 0),
  ('01030000001', '439901000101', '4399010000000001', 'P1', '张三', '男', '2026-12-06', '0103', '439901101202', '439901101', 0, 'V5', '1', '40', 8.25, 8.25, 0),
  ('01030000002', '439901000301', '4399010000000003', 'P4', '赵六', '女', '2026-12-06', '0103', '439901101202', '439901101', 0, 'V6', '1', '40', 4, 2, 0);
INSERT INTO mzsfxx (sfid, nhzh, czybm, ypmc, ypsl, ypzje, ypbcje, sfrq, tfbj) VALUES
  ('01010000001', '439901000101', '0101', '阿莫西林胶囊', 2, 10, 8, '2026-12-01', 0),
  ('01010000001', '439901000101', '0101', '板蓝根颗粒', 1, 2.5, 2, '2026-12-01', 0),
  ('01030000001', '439901000101', '0103', '感冒灵', 1, 8.25, 8.25, '2026-12-06', 0);
)";

// Only columns the view has not hidden are listed, in model order, so a hidden key column does not
// count against the titles.
QStringList headers(QTableView *v)
{
    QStringList out;
    for (int c = 0; c < v->model()->columnCount(); ++c)
        if (!v->isColumnHidden(c))
            out << v->model()->headerData(c, Qt::Horizontal).toString();
    return out;
}

// Every model column is read, hidden ones included, with each cell's display text joined by '|'.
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

QString pdfText(const QString &pdf)
{
    QProcess p;
    // -layout keeps the page layout and "-" sends the text to standard output. Callers look for
    // pdftotext first, since without it the output is simply empty.
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    // At most 30 seconds; a slower conversion leaves whatever output there is so far.
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

struct Fixture {
    // server is declared before client, so the client is destroyed first while its server still
    // runs.
    SchemeServer server;
    std::unique_ptr<Client> client;
    Fixture(const char *code, const char *password)
    {
        // The fixture rows go in before the Client is made, so the first login already sees them.
        // N7Click then opens the institution query page that page() returns.
        server.exec(kFixture);
        client = std::make_unique<Client>(server);
        client->login(code, password);
        (*client)->N7Click();
    }
    InstitutionQueryPage &page() { return *(*client)->cxtbsht1; }
    // dtp1 is the start of the range and dtp2 the end; both ends are taken as inclusive dates.
    void range(const QDate &a, const QDate &b)
    {
        page().dtp1->setDate(a);
        page().dtp2->setDate(b);
    }
    QString scalar(const std::string &sql) { return QString::fromStdString(server.scalar(sql)); }
    // server.money gives a sum in the same text form the page's total labels use, so the two can
    // be compared as text.
    QString money(const std::string &sql) { return QString::fromStdString(server.money(sql)); }
};

} // namespace

class TestQueries : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void modes_data();
    void modes();
    void emptyAndReversedRanges();
    void itemsAndHandOver();
    void reportAndListPrint();
    void failuresAndChecks();
    void schemeModes_data();
    void schemeModes();
    void schemeArchiveItemsAndOutputs();
    void itemsAndRequests();

private:
    // Holds the copied report templates and is the working directory, so printouts and exported
    // files land there.
    QTemporaryDir dir_;
};

void TestQueries::initTestCase()
{
    QVERIFY(dir_.isValid());
    for (const char *t : {"mztjd.fr3", "mzfp.fr3", "mzjsd.fr3"})
        QVERIFY(QFile::copy(QStringLiteral(QLNB_SOURCE_DIR "/templates/") + t, dir_.filePath(t)));
    // The templates are copied and the directory made current, so code that opens them by bare
    // name from the working directory finds them.
    QVERIFY(QDir::setCurrent(dir_.path()));
}

void TestQueries::modes_data()
{
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("where"); // the same figures computed in SQL

    const QStringList slipTitles{"序号", "农合证号", "姓名", "性别", "收据号", "收费日期", "药品金额", "药品补偿金额"};
    const QStringList otherTitles{"序号", "机构名称", "姓名", "性别", "收据号", "收费日期", "药品金额", "药品补偿金额"};
    // Of the four slips of 0101, 01010000003 is refunded and 01010000004 falls in November,
    // leaving the two shown.
    QTest::newRow("全部费用")
        << "0101" << "rb1" << "" << slipTitles
        << QStringList{"1|439901000101|张三|男|01010000001|2026-12-01|12.5|10",
                       "2|439901000102|李四|女|01010000002|2026-12-05|30|20"}
        << "czybm='0101' AND tfbj=0 AND sfrq BETWEEN '2026-12-01' AND '2026-12-31'";
    // A person's slips come from both institutions, so the first column names the institution
    // instead of the certificate number.
    QTest::newRow("单人总费用")
        << "0101" << "rb2" << "439901000101" << otherTitles
        << QStringList{"1|东村卫生室|张三|男|01010000001|2026-12-01|12.5|10", "2|南村卫生室|张三|男|01030000001|2026-12-06|8.25|8.25"}
        << "nhzh='439901000101' AND tfbj=0 AND sfrq BETWEEN '2026-12-01' AND '2026-12-31'";
    // Only "0000000001" is typed, yet the filter uses jtxh '4399010000000001'; the family number
    // is matched with "439901" in front.
    QTest::newRow("家庭总费用")
        << "0101" << "rb3" << "0000000001" << otherTitles
        << QStringList{"1|东村卫生室|张三|男|01010000001|2026-12-01|12.5|10", "2|东村卫生室|李四|女|01010000002|2026-12-05|30|20",
                       "3|南村卫生室|张三|男|01030000001|2026-12-06|8.25|8.25"}
        << "jtxh='4399010000000001' AND tfbj=0 AND sfrq BETWEEN '2026-12-01' AND '2026-12-31'";
    // Only township 0100 has rb17. From the fixture: the slips of 0101 give 12.5 + 30 = 42.5 and
    // 10 + 20 = 30 over two visits. Those of 0103 give 8.25 + 4 = 12.25 and 8.25 + 2 = 10.25. The
    // bank card comes from qt5 of 0103.
    QTest::newRow("本辖区费用")
        << "0100" << "rb17" << "" << QStringList{"序号", "机构名称", "银行卡号", "药品金额", "药品补偿金额", "补偿人次"}
        << QStringList{"1|东村卫生室||42.5|30|2", "2|南村卫生室|6222000011112222|12.25|10.25|2"}
        << "sszbm='439901101' AND tfbj=0 AND sfrq BETWEEN '2026-12-01' AND '2026-12-31'";
}

void TestQueries::modes()
{
    QFETCH(QString, login);
    QFETCH(QString, radio);
    QFETCH(QString, number);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, rows);
    QFETCH(QString, where);
    const char *password = login == QLatin1String("0100") ? "town0" : "clinic1";
    Fixture f(login.toLatin1().constData(), password);
    InstitutionQueryPage &p = f.page();
    // rb17 is shown only to a township login such as 0100, not to a clinic.
    QCOMPARE(p.rb17->isVisible(), login == QLatin1String("0100"));
    // The radio is found by its object name, so the data rows can name it as text.
    p.findChild<QRadioButton *>(radio)->click();
    if (radio == QLatin1String("rb2"))
        p.Edit7->setText(number);
    if (radio == QLatin1String("rb3"))
        p.Edit13->setText(number);
    f.range(QDate(2026, 12, 1), QDate(2026, 12, 31));
    p.Button10Click();
    QCOMPARE(f.client->dialogs.texts(), QStringList{});
    QCOMPARE(headers(p.DBGridEh1), titles);
    QCOMPARE(rowsOf(p.DBGridEh1), rows);
    const std::string w = where.toStdString();
    const QString fee = f.money("SELECT sum(ypzje) FROM mzhzxx WHERE " + w);
    const QString comp = f.money("SELECT sum(ypbcje) FROM mzhzxx WHERE " + w);
    // Visits are distinct qt3 values, not slips; two slips with the same qt3 would count once.
    const QString visits = f.scalar("SELECT count(DISTINCT qt3) FROM mzhzxx WHERE " + w);
    QCOMPARE(p.Label32->text(), QStringLiteral("费用金额总计：%1元").arg(fee));
    QCOMPARE(p.Label33->text(), QStringLiteral("费用补偿金额总计：%1元").arg(comp));
    QCOMPARE(p.Label47->text(), QStringLiteral("统计区间补偿人次：%1人次").arg(visits));
    // The main window keeps the same visit count, which the printed reports take their figures
    // from.
    QCOMPARE(f.client->window().queryTotals().VisitCount, visits.toLongLong());

    if (radio == QLatin1String("rb17")) {
        // A total line is no slip: no items, nothing to hand on.
        p.listRowClicked(0);
        // A total line has no slip number, so clicking it lists no items and leaves both hand-over
        // buttons off.
        QCOMPARE(p.DBGridEh16->model()->rowCount(), 0);
        QVERIFY(!p.Button39->isEnabled() && !p.Button40->isEnabled());
        // The next query in another mode shows all eight columns again.
        p.rb1->click();
        p.Button10Click();
        // rb17 shows only six columns; going back to rb1 must bring all eight titles back.
        QCOMPARE(headers(p.DBGridEh1).size(), 8);
    }
}

void TestQueries::emptyAndReversedRanges()
{
    Fixture f("0101", "clinic1");
    InstitutionQueryPage &p = f.page();
    // Before any query the print buttons and the person's number box are off.
    QVERIFY(!p.Button19->isEnabled() && !p.Button27->isEnabled() && !p.Edit7->isEnabled());
    // Before a query the label has its own wording ("条件区间…人"), unlike the wording after a query.
    QCOMPARE(p.Label47->text(), QStringLiteral("条件区间补偿人次：0人"));
    // An empty range in 2025 and a reversed one (31 December to 1 December) both give no rows and
    // zero figures.
    for (auto [a, b] : {std::pair{QDate(2025, 1, 1), QDate(2025, 1, 31)}, std::pair{QDate(2026, 12, 31), QDate(2026, 12, 1)}}) {
        f.range(a, b);
        p.Button10Click();
        QCOMPARE(p.DBGridEh1->model()->rowCount(), 0);
        QCOMPARE(p.Label32->text(), QStringLiteral("费用金额总计：0.00元"));
        QCOMPARE(p.Label33->text(), QStringLiteral("费用补偿金额总计：0.00元"));
        QCOMPARE(p.Label47->text(), QStringLiteral("统计区间补偿人次：0人次"));
        // Even an empty result enables printing the report and the list.
        QVERIFY(p.Button19->isEnabled() && p.Button27->isEnabled());
    }
}

void TestQueries::itemsAndHandOver()
{
    Fixture f("0101", "clinic1");
    InstitutionQueryPage &p = f.page();
    // The family mode: field "2" is an institution, yet the items and the
    // hand-over use the slip's own certificate number.
    p.rb3->click();
    p.Edit13->setText(QStringLiteral("0000000001"));
    f.range(QDate(2026, 12, 1), QDate(2026, 12, 31));
    p.Button10Click();
    // Row 2 is the slip of 0103 (01030000001), whose single item lists as 感冒灵.
    p.DBGridEh1->setCurrentIndex(p.DBGridEh1->model()->index(2, 0));
    p.listRowClicked(2);
    QCOMPARE(rowsOf(p.DBGridEh16), QStringList{"感冒灵|1|8.25"});
    p.DBGridEh1->setCurrentIndex(p.DBGridEh1->model()->index(0, 0));
    p.listRowClicked(0);
    QCOMPARE(rowsOf(p.DBGridEh16), (QStringList{"阿莫西林胶囊|2|10", "板蓝根颗粒|1|2.5"}));
    // Once a slip row is clicked, both hand-over buttons are on.
    QVERIFY(p.Button39->isEnabled() && p.Button40->isEnabled());

    p.Button40Click();
    qlnb::shell::MainWindow &w = f.client->window();
    QCOMPARE(w.cxPageControl1->currentWidget(), static_cast<QWidget *>(w.cxtbsht3));
    // Button40 switches to the refund page cxtbsht3 in Reprint mode, with the slip number and
    // certificate number of row 0 filled in.
    QCOMPARE(w.cxtbsht3->mode(), qlnb::settlement::RefundPage::Mode::Reprint);
    QCOMPARE(w.cxtbsht3->Edit8->text(), QStringLiteral("01010000001"));
    QCOMPARE(w.cxtbsht3->Edit9->text(), QStringLiteral("439901000101"));
    // After a hand-over the button turns off until another slip is clicked.
    QVERIFY(!p.Button40->isEnabled());

    // The formal invoice goes straight to the printer.
    w.N7Click();
    p.Button16Click();
    // After coming back through N7Click no slip is current, so printing the invoice only asks for
    // a click.
    QCOMPARE(f.client->dialogs.texts(), QStringList{"请先在上方点击一张收费单，再打印正式发票。"});
    f.range(QDate(2026, 12, 1), QDate(2026, 12, 31));
    p.Button10Click();
    p.DBGridEh1->setCurrentIndex(p.DBGridEh1->model()->index(1, 0));
    // Row 1 is the slip 01010000002 of 李四. Setting the current index is enough for the invoice: no
    // listRowClicked is needed.
    p.Button16Click();
    QCOMPARE(f.client->prints.jobs().size(), 1);
    QCOMPARE(f.client->prints.jobs()[0].mode, report::RecordingOutput::Mode::Print);
    QCOMPARE(f.client->prints.jobs()[0].number, QStringLiteral("01010000002"));
    if (!QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty()) {
        const QString text = pdfText(f.client->prints.jobs()[0].pdfPath).simplified();
        // The PDF check runs only where pdftotext exists; the strings include the fee 30 in words
        // and in figures.
        for (const char *s : {"叁拾元整", "30元", "李四", "439901000102", "2026 年 12 月 5 日", "10"})
            QVERIFY2(text.contains(QString::fromUtf8(s)), s);
    }
}

void TestQueries::reportAndListPrint()
{
    Fixture f("0101", "clinic1");
    InstitutionQueryPage &p = f.page();
    f.range(QDate(2026, 12, 1), QDate(2026, 12, 31));
    p.Button10Click();
    p.Button19Click();
    p.Button27Click();
    // Each output can be printed once per query; both buttons turn off after use.
    QVERIFY(!p.Button19->isEnabled() && !p.Button27->isEnabled());
    QCOMPARE(f.client->prints.jobs().size(), 2);
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        QFAIL("pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)");
    const QString report = pdfText(f.client->prints.jobs()[0].pdfPath).simplified();
    // The report gives the totals with two decimals, 42.50 and 30.00, for the two December slips
    // of 0101.
    for (const char *s : {"东村卫生室", "2026-12-01", "2026-12-31", "全部费用", "2", "42.50元", "30.00元"})
        QVERIFY2(report.contains(QString::fromUtf8(s)), s);
    // All spaces are removed because -layout pads the columns; the list writes the same totals
    // without trailing zeros (42.5, 30).
    const QString list = QString(pdfText(f.client->prints.jobs()[1].pdfPath)).remove(' ');
    for (const char *s : {"柘岭县新型农村合作医疗门诊补偿统计汇总明细报表", "定点机构名称：东村卫生室数据日期：2026-12-01至2026-12-31",
                          "总金额：42.5元补偿总金额：30元补偿总人次：2人", "制表人：东村卫生室", "第1页", "01010000002"})
        QVERIFY2(list.contains(QString::fromUtf8(s)), s);
}

void TestQueries::failuresAndChecks()
{
    Fixture f("0101", "clinic1");
    InstitutionQueryPage &p = f.page();
    // Numbers of the wrong length are named with the region code.
    p.rb2->click();
    p.Edit7->setText(QStringLiteral("123"));
    // The 12-digit check runs when focus leaves Edit7, not on Button10Click.
    p.Button10->setFocus();
    QCOMPARE(f.client->dialogs.texts(), QStringList{"个人编号必须为12位!不包括区划代码439901"});
    f.client->dialogs.clear();

    // A statement that fails: a message, and no figures of an earlier query.
    p.rb1->click();
    f.range(QDate(2026, 12, 1), QDate(2026, 12, 31));
    p.Button10Click();
    QCOMPARE(p.DBGridEh1->model()->rowCount(), 2);
    // Renaming the table makes the next query's statement fail while the earlier two rows are
    // still on screen.
    f.server.exec("ALTER TABLE mzhzxx RENAME TO mzhzxx_gone");
    p.Button10Click();
    QCOMPARE(f.client->dialogs.count(), 1);
    QCOMPARE(p.DBGridEh1->model()->rowCount(), 0);
    QCOMPARE(p.Label32->text(), QStringLiteral("费用金额总计：0.00元"));
    // The window's totals are reset as well, so a later print cannot use the figures of the
    // earlier query.
    QCOMPARE(f.client->window().queryTotals().FeeTotal, common::Money{});
    // Renamed back, so the only failure in the next step is the disabled institution.
    f.server.exec("ALTER TABLE mzhzxx_gone RENAME TO mzhzxx");

    // A disabled institution ends the client.
    f.server.exec("UPDATE czyxx SET kyxbj='0' WHERE czybm='0101'");
    f.client->dialogs.clear();
    p.Button10Click();
    QCOMPARE(f.client->dialogs.texts(), QStringList{"该站点已被停用！"});
    QVERIFY(f.client->window().hasEnded());
}


namespace {

// Adds the slip of 0100 in township 439901102 with fee 6, and an archive table mzhzxx2025 holding
// a single 2025 slip.
const char *kTownships = R"(
INSERT INTO qhzhen (dm, mc, py) VALUES ('439901101', '城关镇', 'cgz'), ('439901102', '外乡镇', 'wxz');
-- another township's slip, by its township hospital: a filter by township
-- or by level that is dropped shows it
INSERT INTO mzhzxx (sfid, nhzh, jtxh, grxh, xm, xb, sfrq, czybm, sscbm, sszbm, qt1, qt3, grndlj, jtndlj, ypzje, ypbcje, tfbj)
  VALUES ('01000000001', '439901000401', '4399010000000004', 'P5', '钱七', '男', '2026-12-07', '0100', '439901102201',
          '439901102', 1, 'V7', '0', '6', 6, 6, 0);
CREATE TABLE mzhzxx2025 AS SELECT * FROM mzhzxx WHERE 1 = 0;
INSERT INTO mzhzxx2025 (sfid, nhzh, jtxh, sfrq, czybm, sszbm, qt3, ypzje, ypbcje, tfbj)
  VALUES ('01019999999', '439901000101', '4399010000000001', '2025-06-01', '0101', '439901101', 'OLD', 3, 2, 0);
)";

struct SchemeFixture : Fixture {
    // Logs in as 0001 with the base fixture, then adds the townships and archive after the client
    // exists. N20Click opens the scheme query page that scheme() returns.
    SchemeFixture() : Fixture("0001", "admin1")
    {
        server.exec(kTownships);
        (*client)->N20Click();
        client->dialogs.clear(); // the note that administrators do not settle
    }
    qlnb::queries::SchemeQueryPage &scheme() { return *(*client)->cxtbsht4; }
};

} // namespace

void TestQueries::schemeModes_data()
{
    QTest::addColumn<QString>("radio");
    QTest::addColumn<QString>("input"); // typed into the mode's box; for lookups, then the first hit picked
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("filter");
    const QStringList detail{"机构代码", "机构名称", "农合证号", "收据号", "收费日期", "药品金额", "药品补偿金额"};
    const QStringList perInstitution{"机构名称", "银行卡号", "药品金额", "药品补偿金额", "补偿人次"};
    // The five December slips that are not refunded: 01010000001, 01010000002, 01030000001,
    // 01030000002 and 01000000001.
    QTest::newRow("全部费用查询") << "rb4" << "" << detail << 5 << "mzhzxx a" << "";
    QTest::newRow("单人费用查询") << "rb5" << "439901000101" << detail << 2 << "mzhzxx a" << "AND a.nhzh='439901000101'";
    QTest::newRow("家庭费用查询") << "rb6" << "0000000001" << detail << 3 << "mzhzxx a" << "AND a.jtxh='4399010000000001'";
    // "cg" finds 城关镇 (sszbm 439901101) in the lookup, which leaves out only the slip of 0100 in
    // 439901102: 4 rows.
    QTest::newRow("卫生院（所）费用查询") << "rb7" << "cg" << detail << 4 << "mzhzxx a" << "AND a.sszbm='439901101'";
    QTest::newRow("定点机构费用查询") << "rb8" << "0103" << detail << 2 << "mzhzxx a" << "AND a.czybm='0103'";
    QTest::newRow("全部费用统计") << "rb16" << "" << perInstitution << 3 << "mzhzxx a" << "";
    // The levels are taken from qt1 of czyxx, joined on czybm, not from the slip's own qt1.
    QTest::newRow("乡级费用统计") << "rb11" << "" << perInstitution << 1 << "mzhzxx a, czyxx b" << "AND a.czybm=b.czybm AND b.qt1=1";
    QTest::newRow("村级费用统计") << "rb12" << "" << perInstitution << 2 << "mzhzxx a, czyxx b" << "AND a.czybm=b.czybm AND b.qt1=0";
    // Grouped by township: 439901101 and 439901102 make two rows.
    QTest::newRow("辖区费用统计") << "rb18" << "" << QStringList{"卫生院名称", "药品金额", "药品补偿金额", "补偿人次"} << 2 << "mzhzxx a" << "";
}

void TestQueries::schemeModes()
{
    QFETCH(QString, radio);
    QFETCH(QString, input);
    QFETCH(QStringList, titles);
    QFETCH(int, rows);
    QFETCH(QString, from);
    QFETCH(QString, filter);
    SchemeFixture f;
    qlnb::queries::SchemeQueryPage &p = f.scheme();
    QCOMPARE(f.client->window().cxPageControl1->currentWidget(), static_cast<QWidget *>(&p));
    p.findChild<QRadioButton *>(radio)->click();
    if (radio == QLatin1String("rb5"))
        p.Edit14->setText(input);
    else if (radio == QLatin1String("rb6"))
        p.Edit15->setText(input);
    else if (radio == QLatin1String("rb7")) {
        p.Edit16->setText(input);
        QVERIFY(p.dblklst2->isVisible());
        // Typing "cg" shows the list dblklst2, and picking its first entry writes the township's
        // name into the box.
        p.townshipPicked(0);
        QCOMPARE(p.Edit16->text(), QStringLiteral("城关镇"));
    } else if (radio == QLatin1String("rb8")) {
        p.Edit17->setText(input);
        QVERIFY(p.dblklst1->isVisible());
        // "0103" lists 南村卫生室 in dblklst1, and picking it replaces the typed code with the name.
        p.institutionPicked(0);
        QCOMPARE(p.Edit17->text(), QStringLiteral("南村卫生室"));
    }
    p.dtp3->setDate(QDate(2026, 12, 1));
    p.dtp4->setDate(QDate(2026, 12, 31));
    p.Button12Click();
    QCOMPARE(f.client->dialogs.texts(), QStringList{});
    QCOMPARE(headers(p.DBGridEh5), titles);
    QCOMPARE(p.DBGridEh5->model()->rowCount(), rows);
    // The same tables and filter as the mode's own query, over December with refunded slips left
    // out, with a as the alias of mzhzxx.
    const std::string w = "FROM " + from.toStdString() + " WHERE a.tfbj=0 AND a.sfrq BETWEEN '2026-12-01' AND '2026-12-31' " +
                          filter.toStdString();
    // sum over no rows is NULL in SQL, so the expected text for an empty result is 0.00 instead of
    // a server sum.
    const bool any = rows > 0;
    QCOMPARE(p.Label41->text(), QStringLiteral("费用金额总计：%1元").arg(any ? f.money("SELECT sum(a.ypzje) " + w) : "0.00"));
    QCOMPARE(p.Label42->text(), QStringLiteral("费用补偿金额总计：%1元").arg(any ? f.money("SELECT sum(a.ypbcje) " + w) : "0.00"));
    QCOMPARE(p.Label46->text(), QStringLiteral("统计区间补偿人次：%1人次").arg(f.scalar("SELECT count(DISTINCT a.qt3) " + w)));
    // The persons are the range's in every mode; so are the families of one
    // participant's query.
    const std::string range = "FROM mzhzxx a WHERE a.tfbj=0 AND a.sfrq BETWEEN '2026-12-01' AND '2026-12-31'";
    // For rb5 the family count is taken over the whole range, not over the one participant's
    // slips; every other mode uses its own filter.
    QCOMPARE(p.Label64->text(), QStringLiteral("统计区间补偿家庭：%1个")
                                    .arg(f.scalar("SELECT count(DISTINCT a.jtxh) " + (radio == QLatin1String("rb5") ? range : w))));
    QCOMPARE(p.Label65->text(), QStringLiteral("统计区间补偿人数：%1个").arg(f.scalar("SELECT count(DISTINCT a.nhzh) " + range)));
    // The list print Button37 is on only for the modes whose titles are not the seven-column slip
    // list.
    QCOMPARE(p.Button37->isEnabled(), titles != QStringList({"机构代码", "机构名称", "农合证号", "收据号", "收费日期", "药品金额", "药品补偿金额"}));
    // A total line has no items; a slip row has.
    if (rows > 0) {
        p.listRowClicked(0);
        // A slip row must list items; a total row, with titles not seven long, must list none.
        QCOMPARE(p.DBGridEh6->model()->rowCount() > 0 || titles.size() != 7, true);
        if (titles.size() != 7)
            QCOMPARE(p.DBGridEh6->model()->rowCount(), 0);
    }
}

void TestQueries::schemeArchiveItemsAndOutputs()
{
    SchemeFixture f;
    qlnb::queries::SchemeQueryPage &p = f.scheme();
    p.dtp3->setDate(QDate(2025, 1, 1));
    p.dtp4->setDate(QDate(2025, 12, 31));
    p.chk6->click();
    // chk6 switches the query to another year's archive and enables the year box ndedit.
    QVERIFY(p.ndedit->isEnabled());
    // A year that is not four digits, or has no archive: our message, no rows.
    for (auto [year, message] : {std::pair{"20x", "请在“其他年度”后输入4位数字的年份，例如2025！"},
                                 std::pair{"2024", "没有2024年度的归档数据，请检查年份或询问管理员是否已归档该年度。"}}) {
        f.client->dialogs.clear();
        p.ndedit->setText(QString::fromLatin1(year));
        p.Button12Click();
        QCOMPARE(f.client->dialogs.texts(), QStringList{QString::fromUtf8(message)});
        QCOMPARE(p.DBGridEh5->model()->rowCount(), 0);
    }
    f.client->dialogs.clear();
    p.ndedit->setText(QStringLiteral("2025"));
    p.Button12Click();
    QCOMPARE(f.client->dialogs.texts(), QStringList{});
    // The 2025 archive holds one slip, so a single row of 0101 comes back.
    QCOMPARE(rowsOf(p.DBGridEh5), QStringList{"0101|东村卫生室|439901000101|01019999999|2025-06-01|3|2"});

    // This year's slips, the items of one, and the outputs.
    p.chk6->click();
    p.dtp3->setDate(QDate(2026, 12, 1));
    p.dtp4->setDate(QDate(2026, 12, 31));
    p.Button12Click();
    int slipRow = -1;
    // The row is found by its receipt number in column 3, so the test does not rest on the grid's
    // sort order.
    for (int r = 0; r < p.DBGridEh5->model()->rowCount(); ++r)
        if (p.DBGridEh5->model()->index(r, 3).data().toString() == QLatin1String("01010000001"))
            slipRow = r;
    QVERIFY(slipRow >= 0);
    p.listRowClicked(slipRow);
    QCOMPARE(p.DBGridEh6->model()->rowCount(), 2);
    // A screenshot is saved only when QLNB_SCREENSHOT_DIR is set.
    if (!qEnvironmentVariableIsEmpty("QLNB_SCREENSHOT_DIR"))
        f.client->window().grab().save(QDir(qEnvironmentVariable("QLNB_SCREENSHOT_DIR")).filePath("scheme.png"));
    QCOMPARE(p.Label41->text(), QStringLiteral("费用金额总计：12.50元"));
    // FeeTotal is the range's sum: 12.5 + 30 + 8.25 + 4 + 6 = 60.75, that is 6075 fen, while
    // Label41 shows the clicked slip's 12.50.
    QCOMPARE(f.client->window().queryTotals().FeeTotal, common::Money::fromFen(6075)); // the range's totals stay for the report

    p.Button18Click();
    QCOMPARE(f.client->prints.jobs().size(), 1);
    // answerFile supplies the name the next save dialog returns; "county" gets the .xls extension
    // added.
    f.client->dialogs.answerFile(dir_.filePath("county"));
    p.Button23Click();
    QVERIFY(QFile::exists(dir_.filePath("county.xls")));
    // This check runs only if python3 has xlrd. It expects 6 rows, the title row and five slips.
    // In xlrd a cell type of 2 is a number and 1 is text.
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"), {"-c", "import xlrd"}) == 0) {
        QProcess py;
        py.start(QStringLiteral("/usr/bin/python3"),
                 {"-c", "import sys, xlrd\nsh = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                        "print(sh.nrows, '|'.join(sh.row_values(0)), sh.cell(1, 5).ctype, sh.cell(1, 2).ctype)",
                  dir_.filePath("county.xls")});
        py.waitForFinished(30000);
        // Titles as on screen, a row per slip, amounts as numbers, certificate numbers as text.
        QCOMPARE(QString::fromUtf8(py.readAllStandardOutput()).trimmed(),
                 QStringLiteral("6 机构代码|机构名称|农合证号|收据号|收费日期|药品金额|药品补偿金额 2 1"));
    }
    f.client->dialogs.answerFile(dir_.filePath("items.xls"));
    p.Button24Click();
    QVERIFY(QFile::exists(dir_.filePath("items.xls")));
    // A name that already ends in .xls is not given a second extension.
    QVERIFY(!QFile::exists(dir_.filePath("items.xls.xls")));
    p.rb16->click();
    p.Button12Click();
    // rb16 is a total mode, so after its query the list print Button37 works. Job 0 is the report
    // from Button18, job 1 this list.
    p.Button37Click();
    QCOMPARE(f.client->prints.jobs().size(), 2);
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        QFAIL("pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)");
    const QString report = pdfText(f.client->prints.jobs()[0].pdfPath).simplified();
    for (const char *s : {"全部费用", "2026-12-01", "2026-12-31", "60.75元", "县合管办"})
        QVERIFY2(report.contains(QString::fromUtf8(s)), s);
    const QString list = QString(pdfText(f.client->prints.jobs()[1].pdfPath)).remove(' ');
    for (const char *s : {"柘岭县新型农村合作医疗门诊统筹补偿统计汇总明细报表", "数据日期：2026-12-01至2026-12-31", "制表人：县合管办"})
        QVERIFY2(list.contains(QString::fromUtf8(s)), s);

    // The server gone: an archive year's query says so (it is not "no
    // archive"), and a failed query leaves nothing to print.
    f.server.stop();
    p.chk6->click();
    p.ndedit->setText(QStringLiteral("2025"));
    f.client->dialogs.clear();
    p.Button12Click();
    // With the server stopped the archive query fails with a single message that is not the "no
    // archive" one.
    QCOMPARE(f.client->dialogs.count(), 1);
    QVERIFY2(!f.client->dialogs.texts()[0].contains(QStringLiteral("归档数据")), qPrintable(f.client->dialogs.texts()[0]));
    // A failed query leaves both the report and the list print off.
    QVERIFY(!p.Button18->isEnabled());
    QVERIFY(!p.Button37->isEnabled());
}


void TestQueries::itemsAndRequests()
{
    Fixture f("0101", "clinic1");
    // Replaces the fixture's items: S3 is refunded and S5 belongs to 0103. Of the deliveries, two
    // of A1 0.25g are approved (shbj 1).
    f.server.exec(R"(
DELETE FROM mzsfxx;
INSERT INTO mzsfxx (sfid, nhzh, czybm, ypbm, ypmc, ypgg, ypdw, ypsl, ypzje, ypbcje, sfrq, tfbj) VALUES
  ('S1', 'n', '0101', 'A1', '阿莫西林', '0.25g', '盒', 2, 1, 1, '2026-12-01', 0),
  ('S2', 'n', '0101', 'A1', '阿莫西林', '0.5g', '盒', 1, 1, 1, '2026-12-02', 0),
  ('S3', 'n', '0101', 'A1', '阿莫西林', '0.25g', '盒', 5, 1, 1, '2026-12-02', 1),
  ('S4', 'n', '0101', 'B2', '板蓝根', '10g', '袋', 3, 1, 1, '2026-12-03', 0),
  ('S5', 'n', '0103', 'B2', '板蓝根', '10g', '袋', 9, 1, 1, '2026-12-03', 0);
INSERT INTO ypps (psdh, ypbm, ypmc, ypgg, ypdw, ypsl, sqrq, jgdm, shbj) VALUES
  ('202612020001', 'A1', '阿莫西林', '0.25g', '盒', 10, '2026-12-02', '0101', 1),
  ('202612020001', 'B2', '板蓝根', '10g', '袋', 4, '2026-12-02', '0101', 0),
  ('202501010001', 'A1', '阿莫西林', '0.25g', '盒', 7, '2025-01-01', '0101', 1);
INSERT INTO ypml (bm, mc1, gg, dw, py, djbm) VALUES ('A1', '阿莫西林', '0.25g', '盒', 'amxl', 1);
)");
    qlnb::shell::MainWindow &w = f.client->window();
    w.N3Click();
    qlnb::queries::ItemQueryPage &p = *w.cxTabSheet2;
    QCOMPARE(w.cxPageControl1->currentWidget(), static_cast<QWidget *>(&p));
    p.dtp7->setDate(QDate(2026, 12, 1));
    p.dtp8->setDate(QDate(2026, 12, 31));

    // Every item dispensed: a refunded line is not counted, two
    // pack sizes are two rows, another institution's lines are not here.
    p.Button28Click();
    // Quantities are summed per code and pack size: A1 0.25g gives 2 (S3's 5 is refunded), A1 0.5g
    // gives 1, and B2 gives 3 (S5's 9 is another institution's).
    QCOMPARE(rowsOf(p.DBGridEh7), (QStringList{"A1|阿莫西林|0.25g|2", "A1|阿莫西林|0.5g|1", "B2|板蓝根|10g|3"}));
    // The approved deliveries of a drug, of any date.
    p.rowClicked(0);
    // Approved deliveries of A1 0.25g, of any date: 10 + 7 = 17. The unapproved B2 line is not
    // counted.
    QCOMPARE(rowsOf(p.DBGridEh8), QStringList{"阿莫西林|0.25g|盒|17"});

    // One item, picked in the lookup list.
    p.rb10->click();
    // "amx" matches the catalogue's py "amxl", and picking the first hit writes the code A1 into
    // the box.
    p.Edit21->setText(QStringLiteral("amx"));
    QVERIFY(p.dblklst5->isVisible());
    p.drugPicked(0);
    QCOMPARE(p.Edit21->text(), QStringLiteral("A1"));
    p.Button28Click();
    // Only A1 is left, still as two rows for its two pack sizes.
    QCOMPARE(p.DBGridEh7->model()->rowCount(), 2);

    // The requests: a partly approved one shows twice. A click after the
    // radio changed still means the rows shown.
    p.rb19->click();
    p.Button28Click();
    // The request lists once per approval flag: 202612020001 has an unapproved line (0) and an
    // approved one (1).
    QCOMPARE(rowsOf(p.DBGridEh7), (QStringList{"202612020001|2026-12-02|0", "202612020001|2026-12-02|1"}));
    p.rb9->click();
    p.rowClicked(0);
    // Although rb9 is now checked, row 0 is still read as the request shown, and all its lines are
    // listed whatever their flag.
    QCOMPARE(rowsOf(p.DBGridEh8), (QStringList{"板蓝根|10g|袋|4", "阿莫西林|0.25g|盒|10"}));
    QVERIFY(f.client->dialogs.texts().isEmpty());
}

QTEST_MAIN(TestQueries)
#include "tst_queries.moc"
