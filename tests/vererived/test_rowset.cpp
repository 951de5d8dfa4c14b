// Tests of the rowset engine: the real library-written sample documents,
// value texts by type, round trips of every column type and pending state,
// column-name aliases, the change document, merging returned rows, and the
// streaming writer.

#include "vererived/rowset.h"

#include "common/codepage.h"
#include "common/format.h"
#include "vererived/dataset.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>

namespace {

using namespace vv;
namespace fs = std::filesystem;

// ---- helpers ------------------------------------------------------------------

std::optional<std::string> readSample(std::string_view prefix)
{
    fs::path dir = fs::path(QLNB_SAMPLES_DIR) / "adoxml";
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return std::nullopt;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".xml") {
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            return ss.str();
        }
    }
    return std::nullopt;
}

#define SAMPLE_OR_SKIP(var, prefix)                                                                                    \
    std::optional<std::string> var##_opt = readSample(prefix);                                                         \
    if (!var##_opt)                                                                                                    \
        GTEST_SKIP() << "sample " << (prefix) << " not found under " << QLNB_SAMPLES_DIR;                            \
    const std::string &var = *var##_opt

double ole(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
{
    common::DateTime dt;
    dt.date = {y, mo, d};
    dt.hour = h;
    dt.minute = mi;
    dt.second = s;
    dt.millisecond = ms;
    return common::toOleDate(dt);
}

// One letter per visible row: '.' unchanged, 'U' updated, 'I' inserted.
std::string states(const Rowset &rs)
{
    std::string s;
    for (int r = 0; r < rs.rowCount(); ++r) {
        switch (rs.rowState(r)) {
        case RowState::Unchanged: s += '.'; break;
        case RowState::Updated: s += 'U'; break;
        case RowState::Inserted: s += 'I'; break;
        case RowState::Deleted: s += 'D'; break;
        }
    }
    return s;
}

std::string column(const Rowset &rs, int col)
{
    std::string s;
    for (int r = 0; r < rs.rowCount(); ++r) {
        if (r)
            s += ',';
        const Variant &v = rs.value(r, col);
        s += v.isNull() ? "NULL" : v.toString();
    }
    return s;
}

// Removes the library's wrapping of long lines: a CRLF plus tabs inside a
// start tag (followed by a blank) or inside a bin.hex value (followed by a
// hex digit).
std::string unwrapLines(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 3, "\r\n\t") == 0) {
            size_t j = i + 2;
            while (j < s.size() && s[j] == '\t')
                ++j;
            char next = j < s.size() ? s[j] : '\0';
            if (next == ' ' || (next >= '0' && next <= '9') || (next >= 'a' && next <= 'f')) {
                i = j;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

std::string utf16leToUtf8(const std::string &bytes)
{
    std::u16string u;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) // skip the BOM
        u += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return common::utf16ToUtf8(u);
}

std::string toUtf16(const std::string &utf8, bool bigEndian)
{
    std::u16string u = common::utf8ToUtf16(utf8);
    std::string out = bigEndian ? std::string("\xFE\xFF") : std::string("\xFF\xFE");
    for (char16_t c : u) {
        char hi = static_cast<char>(c >> 8), lo = static_cast<char>(c & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    }
    return out;
}

size_t countOf(const std::string &s, std::string_view what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size()))
        ++n;
    return n;
}

// Same columns, same visible rows with the same states, values and originals.
void expectSameRowset(const Rowset &a, const Rowset &b)
{
    ASSERT_EQ(a.columns().size(), b.columns().size());
    for (size_t i = 0; i < a.columns().size(); ++i) {
        const Column &x = a.columns()[i], &y = b.columns()[i];
        SCOPED_TRACE("column " + x.name);
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.type, y.type);
        EXPECT_EQ(x.nullable, y.nullable);
        EXPECT_EQ(x.maybeNull, y.maybeNull);
        EXPECT_EQ(x.keyColumn, y.keyColumn);
        EXPECT_EQ(x.precision, y.precision);
        EXPECT_EQ(x.baseTable, y.baseTable);
    }
    ASSERT_EQ(a.rowCount(), b.rowCount());
    EXPECT_EQ(states(a), states(b));
    for (int r = 0; r < a.rowCount(); ++r)
        for (int c = 0; c < static_cast<int>(a.columns().size()); ++c) {
            SCOPED_TRACE("row " + std::to_string(r) + " column " + a.columns()[static_cast<size_t>(c)].name);
            EXPECT_EQ(a.value(r, c), b.value(r, c)) << a.value(r, c).toString() << " vs " << b.value(r, c).toString();
            EXPECT_EQ(a.originalValue(r, c), b.originalValue(r, c));
        }
}

Column makeColumn(std::string name, ColumnType type, std::int64_t maxLength = 0)
{
    Column c;
    c.name = std::move(name);
    c.type = type;
    c.maxLength = maxLength;
    c.nullable = true;
    c.write = true;
    return c;
}

constexpr const char *kHead = "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'"
                              " xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'"
                              " xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'>";

// ---- the library-written samples ------------------------------------------------

struct SampleCase {
    const char *prefix;
    size_t columns;
    const char *states;  // visible rows
    bool sameAsLibrary;  // our save equals the file (after unwrapping its long lines)
};

const SampleCase kSamples[] = {
    {"01-", 7, "UU..II", true},  {"02-", 2, "U.I", true}, {"03-", 5, "U.I", true},
    {"04-", 5, "II", true},      {"05-", 2, "U.I", true}, {"06-", 2, "......", true},
    {"07-", 4, "U.I", false},    {"08-", 2, "U.I", true}, {"09-", 3, "UI", true},
    {"10-", 2, "...", false},    {"11-", 5, "..............", false},
};

class SampleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleTest, LoadsSavesLikeTheLibraryAndRoundTrips)
{
    const SampleCase &sc = GetParam();
    SAMPLE_OR_SKIP(doc, sc.prefix);
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    EXPECT_TRUE(rs.isLoaded());
    EXPECT_EQ(rs.columns().size(), sc.columns);
    EXPECT_EQ(states(rs), sc.states);

    std::string saved = rs.saveXml();
    if (sc.sameAsLibrary) {
        std::string expected = doc.rfind("\xFF\xFE", 0) == 0 ? utf16leToUtf8(doc) : doc;
        EXPECT_EQ(saved, unwrapLines(expected));
    }
    // Our output is well-formed for any XML parser and reads back the same.
    pugi::xml_document strict;
    EXPECT_TRUE(strict.load_string(saved.c_str(), pugi::parse_default));
    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    expectSameRowset(rs, again);
    EXPECT_EQ(again.saveXml(), saved);
}

// Shown by the test runner for each instance.
void PrintTo(const SampleCase &c, std::ostream *os)
{
    *os << c.prefix << "*.xml";
}

INSTANTIATE_TEST_SUITE_P(Samples, SampleTest, ::testing::ValuesIn(kSamples),
                         [](const auto &info) { return std::string("s") + std::string(info.param.prefix, 2); });

