// Reports laid out and written as PDF, read back with pdftotext; the PDF
// folder; rptfill.

#include "memtable/dxmemtable.h"
#include "report/engine.h"
#include "report/fillers.h"
#include "report/output.h"
#include "report/preview.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPainter>
#include <QPrinter>
#include <QProcess>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Folder of sample templates taken from a build-defined path; EverySampleTemplateRendersToPdf
// skips when it is absent.
const fs::path kSamples = fs::path(QLNB_SAMPLES_DIR) / "fr3";
// Built by joining string literals, so QLNB_SOURCE_DIR must expand to a string literal.
const QString kTemplates = QStringLiteral(QLNB_SOURCE_DIR "/templates");

// Searches PATH only. Tests that read PDF text fail rather than skip when this returns false, so a
// missing tool cannot pass unnoticed.
bool havePdftotext()
{
    return !QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty();
}

/// The text of a PDF (or of one page of it), in reading order.
QString pdfText(const QString &pdf, int page = 0)
{
    // -layout keeps columns in place so one printed row stays on one text line; UTF-8 lets the
    // Chinese text be decoded; with page > 0, -f and -l limit output to that single 1-based page.
    QStringList args{QStringLiteral("-layout"), QStringLiteral("-enc"), QStringLiteral("UTF-8")};
    if (page > 0)
        args << QStringLiteral("-f") << QString::number(page) << QStringLiteral("-l") << QString::number(page);
    // The final "-" sends the text to standard output, which is read below.
    args << pdf << QStringLiteral("-");
    QProcess p;
    p.start(QStringLiteral("pdftotext"), args);
    // Waits at most 30 seconds; whatever reached standard output by then is returned, which is
    // empty if the process never started.
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Reads the "Pages:" line that pdfinfo prints and returns -1 when no such line appears, for
// instance when the file is not a PDF.
int pdfPages(const QString &pdf)
{
    QProcess p;
    p.start(QStringLiteral("pdfinfo"), {pdf});
    p.waitForFinished(30000);
    auto m = QRegularExpression(QStringLiteral("Pages:\\s+(\\d+)")).match(QString::fromUtf8(p.readAllStandardOutput()));
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// Nine string columns of width 60, named as the slip line table names them; Open must come before
// addLines can Insert rows.
void declareLineFields(vv::TDxMemTable &t)
{
    for (const char *f : {"药品编码", "药品名称", "药品拼音码", "规格", "单位", "单价", "数量", "金额", "补偿金额"})
        t.addStringField(f, 60);
    t.Open();
}

// Row i gets code "YP" plus i padded to four digits (i = 7 gives "YP0007"), price 4.50, quantity
// i, amount 4.5·i and compensation 2.25·i to two decimals (i = 3 gives "13.50" and "6.75"); the
// other columns stay unset.
void addLines(vv::TDxMemTable &t, int n)
{
    for (int i = 1; i <= n; ++i) {
        t.Insert();
        t.SetFieldValue("药品编码", QStringLiteral("YP%1").arg(i, 4, 10, QLatin1Char('0')).toStdString());
        t.SetFieldValue("药品名称", QStringLiteral("药品第%1号").arg(i).toStdString());
        t.SetFieldValue("单价", std::string("4.50"));
        t.SetFieldValue("数量", std::to_string(i));
        t.SetFieldValue("金额", QString::number(4.5 * i, 'f', 2).toStdString());
        t.SetFieldValue("补偿金额", QString::number(2.25 * i, 'f', 2).toStdString());
        t.Post();
    }
}

// Money values are in fen; the slip test expects 209250 fen to print as 2092.50元.
report::SlipValues demoSlip()
{
    return {"柘岭县城关镇卫生院", "2026-12-13", "00001234", "张三丰", "男", "330102000123", "03",
            common::Money::fromFen(209250), common::Money::fromFen(104625), common::Money::fromFen(5375), common::Money::fromFen(30000)};
}

/// Index of each needle in the text, in order; -1 for a needle missing or
/// out of order.
int firstOutOfOrder(const QString &text, const QStringList &needles)
{
    // Each search starts just past the previous match, so the needles must appear in list order.
    // The result is the index of the first needle not found after its predecessor, or -1 when all
    // are found: for text "abc" and needles {"b","a"}, "b" is found at 1, then "a" is searched
    // from 2 and is missing, so the result is 1.
    qsizetype at = 0;
    for (int i = 0; i < needles.size(); ++i) {
        qsizetype found = text.indexOf(needles[i], at);
        if (found < 0)
            return i;
        // Moving past the whole match keeps a needle from being found inside the text of the
        // previous one.
        at = found + needles[i].size();
    }
    return -1;
}

} // namespace

// Every .fr3 sample is prepared with no bound data and must give at least one page and a PDF file
// larger than 1000 bytes.
TEST(Render, EverySampleTemplateRendersToPdf)
{
    if (!fs::is_directory(kSamples))
        GTEST_SKIP() << "no sample templates";
    QTemporaryDir dir;
    for (const auto &e : fs::directory_iterator(kSamples)) {
        if (e.path().extension() != ".fr3")
            continue;
        // Names the failing sample in any assertion message below.
        SCOPED_TRACE(e.path().filename().string());
        report::ReportJob job{report::Template::load(e.path().string()), {}, "sample", "", "sample"};
        auto prepared = report::prepare(std::move(job));
        ASSERT_GE(prepared->pageCount(), 1);
        const QString pdf = dir.filePath(QString::fromStdString(e.path().stem().string()) + ".pdf");
        report::writePdf(*prepared, pdf);
        // A file of at most 1000 bytes counts as a failed render.
        EXPECT_GT(QFileInfo(pdf).size(), 1000);
    }
}

// Thirty lines go through the default slip, whose page grows, and then through a copy with a fixed
// page height, which must split them over several pages.
TEST(Render, SlipWithThirtyLinesHoldsEveryBoxAndLineInOrder)
{
    if (!havePdftotext())
        GTEST_FAIL() << "pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)";
    // Table name as the slip code expects it; the same table feeds both slips below.
    vv::TDxMemTable lines("dxmtbl1");
    declareLineFields(lines);
    addLines(lines, 30);
    QTemporaryDir dir;

    // The default slip has an open-ended page: one page however many lines.
    auto slip = report::prepare(report::settlementSlip((kTemplates + "/mzjsd.fr3").toStdString(), demoSlip(), lines));
    // Exactly one page, and a height over 140 mm shows the page grew to hold the rows.
    ASSERT_EQ(slip->pageCount(), 1);
    EXPECT_GT(slip->pageSizeMm(0).height(), 140);
    const QString pdf = dir.filePath("slip.pdf");
    report::writePdf(*slip, pdf);
    const QString text = pdfText(pdf);
    // Expected text in reading order: title, header values, then each row's code and name
    // interleaved, then totals, the payment in capitals with its figure, and the closing label. On
    // failure the whole extracted text is printed.
    QStringList expected{"柘岭县新型农村合作医疗门诊补偿结算单", "柘岭县城关镇卫生院", "2026-12-13", "00001234", "张三丰", "男",
                         "330102000123"};
    for (int i = 1; i <= 30; ++i)
        expected << QStringLiteral("YP%1").arg(i, 4, 10, QLatin1Char('0')) << QStringLiteral("药品第%1号").arg(i);
    expected << "2092.50元" << "1046.25元" << "53.75元" << "1346.25元" << "壹仟零肆拾陆元贰角伍分(1046.25元)" << "审核人";
    EXPECT_EQ(firstOutOfOrder(text, expected), -1) << text.toStdString();

    // On a page of fixed height the lines continue on further pages, each
    // with the page header, none lost or repeated.
    QFile f(kTemplates + "/mzjsd.fr3");
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    // Edits the raw bytes; the attribute must be written exactly like this. Otherwise nothing
    // changes, the page stays open-ended, and ASSERT_GT fails.
    bytes.replace("EndlessHeight=\"True\"", "EndlessHeight=\"False\"");
    const QString fixed = dir.filePath("fixed.fr3");
    QFile out(fixed);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(bytes);
    out.close();
    auto paged = report::prepare(report::settlementSlip(fixed.toStdString(), demoSlip(), lines));
    // The prepared document and the written PDF must agree on the page count.
    ASSERT_GT(paged->pageCount(), 1);
    const QString pagedPdf = dir.filePath("paged.pdf");
    report::writePdf(*paged, pagedPdf);
    EXPECT_EQ(pdfPages(pagedPdf), paged->pageCount());
    QString all;
    for (int p = 1; p <= paged->pageCount(); ++p) {
        const QString pageText = pdfText(pagedPdf, p);
        // Every page must repeat both the title and the closing label.
        EXPECT_TRUE(pageText.contains("柘岭县新型农村合作医疗门诊补偿结算单")) << "page " << p;
        EXPECT_TRUE(pageText.contains("审核人")) << "page " << p;
        all += pageText;
    }
    QStringList names;
    for (int i = 1; i <= 30; ++i)
        names << QStringLiteral("药品第%1号 ").arg(i);
    EXPECT_EQ(firstOutOfOrder(all, names), -1) << all.toStdString();
    for (const QString &n : names)
        EXPECT_EQ(all.count(n), 1) << n.toStdString(); // the row at a page break is not repeated
}

// The invoice splits its date into separate year, month and day boxes; simplified() collapses
// layout spacing so the date reads as single-spaced words.
TEST(Render, InvoiceDateBoxesAndEmbeddedChineseFont)
{
    if (!havePdftotext())
        GTEST_FAIL() << "pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)";
    report::InvoiceValues v{"柘岭县城关镇卫生院", "330102000123", "李四", "00001234", "2026-03-05", "123.45", "60", "女"};
    auto invoice = report::prepare(report::formalInvoice((kTemplates + "/mzfp.fr3").toStdString(), v));
    QTemporaryDir dir;
    const QString pdf = dir.filePath("invoice.pdf");
    report::writePdf(*invoice, pdf);
    const QString text = pdfText(pdf).simplified();
    // Month and day print without leading zeros: "03" becomes "3" and "05" becomes "5".
    EXPECT_TRUE(text.contains("2026 年 3 月 5 日")) << text.toStdString();
    // 63.45 is 123.45 less 60. "农合" is fixed text the invoice filler supplies, not one of the
    // inputs.
    for (const char *s : {"壹佰贰拾叁元肆角伍分", "123.45元", "63.45", "李四", "农合", "00001234"})
        EXPECT_TRUE(text.contains(QString::fromUtf8(s))) << s;

    // pdffonts prints one line per font, with "yes" in the embedded column for fonts stored in the
    // file.
    QProcess fonts;
    fonts.start(QStringLiteral("pdffonts"), {pdf});
    fonts.waitForFinished(30000);
    const QString list = QString::fromUtf8(fonts.readAllStandardOutput());
    // The family is matched with its spaces removed and without regard to case.
    const QString family = report::cjkFontFamily().remove(QLatin1Char(' '));
    bool embedded = false;
    // The last matching line decides, because each match overwrites the flag.
    for (const QString &line : list.split(QLatin1Char('\n')))
        if (line.contains(family, Qt::CaseInsensitive))
            embedded = line.contains(QStringLiteral(" yes "));
    EXPECT_TRUE(embedded) << list.toStdString();
}

// Header and data memos exercise page numbers, total pages, date and time, a host-resolved
// expression, an unknown expression, line numbers, a numeric format with zeros hidden, and a memo
// with expressions turned off.
TEST(Render, ExpressionsAndFormats)
{
    const char *xml = R"(<?xml version="1.0" encoding="utf-8"?>
<TfrxReport Version="4.15">
  <TfrxReportPage Name="Page1" PaperWidth="100" PaperHeight="60" LeftMargin="5" RightMargin="5" TopMargin="5" BottomMargin="5">
    <TfrxPageHeader Name="PH" Height="20" Left="0" Top="18.89765" Width="340.1577">
      <TfrxMemoView Name="Head" Left="0" Top="0" Width="300" Height="18" Text="第[Page#]页共[TotalPages#]页 [Date] [TIME] [&#34;Who&#34;] [Unknown]"/>
    </TfrxPageHeader>
    <TfrxMasterData Name="MD" Height="20" Left="0" Top="60" Width="340.1577" DataSet="ds" DataSetName="Items" RowCount="0">
      <TfrxMemoView Name="Row" Left="0" Top="0" Width="100" Height="18" Text="[Line#]. [items.&#34;名称&#34;]"/>
      <TfrxMemoView Name="Amount" Left="100" Top="0" Width="100" Height="18" DisplayFormat.FormatStr="%2.2f" DisplayFormat.Kind="fkNumeric" HideZeros="True" Text="[Items.&#34;金额&#34;]"/>
      <TfrxMemoView Name="Literal" Left="200" Top="0" Width="100" Height="18" AllowExpressions="False" Text="[Items.&#34;金额&#34;]"/>
    </TfrxMasterData>
  </TfrxReportPage>
</TfrxReport>
)";
    // Page of 100×60 mm with 5 mm margins, so the body is 50 mm tall.
    report::ReportJob job{report::Template::fromBytes(xml, "inline.fr3"), {}, "test", "", "test"};
    auto items = std::make_shared<report::TableSource>(std::vector<std::string>{"名称", "金额"});
    items->addRow({"甲", "1234.5"});
    items->addRow({"乙", "0"});
    for (int i = 0; i < 10; ++i)
        items->addRow({"丙", "2"});
    // Bound as "ITEMS" while the template says "Items" and "items", so data set names are matched
    // without regard to case.
    job.bindings.bind("ITEMS", items);
    report::PrepareOptions options;
    // A fixed clock makes [Date] and [TIME] predictable: 2026-12-13 and 09:05:07.
    options.now = QDateTime(QDate(2026, 12, 13), QTime(9, 5, 7));
    // Consulted for expressions the engine does not resolve itself; nullopt leaves [Unknown]
    // unresolved, so it prints empty and adds a warning.
    options.hostValue = [](std::string_view e) -> std::optional<std::string> {
        if (e == "\"Who\"")
            return "张三";
        return std::nullopt;
    };
    auto r = report::prepare(std::move(job), options);
    ASSERT_GE(r->pageCount(), 2); // 12 rows of 20 px on a 50 mm body
    const QStringList first = r->pageTexts(0);
    // Texts come in object order, header first. The trailing space is where [Unknown] printed
    // nothing.
    EXPECT_EQ(first.value(0), QStringLiteral("第1页共%1页 2026-12-13 09:05:07 张三 ").arg(r->pageCount()));
    // 1234.5 formats as "1234.50"; the "0" row prints empty because HideZeros is set. With
    // AllowExpressions off, the literal keeps its brackets.
    EXPECT_EQ(first.mid(1, 6), (QStringList{"1. 甲", "1234.50", "[Items.\"金额\"]", "2. 乙", "", "[Items.\"金额\"]"}));
    EXPECT_TRUE(r->pageTexts(1).value(0).startsWith(QStringLiteral("第2页")));
    bool warned = false;
    // Passes if any warning names the unresolved expression.
    for (const auto &w : r->warnings())
        warned |= w.find("[Unknown]") != std::string::npos;
    EXPECT_TRUE(warned);
}

