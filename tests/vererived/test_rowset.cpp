// Tests of the rowset engine: the real library-written sample documents,
// value texts by type, round trips of every column type and pending state,
// column-name aliases, editing, the change document and merging returned
// rows. Loading documents (malformed, large, in pieces), the streaming
// writer and speed are in test_rowset_load.cpp.

#include "rowset_testing.h"

#include "vererived/dataset.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <chrono>
#include <limits>

namespace {

using namespace rowsettest;

// ---- the library-written samples ------------------------------------------------

struct SampleCase {
    // The first two characters of the prefix also name the test instance, so the prefixes in the
    // table must differ in their first two characters.
    const char *prefix;
    // The expected number of schema columns after loading, compared with columns().size().
    size_t columns;
    // The string holds one letter per row that value() can reach, so deleted rows never show up
    // and no entry contains 'D'.
    const char *states;  // visible rows
    // When this is false, only the byte comparison with the file is skipped; the parse check and
    // the second load and save still run on our own output.
    bool sameAsLibrary;  // our save equals the file (after unwrapping its long lines)
};

// The table covers samples 01 to 11. Sample 12 is a bare data fragment with no schema, so it
// cannot load on its own and has separate tests.
const SampleCase kSamples[] = {
    {"01-", 7, "UU..II", true},  {"02-", 2, "U.I", true}, {"03-", 5, "U.I", true},
    {"04-", 5, "II", true},      {"05-", 2, "U.I", true}, {"06-", 2, "......", true},
    {"07-", 4, "U.I", false},    {"08-", 2, "U.I", true}, {"09-", 3, "UI", true},
    {"10-", 2, "...", false},    {"11-", 5, "..............", false},
};

// The fixture is empty; each instance gets everything it needs from its SampleCase parameter.
class SampleTest : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleTest, LoadsSavesLikeTheLibraryAndRoundTrips)
{
    const SampleCase &sc = GetParam();
    SAMPLE_OR_SKIP(doc, sc.prefix);
    Rowset rs;
    // load returns an empty string on success and an error text otherwise. The schema test further
    // down shows the text naming what was missing.
    ASSERT_EQ(rs.load(doc), "");
    EXPECT_TRUE(rs.isLoaded());
    EXPECT_EQ(rs.columns().size(), sc.columns);
    EXPECT_EQ(states(rs), sc.states);

    std::string saved = rs.saveXml();
    if (sc.sameAsLibrary) {
        // A document that starts with the bytes FF FE (the UTF-16 little-endian byte order mark)
        // is converted to UTF-8 first, because saveXml output is compared here as UTF-8 text.
        std::string expected = doc.rfind("\xFF\xFE", 0) == 0 ? utf16leToUtf8(doc) : doc;
        EXPECT_EQ(saved, unwrapLines(expected));
    }
    // Our output is well-formed for any XML parser and reads back the same.
    pugi::xml_document strict;
    // pugixml is used as an independent parser here, so well-formedness is not judged only by our
    // own loader.
    EXPECT_TRUE(strict.load_string(saved.c_str(), pugi::parse_default));
    Rowset again;
    // Loading our output again must succeed. Saving that copy must then give the same bytes, so a
    // second pass of save and load changes nothing.
    ASSERT_EQ(again.load(saved), "");
    expectSameRowset(rs, again);
    EXPECT_EQ(again.saveXml(), saved);
}

// Shown by the test runner for each instance.
void PrintTo(const SampleCase &c, std::ostream *os)
{
    *os << c.prefix << "*.xml";
}

// Instance names become s01 to s11. The dash in the prefix is left out because googletest accepts
// only letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Samples, SampleTest, ::testing::ValuesIn(kSamples),
                         [](const auto &info) { return std::string("s") + std::string(info.param.prefix, 2); });

