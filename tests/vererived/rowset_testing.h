/*
 * Supplies the rowset tests' fixtures and checks. readSample loads the first sample XML whose name
 * starts with a prefix, and SAMPLE_OR_SKIP skips the test when none is found. Builders make
 * columns, a three-row rowset and a list of column types with edge values. states, column and
 * countOf reduce a rowset or text to short strings that tests compare directly. unwrapLines,
 * utf16leToUtf8 and toUtf16 put saved output into a form that compares byte for byte, and
 * expectSameRowset checks two rowsets field by field.
 */
#pragma once
// Helpers of the rowset engine's tests: the real sample documents, texts in
// other encodings, rows and columns of every type, and comparisons.

#include "vererived/rowset.h"

#include "common/codepage.h"
#include "common/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace rowsettest {

using namespace vv;
namespace fs = std::filesystem;

// Scans the adoxml folder under the samples directory and returns the whole content of the first
// entry whose file name begins with prefix and ends in .xml. A missing folder or no match gives
// nullopt. Directory iteration order is unspecified, so a prefix should match a single file.
inline std::optional<std::string> readSample(std::string_view prefix)
{
    fs::path dir = fs::path(QLNB_SAMPLES_DIR) / "adoxml";
    std::error_code ec;
    // The error_code overloads keep a missing or unreadable folder from throwing, so that case
    // simply yields nullopt.
    if (!fs::is_directory(dir, ec))
        return std::nullopt;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        // rfind with start position 0 can only match at the very beginning, which makes this a
        // prefix test.
        if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".xml") {
            // Binary mode keeps CRLF pairs and encoded bytes exactly as stored on disk.
            std::ifstream in(e.path(), std::ios::binary);
            std::ostringstream ss;
            ss << in.rdbuf();
            return ss.str();
        }
    }
    return std::nullopt;
}