TEST(Render, DamagedTemplatesEndInBoundedTime)
{
    // Rows within rows of 100,000 each, bands of no height, a band taller
    // than any page: preparing stops at its limits with a warning.
    const char *xml = R"(<TfrxReport><TfrxReportPage PaperWidth="100" PaperHeight="100" EndlessHeight="True">
<TfrxMasterData Name="M" Height="0" RowCount="100000"><TfrxMemoView Name="A" Width="10" Height="10"/></TfrxMasterData>
<TfrxDetailData Name="D" Height="0" RowCount="100000"/>
<TfrxReportSummary Name="S" Height="1e308"/>
</TfrxReportPage></TfrxReport>)";
    report::ReportJob job{report::Template::fromBytes(xml, "nested.fr3"), {}, "test", "", "test"};
    auto r = report::prepare(std::move(job));
    // One endless page, with its height capped at no more than 5000 mm however large the summary
    // band claims to be.
    ASSERT_EQ(r->pageCount(), 1);
    EXPECT_LE(r->pageSizeMm(0).height(), 5000);
    bool limited = false;
    for (const auto &w : r->warnings())
        limited |= w.find("其余部分不打印") != std::string::npos;
    EXPECT_TRUE(limited);
}

// ArchivingOutput passes each preview and print to the recording output and keeps a PDF copy in a
// folder it creates, parents included.
TEST(Output, PdfFolderKeepsACopyOfEveryPrint)
{
    QTemporaryDir dir;
    report::RecordingOutput screen(dir.filePath("screen"));
    const QString folder = dir.filePath("archive/slips");
    report::ArchivingOutput archive(screen, folder);
    // Statistics report with no data source.
    auto stats = report::prepare(report::statisticsReport((kTemplates + "/mztjd.fr3").toStdString(),
                                                          {"全部费用", "2026-01-01", "2026-12-31", "全部费用", 3, common::Money::fromFen(150), common::Money::fromFen(100), "卫生院"}, nullptr));
    archive.preview(*stats, nullptr);
    vv::TDxMemTable lines("dxmtbl1");
    declareLineFields(lines);
    addLines(lines, 2);
    auto slip = report::prepare(report::settlementSlip((kTemplates + "/mzjsd.fr3").toStdString(), demoSlip(), lines));
    archive.print(*slip);
    // Both jobs reached the screen in order, the first as a preview.
    ASSERT_EQ(screen.jobs().size(), 2);
    EXPECT_EQ(screen.jobs()[0].mode, report::RecordingOutput::Mode::Preview);
    // Sorted by name, so "slip_" comes before "statistics_". The slip copy is named by kind, slip
    // number and a yyyyMMdd-HHmmss stamp.
    const QStringList kept = QDir(folder).entryList({"*.pdf"}, QDir::Files, QDir::Name);
    ASSERT_EQ(kept.size(), 2) << kept.join(",").toStdString();
    EXPECT_TRUE(QRegularExpression("^slip_00001234_\\d{8}-\\d{6}\\.pdf$").match(kept[0]).hasMatch()) << kept[0].toStdString();
    EXPECT_TRUE(kept[1].startsWith("statistics_"));
    // lastArchive is the full path of the newest copy, here the slip.
    EXPECT_EQ(archive.lastArchive(), QDir(folder).filePath(kept[0]));

    // A folder that cannot be made: the print still happens, then the
    // person is told the copy is missing.
    QFile blocker(dir.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    report::ArchivingOutput broken(screen, dir.filePath("file/sub"));
    try {
        // Must throw after printing; the third recorded job below shows the print reached the
        // screen before the copy failed.
        broken.print(*slip);
        ADD_FAILURE() << "no error";
    } catch (const report::ReportError &e) {
        EXPECT_NE(std::string(e.what()).find("已打印，但没有能在 PDF 文件夹中留下副本"), std::string::npos) << e.what();
    }
    EXPECT_EQ(screen.jobs().size(), 3);

    // A print that fails leaves no copy.
    screen.setPrinterMissing(true);
    EXPECT_THROW(archive.print(*slip), report::ReportError);
    EXPECT_EQ(QDir(folder).entryList({"*.pdf"}, QDir::Files).size(), 2);
    // Slashes and spaces in the number both become '_', and the time is stamped as
    // yyyyMMdd-HHmmss.
    EXPECT_EQ(report::archiveFileName("grid", "a/b c", QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5))), "grid_a_b_c_20260102-030405.pdf");
}

