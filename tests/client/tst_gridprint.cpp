// Grid printing and spreadsheet export: the three print jobs read back from
// their PDFs, the grid as it stands on screen, and the export's rules.

#include "client/ui/datasetmodel.h"
#include "client/ui/dialogs.h"
#include "client/ui/gridexport.h"
#include "client/ui/gridprinter.h"
#include "memtable/dxmemtable.h"
#include "report/output.h"

#include <QFile>
#include <QHeaderView>
#include <QProcess>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace qlnb::ui;

namespace {

// Runs pdftotext on one page (-f and -l set to the same number), keeps the layout and returns
// stdout. It waits at most 30 seconds, and whatever the tool has written by then is returned.
QString pdfText(const QString &pdf, int page)
{
    QProcess p;
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), QStringLiteral("-f"), QString::number(page),
                                          QStringLiteral("-l"), QString::number(page), pdf, QStringLiteral("-")});
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

/// A list of slips as the fee pages show them.
struct Slips {
    vv::TDxMemTable table{"dxmtbl3"};
    DatasetModel model;
    QTableView view;

    explicit Slips(int rows)
    {
        table.addStringField("合作医疗证号", 20);
        table.addStringField("姓名", 20);
        table.declareField({"金额", vv::FieldType::ftFloat, 0, false});
        table.addStringField("收费日期", 10);
        table.Open();
        for (int i = 1; i <= rows; ++i) {
            table.Insert();
            table.SetFieldValue("合作医疗证号", QStringLiteral("%1").arg(i, 8, 10, QLatin1Char('0')).toStdString());
            table.SetFieldValue("姓名", QStringLiteral("参合人%1").arg(i).toStdString());
            table.SetFieldValue("金额", vv::Variant(i * 1.5));
            table.SetFieldValue("收费日期", std::string("2026-12-13"));
            table.Post();
        }
        model.setDataset(&table);
        view.setModel(&model);
        // Column widths are fitted after the grid is set up and sized, so printing and export see
        // on-screen widths.
        setupGrid(&view);
        view.resize(800, 400);
        fitColumnsToContents(&view);
    }
};

} // namespace

class TestGridPrint : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        // Setting QLNB_KEEP_PRINTS keeps the temporary directory and logs its path.
        if (!qEnvironmentVariableIsEmpty("QLNB_KEEP_PRINTS")) { // to look at them
            dir_.setAutoRemove(false);
            qInfo("prints kept in %s", qPrintable(dir_.path()));
        }
    }
    void threeJobs();
    void gridAsOnScreen();
    void exportRules();
    void exportWritesTheGrid();

private:
    QTemporaryDir dir_;
};