// Binds var as a const reference into var_opt, which lives for the rest of the test body.
// GTEST_SKIP returns from the enclosing function, so the macro only works as a statement in a void
// test body.
#define SAMPLE_OR_SKIP(var, prefix)                                                                                    \
    std::optional<std::string> var##_opt = readSample(prefix);                                                         \
    if (!var##_opt)                                                                                                    \
        GTEST_SKIP() << "sample " << (prefix) << " not found under " << QLNB_SAMPLES_DIR;                            \
    const std::string &var = *var##_opt

// Turns calendar fields into the double that common::toOleDate produces; omitted time fields are
// zero, so ole(y, mo, d) is midnight of that day.
inline double ole(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0)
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
inline std::string states(const Rowset &rs)
{
    std::string s;
    for (int r = 0; r < rs.rowCount(); ++r) {
        switch (rs.rowState(r)) {
        case RowState::Unchanged: s += '.'; break;
        case RowState::Updated: s += 'U'; break;
        case RowState::Inserted: s += 'I'; break;
        // A row reported as Deleted gives 'D'.
        case RowState::Deleted: s += 'D'; break;
        }
    }
    return s;
}

// Joins one column's values over all rows with commas and writes NULL for null values, e.g. rows
// 1, null, 3 give "1,NULL,3". Values are not quoted, so a value holding a comma cannot be told
// apart from two values.
inline std::string column(const Rowset &rs, int col)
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
inline std::string unwrapLines(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    // Example: "\r\n\t\t z" skips the CRLF and both tabs and resumes at the blank, so only " z" is
    // copied. If the tabs are followed by anything else, such as '<', only the CR is copied here
    // and scanning moves on one byte at a time.
    for (size_t i = 0; i < s.size();) {
        if (s.compare(i, 3, "\r\n\t") == 0) {
            // j starts at the first tab, which the compare has already confirmed.
            size_t j = i + 2;
            while (j < s.size() && s[j] == '\t')
                ++j;
            char next = j < s.size() ? s[j] : '\0';
            // Only lowercase a-f count as hex letters here; an uppercase letter after the tabs
            // keeps the line break.
            if (next == ' ' || (next >= '0' && next <= '9') || (next >= 'a' && next <= 'f')) {
                i = j;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// Expects a two-byte BOM followed by little-endian units. Bytes are paired from offset 2, low byte
// first. A trailing odd byte is dropped, and input shorter than four bytes gives an empty string.
inline std::string utf16leToUtf8(const std::string &bytes)
{
    std::u16string u;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) // skip the BOM
        u += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
    return common::utf16ToUtf8(u);
}

// Writes the BOM for the chosen byte order, then every UTF-16 code unit as two bytes; e.g. the
// euro sign U+20AC becomes FE FF 20 AC big-endian and FF FE AC 20 little-endian.
inline std::string toUtf16(const std::string &utf8, bool bigEndian)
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

inline size_t countOf(const std::string &s, std::string_view what)
{
    size_t n = 0;
    // Each new search starts after the previous match, so occurrences do not overlap: "aaaa" holds
    // "aa" twice, not three times.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size()))
        ++n;
    return n;
}

// Same columns, same visible rows with the same states, values and originals.
inline void expectSameRowset(const Rowset &a, const Rowset &b)
{
    // Asserting the counts first returns before the loops can index past the shorter column list.
    ASSERT_EQ(a.columns().size(), b.columns().size());
    for (size_t i = 0; i < a.columns().size(); ++i) {
        const Column &x = a.columns()[i], &y = b.columns()[i];
        SCOPED_TRACE("column " + x.name);
        // Only these column fields are compared; maxLength, scale, hasScale and write may differ
        // without failing.
        EXPECT_EQ(x.name, y.name);
        EXPECT_EQ(x.type, y.type);
        EXPECT_EQ(x.nullable, y.nullable);
        EXPECT_EQ(x.maybeNull, y.maybeNull);
        EXPECT_EQ(x.keyColumn, y.keyColumn);
        EXPECT_EQ(x.precision, y.precision);
        EXPECT_EQ(x.baseTable, y.baseTable);
    }
    // The row count is asserted before the state string and the value loops, which read rows by
    // index in both rowsets.
    ASSERT_EQ(a.rowCount(), b.rowCount());
    EXPECT_EQ(states(a), states(b));
    for (int r = 0; r < a.rowCount(); ++r)
        for (int c = 0; c < static_cast<int>(a.columns().size()); ++c) {
            SCOPED_TRACE("row " + std::to_string(r) + " column " + a.columns()[static_cast<size_t>(c)].name);
            EXPECT_EQ(a.value(r, c), b.value(r, c)) << a.value(r, c).toString() << " vs " << b.value(r, c).toString();
            // Originals are compared as well as current values, so two rows with equal current
            // values but different pending originals still fail.
            EXPECT_EQ(a.originalValue(r, c), b.originalValue(r, c));
        }
}

// Builds a nullable, writable column; fields that are not set here keep their defaults.
inline Column makeColumn(std::string name, ColumnType type, std::int64_t maxLength = 0)
{
    Column c;
    c.name = std::move(name);
    c.type = type;
    c.maxLength = maxLength;
    c.nullable = true;
    c.write = true;
    return c;
}

// An xml start tag that declares the s, dt, rs and z namespace prefixes. It has no closing tag.
constexpr const char *kHead = "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'"
                              " xmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'"
                              " xmlns:rs='urn:schemas-microsoft-com:rowset' xmlns:z='#RowsetSchema'>";

// One column named V of type t with maxLength 16. hasScale is set only for a nonzero scale, so
// typed(t) carries no scale at all.
inline Column typed(ColumnType t, int scale = 0)
{
    Column c = makeColumn("V", t, 16);
    c.scale = scale;
    c.hasScale = scale != 0;
    return c;
}

// One column paired with the values to be stored in it.
struct TypeSamples {
    Column column;
    std::vector<Variant> values;
};

// Lists column types, each paired with values at the edges of its range: integer minimum and
// maximum, float maximum and denormals, currency extremes, decimals that fill their scale, dates
// before and after the base day, texts with control and XML-special characters, and binary data
// containing zero and 0xFF bytes.
inline std::vector<TypeSamples> everyType()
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
    // 300 CRLF-terminated lines that mix ASCII, Hangul and the euro sign, so the text is both long
    // and multibyte in UTF-8.
    for (int i = 0; i < 300; ++i)
        longText += "line " + std::to_string(i) + " 한글 €\r\n";
    std::string blob;
    // i * 7 is truncated to a byte. Because 7 and 256 share no factor, the first 256 values
    // already cover every byte value, and 3000 bytes repeat that cycle.
    for (int i = 0; i < 3000; ++i)
        blob += static_cast<char>(i * 7);
    // Fixed-length samples fill their width exactly: the Char value is 12 characters for maxLength
    // 12, the WChar value is one Hangul syllable plus three blanks for maxLength 4, and the Binary
    // value is 4 bytes for maxLength 4.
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

// Builds ID, Name and Code columns and appends rows 1/one/a, 2/two/b and 3/three/c. acceptChanges
// is called once, after all three appends.
inline Rowset threeRows()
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

} // namespace rowsettest