// Runs the rptfill tool with a 60 second limit. The helper returns the exit code and standard
// output, and fills standard error when asked.
TEST(Rptfill, FillsTemplatesAndWritesCapitals)
{
    QTemporaryDir dir;
    auto run = [](const QStringList &args, QString *err = nullptr) {
        QProcess p;
        p.start(QStringLiteral(RPTFILL_PATH), args);
        p.waitForFinished(60000);
        if (err)
            *err = QString::fromUtf8(p.readAllStandardError());
        return std::make_pair(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()));
    };
    // 10.5 in capitals, ended by a newline.
    EXPECT_EQ(run({"--capitals", "10.5"}), std::make_pair(0, QStringLiteral("壹拾零元伍角\n")));

    const QString csv = dir.filePath("lines.csv");
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before rptfill reads it. The second field is quoted because it holds a comma.
        std::ofstream(csv.toStdString()) << "编码,名称,单价,数量,金额,补偿金额\nYP1,\"阿莫西林, 胶囊\",4.5,2,9.00,4.50\n";
    }
    const QString pdf = dir.filePath("out.pdf");
    QString err;
    // --set fills a box by name, --csv binds a data set name to a file, and -o names the output
    // PDF.
    auto [code, out] = run({kTemplates + "/mzjsd.fr3", "--set", "MEMO15=王五", "--csv", "frxDBDataset1=" + csv, "-o", pdf}, &err);
    ASSERT_EQ(code, 0) << err.toStdString();
    // Text is checked only when pdftotext exists; the exit code is checked regardless.
    if (havePdftotext()) {
        const QString text = pdfText(pdf);
        EXPECT_TRUE(text.contains("王五"));
        EXPECT_TRUE(text.contains("阿莫西林, 胶囊"));
    }
    // An unknown box name gives exit code 1 and a message naming the box.
    std::tie(code, out) = run({kTemplates + "/mzjsd.fr3", "--set", "memo999=x", "-o", pdf}, &err);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(err.contains("没有名为“memo999”的文本框")) << err.toStdString();
    // Without -o the exit code is 2.
    std::tie(code, out) = run({kTemplates + "/mzjsd.fr3"}, &err);
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(err.contains("缺少 -o"));
}