// Sample 01 mixes every pending state: two updates, two unchanged rows, two inserts (one with a
// forced NULL) and two deletes, over seven columns of different types.
TEST(RowsetSamples, MultipleChangesKeepOriginalsForcenullAndHiddenDeletes)
{
    SAMPLE_OR_SKIP(doc, "01-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    // The reference is taken once, and indexes 0 to 6 below cover all seven columns of this
    // sample.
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
    // nullable and maybeNull are separate flags: column 1 allows NULL but is not marked
    // maybe-null.
    EXPECT_FALSE(cols[1].maybeNull);

    EXPECT_EQ(column(rs, 0), "1,3,4,6,7,8"); // deleted rows 2 and 5 are hidden
    // Row 1: the changed row lists ID, M01_TEXT, M03_NUM, M05_BIN; the rest comes from the original.
    EXPECT_EQ(rs.value(0, 1), Variant("r1_p1_한글_<&'>"));
    EXPECT_EQ(rs.originalValue(0, 1), Variant("r1_p0_한글_<&'>"));
    EXPECT_EQ(rs.value(0, 2), Variant(100));
    // Decimals are compared as Variant::decimal values, so the four digits of scale stay exact
    // instead of passing through a double.
    EXPECT_EQ(rs.value(0, 3), Variant::decimal("1001.1234"));
    EXPECT_EQ(rs.originalValue(0, 3), Variant::decimal("1000.1234"));
    EXPECT_EQ(rs.value(0, 4), Variant::dateTime(ole(2001, 2, 2, 1, 3, 0)));
    // The byte strings are given with an explicit length of 4 because they contain a zero byte,
    // which would otherwise end the C string early.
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
    // allRowCount also counts deleted rows, giving 8 here against the 6 visible rows.
    for (int r = 0; r < rs.allRowCount(); ++r)
        all += ".IUD"[static_cast<int>(rs.allRowState(r))];
    // Storage order follows the document: two updated rows, two unchanged rows, two inserts, and
    // the two deleted rows last.
    EXPECT_EQ(all, "UU..IIDD");
    // Index 6 is the first deleted row, so allValue can still read its ID of 2 even though value()
    // cannot reach it.
    EXPECT_EQ(rs.allValue(6, 0), Variant(2));
    EXPECT_EQ(rs.allOriginalValue(0, 3), Variant::decimal("1000.1234"));
    std::string assigned;
    // Seven columns, one letter each: 'a' where the stored row assigned the column, '-' where it
    // was filled from elsewhere.
    for (int c = 0; c < 7; ++c)
        assigned += rs.allAssigned(0, c) ? 'a' : '-';
    // Columns 0, 1, 3 and 5 are exactly the ID, M01_TEXT, M03_NUM and M05_BIN attributes named in
    // the comment about row 1 above.
    EXPECT_EQ(assigned, "aa-a-a-");             // the changed row's attributes
    EXPECT_TRUE(rs.allAssigned(4, 1));           // rs:forcenull in the insert
    EXPECT_FALSE(rs.allAssigned(6, 0));          // deletes assign nothing
    // Row 8 equals allRowCount, one past the last stored row, so the read must throw instead of
    // returning a value.
    EXPECT_THROW(rs.allValue(8, 0), std::out_of_range);
    std::string kinds;
    // buildDelta writes one digit per change element, in document order: 1 for an update, 2 for an
    // insert, 3 for a delete. Here each updated row has its own update element, while both inserts
    // share one element and both deletes share another, which gives "1123".
    rs.buildDelta(kinds);
    EXPECT_EQ(kinds, "1123");
    std::string delta;
    // reduceToChanges works on the raw document text rather than on a loaded Rowset, and must
    // report the same kinds.
    ASSERT_EQ(Rowset::reduceToChanges(doc, delta, kinds), "");
    EXPECT_EQ(kinds, "1123");

    // copy makes rows that are independent of rs, so cancelling here leaves rs's pending changes
    // in place for the accept step below.
    Rowset cancelled = rs.copy();
    cancelled.cancelChanges();
    // Cancelling drops the inserts (IDs 7 and 8) and brings back the deleted IDs 2 and 5 in
    // storage order. Those deletes were stored last, so they come back after the other rows, not
    // in ID order.
    EXPECT_EQ(column(cancelled, 0), "1,3,4,6,2,5");
    EXPECT_EQ(states(cancelled), "......");
    EXPECT_EQ(cancelled.value(0, 1), Variant("r1_p0_한글_<&'>"));
    EXPECT_TRUE(cancelled.value(5, 6).isNull()); // deleted row 5 had no M06_BOOL

    // Accepting keeps current values, drops deleted rows for good, and turns updates and inserts
    // into unchanged rows.
    rs.acceptChanges();
    EXPECT_EQ(column(rs, 0), "1,3,4,6,7,8");
    EXPECT_EQ(states(rs), "......");
    EXPECT_FALSE(rs.hasChanges());
    EXPECT_EQ(rs.value(0, 3), Variant::decimal("1001.1234"));
}

// Sample 02 tells apart three ways a value can be NULL: set to NULL by an update, left out of an
// unchanged row, and forced in an insert.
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

// In sample 03, column names that are not plain XML names are stored under aliases c1 to c4, with
// the real name in rs:name.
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
    // Lookup goes by the real name and ignores case. The alias is not a lookup key, so "c1"
    // returns -1.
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
    // A Currency value is an integer scaled by 10000, so 12345600 is 1234.56.
    EXPECT_EQ(rs.value(0, 2), Variant::currency(12345600));
    // Doubles are compared exactly, so the parse must yield the nearest double to the written
    // text.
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
    // The value is padded with a blank to the fixed length of 12: "twelve-char" has 11 characters.
    EXPECT_EQ(rs.value(0, 1), Variant("twelve-char "));
    // The original of twelve blanks is kept as written, not trimmed to an empty string.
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
    // The file writes these values without a leading zero. The column helper shows them with one,
    // unlike the writer's ".00" form tested further down, and shows NULL as "NULL".
    EXPECT_EQ(column(rs, 1), "-12345.67,-1.23,0.00,1.23,12345.67,NULL");
    // A numeric column yields Decimal values, not doubles, even for zero.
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
    // XML attribute-value normalisation would turn a raw tab, CR or LF into a blank. The loader
    // must keep them as they are, next to quotes and markup characters.
    const std::string marks = "\"dq\"|'sq'|<&>|tab\tcr\rlf\nend";
    EXPECT_EQ(rs.originalValue(0, 1), Variant("row=1|phase=0|" + marks));
    EXPECT_EQ(rs.value(0, 1), Variant("row=1|phase=1|" + marks));
    EXPECT_EQ(rs.value(0, 2), Variant("row=1|phase=1|" + marks + "|wide=한글_값_€"));
    const std::string longText = rs.value(0, 3).rawString();
    // The long text keeps CR LF pairs between its parts.
    EXPECT_NE(longText.find("|part=1\r\nrow=1|phase=1|"), std::string::npos);
    // The last 10 characters are "|part=18" followed by CR LF, so nothing is trimmed from the end
    // of the long text.
    EXPECT_EQ(longText.substr(longText.size() - 10), "|part=18\r\n");
    EXPECT_TRUE(rs.value(1, 1).isNull()); // row 3 holds only its ID

    const std::string saved = rs.saveXml();
    // On save, the three control characters become hexadecimal character references, so any parser
    // reads them back unchanged instead of normalising them to blanks.
    EXPECT_NE(saved.find("tab&#x9;cr&#xD;lf&#xA;end"), std::string::npos);
    EXPECT_EQ(saved.find("tab\t"), std::string::npos);
}