void TestGridPrint::threeJobs()
{
    // Without pdftotext the test fails instead of skipping. The 200 rows make each job run to at
    // least three pages.
    if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
        QFAIL("pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)");
    Slips slips(200);
    report::RecordingOutput output(dir_.filePath("jobs"));
    GridPrinter printer;
    const QDate today(2026, 12, 13);

    // A fresh printer: the dispatch list has neither its own font nor a footer.
    printDispatchList(printer, &slips.view, "202612130001", "城关镇卫生院", "配送中心", today, output, nullptr);
    // 123450 fen prints as 1234.5元, 1250 as 12.5 and 1000 as 10; an empty Money prints as 0.
    printFeeSummaryList(printer, &slips.view, "城关镇卫生院", "2026-12-01", "2026-12-13", {common::Money::fromFen(123450), {}, 7}, today, output, nullptr);
    printSchemeOfficeList(printer, &slips.view, "县合管办", "2026-01-01", "2026-12-31", {common::Money::fromFen(1250), common::Money::fromFen(1000), 3}, today, output, nullptr);
    QCOMPARE(output.jobs().size(), 3);

    struct Expect {
        QStringList header;
        // The header lines and the footer hold %1 for the page number they must show.
        QString footer; // empty: none
    };
    const Expect expect[] = {
        {{"药品配送清单", "配送单号：202612130001   定点机构名称：城关镇卫生院   打印：配送中心   打印日期：2026-12-13   第%1页"}, {}},
        {{"柘岭县新型农村合作医疗门诊补偿统计汇总明细报表", "定点机构名称： 城关镇卫生院    数据日期：2026-12-01 至 2026-12-13",
          "总金额：1234.5元  补偿总金额： 0元  补偿总人次： 7人"},
         "制表人：城关镇卫生院      制表日期：2026-12-13    第%1页"},
        {{"柘岭县新型农村合作医疗门诊统筹补偿统计汇总明细报表", "数据日期：2026-01-01 至 2026-12-31",
          "总金额：12.5元  补偿总金额： 10元  补偿总人次： 3人"},
         "制表人：县合管办      制表日期：2026-12-13    第%1页"},
    };
    for (int j = 0; j < 3; ++j) {
        const auto &job = output.jobs()[j];
        QVERIFY2(job.pages >= 3, qPrintable(QString::number(job.pages)));
        QString rows;
        for (int p = 1; p <= job.pages; ++p) {
            const QString text = pdfText(job.pdfPath, p);
            // The PDF's text loses runs of blanks; compare without them.
            const QString dense = QString(text).remove(QLatin1Char(' '));
            auto holds = [&](const QString &line) { return dense.contains(QString(line).remove(QLatin1Char(' '))); };
            for (const QString &h : expect[j].header)
                QVERIFY2(holds(h.arg(p)), qPrintable(QStringLiteral("job %1 page %2 lacks %3\n%4").arg(j).arg(p).arg(h.arg(p), text)));
            if (expect[j].footer.isEmpty())
                QVERIFY(!text.contains(QStringLiteral("制表人")));
            else
                QVERIFY2(holds(expect[j].footer.arg(p)), qPrintable(text));
            QVERIFY(text.contains(QStringLiteral("合作医疗证号"))); // titles on every page
            rows += text;
        }
        // The trailing space keeps 参合人1 from also matching 参合人10 to 参合人200, so each of the 200
        // names must appear on exactly one page.
        for (int i = 1; i <= 200; ++i)
            QCOMPARE(rows.count(QStringLiteral("参合人%1 ").arg(i)), 1);
    }
    // The dispatch list again, after the lists left their font and footer,
    // for an institution of a long name: its own empty footer, and the
    // header line whole within the page, set smaller to fit.
    const QString longName = QStringLiteral("柘岭县城关镇中心卫生院第二分院附属东村社区卫生服务站");
    // The same printer is reused after the two lists set a font and a footer. The dispatch list
    // must still print with no footer, and its long header line must be whole within the page.
    printDispatchList(printer, &slips.view, "202612130002", longName, "柘岭县药品配送中心", today, output, nullptr);
    const QString dispatch = QString(pdfText(output.jobs().last().pdfPath, 1)).remove(QLatin1Char(' '));
    QVERIFY2(!dispatch.contains(QStringLiteral("制表人")), qPrintable(dispatch));
    for (const QString &part : {QStringLiteral("配送单号：202612130002"), QStringLiteral("定点机构名称：") + longName,
                                QStringLiteral("打印日期：2026-12-13"), QStringLiteral("第1页")})
        QVERIFY2(dispatch.contains(part), qPrintable(part + "\n" + dispatch));

    // The numbers of the header: 1234.5 stays 1234.5, never 1234.50.
    QCOMPARE(feeSummaryHeader("x", "a", "b", {common::Money::fromFen(123450), {}, 7}).at(2),
             QStringLiteral(" 总金额：1234.5元  补偿总金额： 0元  补偿总人次： 7人            "));
    QCOMPARE(schemeOfficeHeader("a", "b", {common::Money::fromFen(123450), {}, 7}).at(2),
             QStringLiteral(" 总金额：1234.5元  补偿总金额： 0元  补偿总人次： 7人           "));
    QCOMPARE(feeSummaryHeader("机构", "a", "b", {}).at(1), QStringLiteral("定点机构名称： 机构    数据日期：a 至 b           "));
}

void TestGridPrint::gridAsOnScreen()
{
    Slips slips(3);
    // The person dragged 姓名 to the front and the date column is hidden.
    slips.view.horizontalHeader()->moveSection(1, 0);
    slips.view.setColumnHidden(3, true);
    GridSnapshot g = GridSnapshot::of(slips.view);
    QStringList titles;
    for (const auto &c : g.columns)
        titles << c.title;
    QCOMPARE(titles, (QStringList{"姓名", "合作医疗证号", "金额"}));
    QCOMPARE(g.columns[0].width, double(slips.view.columnWidth(1)));
    QCOMPARE(g.rows.size(), std::size_t(3));
    QCOMPARE(g.rows[0].at(0), QStringLiteral("参合人1"));

    // Wider than a landscape sheet: the columns continue on further pages,
    // each with every row of its column group.
    slips.view.setColumnHidden(3, false);
    // Four columns of 400 are far wider than a landscape sheet, so the document is landscape and
    // the columns continue onto a second page.
    for (int c = 0; c < 4; ++c)
        slips.view.setColumnWidth(c, 400);
    GridPrinter wide;
    wide.setGrid(&slips.view);
    auto doc = wide.document("grid", {}, "t");
    QVERIFY(doc->pageLandscape(0));
    QCOMPARE(doc->pageCount(), 2);

    // An empty grid prints its header and footer over an empty body.
    Slips none(0);
    GridPrinter printer;
    printer.setGrid(&none.view);
    printer.headerLines() = QStringList{"标题"};
    doc = printer.document("grid", {}, "t");
    QCOMPARE(doc->pageCount(), 1);
    QCOMPARE(doc->headerLines(0), QStringList{"标题"});
}