/// Pages that say their number and count how often they are painted.
class NumberedPages : public report::PrintDocument {
public:
    explicit NumberedPages(int pages) : pages_(pages) {}
    int pageCount() const override { return pages_; }
    QSizeF pageSizeMm(int) const override { return {210, 297}; }
    void paintPage(QPainter &painter, int page) const override
    {
        ++painted;
        painter.drawText(QPointF(100, 100), QStringLiteral("Page %1").arg(page + 1));
    }
    QString kind() const override { return QStringLiteral("grid"); }
    QString title() const override { return QStringLiteral("numbered"); }
    // Mutable because paintPage is const.
    mutable int painted = 0;

private:
    int pages_;
};

// Preview must paint pages only as they come into view, not all 5000.
TEST(Preview, ThousandsOfPagesOpenAndPageWithoutPaintingTheRest)
{
    NumberedPages doc(5000);
    report::PreviewDialog dialog(doc, {});
    dialog.resize(1000, 760);
    // grab() forces an offscreen paint, so the counters are settled before each check.
    dialog.show();
    (void)dialog.grab();
    EXPECT_GE(doc.painted, 1);
    EXPECT_LE(doc.painted, 3);
    EXPECT_EQ(dialog.pageText(), QStringLiteral("第 1 页 / 共 5000 页"));

    // Typing the last page number goes there; only pages in view are painted.
    auto *box = dialog.findChild<QSpinBox *>(QStringLiteral("pageBox"));
    ASSERT_TRUE(box);
    // The spin box is 1-based while currentPage is 0-based, so 5000 maps to 4999.
    box->setValue(5000);
    (void)dialog.grab();
    EXPECT_EQ(dialog.view()->currentPage(), 4999);
    EXPECT_EQ(dialog.pageText(), QStringLiteral("第 5000 页 / 共 5000 页"));
    // No more than six paints in total after jumping from the first page to the last.
    EXPECT_LE(doc.painted, 6);

    // Zooming keeps the page; scrolling back to a page seen before paints
    // nothing again.
    dialog.view()->setZoom(2.0);
    (void)dialog.grab();
    EXPECT_EQ(dialog.view()->currentPage(), 4999);
    const int afterZoom = doc.painted;
    dialog.view()->showPage(4998);
    (void)dialog.grab();
    dialog.view()->showPage(4999);
    (void)dialog.grab();
    EXPECT_LE(doc.painted, afterZoom + 2);
    // The view counts each paint, and its count must match the document's own counter.
    EXPECT_EQ(dialog.view()->pagesPainted(), doc.painted);
}