// In sample 08, long binary values are hex text wrapped over several lines, and the loader must
// join the pieces before decoding.
TEST(RowsetSamples, WrappedBinHexIsJoined)
{
    SAMPLE_OR_SKIP(doc, "08-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    EXPECT_EQ(rs.columns()[1].type, ColumnType::LongVarBinary);
    EXPECT_TRUE(rs.columns()[1].isLong);
    const std::string orig = rs.originalValue(0, 1).rawString();
    // Joined, both the original and current values are 96 bytes long. A dropped or doubled line
    // piece would change that length.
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
    // The sample file is UTF-16 little-endian with a byte order mark. Its UTF-8 form is the base
    // from which the other encodings are built.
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
    // The reference is loaded from UTF-8 without a byte order mark, and every other encoding must
    // give a rowset equal to it.
    ASSERT_EQ(reference.load(utf8), "");
    EXPECT_EQ(reference.value(0, 1), Variant("€ updated"));
    EXPECT_EQ(reference.originalValue(0, 1), Variant("한글 stream"));
    EXPECT_EQ(reference.value(1, 2), Variant("한글 inserted"));
    EXPECT_EQ(reference.columns()[2].type, ColumnType::LongVarWChar);
    for (const auto &e : encodings) {
        // SCOPED_TRACE attaches the encoding label to any failure inside this iteration.
        SCOPED_TRACE(e.name);
        Rowset rs;
        ASSERT_EQ(rs.load(e.bytes), "");
        expectSameRowset(reference, rs);
    }
}

// Sample 10 carries the provider's column metadata: base catalog, schema, table and column, key
// marks, and write flags.
TEST(RowsetSamples, ProviderMetadataKeyColumnsAndHierarchyIgnored)
{
    SAMPLE_OR_SKIP(doc, "10-");
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    ASSERT_EQ(rs.columns().size(), 2u); // the chapter (nested ElementType) is not a column
    const Column &id = rs.columns()[0];
    // writeUnknown and write are separate flags. This column has the first set and the second
    // clear.
    EXPECT_TRUE(id.writeUnknown);
    EXPECT_FALSE(id.write);
    EXPECT_TRUE(id.keyColumn);
    EXPECT_EQ(id.baseCatalog, "AdoRecordsetSales");
    EXPECT_EQ(id.baseSchema, "dbo");
    EXPECT_EQ(id.baseTable, "SalesCustomers");
    EXPECT_EQ(id.baseColumn, "CustomerId");
    EXPECT_EQ(id.precision, 10);
    EXPECT_FALSE(rs.columns()[1].keyColumn);
    // keyColumns lists the names of columns marked as keys. Only the first of the two columns is a
    // key here.
    EXPECT_EQ(rs.keyColumns(), "CustomerId");
    EXPECT_EQ(column(rs, 1), "고객 1 / Customer 1,고객 2 / Customer 2,고객 3 / Customer 3");

    // The provider's column definitions are written back as the library wrote them.
    const std::string saved = rs.saveXml();
    // The expected text fixes the attribute order and the CR LF plus three tabs of indentation, so
    // any change to the writer's layout shows up here.
    EXPECT_NE(saved.find("<s:AttributeType name='CustomerId' rs:number='1' rs:writeunknown='true' "
                         "rs:basecatalog='AdoRecordsetSales' rs:baseschema='dbo' rs:basetable='SalesCustomers' "
                         "rs:basecolumn='CustomerId' rs:keycolumn='true'>\r\n"
                         "\t\t\t<s:datatype dt:type='int' dt:maxLength='4' rs:precision='10' rs:fixedlength='true' "
                         "rs:maybenull='false'/>"),
              std::string::npos);
    EXPECT_NE(saved.find("<s:datatype dt:type='string' dt:maxLength='80' rs:maybenull='false'/>"), std::string::npos);
}

// Sample 11 was written again by another tool with double quotes. It has five columns and fourteen
// visible rows.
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
    // A Currency of 1617100 stands for 161.71.
    EXPECT_EQ(rs.value(0, 4), Variant::currency(1617100));
    EXPECT_EQ(rs.value(1, 0), Variant::dateTime(ole(2019, 4, 1)));
    EXPECT_EQ(rs.value(1, 1), Variant::currency(549500));
    // Row 10 has a text but no Deposit, so NULL currency cells in the middle of the data are read
    // as NULL.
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
    // The error must mention the schema, and a failed load must leave the rowset not loaded.
    EXPECT_NE(error.find("schema"), std::string::npos) << error;
    EXPECT_FALSE(bare.isLoaded());

    // This schema supplies the three columns the fragment uses, with ShipperID as the key.
    const std::string schema =
        "<s:Schema id='RowsetSchema'><s:ElementType name='row' content='eltOnly' rs:updatable='true'>"
        "<s:AttributeType name='ShipperID' rs:number='1' rs:keycolumn='true'><s:datatype dt:type='int'/></s:AttributeType>"
        "<s:AttributeType name='CompanyName' rs:number='2'><s:datatype dt:type='string' dt:maxLength='40'/></s:AttributeType>"
        "<s:AttributeType name='Phone' rs:number='3'><s:datatype dt:type='string' dt:maxLength='24'/></s:AttributeType>"
        "<s:extends type='rs:rowbase'/></s:ElementType></s:Schema>";
    Rowset rs;
    // Wrapped between kHead and a closing xml tag, the schema and fragment make a whole document.
    ASSERT_EQ(rs.load(std::string(kHead) + schema + fragment + "</xml>"), "");
    // Five visible rows: one unchanged, one updated and three inserted.
    EXPECT_EQ(states(rs), ".UIII");
    EXPECT_EQ(column(rs, 0), "2,3,12,13,14");
    EXPECT_EQ(rs.value(1, 2), Variant("(503) 552-7134"));
    EXPECT_EQ(rs.originalValue(1, 2), Variant("(503) 555-9931"));
    EXPECT_EQ(rs.value(1, 1), Variant("Federal Shipping"));
    EXPECT_EQ(rs.keyColumns(), "ShipperID");
    // Cancelling drops the inserts with IDs 12 to 14 and reverts the update. It also brings back a
    // deleted row with ID 1, which was stored last and so appears last: "2,3,1".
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
    // The prefix s is bound to another URI, so the Decoy schema must be ignored. Columns come from
    // the schema found by namespace URI, not by prefix.
    Rowset rs;
    ASSERT_EQ(rs.load(doc), "");
    // The three columns come from the s:attribute references inside the ElementType, in their
    // listed order.
    ASSERT_EQ(rs.columns().size(), 3u);
    EXPECT_EQ(rs.columns()[0].name, "编号");
    // The type given on the AttributeType itself ("i4") makes the column an Integer.
    EXPECT_EQ(rs.columns()[0].type, ColumnType::Integer);
    EXPECT_TRUE(rs.columns()[0].hidden);
    EXPECT_EQ(rs.columns()[1].type, ColumnType::Double);
    // An AttributeType with no type information becomes a VarWChar column.
    EXPECT_EQ(rs.columns()[2].type, ColumnType::VarWChar);
    EXPECT_EQ(rs.keyColumns(), "编号");
    // The unknown row attribute is ignored, and the row in the insert element is the one pending
    // insert.
    EXPECT_EQ(states(rs), ".I");
    EXPECT_EQ(rs.value(0, 0), Variant(7));
    EXPECT_EQ(rs.value(0, 1), Variant(2.5));
    EXPECT_EQ(rs.value(0, 2), Variant("text"));
    // rs:forcenull names the column by its XML name s2, and that makes column 1 NULL in the
    // insert.
    EXPECT_TRUE(rs.value(1, 1).isNull());

    // Saved in the usual form, hidden and key marks kept, the forced NULL kept.
    const std::string saved = rs.saveXml();
    // The rs:name value 编号 is usable as an XML name, so on save it becomes the attribute name
    // itself and the s1 alias is dropped.
    EXPECT_NE(saved.find("<s:AttributeType name='编号' rs:number='1' rs:keycolumn='true' rs:hidden='true'>"),
              std::string::npos);
    // In the saved form, forcenull names the column Amount, its real name. Column s3 had no
    // rs:name, so it keeps s3.
    EXPECT_NE(saved.find("<z:row s3='new' rs:forcenull='Amount'/>"), std::string::npos);
    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    expectSameRowset(rs, again);
}

