// Templates read and saved byte for byte, the box contracts of the prints,
// amounts in capitals, CSV data.

#include "memtable/dxmemtable.h"
#include "report/capitals.h"
#include "report/datasource.h"
#include "report/fillers.h"
#include "report/template.h"

#include <gtest/gtest.h>

#include <iostream>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using report::ReportError;
using report::Template;

namespace {

// Sample folder from a build-defined path; samples() returns nothing when it is absent.
const fs::path kSamples = fs::path(QLNB_SAMPLES_DIR) / "fr3";
const fs::path kTemplates = fs::path(QLNB_SOURCE_DIR) / "templates";

// Binary mode keeps CRLF and non-UTF-8 bytes intact; a file that cannot be opened gives an empty
// string.
std::string readBytes(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Sorted so the samples run in the same order on every system.
std::vector<fs::path> samples()
{
    std::vector<fs::path> out;
    if (fs::is_directory(kSamples))
        for (const auto &e : fs::directory_iterator(kSamples))
            if (e.path().extension() == ".fr3")
                out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Each instance gets its own folder, named by process id and a running counter, and removes it
// with all its contents on destruction.
class TempDir {
public:
    TempDir()
    {
        path_ = fs::temp_directory_path() / ("reportcore-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string &n) const { return path_ / n; }

private:
    // One counter shared by all instances, so two folders in one process never share a name.
    static inline int counter_ = 0;
    fs::path path_;
};

// When a box name occurs twice, the map keeps its first text, because range insertion skips keys
// already present.
std::map<std::string, std::string> asMap(const report::BoxTexts &boxes)
{
    return {boxes.begin(), boxes.end()};
}

// Returns the ReportError message, or "(no error)" when f returns normally; other exceptions
// propagate.
std::string errorOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const ReportError &e) {
        return e.what();
    }
    return "(no error)";
}

} // namespace

TEST(Capitals, AmountsInCapitals)
{
    // A run of zero digits prints as one 零, e.g. 105 gives 壹佰零伍元整. 整 ends an amount with no 角 or
    // 分, and a zero 角 before a set 分 becomes 零, as 200.05 shows.
    const std::pair<double, const char *> cases[] = {
        {12.34, "壹拾贰元叁角肆分"},
        {100, "壹佰元整"},
        {105, "壹佰零伍元整"},
        {10.5, "壹拾零元伍角"},
        {0.5, "零元伍角"},
        {200.05, "贰佰元零伍分"},
        {100000, "壹拾万元整"},
        {1000000, "壹佰万元整"},
        {10100000, "壹仟零壹拾万元整"},
        {0, "零元整"},
        {0.01, "零元零壹分"},
        {0.1, "零元壹角"},
        {0.1 + 0.2, "零元叁角"}, // read through the 15-digit general form
        {1, "壹元整"},
        {10, "壹拾元整"},
        {1001.01, "壹仟零壹元零壹分"},
        {100010000, "壹亿零壹万元整"},
        {100000000, "壹亿元整"},
        {1000000001, "壹拾亿零壹元整"},
        {120000000, "壹亿贰仟万元整"},
        {1000000000000, "壹万亿元整"}, // 亿 kept when only the 万亿 digit is set
        {1200000000000, "壹万贰仟亿元整"},
        {-5, "负伍元整"},
    };
    for (const auto &[amount, expected] : cases)
        EXPECT_EQ(report::amountInCapitals(amount), expected) << "amount " << amount;
}

// serialize() and saveAs must both give back every sample byte for byte.
TEST(Fr3Document, EverySampleLoadsAndSavesUnchanged)
{
    const auto files = samples();
    if (files.empty())
        GTEST_SKIP() << "no sample templates in " << kSamples;
    for (const auto &f : files) {
        SCOPED_TRACE(f.filename().string());
        const std::string bytes = readBytes(f);
        Template t = Template::fromBytes(bytes, f.string());
        EXPECT_FALSE(t.pages().empty());
        EXPECT_EQ(t.serialize(), bytes);
        TempDir dir;
        t.saveAs((dir / "copy.fr3").string());
        EXPECT_EQ(readBytes(dir / "copy.fr3"), bytes);
    }
}

// Moving a box must rewrite only its Left and Top values, in the file's own decimal style.
TEST(Fr3Document, MovedBoxChangesOnlyItsPosition)
{
    struct Case {
        const char *sample;
        const char *box;
        const char *newLeft, *newTop; // as the file writes them
    };
    const Case cases[] = {
        {"03_v4.7.18_wholesale-receipt-58mm.fr3", "memo7", "12.5", "40"},       // '.' decimals, XML 1.1
        {"01_v4.0.11_customer-list.fr3", "Memo1", "12,5", "40"},                // ',' decimals
        {"08_v4.15_assembly-form_crlf_cp1251.fr3", "Memo1", "12,5", "40"},       // CRLF, not UTF-8
        {"10_v6.2.11_invoice.fr3", "SupplierNameMemo", "12,5", "40"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sample);
        const fs::path file = kSamples / c.sample;
        if (!fs::exists(file)) {
            std::cerr << "sample missing, case skipped: " << file << "\n";
            continue;
        }
        const std::string original = readBytes(file);
        TempDir dir;
        const fs::path copy = dir / "t.fr3";
        fs::copy_file(file, copy);
        // Loaded from the copy, so save() writes to the copy and not to the sample.
        Template t = Template::load(copy.string());
        report::ReportObject *o = t.find(c.box);
        ASSERT_NE(o, nullptr);
        const double w = o->width, h = o->height;
        const std::string name = o->name;
        // Width and height are passed back unchanged, so only the position differs.
        t.setGeometry(*o, 12.5, 40, w, h);
        t.save();

        const std::string saved = readBytes(copy);
        // The same bytes once the two position values are put back.
        Template reread = Template::load(copy.string());
        const report::ReportObject *moved = reread.find(name);
        ASSERT_NE(moved, nullptr);
        EXPECT_DOUBLE_EQ(moved->left, 12.5);
        EXPECT_DOUBLE_EQ(moved->top, 40);
        EXPECT_DOUBLE_EQ(moved->width, w);
        // The element index is valid in both documents because only attribute values changed;
        // valueBegin and valueEnd are byte offsets into the bytes each document was parsed from.
        const auto &doc = reread.document();
        const auto &el = doc.element(moved->element);
        std::string rebuilt = saved;
        std::vector<std::pair<const report::Fr3Document::Attribute *, std::string>> back;
        const auto &origDoc = report::Fr3Document::parse(original, "orig");
        const auto &origEl = origDoc.element(moved->element);
        for (const char *attr : {"Top", "Left"}) { // later offsets first
            const report::Fr3Document::Attribute *a = nullptr, *oa = nullptr;
            for (const auto &x : el.attributes)
                if (x.name == attr)
                    a = &x;
            for (const auto &x : origEl.attributes)
                if (x.name == attr)
                    oa = &x;
            ASSERT_TRUE(a && oa);
            // The saved value must be exactly the expected text: '.' or ',' as the file already
            // writes decimals.
            EXPECT_EQ(saved.substr(a->valueBegin, a->valueEnd - a->valueBegin),
                      std::string(attr) == "Left" ? c.newLeft : c.newTop);
            back.emplace_back(a, original.substr(oa->valueBegin, oa->valueEnd - oa->valueBegin));
        }
        // Replacing the later span first keeps the earlier span's offsets valid when the new text
        // differs in length.
        std::sort(back.begin(), back.end(), [](auto &x, auto &y) { return x.first->valueBegin > y.first->valueBegin; });
        for (const auto &[a, text] : back)
            rebuilt.replace(a->valueBegin, a->valueEnd - a->valueBegin, text);
        EXPECT_EQ(rebuilt, original);
    }
}

TEST(Fr3Document, EditedTextIsEscapedTheDesignersWay)
{
    Template t = Template::fromBytes(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<TfrxReport>\n  <TfrxReportPage Name=\"Page1\">\n"
        "    <TfrxMemoView Name=\"Memo1\" Text=\"a&#34;b&#13;&#10;c &amp; &lt;d&gt;\"/>\n  </TfrxReportPage>\n</TfrxReport>\n",
        "inline.fr3");
    // find ignores case ("MEMO1" finds "Memo1"), and entities in the value are decoded.
    EXPECT_EQ(t.find("MEMO1")->text, "a\"b\r\nc & <d>");
    // Quote, '&', '<', '>', CR and LF are all written as numeric entities.
    EXPECT_EQ(report::Fr3Document::escape("x\"&<>\ny"), "x&#34;&#38;&#60;&#62;&#13;&#10;y");
    // A single quote ends a value only when the value is in single quotes.
    EXPECT_EQ(report::Fr3Document::escape("it's"), "it's");
    EXPECT_EQ(report::Fr3Document::escape("it's \"x\"", '\''), "it&#39;s &#34;x&#34;");
    Template single = Template::fromBytes(
        "<TfrxReport><TfrxReportPage><TfrxMemoView Name='M' Text='a'/></TfrxReportPage></TfrxReport>", "single.fr3");
    // The value sits in single quotes, so editText must escape the apostrophe for the text to read
    // back unchanged.
    single.editText(*single.find("m"), "it's");
    EXPECT_EQ(Template::fromBytes(single.serialize(), "single.fr3").find("m")->text, "it's") << single.serialize();
    // A box without a Top gets one added; nothing else moves.
    report::ReportObject &o = *t.find("memo1");
    t.setGeometry(o, 0, 7.55906, 0, 0);
    // The new attribute goes after the last existing one, right before "/>".
    EXPECT_NE(t.serialize().find("Text=\"a&#34;b&#13;&#10;c &amp; &lt;d&gt;\" Top=\"7.55906\"/>"), std::string::npos)
        << t.serialize();
}

// Each damaged input must give a message with the expected phrase and the file name.
TEST(Fr3Document, DamagedOrForeignFilesGiveAClearError)
{
    const std::pair<const char *, const char *> cases[] = {
        {"", "不是报表模板"},
        {"just text", "不是报表模板"},
        {"<?xml version=\"1.0\"?>\n<html><body/></html>", "根元素应为 TfrxReport"},
        {"<TfrxReport Version=\"4\">\n  <TfrxReportPage Name=\"P\">\n", "已损坏"},
        {"<TfrxReport>\n<TfrxReportPage></TfrxPage></TfrxReport>", "第 2 行"},
        {"<TfrxReport A=\"1\" A=\"2\"/>", "重复"},
        {"<TfrxReport A=\"1/>", "没有结束"},
        {"<TfrxReport/><TfrxReport/>", "根元素之后"},
        {"<TfrxReport Version=\"4\"/>", "没有报表页面"},
        {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "不是报表模板"},
    };
    for (const auto &[bytes, expected] : cases) {
        const std::string msg = errorOf([&] { Template::fromBytes(bytes, "bad.fr3"); });
        EXPECT_NE(msg.find(expected), std::string::npos) << "input: " << bytes << "\nmessage: " << msg;
        EXPECT_NE(msg.find("bad.fr3"), std::string::npos) << msg;
    }
    TempDir dir;
    // A missing file and a folder named like a template give different messages.
    EXPECT_NE(errorOf([&] { Template::load((dir / "nowhere.fr3").string()); }).find("找不到报表模板文件"), std::string::npos);
    fs::create_directory(dir / "folder.fr3");
    EXPECT_NE(errorOf([&] { Template::load((dir / "folder.fr3").string()); }).find("文件夹"), std::string::npos);
}

TEST(Fr3Document, AttributesThatAreNotUtf8AreReadAsGbk)
{
    // 宋体 in GBK, as an old designer wrote a font name.
    Template t = Template::fromBytes(std::string("<TfrxReport><TfrxReportPage><TfrxMemoView Name=\"M\" Font.Name=\"") +
                                         "\xCB\xCE\xCC\xE5" + "\" Text=\"x\"/></TfrxReportPage></TfrxReport>",
                                     "gbk.fr3");
    EXPECT_EQ(t.find("m")->font.name, "宋体");
    // A byte that fits neither encoding becomes the Unicode replacement character.
    EXPECT_EQ(report::Fr3Document::decodeBytes("a\xFF"), "a\xEF\xBF\xBD");
}

// Out-of-range numbers are replaced or clamped: a paper size that cannot be used falls back to
// 210×297 mm, margins shrink to fit, and the row count is capped at 100000.
TEST(Template, OutOfRangeValuesAreBounded)
{
    Template t = Template::fromBytes(
        R"(<TfrxReport><TfrxReportPage PaperWidth="1e308" PaperHeight="-5" LeftMargin="1e308" RightMargin="nan">
<TfrxMasterData Name="M" Height="1e308" RowCount="1e30" Top="-1e400">
<TfrxMemoView Name="A" Left="1e308" Width="inf" Height="-1e308" Color="1e999" Font.Height="-1e308" Font.Style="1e30"
 Frame.Typ="1e30" Frame.Width="1e300" GapX="1e300" Text="x"/>
<TfrxShapeView Name="S" Fill.BackColor="-1e30"/>
</TfrxMasterData></TfrxReportPage></TfrxReport>)",
        "hostile.fr3");
    const report::ReportPage &p = t.pages().at(0);
    EXPECT_DOUBLE_EQ(p.paperWidth, 210);
    EXPECT_DOUBLE_EQ(p.paperHeight, 297);
    EXPECT_LT(p.leftMargin + p.rightMargin, p.paperWidth);
    const report::Band &b = p.bands.at(0);
    EXPECT_LE(b.height, 100000);
    EXPECT_EQ(b.rowCount, 100000);
    const report::ReportObject &a = *t.find("a");
    EXPECT_LE(a.left, 100000);
    EXPECT_GE(a.height, -100000);
    EXPECT_LE(a.frame.width, 100);
    EXPECT_LE(a.frame.sides, 15);
    EXPECT_LE(a.font.heightPx, 1000);
    EXPECT_LE(a.font.style, 15);
}

TEST(Template, ModelOfTheDefaultSlip)
{
    Template t = Template::load((kTemplates / "mzjsd.fr3").string());
    ASSERT_EQ(t.pages().size(), 1u);
    const report::ReportPage &p = t.pages()[0];
    EXPECT_DOUBLE_EQ(p.paperWidth, 241);
    EXPECT_TRUE(p.endlessHeight);
    // One entry per kind; when a kind occurs twice, the last band wins.
    std::map<report::BandKind, const report::Band *> bands;
    for (const auto &b : p.bands)
        bands[b.kind] = &b;
    ASSERT_TRUE(bands.count(report::BandKind::PageHeader) && bands.count(report::BandKind::MasterData) &&
                bands.count(report::BandKind::PageFooter));
    const report::Band &data = *bands[report::BandKind::MasterData];
    EXPECT_EQ(data.dataSetName, "frxDBDataset1");
    // The six item fields, left to right.
    std::vector<const report::ReportObject *> memos;
    for (const auto &o : data.objects)
        if (o.kind == report::ObjectKind::Memo)
            memos.push_back(&o);
    // Sorting by left edge gives the column order as printed.
    std::sort(memos.begin(), memos.end(), [](auto *a, auto *b) { return a->left < b->left; });
    std::vector<std::string> fields;
    for (auto *m : memos)
        fields.push_back(m->text);
    EXPECT_EQ(fields, (std::vector<std::string>{"[frxDBDataset1.\"编码\"]", "[frxDBDataset1.\"名称\"]",
                                                "[frxDBDataset1.\"单价\"]", "[frxDBDataset1.\"数量\"]",
                                                "[frxDBDataset1.\"金额\"]", "[frxDBDataset1.\"补偿金额\"]"}));
    EXPECT_EQ(t.find("memo3")->text, "柘岭县新型农村合作医疗门诊补偿结算单");
    EXPECT_TRUE(t.find("memo3")->font.bold());
    EXPECT_DOUBLE_EQ(t.find("memo3")->font.heightPx, 19);
    // The default slip loads without warnings.
    EXPECT_TRUE(t.warnings().empty());
}

TEST(Fillers, SlipBoxes)
{
    report::SlipValues v{"城关镇卫生院", "2026-12-13", "00001234", "张三", "男", "330102000123", "03",
                         common::Money::fromFen(3050), common::Money::fromFen(2000), common::Money::fromFen(-1000), common::Money::fromFen(10000)};
    // 14 boxes; memo31 is 30.50 less 20.00, i.e. 3050 − 2000 = 1050 fen, shown as "10.50元".
    auto boxes = report::slipBoxes(v);
    std::map<std::string, std::string> m(boxes.begin(), boxes.end());
    EXPECT_EQ(boxes.size(), 14u);
    EXPECT_EQ(m["memo29"], "30.50元");
    EXPECT_EQ(m["memo31"], "10.50元");
    EXPECT_EQ(m["memo42"], "0.00元"); // a balance below 0 prints as 0
    EXPECT_EQ(m["memo33"], "120.00元");
    // Payment in capitals followed by its figure in brackets.
    EXPECT_EQ(m["memo35"], "贰拾元整(20.00元)");
    EXPECT_EQ(m["memo44"], "2026-12-13");
    // Reset to a default value, which prints as 零元整 with no bracketed figure.
    v.slipAccountPayment = {};
    EXPECT_EQ(asMap(report::slipBoxes(v))["memo35"], "零元整");

    report::ReprintValues r{"城关镇卫生院", "2026-12-01", "00001234", "张三", "男", "330102000123", "03",
                            "-10", "120", common::Money::fromFen(3050), common::Money::fromFen(1234), "2026-12-13 09:30:15"};
    auto rb = report::reprintBoxes(r);
    std::map<std::string, std::string> rm(rb.begin(), rb.end());
    EXPECT_EQ(rm["memo42"], "-10"); // stored text as it stands
    EXPECT_EQ(rm["memo33"], "120");
    // 3050 − 1234 = 1816 fen, i.e. "18.16元".
    EXPECT_EQ(rm["memo31"], "18.16元");
    EXPECT_EQ(rm["memo35"], "壹拾贰元叁角肆分(12.34元)");
    EXPECT_EQ(rm["memo11"], "2026-12-01");
    // memo11 carries the charge date and memo44 the reprint time.
    EXPECT_EQ(rm["memo44"], "2026-12-13 09:30:15");
}

TEST(Fillers, InvoiceBoxes)
{
    report::InvoiceValues v{"城关镇卫生院", "330102000123", "李四", "00001234", "2026-03-05", "12.3", "10.1", "女"};
    auto boxes = report::invoiceBoxes(v);
    std::map<std::string, std::string> m(boxes.begin(), boxes.end());
    // Year, month and day are split out of the date, without leading zeros.
    EXPECT_EQ(m["memo15"], "2026");
    EXPECT_EQ(m["memo16"], "3");
    EXPECT_EQ(m["memo17"], "5");
    EXPECT_EQ(m["memo1"], "壹拾贰元叁角");
    EXPECT_EQ(m["memo5"], "12.3元");
    EXPECT_EQ(m["memo19"], "10.1");
    EXPECT_EQ(m["memo20"], "2.2"); // general form, no float noise
    EXPECT_EQ(m["memo12"], "农合");
    // This box is filled with an empty text.
    EXPECT_EQ(m["memo7"], "");
    v.amount = "0";
    v.compensation = "0";
    EXPECT_EQ(asMap(report::invoiceBoxes(v))["memo1"], "零元整");

    // An impossible day, an empty date and a different field order are all rejected with the same
    // message.
    const std::pair<const char *, const char *> badDates[] = {{"2026-02-30", "不是有效的日期"}, {"", "不是有效的日期"}, {"05/03/2026", "不是有效的日期"}};
    for (const auto &[date, expected] : badDates) {
        v.chargeDate = date;
        EXPECT_NE(errorOf([&] { report::invoiceBoxes(v); }).find(expected), std::string::npos) << date;
    }
    v.chargeDate = "2026-03-05";
    v.amount = "abc";
    // A non-numeric amount is quoted in the error.
    EXPECT_NE(errorOf([&] { report::invoiceBoxes(v); }).find("费用金额“abc”"), std::string::npos);
}

TEST(Fillers, MissingTemplateOrBoxIsNamed)
{
    TempDir dir;
    const std::string missing = (dir / "mzjsd.fr3").string();
    // The message names both the missing file and what could not be printed, using the label
    // passed in.
    std::string msg = errorOf([&] { report::loadAndFill(missing, {{"memo2", "x"}}, "结算单"); });
    EXPECT_NE(msg.find("找不到报表模板文件"), std::string::npos) << msg;
    EXPECT_NE(msg.find("无法打印结算单"), std::string::npos) << msg;

    // A template lacking two boxes of the invoice's contract: both named,
    // nothing filled.
    std::string bytes = readBytes(kTemplates / "mzfp.fr3");
    // Both names must occur in the template; otherwise find returns npos and replace throws
    // std::out_of_range.
    for (const char *name : {"\"Memo16\"", "\"Memo20\""})
        bytes.replace(bytes.find(name), std::string(name).size(), "\"Gone\"");
    std::ofstream(dir / "mzfp.fr3", std::ios::binary) << bytes;
    report::InvoiceValues v{"城关镇卫生院", "1", "李四", "2", "2026-03-05", "12.3", "10.1", "女"};
    msg = errorOf([&] { report::formalInvoice((dir / "mzfp.fr3").string(), v); });
    // The missing names are listed in lowercase, separated by 、.
    EXPECT_NE(msg.find("缺少文本框 memo16、memo20"), std::string::npos) << msg;

    // Box names match without regard to case: the template's "Memo2"
    // receives memo2's text.
    report::ReportJob job = report::statisticsReport((kTemplates / "mztjd.fr3").string(),
                                                     {"全部费用", "2026-01-01", "2026-12-31", "全部费用", 3, common::Money::fromFen(150), common::Money::fromFen(100), "城关镇卫生院"}, nullptr);
    EXPECT_EQ(job.report.find("Memo2")->text, "全部费用");
    EXPECT_EQ(job.report.find("MEMO46")->text, "城关镇卫生院");
    // 150 fen prints as "1.50元".
    EXPECT_EQ(job.report.find("memo19")->text, "1.50元");
}

TEST(DataSources, SlipLinesOfferTheirFieldsUnderTheTemplatesNames)
{
    vv::TDxMemTable lines("dxmtbl1");
    for (const char *f : {"药品编码", "药品名称", "药品拼音码", "规格", "单位", "单价", "数量", "金额", "补偿金额"})
        lines.addStringField(f, 40);
    lines.Open();
    lines.Insert();
    lines.SetFieldValue("药品编码", std::string("YP001"));
    lines.SetFieldValue("药品名称", std::string("阿莫西林"));
    lines.SetFieldValue("规格", std::string("0.25g"));
    lines.SetFieldValue("单价", std::string("4.5"));
    lines.Post();
    // The table's field names are mapped to the names the template uses, e.g. 药品编码 becomes 编码.
    auto src = report::slipLinesSource(lines);
    EXPECT_EQ(src->rowCount(), 1);
    EXPECT_EQ(src->value(0, "编码"), "YP001");
    EXPECT_EQ(src->value(0, "名称"), "阿莫西林");
    EXPECT_EQ(src->value(0, "单价"), "4.5");
    // A field that is offered but unset gives an empty string.
    EXPECT_EQ(src->value(0, "补偿金额"), "");
    // Fields that are not offered give no value, and so does the table's own name for a field that
    // is offered.
    EXPECT_FALSE(src->value(0, "规格")); // not offered
    EXPECT_FALSE(src->value(0, "药品名称"));
}

TEST(DataSources, Csv)
{
    // BOM stripped; CRLF and LF both end rows; quoted commas, doubled quotes and a line break
    // inside quotes are kept; the trailing blank line adds no row.
    auto t = report::parseCsv("\xEF\xBB\xBF名称,数量,备注\r\n\"阿莫西林, 胶囊\",2,\"说 \"\"一\"\"\r\n行\"\r\n维C,,\n\n", "x.csv");
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(t->value(0, "名称"), "阿莫西林, 胶囊");
    EXPECT_EQ(t->value(0, "备注"), "说 \"一\"\r\n行");
    EXPECT_EQ(t->value(1, "数量"), "");
    EXPECT_FALSE(t->value(0, "单价"));

    // An unterminated quote is reported with the line on which its field began.
    EXPECT_NE(errorOf([] { report::parseCsv("a,b\n\"x,1\n", "q.csv"); }).find("第 2 行的引号没有结束"), std::string::npos);
    EXPECT_NE(errorOf([] { report::parseCsv("a\n\xC4\xE3\n", "gbk.csv"); }).find("不是 UTF-8"), std::string::npos);
    EXPECT_NE(errorOf([] { report::parseCsv("", "empty.csv"); }).find("是空的"), std::string::npos);
}