TEST(Preview, PrintsAPageRangeAndStopsWhenAsked)
{
    if (!havePdftotext())
        GTEST_FAIL() << "pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)";
    QTemporaryDir dir;
    NumberedPages doc(300);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath("range.pdf"));
    // The range 9 to 11 is 0-based and inclusive: three pages, and the second PDF page is index
    // 10, which shows "Page 11".
    EXPECT_TRUE(report::printPages(doc, printer, 9, 11));
    EXPECT_EQ(pdfPages(dir.filePath("range.pdf")), 3);
    EXPECT_TRUE(pdfText(dir.filePath("range.pdf"), 2).contains(QStringLiteral("Page 11")));

    int calls = 0;
    QPrinter stopped(QPrinter::HighResolution);
    stopped.setOutputFormat(QPrinter::PdfFormat);
    stopped.setOutputFileName(dir.filePath("stopped.pdf"));
    // The callback gets (done, total) and returns whether to go on. The first call returns true
    // and the second false, so printing stops after two calls and printPages returns false.
    EXPECT_FALSE(report::printPages(doc, stopped, 0, 299, [&](int, int) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

TEST(Preview, SavingAsPdfWritesEveryPageAndAStopLeavesTheOldFile)
{
    if (!havePdftotext())
        GTEST_FAIL() << "pdftotext is not installed (poppler-utils, installed by scripts/install-deps.sh)";
    QTemporaryDir dir;
    NumberedPages doc(120);
    report::PreviewDialog dialog(doc, {});
    // Writes all 120 pages; the last page must show "Page 120".
    ASSERT_TRUE(dialog.savePdfTo(dir.filePath("all.pdf")));
    EXPECT_EQ(pdfPages(dir.filePath("all.pdf")), 120);
    EXPECT_TRUE(pdfText(dir.filePath("all.pdf"), 120).contains(QStringLiteral("Page 120")));

    const QString old = dir.filePath("old.pdf");
    {
        QFile f(old);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("earlier copy");
    }
    // Stops once done reaches 5, so writePdf returns false; the test requires the earlier file to
    // be left byte for byte.
    EXPECT_FALSE(report::writePdf(doc, old, [](int done, int) { return done < 5; }));
    QFile f(old);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("earlier copy"));
}

int main(int argc, char **argv)
{
    // Set before QApplication is built, so the tests need no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // QApplication can set the locale from the environment on Unix, so numeric formatting is reset
    // to "C" afterwards to keep '.' as the decimal point.
    std::setlocale(LC_NUMERIC, "C");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