TEST(RowsetSamples, MultipleChangesKeepOriginalsForcenullAndHiddenDeletes)
{
    SAMPLE_OR_SKIP(doc, "01-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    const auto &cols = rs.columns();
    EXPECT_EQ(cols[0].type, ColumnType::Integer);
    EXPECT_EQ(cols[1].type, ColumnType::VarWChar);
    EXPECT_EQ(cols[1].maxLength, 80);
    EXPECT_EQ(cols[3].type, ColumnType::Numeric);
    EXPECT_EQ(cols[3].precision, 18);
    EXPECT_EQ(cols[3].scale, 4);
    EXPECT_EQ(cols[4].type, ColumnType::DBTimeStamp);
    EXPECT_EQ(cols[5].type, ColumnType::VarBinary);
    EXPECT_EQ(cols[6].type, ColumnType::Boolean);
    EXPECT_FALSE(cols[0].nullable);
    EXPECT_TRUE(cols[1].nullable);
    EXPECT_FALSE(cols[1].maybeNull);

    EXPECT_EQ(column(rs, 0), "1,3,4,6,7,8"); // deleted rows 2 and 5 are hidden
    // Row 1: the changed row lists ID, M01_TEXT, M03_NUM, M05_BIN; the rest comes from the original.
    EXPECT_EQ(rs.value(0, 1), Variant("r1_p1_한글_<&'>"));
    EXPECT_EQ(rs.originalValue(0, 1), Variant("r1_p0_한글_<&'>"));
    EXPECT_EQ(rs.value(0, 2), Variant(100));
    EXPECT_EQ(rs.value(0, 3), Variant::decimal("1001.1234"));
    EXPECT_EQ(rs.originalValue(0, 3), Variant::decimal("1000.1234"));
    EXPECT_EQ(rs.value(0, 4), Variant::dateTime(ole(2001, 2, 2, 1, 3, 0)));
    EXPECT_EQ(rs.value(0, 5), Variant::bytes(std::string("\x01\x01\xde\xad", 4)));
    EXPECT_EQ(rs.originalValue(0, 5), Variant::bytes(std::string("\x01\x00\xde\xad", 4)));
    EXPECT_EQ(rs.value(0, 6), Variant(false));
    EXPECT_EQ(rs.value(2, 6), Variant(true));
    EXPECT_TRUE(rs.value(3, 5).isNull()); // row 6 has no M05_BIN
    EXPECT_TRUE(rs.value(4, 1).isNull()); // inserted row 7: rs:forcenull='M01_TEXT'
    EXPECT_EQ(rs.value(4, 2), Variant(703));
    EXPECT_TRUE(rs.hasChanges());
    // Every row in storage order, as a change document is applied.
    std::string all;
    for (int r = 0; r < rs.allRowCount(); ++r)
        all += ".IUD"[static_cast<int>(rs.allRowState(r))];
    EXPECT_EQ(all, "UU..IIDD");
    EXPECT_EQ(rs.allValue(6, 0), Variant(2));
    EXPECT_EQ(rs.allOriginalValue(0, 3), Variant::decimal("1000.1234"));
    std::string assigned;
    for (int c = 0; c < 7; ++c)
        assigned += rs.allAssigned(0, c) ? 'a' : '-';
    EXPECT_EQ(assigned, "aa-a-a-");             // the changed row's attributes
    EXPECT_TRUE(rs.allAssigned(4, 1));           // rs:forcenull in the insert
    EXPECT_FALSE(rs.allAssigned(6, 0));          // deletes assign nothing
    EXPECT_THROW(rs.allValue(8, 0), std::out_of_range);
    std::string kinds;
    rs.buildDelta(kinds);
    EXPECT_EQ(kinds, "1123");
    std::string delta;
    ASSERT_EQ(Rowset::reduceToChanges(doc, delta, kinds), "");
    EXPECT_EQ(kinds, "1123");

    Rowset cancelled = rs.copy();
    cancelled.cancelChanges();
    EXPECT_EQ(column(cancelled, 0), "1,3,4,6,2,5");
    EXPECT_EQ(states(cancelled), "......");
    EXPECT_EQ(cancelled.value(0, 1), Variant("r1_p0_한글_<&'>"));
    EXPECT_TRUE(cancelled.value(5, 6).isNull()); // deleted row 5 had no M06_BOOL

    rs.acceptChanges();
    EXPECT_EQ(column(rs, 0), "1,3,4,6,7,8");
    EXPECT_EQ(states(rs), "......");
    EXPECT_FALSE(rs.hasChanges());
    EXPECT_EQ(rs.value(0, 3), Variant::decimal("1001.1234"));
}

TEST(RowsetSamples, ForcenullEmptyStringAndNullStates)
{
    SAMPLE_OR_SKIP(doc, "02-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    EXPECT_EQ(rs.columns()[1].type, ColumnType::VarChar);
    EXPECT_EQ(rs.columns()[1].maxLength, 120);
    EXPECT_TRUE(rs.value(0, 1).isNull());                // set to NULL by the update
    EXPECT_EQ(rs.originalValue(0, 1), Variant(""));      // an empty string is not NULL
    EXPECT_EQ(rs.value(0, 0), Variant(1));               // untouched column from the original
    EXPECT_TRUE(rs.value(1, 1).isNull());                // unchanged row, attribute absent
    EXPECT_TRUE(rs.value(2, 1).isNull());                // insert with forcenull
    EXPECT_EQ(rs.value(2, 0), Variant(4));
}

TEST(RowsetSamples, AliasedColumnNamesUseRsName)
{
    SAMPLE_OR_SKIP(doc, "03-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    const char *names[] = {"ID", "Field Space Text", "1LeadingInteger", "Name-With-Dash", "한글 필드"};
    const char *xmlNames[] = {"ID", "c1", "c2", "c3", "c4"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rs.columns()[i].name, names[i]);
        EXPECT_EQ(rs.columns()[i].xmlName, xmlNames[i]);
    }
    EXPECT_EQ(rs.columnIndex("field space text"), 1);
    EXPECT_EQ(rs.columnIndex("c1"), -1);
    EXPECT_EQ(rs.value(0, 1), Variant("alpha-updated"));
    EXPECT_EQ(rs.value(0, 2), Variant(11));
    EXPECT_EQ(rs.originalValue(0, 4), Variant("한글_1_값"));
    EXPECT_EQ(rs.value(2, 3), Variant("dash-four"));
}

TEST(RowsetSamples, BooleanCurrencyFloatDateInserts)
{
    SAMPLE_OR_SKIP(doc, "04-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    const ColumnType types[] = {ColumnType::Integer, ColumnType::Boolean, ColumnType::Currency, ColumnType::Double,
                                ColumnType::Date};
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(rs.columns()[i].type, types[i]) << i;
    EXPECT_EQ(rs.value(0, 1), Variant(true));
    EXPECT_EQ(rs.value(0, 2), Variant::currency(12345600));
    EXPECT_EQ(rs.value(0, 3), Variant(3.14159));
    EXPECT_EQ(rs.value(0, 4), Variant::dateTime(ole(2001, 2, 3, 4, 5, 6)));
    EXPECT_EQ(rs.value(1, 0), Variant(-2));
    EXPECT_EQ(rs.value(1, 1), Variant(false));
    EXPECT_EQ(rs.value(1, 2), Variant::currency(-78900));
    EXPECT_EQ(rs.value(1, 3), Variant(-0.25));
    EXPECT_EQ(rs.value(1, 4), Variant::dateTime(ole(1999, 12, 31, 23, 59, 58)));
}

TEST(RowsetSamples, FixedCharKeepsPadding)
{
    SAMPLE_OR_SKIP(doc, "05-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    const Column &c = rs.columns()[1];
    EXPECT_EQ(c.type, ColumnType::Char);
    EXPECT_TRUE(c.fixedLength);
    EXPECT_EQ(c.maxLength, 12);
    EXPECT_EQ(rs.value(0, 1), Variant("twelve-char "));
    EXPECT_EQ(rs.originalValue(0, 1), Variant(std::string(12, ' ')));
    EXPECT_EQ(rs.value(0, 0), Variant(1));
}

TEST(RowsetSamples, NumericWithoutLeadingZeroAndNull)
{
    SAMPLE_OR_SKIP(doc, "06-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    EXPECT_EQ(rs.columns()[1].precision, 9);
    EXPECT_EQ(rs.columns()[1].scale, 2);
    EXPECT_EQ(column(rs, 1), "-12345.67,-1.23,0.00,1.23,12345.67,NULL");
    EXPECT_EQ(rs.value(2, 1).type(), VarType::Decimal);
}

TEST(RowsetSamples, RawTabCrLfSurviveAndAreWrittenAsReferences)
{
    SAMPLE_OR_SKIP(doc, "07-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    EXPECT_EQ(rs.columns()[1].type, ColumnType::VarChar);
    EXPECT_EQ(rs.columns()[2].type, ColumnType::VarWChar);
    EXPECT_EQ(rs.columns()[3].type, ColumnType::LongVarWChar);
    const std::string marks = "\"dq\"|'sq'|<&>|tab\tcr\rlf\nend";
    EXPECT_EQ(rs.originalValue(0, 1), Variant("row=1|phase=0|" + marks));
    EXPECT_EQ(rs.value(0, 1), Variant("row=1|phase=1|" + marks));
    EXPECT_EQ(rs.value(0, 2), Variant("row=1|phase=1|" + marks + "|wide=한글_값_€"));
    const std::string longText = rs.value(0, 3).rawString();
    EXPECT_NE(longText.find("|part=1\r\nrow=1|phase=1|"), std::string::npos);
    EXPECT_EQ(longText.substr(longText.size() - 10), "|part=18\r\n");
    EXPECT_TRUE(rs.value(1, 1).isNull()); // row 3 holds only its ID

    const std::string saved = rs.saveXml();
    EXPECT_NE(saved.find("tab&#x9;cr&#xD;lf&#xA;end"), std::string::npos);
    EXPECT_EQ(saved.find("tab\t"), std::string::npos);
}

TEST(RowsetSamples, WrappedBinHexIsJoined)
{
    SAMPLE_OR_SKIP(doc, "08-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    EXPECT_EQ(rs.columns()[1].type, ColumnType::LongVarBinary);
    EXPECT_TRUE(rs.columns()[1].isLong);
    const std::string orig = rs.originalValue(0, 1).rawString();
    ASSERT_EQ(orig.size(), 96u);
    EXPECT_EQ(orig.substr(0, 3), std::string("\x00\x13\x26", 3));
    EXPECT_EQ(orig.substr(orig.size() - 2), "\xfa\x0d");
    const std::string cur = rs.value(0, 1).rawString();
    ASSERT_EQ(cur.size(), 96u);
    EXPECT_EQ(cur.substr(0, 2), "\x6f\x82");
    EXPECT_EQ(cur.substr(cur.size() - 2), "\x69\x7c");
    EXPECT_EQ(rs.value(2, 1).rawString().substr(0, 2), "\x94\xa7");
}

TEST(RowsetSamples, Utf16AndOtherEncodingsLoadAlike)
{
    SAMPLE_OR_SKIP(doc, "09-");
    const std::string utf8 = utf16leToUtf8(doc);
    const struct {
        const char *name;
        std::string bytes;
    } encodings[] = {
        {"utf-16le with BOM (file)", doc},
        {"utf-16be with BOM", toUtf16(utf8, true)},
        {"utf-8 with BOM", "\xEF\xBB\xBF" + utf8},
        {"utf-8", utf8},
    };
    Rowset reference;
    ASSERT_EQ(reference.load(utf8), "");
    EXPECT_EQ(reference.value(0, 1), Variant("€ updated"));
    EXPECT_EQ(reference.originalValue(0, 1), Variant("한글 stream"));
    EXPECT_EQ(reference.value(1, 2), Variant("한글 inserted"));
    EXPECT_EQ(reference.columns()[2].type, ColumnType::LongVarWChar);
    for (const auto &e : encodings) {
        SCOPED_TRACE(e.name);
        Rowset rs;
        ASSERT_EQ(rs.load(e.bytes), "");
        expectSameRowset(reference, rs);
    }
}

TEST(RowsetSamples, ProviderMetadataKeyColumnsAndHierarchyIgnored)
{
    SAMPLE_OR_SKIP(doc, "10-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    ASSERT_EQ(rs.columns().size(), 2u); // the chapter (nested ElementType) is not a column
    const Column &id = rs.columns()[0];
    EXPECT_TRUE(id.writeUnknown);
    EXPECT_FALSE(id.write);
    EXPECT_TRUE(id.keyColumn);
    EXPECT_EQ(id.baseCatalog, "AdoRecordsetSales");
    EXPECT_EQ(id.baseSchema, "dbo");
    EXPECT_EQ(id.baseTable, "SalesCustomers");
    EXPECT_EQ(id.baseColumn, "CustomerId");
    EXPECT_EQ(id.precision, 10);
    EXPECT_FALSE(rs.columns()[1].keyColumn);
    EXPECT_EQ(rs.keyColumns(), "CustomerId");
    EXPECT_EQ(column(rs, 1), "고객 1 / Customer 1,고객 2 / Customer 2,고객 3 / Customer 3");

    // The provider's column definitions are written back as the library wrote them.
    const std::string saved = rs.saveXml();
    EXPECT_NE(saved.find("<s:AttributeType name='CustomerId' rs:number='1' rs:writeunknown='true' "
                         "rs:basecatalog='AdoRecordsetSales' rs:baseschema='dbo' rs:basetable='SalesCustomers' "
                         "rs:basecolumn='CustomerId' rs:keycolumn='true'>\r\n"
                         "\t\t\t<s:datatype dt:type='int' dt:maxLength='4' rs:precision='10' rs:fixedlength='true' "
                         "rs:maybenull='false'/>"),
              std::string::npos);
    EXPECT_NE(saved.find("<s:datatype dt:type='string' dt:maxLength='80' rs:maybenull='false'/>"), std::string::npos);
}

TEST(RowsetSamples, ReserialisedDoubleQuotedDocument)
{
    SAMPLE_OR_SKIP(doc, "11-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    const char *names[] = {"MonthYear", "Deposit", "Payment", "Description", "Projected"};
    const ColumnType types[] = {ColumnType::Date, ColumnType::Currency, ColumnType::Currency, ColumnType::VarChar,
                                ColumnType::Currency};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(rs.columns()[i].name, names[i]);
        EXPECT_EQ(rs.columns()[i].type, types[i]);
    }
    EXPECT_EQ(rs.columns()[3].maxLength, 2048);
    EXPECT_TRUE(rs.value(0, 0).isNull());
    EXPECT_TRUE(rs.value(0, 1).isNull());
    EXPECT_EQ(rs.value(0, 3), Variant("Starting Balance"));
    EXPECT_EQ(rs.value(0, 4), Variant::currency(1617100));
    EXPECT_EQ(rs.value(1, 0), Variant::dateTime(ole(2019, 4, 1)));
    EXPECT_EQ(rs.value(1, 1), Variant::currency(549500));
    EXPECT_EQ(rs.value(10, 3), Variant("Escrowed Tax Payment - County"));
    EXPECT_TRUE(rs.value(10, 1).isNull());
    EXPECT_EQ(rs.value(13, 4), Variant::currency(1617500));
}

// The documentation's fragment is rs:data alone: no schema, no namespace
// declarations. It does not load on its own; given a schema it does.
TEST(RowsetSamples, DocumentedFragmentNeedsASchema)
{
    SAMPLE_OR_SKIP(fragment, "12-");
    Rowset bare;
    std::string error = bare.load(fragment);
    EXPECT_NE(error.find("schema"), std::string::npos) << error;
    EXPECT_FALSE(bare.isLoaded());

    const std::string schema =
        "<s:Schema id='RowsetSchema'><s:ElementType name='row' content='eltOnly' rs:updatable='true'>"
        "<s:AttributeType name='ShipperID' rs:number='1' rs:keycolumn='true'><s:datatype dt:type='int'/></s:AttributeType>"
        "<s:AttributeType name='CompanyName' rs:number='2'><s:datatype dt:type='string' dt:maxLength='40'/></s:AttributeType>"
        "<s:AttributeType name='Phone' rs:number='3'><s:datatype dt:type='string' dt:maxLength='24'/></s:AttributeType>"
        "<s:extends type='rs:rowbase'/></s:ElementType></s:Schema>";
    Rowset rs;
    ASSERT_EQ(rs.load(std::string(kHead) + schema + fragment + "</xml>"), "");
    EXPECT_EQ(states(rs), ".UIII");
    EXPECT_EQ(column(rs, 0), "2,3,12,13,14");
    EXPECT_EQ(rs.value(1, 2), Variant("(503) 552-7134"));
    EXPECT_EQ(rs.originalValue(1, 2), Variant("(503) 555-9931"));
    EXPECT_EQ(rs.value(1, 1), Variant("Federal Shipping"));
    EXPECT_EQ(rs.keyColumns(), "ShipperID");
    rs.cancelChanges();
    EXPECT_EQ(column(rs, 0), "2,3,1");
}

// ---- schema forms -------------------------------------------------------------------

TEST(RowsetSchema, AlternativeFormsAndPrefixesResolveByUri)
{
    // Other prefixes for every namespace (and "s" bound to something else),
    // s:attribute references to definitions beside the ElementType, dt:type
    // on the AttributeType, a bare AttributeType, type aliases, double
    // quotes, an unknown row attribute, a hidden key column.
    const std::string doc =
        "<root xmlns:s=\"urn:not-the-schema\" xmlns:sch=\"uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882\""
        " xmlns:t=\"uuid:C2F41010-65B3-11d1-A29F-00AA00C14882\" xmlns:r=\"urn:schemas-microsoft-com:rowset\""
        " xmlns:row=\"#RowsetSchema\">\n"
        "<s:Schema id=\"Decoy\"/>\n"
        "<sch:Schema id=\"RowsetSchema\">\n"
        " <sch:AttributeType name=\"s1\" r:name=\"编号\" r:keycolumn=\"true\" r:hidden=\"true\" t:type=\"i4\"/>\n"
        " <sch:AttributeType name=\"s2\" r:name=\"Amount\"><sch:datatype t:type=\"r8\"/></sch:AttributeType>\n"
        " <sch:AttributeType name=\"s3\"/>\n"
        " <sch:ElementType name=\"row\" content=\"eltOnly\">\n"
        "  <sch:attribute type=\"s1\"/><sch:attribute type=\"s2\"/><sch:attribute type=\"s3\"/>\n"
        "  <sch:Extends type=\"r:rowbase\"/>\n"
        " </sch:ElementType>\n"
        "</sch:Schema>\n"
        "<r:data>\n"
        " <row:row s1=\"7\" s2=\"2.5\" s3=\"text\" unknown=\"ignored\"/>\n"
        " <r:insert><row:row s3=\"new\" r:forcenull=\"s2\"/></r:insert>\n"
        "</r:data>\n"
        "</root>";
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    ASSERT_EQ(rs.columns().size(), 3u);
    EXPECT_EQ(rs.columns()[0].name, "编号");
    EXPECT_EQ(rs.columns()[0].type, ColumnType::Integer);
    EXPECT_TRUE(rs.columns()[0].hidden);
    EXPECT_EQ(rs.columns()[1].type, ColumnType::Double);
    EXPECT_EQ(rs.columns()[2].type, ColumnType::VarWChar);
    EXPECT_EQ(rs.keyColumns(), "编号");
    EXPECT_EQ(states(rs), ".I");
    EXPECT_EQ(rs.value(0, 0), Variant(7));
    EXPECT_EQ(rs.value(0, 1), Variant(2.5));
    EXPECT_EQ(rs.value(0, 2), Variant("text"));
    EXPECT_TRUE(rs.value(1, 1).isNull());

    // Saved in the usual form, hidden and key marks kept, the forced NULL kept.
    const std::string saved = rs.saveXml();
    EXPECT_NE(saved.find("<s:AttributeType name='编号' rs:number='1' rs:keycolumn='true' rs:hidden='true'>"),
              std::string::npos);
    EXPECT_NE(saved.find("<z:row s3='new' rs:forcenull='Amount'/>"), std::string::npos);
    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    expectSameRowset(rs, again);
}

TEST(RowsetSchema, KeyColumnsJoinedBySemicolon)
{
    const struct {
        std::vector<bool> keys;
        const char *expected;
    } cases[] = {{{true, true, false}, "a;b"}, {{false, false, false}, ""}, {{false, true, true}, "b;c"}};
    for (const auto &tc : cases) {
        std::vector<Column> cols = {makeColumn("a", ColumnType::Integer), makeColumn("b", ColumnType::VarWChar, 10),
                                    makeColumn("c", ColumnType::Integer)};
        for (size_t i = 0; i < cols.size(); ++i)
            cols[i].keyColumn = tc.keys[i];
        Rowset rs;
        rs.create(cols);
        EXPECT_EQ(rs.keyColumns(), tc.expected);
        Rowset again; // the mark survives a save
        ASSERT_EQ(again.load(rs.saveXml()), "");
        EXPECT_EQ(again.keyColumns(), tc.expected);
    }
}

// ---- value texts ------------------------------------------------------------------------

Column typed(ColumnType t, int scale = 0)
{
    Column c = makeColumn("V", t, 16);
    c.scale = scale;
    c.hasScale = scale != 0;
    return c;
}

TEST(RowsetValues, FormatsLikeTheLibrary)
{
    const struct {
        Column column;
        Variant value;
        const char *text;
    } cases[] = {
        {typed(ColumnType::Integer), Variant(-2147483647), "-2147483647"},
        {typed(ColumnType::UnsignedBigInt), Variant(18446744073709551615ULL), "18446744073709551615"},
        {typed(ColumnType::TinyInt), Variant(std::int8_t(-128)), "-128"},
        {typed(ColumnType::Double), Variant(3.14159), "3.1415899999999999"},
        {typed(ColumnType::Double), Variant(-123456789.125), "-123456789.125"},
        {typed(ColumnType::Double), Variant(std::numeric_limits<double>::max()), "1.7976931348623157E+308"},
        {typed(ColumnType::Double), Variant(std::numeric_limits<double>::denorm_min()), "4.9406564584124654E-324"},
        {typed(ColumnType::Double), Variant(0.0), "0"},
        {typed(ColumnType::Double), Variant(-0.25), "-0.25"},
        {typed(ColumnType::Single), Variant(-12345.25f), "-12345.25"},
        {typed(ColumnType::Single), Variant(0.1f), "0.1"},
        {typed(ColumnType::Currency), Variant::currency(12345600), "1234.56"},
        {typed(ColumnType::Currency), Variant::currency(-78900), "-7.89"},
        {typed(ColumnType::Currency), Variant::currency(std::numeric_limits<std::int64_t>::max()),
         "922337203685477.5807"},
        {typed(ColumnType::Currency), Variant::currency(std::numeric_limits<std::int64_t>::min()),
         "-922337203685477.5808"},
        {typed(ColumnType::Currency), Variant::currency(0), "0"},
        {typed(ColumnType::Numeric, 2), Variant::decimal("0.00"), ".00"},
        {typed(ColumnType::Numeric, 4), Variant::decimal("-0.9999"), "-.9999"},
        {typed(ColumnType::Numeric, 4), Variant::decimal("1.2345"), "1.2345"},
        {typed(ColumnType::Numeric, 2), Variant::decimal("1.005"), "1.01"},
        {typed(ColumnType::Numeric, 2), Variant::decimal("-9.995"), "-10.00"},
        {typed(ColumnType::Numeric, 2), Variant::decimal("7"), "7.00"},
        {typed(ColumnType::Numeric), Variant::decimal("0"), "0"},
        {typed(ColumnType::Decimal), Variant::decimal("0"), "0"},
        {typed(ColumnType::Decimal), Variant::decimal("-0.9999999999999999999999999999"),
         "-0.9999999999999999999999999999"},
        {typed(ColumnType::VarNumeric), Variant::decimal("123456.789"), "123456.789"},
        {typed(ColumnType::Boolean), Variant(true), "True"},
        {typed(ColumnType::Boolean), Variant(false), "False"},
        {typed(ColumnType::Date), Variant::dateTime(ole(2019, 4, 1)), "2019-04-01T00:00:00"},
        {typed(ColumnType::Date), Variant::dateTime(ole(100, 1, 1)), "0100-01-01T00:00:00"},
        {typed(ColumnType::Date), Variant::dateTime(-1.5), "1899-12-29T12:00:00"},
        {typed(ColumnType::DBTimeStamp), Variant::dateTime(ole(2026, 1, 2, 3, 4, 5, 123)),
         "2026-01-02T03:04:05.123000000"},
        {typed(ColumnType::DBTimeStamp), Variant::dateTime(ole(2026, 1, 2, 3, 4, 5)), "2026-01-02T03:04:05"},
        {typed(ColumnType::DBDate), Variant::dateTime(ole(2038, 1, 19)), "2038-01-19"},
        {typed(ColumnType::DBTime), Variant::dateTime(ole(1899, 12, 30, 14, 30, 15)), "14:30:15"},
        {typed(ColumnType::Guid), Variant::guid("{01234567-89AB-CDEF-0123-456789ABCDEF}"),
         "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
        {typed(ColumnType::VarBinary), Variant::bytes(std::string("\x00\x13\xAB\xff", 4)), "0013abff"},
        {typed(ColumnType::VarWChar), Variant("a<&>'\"b"), "a<&>'\"b"}, // escaping belongs to the writer
        // Values of another kind are converted to the column's type.
        {typed(ColumnType::Integer), Variant("42"), "42"},
        {typed(ColumnType::Integer), Variant(41.6), "42"},
        {typed(ColumnType::Double), Variant(2), "2"},
        {typed(ColumnType::Currency), Variant(1.5), "1.5"},
        {typed(ColumnType::Currency), Variant(3), "3"},
        {typed(ColumnType::Numeric, 2), Variant(12.5), "12.50"},
        {typed(ColumnType::Numeric, 2), Variant::currency(-5000), "-.50"},
        {typed(ColumnType::Boolean), Variant(0), "False"},
        {typed(ColumnType::Guid), Variant("01234567-89ab-cdef-0123-456789abcdef"),
         "{01234567-89AB-CDEF-0123-456789ABCDEF}"},
        {typed(ColumnType::VarWChar), Variant(12), "12"},
        {typed(ColumnType::Integer), Variant::null(), ""},
        // Values that cannot be written as they are.
        {typed(ColumnType::Date), Variant::dateTime(1e300), "9999-12-31T23:59:59"},
        {typed(ColumnType::Date), Variant::dateTime(-1e300), "0001-01-01T00:00:00"},
        {typed(ColumnType::Numeric, 2), Variant::decimal("x'y"), "x'y"},
        {typed(ColumnType::Integer), Variant::dateTime(1e300), "1.0000000000000001E+300"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(varTypeName(tc.value.type())) + " -> " + tc.text);
        EXPECT_EQ(formatRowsetValue(tc.column, tc.value), tc.text);
    }
}

TEST(RowsetValues, ParsesEveryAcceptedForm)
{
    const struct {
        Column column;
        const char *text;
        Variant expected;
    } cases[] = {
        {typed(ColumnType::Integer), "+7", Variant(7)},
        {typed(ColumnType::Integer), " 42 ", Variant(42)},
        {typed(ColumnType::SmallInt), "-32768", Variant(std::int16_t(-32768))},
        {typed(ColumnType::UnsignedSmallInt), "65535", Variant(std::uint16_t(65535))},
        {typed(ColumnType::UnsignedTinyInt), "255", Variant(std::uint8_t(255))},
        {typed(ColumnType::UnsignedInt), "4294967295", Variant(4294967295u)},
        {typed(ColumnType::BigInt), "-9223372036854775808", Variant(std::numeric_limits<long long>::min())},
        {typed(ColumnType::UnsignedBigInt), "18446744073709551615", Variant(18446744073709551615ULL)},
        {typed(ColumnType::Double), "1.7976931348623157E+308", Variant(std::numeric_limits<double>::max())},
        {typed(ColumnType::Double), "-.5", Variant(-0.5)},
        {typed(ColumnType::Single), "1.401298464E-45", Variant(std::numeric_limits<float>::denorm_min())},
        {typed(ColumnType::Single), "3.4028231E+38", Variant(3.4028231E+38f)},
        {typed(ColumnType::Currency), "922337203685477.5807",
         Variant::currency(std::numeric_limits<std::int64_t>::max())},
        {typed(ColumnType::Currency), "-922337203685477.5808",
         Variant::currency(std::numeric_limits<std::int64_t>::min())},
        {typed(ColumnType::Currency), "-.5", Variant::currency(-5000)},
        {typed(ColumnType::Currency), "1.23456", Variant::currency(12346)},
        {typed(ColumnType::Numeric, 2), ".00", Variant::decimal("0.00")},
        {typed(ColumnType::Numeric, 2), "-.5", Variant::decimal("-0.5")},
        {typed(ColumnType::Numeric, 2), "-0.00", Variant::decimal("0.00")},
        {typed(ColumnType::VarNumeric), "1.5E3", Variant::decimal("1500")},
        {typed(ColumnType::VarNumeric), "25E-3", Variant::decimal("0.025")},
        {typed(ColumnType::Decimal), "007.10", Variant::decimal("7.10")},
        {typed(ColumnType::Boolean), "True", Variant(true)},
        {typed(ColumnType::Boolean), "FALSE", Variant(false)},
        {typed(ColumnType::Boolean), "1", Variant(true)},
        {typed(ColumnType::Boolean), "0", Variant(false)},
        {typed(ColumnType::Boolean), "-1", Variant(true)},
        {typed(ColumnType::DBTimeStamp), "2026-01-02T03:04:05.123000000",
         Variant::dateTime(ole(2026, 1, 2, 3, 4, 5, 123))},
        {typed(ColumnType::Date), "1899-12-29T12:00:00", Variant::dateTime(-1.5)},
        {typed(ColumnType::DBDate), "2038-01-19", Variant::dateTime(ole(2038, 1, 19))},
        {typed(ColumnType::DBTime), "14:30:15", Variant::dateTime(ole(1899, 12, 30, 14, 30, 15))},
        {typed(ColumnType::Guid), "{01234567-89ab-CDEF-0123-456789ABCDEF}",
         Variant::guid("{01234567-89AB-CDEF-0123-456789ABCDEF}")},
        {typed(ColumnType::VarBinary), "0a0B\r\n\t\t ff", Variant::bytes("\x0a\x0b\xff")},
        {typed(ColumnType::VarBinary), "", Variant::bytes("")},
        {typed(ColumnType::VarWChar), " keep\tblanks ", Variant(" keep\tblanks ")},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.text));
        Variant v;
        std::string error;
        ASSERT_TRUE(parseRowsetValue(tc.column, tc.text, v, error)) << error;
        EXPECT_EQ(v, tc.expected) << v.toString() << " (" << varTypeName(v.type()) << ")";
    }
}

TEST(RowsetValues, RejectsTextsThatDoNotFitTheType)
{
    const struct {
        ColumnType type;
        const char *text;
    } cases[] = {
        {ColumnType::Integer, "12x"},       {ColumnType::Integer, ""},
        {ColumnType::Integer, "2147483648"}, {ColumnType::TinyInt, "128"},
        {ColumnType::UnsignedInt, "-1"},    {ColumnType::Double, "abc"},
        {ColumnType::Double, "1e999"},      {ColumnType::Currency, "1.2.3"},
        {ColumnType::Currency, "922337203685478"}, {ColumnType::Numeric, "."},
        {ColumnType::Numeric, "1.2.3"},     {ColumnType::Boolean, "maybe"},
        {ColumnType::Date, "2019-02-30T00:00:00"}, {ColumnType::Date, "yesterday"},
        {ColumnType::DBTime, "25:00:00"},   {ColumnType::Guid, "{0123}"},
        {ColumnType::Guid, "{0123456789AB-CDEF-0123-456789ABCDEF-}"}, {ColumnType::VarBinary, "abc"},
        {ColumnType::VarBinary, "zz"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        Column c = typed(tc.type);
        Variant v = Variant("untouched");
        std::string error;
        EXPECT_FALSE(parseRowsetValue(c, tc.text, v, error));
        EXPECT_NE(error.find("column 'V'"), std::string::npos) << error;
        EXPECT_EQ(v, Variant("untouched"));
    }
}

// ---- round trips ------------------------------------------------------------------------

struct TypeSamples {
    Column column;
    std::vector<Variant> values;
};

std::vector<TypeSamples> everyType()
{
    auto col = [](const char *name, ColumnType t, std::int64_t maxLength = 0) { return makeColumn(name, t, maxLength); };
    Column numeric = col("numeric", ColumnType::Numeric);
    numeric.precision = 18;
    numeric.scale = 4;
    numeric.hasScale = true;
    Column decimal = col("decimal", ColumnType::Decimal);
    decimal.precision = 28;
    decimal.scale = 28;
    decimal.hasScale = true;
    std::string longText;
    for (int i = 0; i < 300; ++i)
        longText += "line " + std::to_string(i) + " 한글 €\r\n";
    std::string blob;
    for (int i = 0; i < 3000; ++i)
        blob += static_cast<char>(i * 7);
    return {
        {col("i1", ColumnType::TinyInt), {Variant(std::int8_t(-128)), Variant(std::int8_t(127))}},
        {col("ui1", ColumnType::UnsignedTinyInt), {Variant(std::uint8_t(255)), Variant(std::uint8_t(0))}},
        {col("i2", ColumnType::SmallInt), {Variant(std::int16_t(-32768)), Variant(std::int16_t(32767))}},
        {col("ui2", ColumnType::UnsignedSmallInt), {Variant(std::uint16_t(65535))}},
        {col("int", ColumnType::Integer), {Variant(std::numeric_limits<int>::min()), Variant(0)}},
        {col("ui4", ColumnType::UnsignedInt), {Variant(4294967295u)}},
        {col("i8", ColumnType::BigInt), {Variant(std::numeric_limits<long long>::min()), Variant(123456789012LL)}},
        {col("ui8", ColumnType::UnsignedBigInt), {Variant(std::numeric_limits<unsigned long long>::max())}},
        {col("r4", ColumnType::Single),
         {Variant(std::numeric_limits<float>::max()), Variant(std::numeric_limits<float>::denorm_min()),
          Variant(0.1f), Variant(-12345.25f)}},
        {col("float", ColumnType::Double),
         {Variant(std::numeric_limits<double>::max()), Variant(std::numeric_limits<double>::denorm_min()),
          Variant(0.1), Variant(3.14159), Variant(-1e-300)}},
        {col("currency", ColumnType::Currency),
         {Variant::currency(std::numeric_limits<std::int64_t>::max()),
          Variant::currency(std::numeric_limits<std::int64_t>::min()), Variant::currency(-78900)}},
        {numeric, {Variant::decimal("-0.9999"), Variant::decimal("1000.1234"), Variant::decimal("0.0000")}},
        {decimal, {Variant::decimal("-0.9999999999999999999999999999"), Variant::decimal("0")}},
        {col("varnumeric", ColumnType::VarNumeric), {Variant::decimal("123456.789")}},
        {col("boolean", ColumnType::Boolean), {Variant(true), Variant(false)}},
        {col("date", ColumnType::Date), {Variant::dateTime(ole(2001, 2, 3, 4, 5, 6)), Variant::dateTime(-1.5)}},
        {col("timestamp", ColumnType::DBTimeStamp),
         {Variant::dateTime(ole(2026, 1, 2, 3, 4, 5, 123)), Variant::dateTime(ole(100, 1, 1))}},
        {col("filetime", ColumnType::FileTime), {Variant::dateTime(ole(2020, 2, 29, 23, 59, 59))}},
        {col("dbdate", ColumnType::DBDate), {Variant::dateTime(ole(2038, 1, 19))}},
        {col("dbtime", ColumnType::DBTime), {Variant::dateTime(ole(1899, 12, 30, 14, 30, 15))}},
        {col("guid", ColumnType::Guid), {Variant::guid("{01234567-89AB-CDEF-0123-456789ABCDEF}")}},
        {col("char", ColumnType::Char, 12), {Variant("A           "), Variant(std::string(12, ' '))}},
        {col("varchar", ColumnType::VarChar, 120), {Variant("tab\tcr\rlf\nend <&>'\""), Variant("")}},
        {col("longvarchar", ColumnType::LongVarChar, 2147483647), {Variant(longText)}},
        {col("wchar", ColumnType::WChar, 4), {Variant("한   ")}},
        {col("varwchar", ColumnType::VarWChar, 80), {Variant("药品名称 €𝄞"), Variant("ctl\x01\x02\x1f|")}},
        {col("longvarwchar", ColumnType::LongVarWChar, 1073741823), {Variant(longText)}},
        {col("bstr", ColumnType::BSTR, 4294967295LL), {Variant("bstr text")}},
        {col("varianttext", ColumnType::VariantText), {Variant("6/12/2026 2:30:15 PM")}},
        {col("binary", ColumnType::Binary, 4), {Variant::bytes(std::string("\x00\x01\xfe\xff", 4))}},
        {col("varbinary", ColumnType::VarBinary, 32), {Variant::bytes(std::string("\x00\x00", 2))}},
        {col("longvarbinary", ColumnType::LongVarBinary, 2147483647), {Variant::bytes(blob)}},
    };
}

TEST(RowsetRoundTrip, EveryTypeAndPendingStateSurvivesSaveAndLoad)
{
    std::vector<TypeSamples> types = everyType();
    ASSERT_EQ(types.size(), static_cast<size_t>(ColumnType::LongVarBinary) + 1);
    std::vector<Column> cols;
    for (size_t i = 0; i < types.size(); ++i) {
        ASSERT_EQ(static_cast<size_t>(types[i].column.type), i) << "table out of enum order";
        cols.push_back(types[i].column);
    }
    cols[0].nullable = false;
    cols[0].maybeNull = false;
    cols[4].keyColumn = true;

    Rowset rs;
    rs.create(cols);
    const int rows = 6;
    for (int r = 0; r < rows; ++r) {
        std::vector<Variant> vals;
        for (const TypeSamples &t : types)
            vals.push_back(t.values[static_cast<size_t>(r) % t.values.size()]);
        rs.appendRow(vals);
    }
    rs.appendRow({Variant(std::int8_t(1))}); // a row of NULLs
    rs.acceptChanges();
    ASSERT_EQ(rs.rowCount(), rows + 1);

    // Pending changes of every kind: partial update with a forced NULL, an
    // insert with an explicit NULL, a delete of an edited row.
    rs.setValue(0, 4, Variant(99));
    rs.setValue(0, 9, Variant::null());
    rs.setValue(0, 25, Variant("updated 药品"));
    rs.setValue(2, 10, Variant::currency(5));
    rs.deleteRow(2);
    std::vector<Variant> inserted(cols.size());
    inserted[0] = Variant(std::int8_t(42));
    inserted[22] = Variant::null();
    inserted[25] = Variant("new");
    rs.appendRow(inserted);
    ASSERT_EQ(states(rs), "U.....I");

    const std::string saved = rs.saveXml();
    EXPECT_EQ(countOf(saved, "<rs:update>"), 1u);
    EXPECT_NE(saved.find(" rs:forcenull='float'/>"), std::string::npos);
    EXPECT_NE(saved.find(" rs:forcenull='varchar'/>"), std::string::npos);
    pugi::xml_document strict;
    EXPECT_TRUE(strict.load_string(saved.c_str(), pugi::parse_default));

    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    expectSameRowset(rs, again);
    EXPECT_EQ(again.saveXml(), saved);
    for (size_t i = 0; i < cols.size(); ++i) {
        SCOPED_TRACE(cols[i].name);
        const Column &c = again.columns()[i];
        EXPECT_EQ(c.type, cols[i].type);
        if (cols[i].type >= ColumnType::Char && cols[i].type != ColumnType::VariantText) {
            EXPECT_EQ(c.maxLength, cols[i].maxLength);
        }
    }
    EXPECT_EQ(again.columns()[11].scale, 4);
    EXPECT_EQ(again.columns()[11].precision, 18);

    // The deleted row is written with its values from before the edit.
    again.cancelChanges();
    EXPECT_EQ(again.value(again.rowCount() - 1, 10), types[10].values[2 % types[10].values.size()]);
}

TEST(RowsetRoundTrip, ColumnNamesAreAliasedWhenTheyAreNotPlainXmlNames)
{
    const struct {
        const char *name;
        const char *written; // attribute name in z:row
    } cases[] = {
        {"ID", "ID"},
        {"Field Space", "c1"},
        {"1Lead", "c2"},
        {"Name-With-Dash", "c3"},
        {"药品名称", "药品名称"},
        {"xmlns", "c5"},
        {"ID", "c6"}, // duplicate
        {"a<b&'\"", "c7"},
        {"c1", "c8"}, // would clash with the alias of column 2
        {"tab\there", "c9"},
        {"金额（元）", "c10"}, // full-width punctuation is not a letter
        {"한글필드", "한글필드"},
        {"M01_TEXT", "M01_TEXT"},
    };
    std::vector<Column> cols;
    std::vector<Variant> vals;
    for (const auto &tc : cases) {
        cols.push_back(makeColumn(tc.name, ColumnType::VarWChar, 40));
        vals.push_back(Variant(std::string("v_") + tc.name));
    }
    Rowset rs;
    rs.create(cols);
    rs.appendRow(vals);
    rs.acceptChanges();
    const std::string saved = rs.saveXml();

    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(saved.c_str(), pugi::parse_default));
    pugi::xml_node et = doc.child("xml").child("s:Schema").child("s:ElementType");
    pugi::xml_node row = doc.child("xml").child("rs:data").child("z:row");
    size_t i = 0;
    for (pugi::xml_node at = et.child("s:AttributeType"); at; at = at.next_sibling("s:AttributeType"), ++i) {
        ASSERT_LT(i, std::size(cases));
        SCOPED_TRACE(cases[i].name);
        EXPECT_STREQ(at.attribute("name").value(), cases[i].written);
        const bool aliased = std::string(cases[i].written) != cases[i].name;
        EXPECT_EQ(at.attribute("rs:name").empty(), !aliased);
        if (aliased) {
            EXPECT_STREQ(at.attribute("rs:name").value(), cases[i].name);
        }
        EXPECT_EQ(row.attribute(cases[i].written).value(), std::string("v_") + cases[i].name);
    }
    EXPECT_EQ(i, std::size(cases));

    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    expectSameRowset(rs, again);
    EXPECT_EQ(again.saveXml(), saved);
}

TEST(RowsetRoundTrip, ControlCharactersAreWrittenAsReferences)
{
    Rowset rs;
    rs.create({makeColumn("T", ColumnType::VarWChar, 80)});
    const std::string text = "a\tb\rc\nd\x01\x1f<&>'\"\x7f€";
    rs.appendRow({Variant(text)});
    const std::string saved = rs.saveXml();
    EXPECT_NE(saved.find("T='a&#x9;b&#xD;c&#xA;d&#x1;&#x1F;&#x3c;&#x26;&#x3e;&#x27;&#x22;\x7f€'"), std::string::npos)
        << saved;
    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    EXPECT_EQ(again.value(0, 0), Variant(text));
}

TEST(RowsetRoundTrip, EmptyRowsetKeepsRsData)
{
    Rowset rs;
    rs.create({makeColumn("ID", ColumnType::Integer)});
    const std::string saved = rs.saveXml();
    EXPECT_NE(saved.find("<rs:data>\r\n</rs:data>\r\n</xml>"), std::string::npos);
    EXPECT_EQ(saved.substr(saved.size() - 6), "</xml>");
    EXPECT_EQ(saved.rfind("<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\r\n", 0), 0u);
    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    EXPECT_EQ(again.rowCount(), 0);
    EXPECT_EQ(again.columns().size(), 1u);
    ASSERT_EQ(again.load(std::string(kHead) +
                         "<s:Schema id='RowsetSchema'><s:ElementType name='row'><s:AttributeType name='x'/>"
                         "</s:ElementType></s:Schema><rs:data/></xml>"),
              "");
    EXPECT_EQ(again.rowCount(), 0);
}

// ---- editing ------------------------------------------------------------------------------

Rowset threeRows()
{
    Rowset rs;
    rs.create({makeColumn("ID", ColumnType::Integer), makeColumn("Name", ColumnType::VarWChar, 20),
               makeColumn("Code", ColumnType::Char, 4)});
    rs.appendRow({Variant(1), Variant("one"), Variant("a")});
    rs.appendRow({Variant(2), Variant("two"), Variant("b")});
    rs.appendRow({Variant(3), Variant("three"), Variant("c")});
    rs.acceptChanges();
    return rs;
}

TEST(RowsetEditing, UpdatesInsertsDeletesAndCancels)
{
    Rowset rs = threeRows();
    EXPECT_EQ(rs.value(0, 2), Variant("a   ")); // fixed-length text is padded
    rs.setValue(1, 1, Variant("TWO"));
    EXPECT_EQ(rs.rowState(1), RowState::Updated);
    EXPECT_EQ(rs.originalValue(1, 1), Variant("two"));
    rs.setValue(1, 1, Variant("Two")); // the original stays the first one
    EXPECT_EQ(rs.originalValue(1, 1), Variant("two"));

    int n = rs.appendRow({Variant("4"), Variant("four")}); // text converted to the column's type
    EXPECT_EQ(n, 3);
    EXPECT_EQ(rs.value(3, 0), Variant(4));
    rs.setValue(3, 1, Variant("FOUR"));
    EXPECT_EQ(rs.rowState(3), RowState::Inserted);

    rs.deleteRow(0);
    EXPECT_EQ(column(rs, 0), "2,3,4");
    EXPECT_EQ(states(rs), "U.I");
    rs.deleteRow(2); // a pending insert simply disappears
    EXPECT_EQ(column(rs, 0), "2,3");
    EXPECT_NE(rs.saveXml().find("<rs:delete>\r\n\t\t<z:row ID='1' Name='one' Code='a   '/>\r\n\t</rs:delete>"),
              std::string::npos);

    rs.cancelRowChange(0);
    EXPECT_EQ(rs.value(0, 1), Variant("two"));
    EXPECT_EQ(states(rs), "..");
    rs.cancelChanges();
    EXPECT_EQ(column(rs, 0), "1,2,3");
    EXPECT_FALSE(rs.hasChanges());

    EXPECT_THROW(rs.setValue(0, 0, Variant("not a number")), vv::Error);
    EXPECT_THROW(rs.setValue(0, 0, Variant(1e10)), vv::Error);
    EXPECT_THROW(rs.appendRow({Variant::decimal("1'2")}), vv::Error);
    Rowset dated;
    dated.create({makeColumn("D", ColumnType::Date), makeColumn("N", ColumnType::Numeric)});
    EXPECT_THROW(dated.appendRow({Variant::dateTime(1e300)}), vv::Error);
    EXPECT_THROW(dated.appendRow({Variant(), Variant::decimal("1'2")}), vv::Error);
    EXPECT_EQ(dated.rowCount(), 0);
    dated.appendRow({Variant(45000.5), Variant::decimal("-.50")});
    EXPECT_EQ(dated.value(0, 0), Variant::dateTime(45000.5));
    EXPECT_EQ(dated.value(0, 1), Variant::decimal("-0.50"));
    EXPECT_THROW(rs.value(3, 0), std::out_of_range);
    EXPECT_THROW(rs.value(0, 3), std::out_of_range);
}

TEST(RowsetEditing, DeletingAnEditedRowSavesItsOriginalValues)
{
    Rowset rs = threeRows();
    rs.setValue(0, 1, Variant("edited"));
    rs.deleteRow(0);
    const std::string saved = rs.saveXml();
    EXPECT_EQ(saved.find("edited"), std::string::npos);
    EXPECT_NE(saved.find("<rs:delete>\r\n\t\t<z:row ID='1' Name='one'"), std::string::npos);
}

TEST(RowsetEditing, ClonesShareRowsAndCopiesDoNot)
{
    Rowset rs = threeRows();
    Rowset clone = rs.clone();
    Rowset copy = rs.copy();
    rs.setValue(0, 1, Variant("changed"));
    rs.deleteRow(2);
    EXPECT_EQ(clone.value(0, 1), Variant("changed"));
    EXPECT_EQ(clone.rowCount(), 2);
    EXPECT_EQ(copy.value(0, 1), Variant("one"));
    EXPECT_EQ(copy.rowCount(), 3);
    clone.acceptChanges();
    EXPECT_FALSE(rs.hasChanges());
}

TEST(RowsetEditing, VisibleRowsStayConsistentUnderManyAppendsAndDeletes)
{
    Rowset rs;
    rs.create({makeColumn("ID", ColumnType::Integer)});
    std::vector<int> expected;
    for (int i = 0; i < 2000; ++i) {
        rs.appendRow({Variant(i)});
        expected.push_back(i);
        if (i % 7 == 3) {
            rs.acceptChanges(); // later deletes become pending deletes
        }
        if (i % 5 == 4) {
            int victim = (i * 31) % rs.rowCount();
            rs.deleteRow(victim);
            expected.erase(expected.begin() + victim);
        }
        ASSERT_EQ(rs.rowCount(), static_cast<int>(expected.size()));
    }
    for (int r = 0; r < rs.rowCount(); ++r)
        ASSERT_EQ(rs.value(r, 0), Variant(expected[static_cast<size_t>(r)])) << r;
}

// ---- change document ----------------------------------------------------------------------

Rowset hundredRows()
{
    Rowset rs;
    std::vector<Column> cols = {makeColumn("ID", ColumnType::Integer), makeColumn("Name", ColumnType::VarWChar, 20)};
    cols[0].keyColumn = true;
    rs.create(cols);
    for (int i = 1; i <= 100; ++i)
        rs.appendRow({Variant(i), Variant("name " + std::to_string(i))});
    rs.acceptChanges();
    return rs;
}

TEST(RowsetDelta, HoldsOnlyTheChangesAndTheirKinds)
{
    const struct {
        const char *name;
        void (*change)(Rowset &);
        const char *kinds;
        size_t rowElements;      // z:row elements left in the change document
        const char *deltaStates; // its visible rows, read back
    } cases[] = {
        {"one update among 100 rows", [](Rowset &rs) { rs.setValue(49, 1, Variant("changed")); }, "1", 2, "U"},
        {"two inserts and a delete",
         [](Rowset &rs) {
             rs.appendRow({Variant(101), Variant("new 1")});
             rs.appendRow({Variant(102), Variant("new 2")});
             rs.deleteRow(0);
         },
         "23", 3, "II"},
        {"two updates, an insert, a delete",
         [](Rowset &rs) {
             rs.setValue(3, 1, Variant::null());
             rs.setValue(7, 0, Variant(700));
             rs.appendRow({Variant(101)});
             rs.deleteRow(50);
         },
         "1123", 6, "UUI"},
        {"only unchanged rows", [](Rowset &) {}, "", 0, ""},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Rowset rs = hundredRows();
        tc.change(rs);
        std::string kinds;
        const std::string delta = rs.buildDelta(kinds);
        EXPECT_EQ(kinds, tc.kinds);
        EXPECT_EQ(countOf(delta, "<z:row"), tc.rowElements);
        EXPECT_NE(delta.find("<s:AttributeType name='ID' rs:number='1' rs:nullable='true' rs:write='true' "
                             "rs:keycolumn='true'>"),
                  std::string::npos); // the schema stays

        // The same as cutting the unchanged rows out of the saved document.
        std::string reduced, reducedKinds;
        ASSERT_EQ(Rowset::reduceToChanges(rs.saveXml(), reduced, reducedKinds), "");
        EXPECT_EQ(reducedKinds, tc.kinds);
        Rowset fromDelta, fromReduced;
        ASSERT_EQ(fromDelta.load(delta), "");
        ASSERT_EQ(fromReduced.load(reduced), "");
        EXPECT_EQ(fromDelta.saveXml(), delta);
        EXPECT_EQ(fromReduced.saveXml(), delta);
        EXPECT_EQ(states(fromDelta), tc.deltaStates);
    }
}

TEST(RowsetDelta, KindsFollowTheChangeElementsOfAnyDocument)
{
    const std::string schema = "<s:Schema id='RowsetSchema'><s:ElementType name='row'><s:AttributeType name='ID'>"
                               "<s:datatype dt:type='int'/></s:AttributeType></s:ElementType></s:Schema>";
    const struct {
        const char *data;
        const char *kinds;
    } cases[] = {
        {"<z:row ID='1'/><rs:insert><z:row ID='2'/></rs:insert><rs:insert><z:row ID='3'/></rs:insert>"
         "<rs:delete><z:row ID='4'/></rs:delete>",
         "223"},
        {"<rs:update><rs:original><z:row ID='1'/></rs:original><z:row ID='9'/></rs:update><z:row ID='2'/>", "1"},
        {"<z:row ID='1'/><z:row ID='2'/>", ""},
        {"<rs:delete><z:row ID='4'/></rs:delete><rs:insert><z:row ID='2'/></rs:insert>", "32"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.data);
        std::string delta, kinds;
        ASSERT_EQ(Rowset::reduceToChanges(std::string(kHead) + schema + "<rs:data>" + tc.data + "</rs:data></xml>",
                                          delta, kinds),
                  "");
        EXPECT_EQ(kinds, tc.kinds);
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(delta.c_str()));
        EXPECT_FALSE(doc.child("xml").child("rs:data").child("z:row")) << delta;
        EXPECT_TRUE(doc.child("xml").child("s:Schema"));
    }
}

// ---- merging returned rows ----------------------------------------------------------------

TEST(RowsetMerge, ReturnedRowsReplaceThePendingChanges)
{
    Rowset rs = hundredRows();
    rs.setValue(0, 1, Variant("edited"));
    rs.appendRow({Variant(0), Variant("new")});
    rs.deleteRow(1);
    Rowset before = rs.clone();

    // The server answers with the inserted row as stored (with its new key).
    std::string reply;
    RowsetWriter w(reply);
    std::vector<Column> cols = rs.columns();
    w.begin(cols);
    w.row({Variant(101), Variant("new")});
    w.end();
    ASSERT_EQ(rs.mergeReturnedRows(reply), "");
    EXPECT_FALSE(rs.hasChanges());
    ASSERT_EQ(rs.rowCount(), 99); // 98 unchanged rows (1 was edited, 2 deleted) and the returned one
    EXPECT_EQ(rs.value(0, 0), Variant(3));
    EXPECT_EQ(rs.value(98, 0), Variant(101));
    EXPECT_EQ(before.rowCount(), 100); // an earlier clone keeps the old rows
    EXPECT_TRUE(before.hasChanges());

    // A returned document that cannot be read leaves the rowset as it was.
    const std::string saved = rs.saveXml();
    EXPECT_NE(rs.mergeReturnedRows("<not xml"), "");
    EXPECT_NE(rs.mergeReturnedRows(std::string(kHead) + "<rs:data><z:row ID='x'/></rs:data></xml>"), "");
    EXPECT_NE(rs.mergeReturnedRows(std::string(kHead) + "</xml>"), "");
    EXPECT_EQ(rs.saveXml(), saved);
}

TEST(RowsetMerge, AcceptsABareDataFragment)
{
    SAMPLE_OR_SKIP(fragment, "12-");
    std::vector<Column> cols = {makeColumn("ShipperID", ColumnType::Integer),
                                makeColumn("CompanyName", ColumnType::VarWChar, 40),
                                makeColumn("Phone", ColumnType::VarWChar, 24)};
    Rowset rs;
    rs.create(cols);
    rs.appendRow({Variant(1), Variant("Speedy Express"), Variant("(503) 555-9831")});
    rs.appendRow({Variant(5), Variant("Kept"), Variant("-")});
    rs.acceptChanges();
    rs.setValue(0, 2, Variant("changed"));
    ASSERT_EQ(rs.mergeReturnedRows(fragment), "");
    EXPECT_EQ(column(rs, 0), "5,2,3,12,13,14");
    EXPECT_EQ(states(rs), "..UIII");
}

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
    std::vector<Column> cols = {makeColumn("ID", ColumnType::Integer), makeColumn("名称", ColumnType::VarWChar, 80),
                                makeColumn("Amount", ColumnType::Currency), makeColumn("Note", ColumnType::VarChar, 80)};
    Rowset rs;
    rs.create(cols);
    for (int i = 0; i < 6000; ++i)
        rs.appendRow({Variant(i), Variant("名称 " + std::to_string(i)), Variant::currency(i * 125),
                      i % 9 ? Variant("a>b/ & 'q'") : Variant::null()});
    rs.acceptChanges();
    for (int i = 0; i < 6000; i += 37)
        rs.setValue(i, 1, i % 2 ? Variant("changed") : Variant::null());
    for (int i = 0; i < 3000; ++i) // an insert group far larger than a slice
        rs.appendRow({Variant(10000 + i), Variant("new"), Variant::null(), Variant("n")});
    for (int i = 0; i < 500; ++i)
        rs.deleteRow(i * 3);
    return rs.saveXml();
}

TEST(RowsetLoad, LargeDocumentsLoadAlikeInSlicesAndWhole)
{
    const std::string base = largeDocumentWithChanges();
    ASSERT_GT(base.size(), 512u * 1024); // well above the size that is read in slices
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
        ASSERT_EQ(whole.load(toUtf16(tc.doc.rfind("\xEF\xBB\xBF", 0) == 0 ? tc.doc.substr(3) : tc.doc, false)), "");
        EXPECT_EQ(states(sliced), states(whole));
        EXPECT_TRUE(sliced.saveXml() == whole.saveXml());
    }
    Rowset rs;
    ASSERT_EQ(rs.load(base), "");
    EXPECT_EQ(rs.rowCount(), 5500 + 3000);
    EXPECT_EQ(rs.value(0, 0), Variant(1)); // row 0 is a pending delete
    EXPECT_EQ(rs.value(0, 3), Variant("a>b/ & 'q'"));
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
    rs.appendRow({Variant(std::int8_t(42)), Variant::null()});
    return rs.saveXml();
}

// Feeds doc to a loader in pieces whose sizes next() gives.
template <typename Next>
bool loadInPieces(const std::string &doc, Next next, Rowset &out)
{
    RowsetLoader loader;
    for (size_t at = 0; at < doc.size();) {
        const size_t n = std::min(next(), doc.size() - at);
        if (!loader.feed(std::string_view(doc).substr(at, n)))
            return false;
        at += n;
    }
    return loader.finish(out);
}

TEST(RowsetLoad, PiecesOfAnySizeLoadLikeTheWholeDocument)
{
    const std::string small = everyTypeDocumentWithChanges();
    const std::string large = largeDocumentWithChanges();
    std::mt19937 random(7);
    const struct {
        const char *name;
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
        loader.feed(std::string_view(doc).substr(0, cut / 2));
        loader.feed(std::string_view(doc).substr(cut / 2, cut - cut / 2));
        Rowset rs;
        rs.create({makeColumn("kept", ColumnType::Integer)});
        EXPECT_FALSE(loader.finish(rs));
        ASSERT_EQ(rs.columns().size(), 1u); // left alone
    }
}

TEST(RowsetLoad, ErrorsDeepInsideLargeDocuments)
{
    const std::string base = largeDocumentWithChanges();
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
    const std::string expected = rs.saveXml();

    std::string byValues;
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
    w2.cell(0, "1");
    w2.cell(1, "阿司匹林 <100mg>");
    w2.cellValue(2, Variant::currency(123400));
    w2.cell(3, "x'y");
    w2.endRow();
    w2.beginRow();
    w2.cell(0, "2");
    w2.cellValue(1, Variant::null()); // left out
    w2.cell(2, "-0.0005");
    w2.cell(3, "tab\there");
    w2.endRow();
    w2.end();
    EXPECT_EQ(byCells, expected);
    EXPECT_NE(byCells.find("<s:AttributeType name='c3' rs:name='Given Name'"), std::string::npos);

    std::string appended = "prefix";
    RowsetWriter w3(appended);
    w3.begin(cols, false);
    w3.end();
    EXPECT_EQ(appended.rfind("prefix<xml ", 0), 0u);
    EXPECT_NE(appended.find("<s:ElementType name='row' content='eltOnly'>"), std::string::npos);
}

// ---- speed ----------------------------------------------------------------------------------

// 14 columns with Chinese names, as the server sends outpatient records.
std::string bigDocument(int rows)
{
    const char *names[] = {"编号", "病人姓名", "性别", "年龄", "身份证号", "就诊日期", "科室名称",
                           "医生姓名", "诊断", "药品金额", "检查金额", "报销比例", "是否住院", "备注"};
    const ColumnType types[] = {ColumnType::Integer, ColumnType::VarWChar, ColumnType::VarWChar, ColumnType::SmallInt,
                                ColumnType::VarChar, ColumnType::DBTimeStamp, ColumnType::VarWChar,
                                ColumnType::VarWChar, ColumnType::VarWChar, ColumnType::Currency,
                                ColumnType::Numeric, ColumnType::Double, ColumnType::Boolean, ColumnType::VarWChar};
    std::vector<Column> cols;
    for (size_t i = 0; i < 14; ++i) {
        cols.push_back(makeColumn(names[i], types[i], 50));
        if (types[i] == ColumnType::Numeric) {
            cols.back().precision = 12;
            cols.back().scale = 2;
            cols.back().hasScale = true;
        }
    }
    std::string out;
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
        std::snprintf(buf, sizeof buf, "4101021980%08d", r);
        w.cell(4, buf);
        std::snprintf(buf, sizeof buf, "2024-%02d-%02dT08:%02d:00", r % 12 + 1, r % 28 + 1, r % 60);
        w.cell(5, buf);
        w.cell(6, "内科门诊");
        w.cell(7, "王医生");
        w.cell(8, r % 3 ? "上呼吸道感染" : "高血压病（原发性）");
        w.cellValue(9, Variant::currency((r % 1000) * 10000LL + (r % 100) * 100));
        std::snprintf(buf, sizeof buf, r % 1000 ? "%d.%02d" : ".%02d", r % 1000, r % 100);
        w.cell(10, buf);
        w.cell(11, "0.65000000000000002");
        w.cell(12, r % 5 ? "False" : "True");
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
    EXPECT_EQ(rs.value(4999, 0), Variant(5000));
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
    EXPECT_LT(loadMs, 2.0 * parseMs);
}

} // namespace
