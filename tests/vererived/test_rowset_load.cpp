// Tests of loading rowset documents: malformed documents and their errors,
// large documents in slices and whole, documents in pieces of any size and
// cut anywhere; the streaming writer; and speed against a bare parse.

#include "rowset_testing.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <functional>
#include <random>

namespace {

using namespace rowsettest;

// ---- malformed documents --------------------------------------------------------------------

TEST(RowsetLoad, MalformedDocumentsGiveClearErrors)
{
    const std::string schema = "<s:Schema id='RowsetSchema'><s:ElementType name='row'>"
                               "<s:AttributeType name='ID'><s:datatype dt:type='int'/></s:AttributeType>"
                               "</s:ElementType></s:Schema>";
    const struct {
        const char *name;
        std::string doc;
        const char *expected; // part of the error text
    } cases[] = {
        {"empty", "", "empty"},
        {"not XML", "this is not xml", "not well-formed"},
        {"truncated", std::string(kHead) + schema + "<rs:data><z:row ID='1'", "not well-formed"},
        {"no schema", std::string(kHead) + "<rs:data><z:row ID='1'/></rs:data></xml>", "schema"},
        {"no rs:data", std::string(kHead) + schema + "</xml>", "rs:data"},
        {"bad value", std::string(kHead) + schema + "<rs:data><z:row ID='1'/><z:row ID='x1'/></rs:data></xml>",
         "Row 2: 'x1' is not a valid int value for column 'ID'"},
        {"bad value in a changed row",
         std::string(kHead) + schema +
             "<rs:data><rs:update><rs:original><z:row ID='1'/></rs:original><z:row ID='1.5'/></rs:update></rs:data></xml>",
         "'1.5'"},
        {"unknown dt:type",
         std::string(kHead) +
             "<s:Schema id='RowsetSchema'><s:ElementType name='row'><s:AttributeType name='A'>"
             "<s:datatype dt:type='bin.base64'/></s:AttributeType></s:ElementType></s:Schema><rs:data/></xml>",
         "unknown dt:type 'bin.base64'"},
        {"no columns",
         std::string(kHead) + "<s:Schema id='RowsetSchema'><s:ElementType name='row'/></s:Schema><rs:data/></xml>",
         "no columns"},
        {"no ElementType", std::string(kHead) + "<s:Schema id='RowsetSchema'/><rs:data/></xml>", "ElementType"},
        {"undefined reference",
         std::string(kHead) + "<s:Schema id='RowsetSchema'><s:ElementType name='row'><s:attribute type='s9'/>"
                              "</s:ElementType></s:Schema><rs:data/></xml>",
         "'s9'"},
        {"update without original",
         std::string(kHead) + schema + "<rs:data><rs:update><z:row ID='1'/></rs:update></rs:data></xml>",
         "rs:original"},
        {"bad rs:number",
         std::string(kHead) + "<s:Schema id='RowsetSchema'><s:ElementType name='row'>"
                              "<s:AttributeType name='A' rs:number='one'/></s:ElementType></s:Schema><rs:data/></xml>",
         "rs:number"},
        {"namespaces by wrong URI",
         "<xml xmlns:s='urn:wrong' xmlns:rs='urn:schemas-microsoft-com:rowset'><s:Schema/><rs:data/></xml>", "schema"},
        {"binary junk", std::string("\x00\x01\x02\xff\xfe", 5), "not well-formed"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Rowset rs = threeRows();
        std::string error = rs.load(tc.doc);
        EXPECT_NE(error.find(tc.expected), std::string::npos) << error;
        EXPECT_FALSE(rs.isLoaded());
        EXPECT_EQ(rs.rowCount(), 0);
        EXPECT_TRUE(rs.columns().empty());
    }
}

// Large UTF-8 documents are read in slices; UTF-16 ones always through one
// DOM. Both must give the same rowset, whatever the document holds.
std::string largeDocumentWithChanges()
{
    // The columns mix a non-ASCII name, a currency and a VarChar note, so names, scaled numbers
    // and escaped text all cross slice boundaries.
    std::vector<Column> cols = {makeColumn("ID", ColumnType::Integer), makeColumn("名称", ColumnType::VarWChar, 80),
                                makeColumn("Amount", ColumnType::Currency), makeColumn("Note", ColumnType::VarChar, 80)};
    Rowset rs;
    rs.create(cols);
    // Rows whose index is a multiple of 9 (0, 9, 18, …) get a null note. Every other row gets text
    // holding '>', '/', '&' and quotes, which the writer must escape.
    for (int i = 0; i < 6000; ++i)
        rs.appendRow({Variant(i), Variant("名称 " + std::to_string(i)), Variant::currency(i * 125),
                      i % 9 ? Variant("a>b/ & 'q'") : Variant::null()});
    // Accepting here makes these 6000 rows the original state, so the edits below are saved as
    // pending updates, inserts and deletes.
    rs.acceptChanges();
    // Every 37th row (0, 37, 74, … 5994) is changed: odd indices get "changed" and even ones null.
    for (int i = 0; i < 6000; i += 37)
        rs.setValue(i, 1, i % 2 ? Variant("changed") : Variant::null());
    for (int i = 0; i < 3000; ++i) // an insert group far larger than a slice
        rs.appendRow({Variant(10000 + i), Variant("new"), Variant::null(), Variant("n")});
    // deleteRow counts only rows still visible, so indices shift after each delete. First index 0
    // (ID 0) goes, then index 3 (ID 4), then index 6 (ID 8), and so on.
    for (int i = 0; i < 500; ++i)
        rs.deleteRow(i * 3);
    return rs.saveXml();
}

TEST(RowsetLoad, LargeDocumentsLoadAlikeInSlicesAndWhole)
{
    const std::string base = largeDocumentWithChanges();
    ASSERT_GT(base.size(), 512u * 1024); // well above the size that is read in slices
    // The search starts at the middle, so each edit lands deep among the rows, far from the head.
    // If nothing is found, the copy comes back unchanged after a failed expectation.
    auto replaceFirst = [](std::string s, const std::string &from, const std::string &to) {
        size_t p = s.find(from, s.size() / 2);
        EXPECT_NE(p, std::string::npos) << from;
        return p == std::string::npos ? s : s.replace(p, from.size(), to);
    };
    const struct {
        const char *name;
        std::string doc;
    } cases[] = {
        {"as written", base},
        {"with a BOM", "\xEF\xBB\xBF" + base},
        {"raw '>' and '/' inside values", [&] {
             std::string s = base;
             // The writer escapes '>' as a character reference, as the searched text shows. Both
             // '>' and '/' are legal raw in attribute values. The 9 is the length of the searched
             // text.
             for (size_t p = 0; (p = s.find("a&#x3e;b/", p)) != std::string::npos;)
                 s.replace(p, 9, "a>b/");
             return s;
         }()},
        {"hierarchical child rows", replaceFirst(base, "/>\r\n\t<z:row", "><Child x='1'/><Child x='2'>t</Child></z:row>\r\n\t<z:row")},
        {"a comment among the rows", replaceFirst(base, "\r\n\t<z:row", "<!-- a < b -->\r\n\t<z:row")},
        {"a CDATA section", replaceFirst(base, "\r\n\t<z:row", "<![CDATA[<z:row ID='9'/>]]>\r\n\t<z:row")},
        {"text between rows", replaceFirst(base, "\r\n\t<z:row", " stray > text \r\n\t<z:row")},
        {"an XML declaration", "<?xml version='1.0' encoding='utf-8'?>\r\n" + base},
        {"another element after rs:data", replaceFirst(base, "</rs:data>", "</rs:data><extra/>")},
        {"a double-quoted, one-line copy", [&] {
             // Every line break is dropped and every single quote becomes a double quote. The
             // loaded values must still match the original.
             std::string s;
             for (char c : base)
                 if (c != '\r' && c != '\n')
                     s += c == '\'' ? '"' : c;
             return s;
         }()},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Rowset sliced, whole;
        ASSERT_EQ(sliced.load(tc.doc), "");
        // The UTF-8 BOM is stripped before converting, so the UTF-16 copy carries the same
        // content. rfind at position 0 is a prefix test.
        ASSERT_EQ(whole.load(toUtf16(tc.doc.rfind("\xEF\xBB\xBF", 0) == 0 ? tc.doc.substr(3) : tc.doc, false)), "");
        EXPECT_EQ(states(sliced), states(whole));
        // The documents are compared with == so that a failure does not print two large documents.
        EXPECT_TRUE(sliced.saveXml() == whole.saveXml());
    }
    Rowset rs;
    ASSERT_EQ(rs.load(base), "");
    // 6000 original rows, minus 500 pending deletes that are not counted, plus 3000 inserts.
    EXPECT_EQ(rs.rowCount(), 5500 + 3000);
    EXPECT_EQ(rs.value(0, 0), Variant(1)); // row 0 is a pending delete
    EXPECT_EQ(rs.value(0, 3), Variant("a>b/ & 'q'"));
    // After the shifting deletes the visible IDs run 1, 2, 3, 5, 6, 7, 9. Index 6 is ID 9, a
    // multiple of 9, so its note is null.
    EXPECT_EQ(rs.value(6, 0), Variant(9));
    EXPECT_TRUE(rs.value(6, 3).isNull());
}

// A small document with every column type and every kind of pending change.
std::string everyTypeDocumentWithChanges()
{
    std::vector<TypeSamples> types = everyType();
    std::vector<Column> cols;
    for (const TypeSamples &t : types)
        cols.push_back(t.column);
    Rowset rs;
    rs.create(cols);
    for (int r = 0; r < 6; ++r) {
        std::vector<Variant> vals;
        for (const TypeSamples &t : types)
            vals.push_back(t.values[static_cast<size_t>(r) % t.values.size()]);
        rs.appendRow(vals);
    }
    rs.acceptChanges();
    rs.setValue(0, 9, Variant::null());
    rs.setValue(0, 25, Variant("updated 药品"));
    rs.deleteRow(2);
    // Only the first two columns are given for this inserted row.
    rs.appendRow({Variant(std::int8_t(42)), Variant::null()});
    return rs.saveXml();
}

// Feeds doc to a loader in pieces whose sizes next() gives.
template <typename Next>
bool loadInPieces(const std::string &doc, Next next, Rowset &out)
{
    RowsetLoader loader;
    for (size_t at = 0; at < doc.size();) {
        // The last piece is clamped to what is left, so next() may ask for more than remains.
        const size_t n = std::min(next(), doc.size() - at);
        // A refused piece ends the load at once, and out is not touched.
        if (!loader.feed(std::string_view(doc).substr(at, n)))
            return false;
        at += n;
    }
    // finish is what moves the parsed rows into out, and only after all pieces are fed.
    return loader.finish(out);
}

TEST(RowsetLoad, PiecesOfAnySizeLoadLikeTheWholeDocument)
{
    const std::string small = everyTypeDocumentWithChanges();
    const std::string large = largeDocumentWithChanges();
    // A fixed seed makes the random piece sizes the same on every run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    const struct {
        const char *name;
        // These are references: small and large outlive the cases array.
        const std::string &doc;
        std::function<size_t()> next;
    } cases[] = {
        {"one byte at a time", small, [] { return size_t(1); }},
        {"random small pieces", small, [&] { return size_t(random() % 300 + 1); }},
        {"in one piece", large, [&] { return large.size(); }},
        {"random pieces of a large document", large, [&] { return size_t(random() % 70000 + 1); }},
        {"pieces of 3 bytes", large, [] { return size_t(3); }},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Rowset pieces, whole;
        ASSERT_TRUE(loadInPieces(tc.doc, tc.next, pieces)) << "the loader stopped";
        ASSERT_EQ(whole.load(toUtf16(tc.doc, false)), ""); // UTF-16 goes through one DOM
        EXPECT_EQ(states(pieces), states(whole));
        EXPECT_TRUE(pieces.saveXml() == whole.saveXml());
        // Saving the loaded rowset must give back the input byte for byte, pending changes
        // included.
        EXPECT_TRUE(pieces.saveXml() == tc.doc);
    }
}

TEST(RowsetLoad, TwoPiecesCutAnywhereLoadLikeOne)
{
    Rowset rs = threeRows();
    rs.setValue(0, 1, Variant("一 & <changed>"));
    rs.setValue(1, 2, Variant::null());
    rs.deleteRow(2);
    rs.appendRow({Variant(4), Variant("four 四")});
    const std::string doc = rs.saveXml();
    const std::string expected = doc;
    // Cuts run from 0 to the full size inclusive, so an empty first or second piece is fed too.
    for (size_t cut = 0; cut <= doc.size(); ++cut) {
        SCOPED_TRACE(cut);
        RowsetLoader loader;
        ASSERT_TRUE(loader.feed(std::string_view(doc).substr(0, cut)));
        ASSERT_TRUE(loader.feed(std::string_view(doc).substr(cut)));
        Rowset pieces;
        ASSERT_TRUE(loader.finish(pieces));
        ASSERT_EQ(pieces.saveXml(), expected);
    }
}

TEST(RowsetLoad, ACutDocumentLoadsNoRows)
{
    const std::string doc = everyTypeDocumentWithChanges();
    // Every place in the head and the first rows, then places all through.
    for (size_t cut = 0; cut < doc.size(); cut += cut < 4000 ? 1 : doc.size() / 300) {
        SCOPED_TRACE(cut);
        RowsetLoader loader;
        // Whatever feed returns is ignored here: only finish must fail, since no cut document is
        // complete.
        loader.feed(std::string_view(doc).substr(0, cut / 2));
        loader.feed(std::string_view(doc).substr(cut / 2, cut - cut / 2));
        Rowset rs;
        // The target already has a column, to show that a failed finish leaves it alone.
        // Rowset::load, by contrast, empties the rowset on failure, as the first test checks.
        rs.create({makeColumn("kept", ColumnType::Integer)});
        EXPECT_FALSE(loader.finish(rs));
        ASSERT_EQ(rs.columns().size(), 1u); // left alone
    }
}

TEST(RowsetLoad, ErrorsDeepInsideLargeDocuments)
{
    const std::string base = largeDocumentWithChanges();
    // The first row with ID 3000, deep in the original rows. The replaced length 16 is that of the
    // searched tag start.
    const size_t middle = base.find("<z:row ID='3000'");
    ASSERT_NE(middle, std::string::npos);
    const struct {
        const char *name;
        std::string doc;
        const char *expected;
    } cases[] = {
        {"bad value", std::string(base).replace(middle, 16, "<z:row ID='x300'"), "'x300' is not a valid int value"},
        {"broken tag", std::string(base).replace(middle, 16, "<z:row ID='3000"), "not well-formed"},
        {"unclosed insert group", std::string(base).replace(base.find("\t</rs:insert>"), 13, ""), "not well-formed"},
        {"truncated", base.substr(0, base.size() - 20), "not well-formed"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Rowset rs;
        std::string error = rs.load(tc.doc);
        EXPECT_NE(error.find(tc.expected), std::string::npos) << error;
        EXPECT_EQ(rs.rowCount(), 0);
    }
    Rowset rs; // the row number counts every row before it, in document order
    std::string error = rs.load(cases[0].doc);
    Rowset whole;
    // The sliced UTF-8 load and the whole UTF-16 load must give the same error text, row number
    // included.
    EXPECT_EQ(error, whole.load(toUtf16(cases[0].doc, true)));
}

// ---- streaming writer -----------------------------------------------------------------------

TEST(RowsetWriterTest, BothRowApisWriteWhatTheRowsetWrites)
{
    std::vector<Column> cols = {makeColumn("编号", ColumnType::Integer), makeColumn("名称", ColumnType::VarWChar, 40),
                                makeColumn("金额", ColumnType::Currency), makeColumn("Given Name", ColumnType::VarChar, 10)};
    const std::vector<std::vector<Variant>> rows = {
        {Variant(1), Variant("阿司匹林 <100mg>"), Variant::currency(123400), Variant("x'y")},
        {Variant(2), Variant::null(), Variant::currency(-5), Variant("tab\there")},
    };
    Rowset rs;
    rs.create(cols);
    for (const auto &r : rows)
        rs.appendRow(r);
    rs.acceptChanges();
    // The rowset's own output is the reference, and both writer paths must match it byte for byte.
    const std::string expected = rs.saveXml();

    std::string byValues;
    // The writer appends into the string it is given, as the prefix case below shows.
    RowsetWriter w1(byValues);
    w1.begin(cols);
    for (const auto &r : rows)
        w1.row(r);
    w1.end();
    EXPECT_EQ(byValues, expected);

    std::string byCells;
    RowsetWriter w2(byCells);
    w2.begin(cols);
    w2.beginRow();
    // cell takes the value's text as it would appear in the document; cellValue takes a Variant
    // and formats it.
    w2.cell(0, "1");
    w2.cell(1, "阿司匹林 <100mg>");
    w2.cellValue(2, Variant::currency(123400));
    w2.cell(3, "x'y");
    w2.endRow();
    w2.beginRow();
    w2.cell(0, "2");
    w2.cellValue(1, Variant::null()); // left out
    // This is the text of currency(-5): currency is held in units of 1/10000, so -5 is -0.0005.
    w2.cell(2, "-0.0005");
    w2.cell(3, "tab\there");
    w2.endRow();
    w2.end();
    EXPECT_EQ(byCells, expected);
    // A name with a space is written under a generated name taken from its index, with the real
    // name kept in rs:name.
    EXPECT_NE(byCells.find("<s:AttributeType name='c3' rs:name='Given Name'"), std::string::npos);

    std::string appended = "prefix";
    RowsetWriter w3(appended);
    w3.begin(cols, false);
    w3.end();
    // With false as the second argument, the document still starts right after whatever the string
    // held.
    EXPECT_EQ(appended.rfind("prefix<xml ", 0), 0u);
    // Even with no rows, the schema is written in full.
    EXPECT_NE(appended.find("<s:ElementType name='row' content='eltOnly'>"), std::string::npos);
}

// ---- speed ----------------------------------------------------------------------------------

// 14 columns with Chinese names, as the server sends outpatient records.
std::string bigDocument(int rows)
{
    // names and types are parallel arrays, one entry per column.
    const char *names[] = {"编号", "病人姓名", "性别", "年龄", "身份证号", "就诊日期", "科室名称",
                           "医生姓名", "诊断", "药品金额", "检查金额", "报销比例", "是否住院", "备注"};
    const ColumnType types[] = {ColumnType::Integer, ColumnType::VarWChar, ColumnType::VarWChar, ColumnType::SmallInt,
                                ColumnType::VarChar, ColumnType::DBTimeStamp, ColumnType::VarWChar,
                                ColumnType::VarWChar, ColumnType::VarWChar, ColumnType::Currency,
                                ColumnType::Numeric, ColumnType::Double, ColumnType::Boolean, ColumnType::VarWChar};
    std::vector<Column> cols;
    for (size_t i = 0; i < 14; ++i) {
        // Every column is given size 50.
        cols.push_back(makeColumn(names[i], types[i], 50));
        // Only the Numeric column gets precision 12 and scale 2.
        if (types[i] == ColumnType::Numeric) {
            cols.back().precision = 12;
            cols.back().scale = 2;
            cols.back().hasScale = true;
        }
    }
    std::string out;
    // About 420 bytes per row are reserved, so the string rarely grows while writing.
    out.reserve(static_cast<size_t>(rows) * 420);
    RowsetWriter w(out);
    w.begin(cols);
    char buf[64];
    for (int r = 0; r < rows; ++r) {
        w.beginRow();
        w.cell(0, std::to_string(r + 1));
        w.cell(1, r % 2 ? "张三丰" : "李四光明");
        w.cell(2, r % 2 ? "男" : "女");
        w.cell(3, std::to_string(r % 90));
        // An 18-character ID: ten fixed digits, then the row number zero-padded to eight.
        std::snprintf(buf, sizeof buf, "4101021980%08d", r);
        w.cell(4, buf);
        // The month cycles 1–12, the day 1–28 and the minute 0–59, so every date is valid.
        std::snprintf(buf, sizeof buf, "2024-%02d-%02dT08:%02d:00", r % 12 + 1, r % 28 + 1, r % 60);
        w.cell(5, buf);
        w.cell(6, "内科门诊");
        w.cell(7, "王医生");
        w.cell(8, r % 3 ? "上呼吸道感染" : "高血压病（原发性）");
        // For r = 10 this is 10 * 10000 + 10 * 100 = 101000, which the load test expects back.
        w.cellValue(9, Variant::currency((r % 1000) * 10000LL + (r % 100) * 100));
        // When r % 1000 is 0, the text has no integer part and the extra argument is unused. For r
        // = 1000 that gives ".00", which loads as 0.00. For r = 10 it gives "10.10".
        std::snprintf(buf, sizeof buf, r % 1000 ? "%d.%02d" : ".%02d", r % 1000, r % 100);
        w.cell(10, buf);
        w.cell(11, "0.65000000000000002");
        w.cell(12, r % 5 ? "False" : "True");
        // Every fourth row, from row 0, leaves this cell out, so row 4 loads it as null.
        if (r % 4)
            w.cell(13, "复诊，注意休息");
        w.endRow();
    }
    w.end();
    return out;
}

TEST(RowsetSpeed, LoadsALargeRowsetCorrectly)
{
    const std::string doc = bigDocument(5000);
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    ASSERT_EQ(rs.rowCount(), 5000);
    EXPECT_EQ(rs.columns()[1].name, "病人姓名");
    // Row 4999 holds r = 4999, whose ID is r + 1.
    EXPECT_EQ(rs.value(4999, 0), Variant(5000));
    // Row 3 has r % 3 == 0, so it gets the second diagnosis.
    EXPECT_EQ(rs.value(3, 8), Variant("高血压病（原发性）"));
    EXPECT_TRUE(rs.value(4, 13).isNull());
    EXPECT_EQ(rs.value(10, 10), Variant::decimal("10.10"));
    EXPECT_EQ(rs.value(1000, 10), Variant::decimal("0.00"));
    EXPECT_EQ(rs.value(10, 9), Variant::currency(101000));
    EXPECT_TRUE(rs.saveXml() == doc); // not EXPECT_EQ: no megabyte diff on failure
}

// Manual benchmark: --gtest_also_run_disabled_tests --gtest_filter='*LoadWithinTwiceABareParse*'
TEST(RowsetSpeed, DISABLED_LoadWithinTwiceABareParse)
{
    const int rows = 100000;
    const std::string doc = bigDocument(rows);
    using Clock = std::chrono::steady_clock;
    // The best of five runs is kept, so one slow run from outside noise does not count.
    auto best = [](auto &&f) {
        double bestMs = 1e100;
        for (int i = 0; i < 5; ++i) {
            auto t0 = Clock::now();
            f();
            bestMs = std::min(bestMs, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        return bestMs;
    };
    const double parseMs = best([&] {
        pugi::xml_document d;
        // The baseline is a plain pugixml parse with only CDATA and escape handling, with no
        // rowset built.
        ASSERT_TRUE(d.load_buffer(doc.data(), doc.size(), pugi::parse_cdata | pugi::parse_escapes));
    });
    const double loadMs = best([&] {
        Rowset rs;
        ASSERT_EQ(rs.load(doc), "");
        ASSERT_EQ(rs.rowCount(), rows);
    });
    Rowset loaded;
    ASSERT_EQ(loaded.load(doc), "");
    std::string saved;
    const double saveMs = best([&] { saved = loaded.saveXml(); });
    std::string written;
    const double writeMs = best([&] { written = bigDocument(rows); }); // cell texts partly made with snprintf
    std::printf("document %.1f MB: bare parse %.1f ms, load %.1f ms (%.2fx), save %.1f ms, writer %.1f ms\n",
                doc.size() / 1e6, parseMs, loadMs, loadMs / parseMs, saveMs, writeMs);
    // Loading, including building the rowset, must take less than twice the bare parse.
    EXPECT_LT(loadMs, 2.0 * parseMs);
}

} // namespace