void TestGridPrint::exportRules()
{
    // ".xls" is appended unless the name already ends in it, in either case; ".xlsx" and ".txt"
    // endings get it appended.
    const QPair<QString, QString> names[] = {
        {"/tmp/名单", "/tmp/名单.xls"},
        {"/tmp/名单.xls", "/tmp/名单.xls"},
        {"/tmp/名单.XLS", "/tmp/名单.XLS"},
        {"/tmp/名单.xlsx", "/tmp/名单.xlsx.xls"},
        {"/tmp/a.xls.txt", "/tmp/a.xls.txt.xls"},
    };
    for (const auto &[chosen, written] : names)
        QCOMPARE(exportFileName(chosen), written);

    // An empty source: the message, and no dialog.
    Slips empty(0);
    RecordingDialogs dialogs;
    // An empty source shows a plain message before any file dialog and returns an empty path.
    QVERIFY(exportGrid(empty.view, &empty.table, dialogs, nullptr).isEmpty());
    QCOMPARE(dialogs.texts(), QStringList{"没有数据被导出!"});
    QCOMPARE(dialogs.entries()[0].kind, RecordingDialogs::Kind::Message);

    // Cancelled: nothing written, nothing said.
    Slips slips(2);
    dialogs.clear();
    // With no file answer recorded the save dialog counts as cancelled: one dialog, its filter
    // text as shown, and no message after it.
    QVERIFY(exportGrid(slips.view, &slips.table, dialogs, nullptr).isEmpty());
    QCOMPARE(dialogs.count(), 1);
    QCOMPARE(dialogs.entries()[0].kind, RecordingDialogs::Kind::SaveFile);
    QCOMPARE(dialogs.entries()[0].text, QStringLiteral("Execl File (*.xls)"));

    // A folder that does not exist: an error box, no file.
    dialogs.clear();
    // A folder that does not exist gives an error box after the save dialog, and the returned path
    // is empty.
    dialogs.answerFile(dir_.filePath("nowhere/list"));
    QVERIFY(exportGrid(slips.view, &slips.table, dialogs, nullptr).isEmpty());
    QCOMPARE(dialogs.count(), 2);
    QCOMPARE(dialogs.entries()[1].kind, RecordingDialogs::Kind::Error);
    QVERIFY2(dialogs.entries()[1].text.contains(QStringLiteral("无法导出到")), qPrintable(dialogs.entries()[1].text));

    // A folder without the right to write (not for root, who has every right).
    if (::geteuid() != 0) {
        QDir(dir_.path()).mkdir(QStringLiteral("ro"));
        QFile::setPermissions(dir_.filePath("ro"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        dialogs.clear();
        dialogs.answerFile(dir_.filePath("ro/list"));
        QVERIFY(exportGrid(slips.view, &slips.table, dialogs, nullptr).isEmpty());
        QCOMPARE(dialogs.entries().last().kind, RecordingDialogs::Kind::Error);
        QVERIFY(QDir(dir_.filePath("ro")).entryList(QDir::Files).isEmpty());
    }
}

void TestGridPrint::exportWritesTheGrid()
{
    // The written workbook is read back with python3's xlrd, and the test is skipped when that
    // module is missing.
    if (QProcess::execute(QStringLiteral("/usr/bin/python3"), {"-c", "import xlrd"}) != 0)
        QSKIP("python3-xlrd is not installed");
    Slips slips(3);
    slips.view.setColumnHidden(3, true);
    RecordingDialogs dialogs;
    dialogs.answerFile(dir_.filePath("名单"));
    const QString written = exportGrid(slips.view, &slips.table, dialogs, nullptr);
    QCOMPARE(written, dir_.filePath("名单.xls"));
    QProcess py;
    py.start(QStringLiteral("/usr/bin/python3"),
             {"-c",
              "import sys, xlrd\n"
              "sh = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
              "for r in range(sh.nrows):\n"
              "    print('|'.join('%d:%s' % (c.ctype, c.value) for c in sh.row(r)))\n",
              written});
    py.waitForFinished(30000);
    const QStringList lines = QString::fromUtf8(py.readAllStandardOutput()).trimmed().split('\n');
    QCOMPARE(lines, (QStringList{"1:合作医疗证号|1:姓名|1:金额", "1:00000001|1:参合人1|2:1.5", "1:00000002|1:参合人2|2:3.0",
                                 "1:00000003|1:参合人3|2:4.5"}));
}

QTEST_MAIN(TestGridPrint)
#include "tst_gridprint.moc"