// Each case sets key marks on three columns. keyColumns must join the marked names in column order
// with ";", or give "" when none are marked.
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
        // create only defines the columns; the rowset starts with no rows.
        rs.create(cols);
        EXPECT_EQ(rs.keyColumns(), tc.expected);
        Rowset again; // the mark survives a save
        ASSERT_EQ(again.load(rs.saveXml()), "");
        EXPECT_EQ(again.keyColumns(), tc.expected);
    }
}

// ---- value texts ------------------------------------------------------------------------

TEST(RowsetValues, FormatsLikeTheLibrary)
{
    // Each case gives a column type (and a scale for Numeric), a value, and the exact text
    // expected from formatRowsetValue.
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
    // The trace shows the value's type name and the expected text, so a failing case can be found
    // among the many rows.
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(varTypeName(tc.value.type())) + " -> " + tc.text);
        EXPECT_EQ(formatRowsetValue(tc.column, tc.value), tc.text);
    }
}

// Each case is a text that must parse into the given Variant for the column's type.
TEST(RowsetValues, ParsesEveryAcceptedForm)
{
    // The cases show the accepted forms: a leading plus sign, surrounding blanks for numbers, a
    // missing leading zero, exponents for VarNumeric, True/False in any case as well as 1, 0 and
    // -1 for Boolean, and whitespace inside hex. "1.23456" as Currency rounds to four decimals,
    // giving 12346.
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
    // parseRowsetValue returns false and fills error when it fails. Otherwise it writes the parsed
    // value into v.
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.text));
        Variant v;
        std::string error;
        ASSERT_TRUE(parseRowsetValue(tc.column, tc.text, v, error)) << error;
        // On a mismatch the message shows the parsed value's text and its type name, because two
        // Variants can differ only in type.
        EXPECT_EQ(v, tc.expected) << v.toString() << " (" << varTypeName(v.type()) << ")";
    }
}

TEST(RowsetValues, RejectsTextsThatDoNotFitTheType)
{
    // Each text is out of range, malformed or has the wrong shape: 2147483648 is one past the
    // Integer maximum, 128 is one past TinyInt, February 30 is not a date, and "abc" has an odd
    // number of hex digits.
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
        // v starts with a marker value so the test can check that a failed parse leaves the output
        // untouched.
        Variant v = Variant("untouched");
        std::string error;
        EXPECT_FALSE(parseRowsetValue(c, tc.text, v, error));
        // The error text must quote the column name, which is 'V' for the columns built here.
        EXPECT_NE(error.find("column 'V'"), std::string::npos) << error;
        EXPECT_EQ(v, Variant("untouched"));
    }
}

// ---- round trips ------------------------------------------------------------------------

TEST(RowsetRoundTrip, EveryTypeAndPendingStateSurvivesSaveAndLoad)
{
    // everyType holds one entry per ColumnType. The size check takes LongVarBinary as the last
    // enumerator.
    std::vector<TypeSamples> types = everyType();
    ASSERT_EQ(types.size(), static_cast<size_t>(ColumnType::LongVarBinary) + 1);
    std::vector<Column> cols;
    for (size_t i = 0; i < types.size(); ++i) {
        // Column i must have enum value i, because later steps pick columns by index, for example
        // column 10 for a Currency value and column 11 for precision and scale.
        ASSERT_EQ(static_cast<size_t>(types[i].column.type), i) << "table out of enum order";
        cols.push_back(types[i].column);
    }
    // Column 0 is made non-nullable, and the row of NULLs below still gives it a value.
    cols[0].nullable = false;
    cols[0].maybeNull = false;
    // Column 4 is marked as a key so the key mark also passes through the round trip.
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
    // Only the first column is given a value; every other column in this row is left empty.
    rs.appendRow({Variant(std::int8_t(1))}); // a row of NULLs
    // Accepting makes all seven rows unchanged, so the edits below are the only pending changes.
    rs.acceptChanges();
    ASSERT_EQ(rs.rowCount(), rows + 1);

    // Pending changes of every kind: partial update with a forced NULL, an
    // insert with an explicit NULL, a delete of an edited row.
    rs.setValue(0, 4, Variant(99));
    rs.setValue(0, 9, Variant::null());
    rs.setValue(0, 25, Variant("updated 药品"));
    // Row 2 is edited and then deleted, so it is stored as a delete that must carry its values
    // from before the edit.
    rs.setValue(2, 10, Variant::currency(5));
    rs.deleteRow(2);
    std::vector<Variant> inserted(cols.size());
    inserted[0] = Variant(std::int8_t(42));
    inserted[22] = Variant::null();
    inserted[25] = Variant("new");
    rs.appendRow(inserted);
    // Seven visible rows: the updated row 0, five unchanged rows (row 2 is now hidden), and the
    // insert at the end.
    ASSERT_EQ(states(rs), "U.....I");

    const std::string saved = rs.saveXml();
    // The three edits to row 0 must produce a single update element, not one per setValue call.
    EXPECT_EQ(countOf(saved, "<rs:update>"), 1u);
    // The NULL set in the update and the explicit NULL in the insert both appear as rs:forcenull
    // marks, so each can be told apart from a column that was simply not assigned.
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
        // maxLength is compared only for types from Char on in enum order, leaving out
        // VariantText.
        if (cols[i].type >= ColumnType::Char && cols[i].type != ColumnType::VariantText) {
            EXPECT_EQ(c.maxLength, cols[i].maxLength);
        }
    }
    // The Numeric column keeps its precision of 18 and scale of 4 through the save and load.
    EXPECT_EQ(again.columns()[11].scale, 4);
    EXPECT_EQ(again.columns()[11].precision, 18);

    // The deleted row is written with its values from before the edit.
    again.cancelChanges();
    EXPECT_EQ(again.value(again.rowCount() - 1, 10), types[10].values[2 % types[10].values.size()]);
}

TEST(RowsetRoundTrip, ColumnNamesAreAliasedWhenTheyAreNotPlainXmlNames)
{
    // The alias is "c" followed by the column's zero-based index, and the real name goes in
    // rs:name. For example, "c1" at index 8 becomes c8, because c1 is already the alias of column
    // 1.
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
    // pugixml does not resolve namespaces, so the nodes are looked up by their literal prefixed
    // names. This relies on the writer using the prefixes s, rs and z.
    pugi::xml_node et = doc.child("xml").child("s:Schema").child("s:ElementType");
    pugi::xml_node row = doc.child("xml").child("rs:data").child("z:row");
    size_t i = 0;
    // Schema definitions are walked in order, one per column, and i tracks which case each belongs
    // to.
    for (pugi::xml_node at = et.child("s:AttributeType"); at; at = at.next_sibling("s:AttributeType"), ++i) {
        ASSERT_LT(i, std::size(cases));
        SCOPED_TRACE(cases[i].name);
        EXPECT_STREQ(at.attribute("name").value(), cases[i].written);
        const bool aliased = std::string(cases[i].written) != cases[i].name;
        // rs:name must appear exactly when the column was aliased.
        EXPECT_EQ(at.attribute("rs:name").empty(), !aliased);
        if (aliased) {
            EXPECT_STREQ(at.attribute("rs:name").value(), cases[i].name);
        }
        // In the data row, each value must sit under the written name, whether that is the alias
        // or the real name.
        EXPECT_EQ(row.attribute(cases[i].written).value(), std::string("v_") + cases[i].name);
    }
    // There must be exactly one definition per column.
    EXPECT_EQ(i, std::size(cases));

    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    expectSameRowset(rs, again);
    EXPECT_EQ(again.saveXml(), saved);
}

// The text mixes control characters, markup characters, DEL and a non-ASCII symbol.
TEST(RowsetRoundTrip, ControlCharactersAreWrittenAsReferences)
{
    Rowset rs;
    rs.create({makeColumn("T", ColumnType::VarWChar, 80)});
    const std::string text = "a\tb\rc\nd\x01\x1f<&>'\"\x7f€";
    rs.appendRow({Variant(text)});
    const std::string saved = rs.saveXml();
    // Tab, CR, LF, 0x01, 0x1F and the five markup characters are written as hexadecimal
    // references. DEL and € are written as raw bytes.
    EXPECT_NE(saved.find("T='a&#x9;b&#xD;c&#xA;d&#x1;&#x1F;&#x3c;&#x26;&#x3e;&#x27;&#x22;\x7f€'"), std::string::npos)
        << saved;
    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    EXPECT_EQ(again.value(0, 0), Variant(text));
}

// A rowset with columns but no rows must still be written with a data element and read back as
// empty.
TEST(RowsetRoundTrip, EmptyRowsetKeepsRsData)
{
    Rowset rs;
    rs.create({makeColumn("ID", ColumnType::Integer)});
    const std::string saved = rs.saveXml();
    // The empty data element is written as an open and close pair separated by CR LF, not as a
    // self-closed tag.
    EXPECT_NE(saved.find("<rs:data>\r\n</rs:data>\r\n</xml>"), std::string::npos);
    EXPECT_EQ(saved.substr(saved.size() - 6), "</xml>");
    // The document must start with the xml element and its first namespace declaration, followed
    // by CR LF.
    EXPECT_EQ(saved.rfind("<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\r\n", 0), 0u);
    Rowset again;
    ASSERT_EQ(again.load(saved), "");
    EXPECT_EQ(again.rowCount(), 0);
    EXPECT_EQ(again.columns().size(), 1u);
    // A self-closed data element and an AttributeType without a datatype must also load, with zero
    // rows.
    ASSERT_EQ(again.load(std::string(kHead) +
                         "<s:Schema id='RowsetSchema'><s:ElementType name='row'><s:AttributeType name='x'/>"
                         "</s:ElementType></s:Schema><rs:data/></xml>"),
              "");
    EXPECT_EQ(again.rowCount(), 0);
}

// ---- editing ------------------------------------------------------------------------------

TEST(RowsetEditing, UpdatesInsertsDeletesAndCancels)
{
    // threeRows gives IDs 1 to 3 with the texts one, two, three, and a fixed-length Code column.
    Rowset rs = threeRows();
    EXPECT_EQ(rs.value(0, 2), Variant("a   ")); // fixed-length text is padded
    rs.setValue(1, 1, Variant("TWO"));
    EXPECT_EQ(rs.rowState(1), RowState::Updated);
    EXPECT_EQ(rs.originalValue(1, 1), Variant("two"));
    // A second edit changes only the current value; the original stays the one from before the
    // first edit.
    rs.setValue(1, 1, Variant("Two")); // the original stays the first one
    EXPECT_EQ(rs.originalValue(1, 1), Variant("two"));

    // appendRow returns the visible index of the new row, and the text "4" is converted to the
    // Integer column's type.
    int n = rs.appendRow({Variant("4"), Variant("four")}); // text converted to the column's type
    EXPECT_EQ(n, 3);
    EXPECT_EQ(rs.value(3, 0), Variant(4));
    // Editing a pending insert keeps it Inserted rather than making it Updated.
    rs.setValue(3, 1, Variant("FOUR"));
    EXPECT_EQ(rs.rowState(3), RowState::Inserted);

    rs.deleteRow(0);
    EXPECT_EQ(column(rs, 0), "2,3,4");
    EXPECT_EQ(states(rs), "U.I");
    // After deleting row 0, visible index 2 is the pending insert with ID 4. Deleting it removes
    // it entirely instead of leaving a delete.
    rs.deleteRow(2); // a pending insert simply disappears
    EXPECT_EQ(column(rs, 0), "2,3");
    // The deleted row 1 is written with tab indentation and its padded Code value.
    EXPECT_NE(rs.saveXml().find("<rs:delete>\r\n\t\t<z:row ID='1' Name='one' Code='a   '/>\r\n\t</rs:delete>"),
              std::string::npos);

    // Visible row 0 is now ID 2. Cancelling its change restores "two" and leaves the deleted ID 1
    // still pending.
    rs.cancelRowChange(0);
    EXPECT_EQ(rs.value(0, 1), Variant("two"));
    EXPECT_EQ(states(rs), "..");
    // The deleted row comes back in storage order, so ID 1 returns first here.
    rs.cancelChanges();
    EXPECT_EQ(column(rs, 0), "1,2,3");
    EXPECT_FALSE(rs.hasChanges());

    // A value that cannot be converted to the column's type throws vv::Error: 1e10 is outside the
    // Integer range.
    EXPECT_THROW(rs.setValue(0, 0, Variant("not a number")), vv::Error);
    EXPECT_THROW(rs.setValue(0, 0, Variant(1e10)), vv::Error);
    EXPECT_THROW(rs.appendRow({Variant::decimal("1'2")}), vv::Error);
    Rowset dated;
    dated.create({makeColumn("D", ColumnType::Date), makeColumn("N", ColumnType::Numeric)});
    // Each failed append must leave no row behind, as the row count of 0 shows.
    EXPECT_THROW(dated.appendRow({Variant::dateTime(1e300)}), vv::Error);
    EXPECT_THROW(dated.appendRow({Variant(), Variant::decimal("1'2")}), vv::Error);
    EXPECT_EQ(dated.rowCount(), 0);
    // The double 45000.5 becomes an OLE date, and the decimal "-.50" is stored as -0.50.
    dated.appendRow({Variant(45000.5), Variant::decimal("-.50")});
    EXPECT_EQ(dated.value(0, 0), Variant::dateTime(45000.5));
    EXPECT_EQ(dated.value(0, 1), Variant::decimal("-0.50"));
    // With three rows and three columns, both row 3 and column 3 are one past the end.
    EXPECT_THROW(rs.value(3, 0), std::out_of_range);
    EXPECT_THROW(rs.value(0, 3), std::out_of_range);
}

TEST(RowsetEditing, DeletingAnEditedRowSavesItsOriginalValues)
{
    Rowset rs = threeRows();
    rs.setValue(0, 1, Variant("edited"));
    rs.deleteRow(0);
    const std::string saved = rs.saveXml();
    // The edited text must not appear anywhere in the saved document: the delete carries only the
    // original values.
    EXPECT_EQ(saved.find("edited"), std::string::npos);
    EXPECT_NE(saved.find("<rs:delete>\r\n\t\t<z:row ID='1' Name='one'"), std::string::npos);
}

// A clone shares its rows with the source, so edits, deletes and an accept made through either one
// are seen by both. A copy keeps its own rows.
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
        // Every seventh iteration accepts, so rows appended before then become unchanged, and
        // deleting them later creates hidden pending deletes instead of dropping a pending insert.
        if (i % 7 == 3) {
            rs.acceptChanges(); // later deletes become pending deletes
        }
        if (i % 5 == 4) {
            // The victim is a scattered index within the visible rows. For example, at i=4 there
            // are five rows and 124 % 5 gives 4, which deletes the pending insert with ID 4.
            int victim = (i * 31) % rs.rowCount();
            rs.deleteRow(victim);
            expected.erase(expected.begin() + victim);
        }
        ASSERT_EQ(rs.rowCount(), static_cast<int>(expected.size()));
    }
    // The visible order must match the shadow vector exactly after all 2000 appends and 400
    // deletes.
    for (int r = 0; r < rs.rowCount(); ++r)
        ASSERT_EQ(rs.value(r, 0), Variant(expected[static_cast<size_t>(r)])) << r;
}

// ---- change document ----------------------------------------------------------------------

Rowset hundredRows()
{
    // The result has 100 accepted rows with IDs 1 to 100 and the ID column as key, so each change
    // case starts with no pending changes.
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
    // Each case applies a change, then checks the kinds digits, the number of row elements in the
    // change document, and the visible states after reading it back.
    const struct {
        const char *name;
        void (*change)(Rowset &);
        const char *kinds;
        // An update contributes two row elements (original and current), and an insert or a delete
        // one each. The cases therefore give 2, 3 (two inserts and one delete) and 6 (two updates,
        // one insert, one delete).
        size_t rowElements;      // z:row elements left in the change document
        const char *deltaStates; // its visible rows, read back
    } cases[] = {
        {"one update among 100 rows", [](Rowset &rs) { rs.setValue(49, 1, Variant("changed")); }, "1", 2, "U"},
        {"two inserts and a delete",
         [](Rowset &rs) {
             rs.appendRow({Variant(101), Variant("new 1")});
             rs.appendRow({Variant(102), Variant("new 2")});
             // The two inserts share one insert element, so the kinds are "23", not "223".
             rs.deleteRow(0);
         },
         "23", 3, "II"},
        {"two updates, an insert, a delete",
         [](Rowset &rs) {
             rs.setValue(3, 1, Variant::null());
             rs.setValue(7, 0, Variant(700));
             rs.appendRow({Variant(101)});
             // Index 50 is visible after the append, so the deleted row is ID 51.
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
        // buildDelta returns the change document and fills kinds as it writes it.
        const std::string delta = rs.buildDelta(kinds);
        EXPECT_EQ(kinds, tc.kinds);
        EXPECT_EQ(countOf(delta, "<z:row"), tc.rowElements);
        // The key column's schema definition is still written even when no rows remain.
        EXPECT_NE(delta.find("<s:AttributeType name='ID' rs:number='1' rs:nullable='true' rs:write='true' "
                             "rs:keycolumn='true'>"),
                  std::string::npos); // the schema stays

        // The same as cutting the unchanged rows out of the saved document.
        std::string reduced, reducedKinds;
        // Cutting the unchanged rows out of the full saved text must give a document that saves
        // back to the same bytes as buildDelta's output.
        ASSERT_EQ(Rowset::reduceToChanges(rs.saveXml(), reduced, reducedKinds), "");
        EXPECT_EQ(reducedKinds, tc.kinds);
        Rowset fromDelta, fromReduced;
        ASSERT_EQ(fromDelta.load(delta), "");
        ASSERT_EQ(fromReduced.load(reduced), "");
        EXPECT_EQ(fromDelta.saveXml(), delta);
        EXPECT_EQ(fromReduced.saveXml(), delta);
        // Deletes are hidden when the change document is read back, so two inserts and a delete
        // show as "II".
        EXPECT_EQ(states(fromDelta), tc.deltaStates);
    }
}

TEST(RowsetDelta, KindsFollowTheChangeElementsOfAnyDocument)
{
    const std::string schema = "<s:Schema id='RowsetSchema'><s:ElementType name='row'><s:AttributeType name='ID'>"
                               "<s:datatype dt:type='int'/></s:AttributeType></s:ElementType></s:Schema>";
    // Each data section is wrapped into a whole document, and the kinds must list its change
    // elements in document order: two separate insert elements give "223", and a delete before an
    // insert gives "32".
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
        // No unchanged top-level row may be left in the reduced document, while the schema stays.
        EXPECT_FALSE(doc.child("xml").child("rs:data").child("z:row")) << delta;
        EXPECT_TRUE(doc.child("xml").child("s:Schema"));
    }
}

// ---- merging returned rows ----------------------------------------------------------------

TEST(RowsetMerge, ReturnedRowsReplaceThePendingChanges)
{
    // The pending changes are an edit of ID 1, an insert with ID 0, and a delete of visible row 1
    // (ID 2).
    Rowset rs = hundredRows();
    rs.setValue(0, 1, Variant("edited"));
    rs.appendRow({Variant(0), Variant("new")});
    rs.deleteRow(1);
    // This clone shares rows with rs before the merge. The checks below show that merging does not
    // reach it.
    Rowset before = rs.clone();

    // The server answers with the inserted row as stored (with its new key).
    std::string reply;
    // The writer fills reply in order: begin with the columns, one row, then end.
    RowsetWriter w(reply);
    std::vector<Column> cols = rs.columns();
    w.begin(cols);
    // The returned row carries the stored key 101 in place of the 0 used by the pending insert.
    w.row({Variant(101), Variant("new")});
    w.end();
    ASSERT_EQ(rs.mergeReturnedRows(reply), "");
    EXPECT_FALSE(rs.hasChanges());
    ASSERT_EQ(rs.rowCount(), 99); // 98 unchanged rows (1 was edited, 2 deleted) and the returned one
    // The edited ID 1 and the deleted ID 2 are both gone, so the first visible row is ID 3 and the
    // returned row comes last.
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
    // The fragment has no schema, so its rows are read with rs's own columns. Row 1, which had a
    // pending change, is replaced.
    ASSERT_EQ(rs.mergeReturnedRows(fragment), "");
    // ID 5 stays, ID 1 with its pending edit is gone, and the fragment's rows follow with their
    // own states: two unchanged, one update and three inserts.
    EXPECT_EQ(column(rs, 0), "5,2,3,12,13,14");
    EXPECT_EQ(states(rs), "..UIII");
}

} // namespace
