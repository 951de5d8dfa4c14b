/*
 * Tests for the stream formats the query code sends and receives, and for the errors they raise.
 * The first group builds component streams and checks their exact bytes through a
 * TVereriVedQuery's WriteRequest. It then reads them back with readCommandDescription, or with
 * ComponentWriter and ComponentReader directly, and feeds them truncated, foreign and deeply
 * nested input. The second group saves TRemoteCommand messages and loads them again. That message
 * is a four-byte header value followed by a zlib body, with padding for small messages. Damaged
 * bodies, oversized field lengths and bodies joined from separately deflated segments must load,
 * or fail, the way zlib itself would.
 */
#include "vererived/compstream.h"
#include "vererived/protocol.h"
#include "vererived/query.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <zlib.h>

using namespace vv;

namespace {

// Renders bytes as space-separated uppercase hex pairs, so a failed byte comparison prints
// readably; "AB" gives "41 42", and an empty view gives "".
std::string hex(std::string_view s)
{
    static const char *d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty())
            out.push_back(' ');
        // The high nibble indexes the digit table first, then the low nibble, so byte 0xC8 prints
        // as "C8".
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// Prefixes the text with its length as one byte, so "abc" becomes "\x03abc"; the size is cast to
// char, so texts of 256 bytes or more would wrap.
std::string shortStr(std::string_view s)
{
    return std::string(1, static_cast<char>(s.size())) + std::string(s);
}

} // namespace

// The whole request is built by hand here, so any change to the order or encoding of properties,
// or to the trailing bytes, shows up as a hex difference.
TEST(CommandDescription, SelectFromSettingsIsByteExact)
{
    TVereriVedQuery q("ADOQuery1");
    // Setting the timeout to 0 explicitly makes it appear in the stream; the next test shows that
    // an untouched timeout is left out.
    q.CommandTimeout = 0;
    q.SQL.Clear();
    q.SQL.Add("select * from xtsz");
    std::string expected = "TPF0" + shortStr("TADOCommand") + std::string(1, '\0');
    // SQL.Text() ends each line with CRLF, so the single added line travels with "\r\n" appended,
    // and the length byte counts those two characters as well.
    expected += shortStr("CommandText") + "\x06\x14" + "select * from xtsz\r\n";
    expected += shortStr("CommandTimeout") + std::string("\x02\x00", 2);
    expected += shortStr("Parameters") + std::string("\x0E\x00", 2);
    expected += std::string("\x00\x00", 2);
    expected += std::string("\x01\x02\x04\x01\x00\x00\x00\x00\x00\x00\x00", 11);
    EXPECT_EQ(hex(q.WriteRequest()), hex(expected));
}

TEST(CommandDescription, DefaultTimeoutIsNotWritten)
{
    // CommandTimeout is left at its default, and the default is not 0, because an explicit 0 is
    // written in the test above.
    TVereriVedQuery q;
    q.SQL.Add("select 1");
    std::string d = q.WriteRequest();
    EXPECT_EQ(d.find("CommandTimeout"), std::string::npos);
    // Parameters still travel as the bytes 14, 0.
    EXPECT_NE(d.find(shortStr("Parameters") + std::string("\x0E\x00", 2)), std::string::npos);
}

TEST(CommandDescription, ParametersRoundTripThroughTheReader)
{
    TVereriVedQuery q;
    q.CommandTimeout = 0;
    q.SQL.Add("select * from mzhzxx where sfrq between :date1 and :date2 and jgbm=:jg and je>:je and n=:n and d=:d");
    q.ParamByName("date1").setValue(Variant("2026-01-01"));
    q.ParamByName("date2").setValue(Variant("2026-12-31"));
    q.ParamByName("jg").setValue(Variant("卫生院"));
    q.ParamByName("je").setValue(Variant(12.5));
    q.ParamByName("n").setValue(Variant(70000));
    q.ParamByName("d").setValue(Variant::dateTime(46000.25));
    // The request goes through the real reader, so writer and reader must agree on every property
    // and on the trailing cursor settings.
    CommandDescription d = readCommandDescription(q.WriteRequest());
    EXPECT_EQ(d.CommandText, q.SQL.Text());
    EXPECT_EQ(d.CommandTimeout, 0);
    ASSERT_EQ(d.Parameters.size(), 6u);
    EXPECT_EQ(d.Parameters[0].Name, "date1");
    EXPECT_EQ(d.Parameters[0].DataType, FieldType::ftWideString); // strings travel as wide strings
    EXPECT_EQ(d.Parameters[0].Value, Variant("2026-01-01"));
    // Size is the text length: "2026-01-01" has 10 characters.
    EXPECT_EQ(d.Parameters[0].Size, 10);
    EXPECT_EQ(d.Parameters[2].Value, Variant("卫生院"));
    EXPECT_EQ(d.Parameters[3].DataType, FieldType::ftFloat);
    EXPECT_EQ(d.Parameters[3].Value.toDouble(), 12.5);
    EXPECT_EQ(d.Parameters[4].DataType, FieldType::ftInteger);
    EXPECT_EQ(d.Parameters[4].Value.toInt(), 70000);
    EXPECT_EQ(d.Parameters[5].DataType, FieldType::ftDateTime);
    EXPECT_EQ(d.Parameters[5].Value, Variant::dateTime(46000.25));
    // These cursor values are read from the fixed bytes after the property list; they are compared
    // as they stand, not set by the query.
    EXPECT_EQ(d.cursor.location, 1);
    EXPECT_EQ(d.cursor.type, 2);
    EXPECT_EQ(d.cursor.lockType, 4);
    EXPECT_EQ(d.cursor.cacheSize, 1);
}

TEST(ComponentStream, ValueTagChoices)
{
    struct Case {
        Variant v;
        std::string bytes;
    } cases[] = {
        {Variant(0), std::string("\x02\x00", 2)},
        {Variant(-128), std::string("\x02\x80", 2)},
        {Variant(200), std::string("\x03\xC8\x00", 3)},
        {Variant(-32768), std::string("\x03\x00\x80", 3)},
        {Variant(70000), std::string("\x04\x70\x11\x01\x00", 5)},
        {Variant(static_cast<long long>(1) << 40), std::string("\x13\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
        {Variant(static_cast<long long>(5)), std::string("\x02\x05", 2)}, // 64-bit value inside 32 bits
        {Variant(4000000000u), std::string("\x13\x00\x28\x6B\xEE\x00\x00\x00\x00", 9)},
        {Variant("1234"), std::string("\x06\x04" "1234", 6)},
        {Variant("张三"), std::string("\x12\x02\x00\x00\x00\x20\x5F\x09\x4E", 9)},
        {Variant("ab张"), std::string("\x14\x05\x00\x00\x00" "ab\xE5\xBC\xA0", 10)}, // 5 UTF-8 bytes < 6
        {Variant(""), std::string("\x12\x00\x00\x00\x00", 5)},
        {Variant::null(), std::string("\x00", 1)},
        {Variant(), std::string("\x0D", 1)},
        {Variant(true), std::string("\x09", 1)},
        {Variant(false), std::string("\x08", 1)},
        {Variant::currency(125000), std::string("\x10\x48\xE8\x01\x00\x00\x00\x00\x00", 9)},
        {Variant(1.0f), std::string("\x0F\x00\x00\x80\x3F", 5)},
        {Variant(1.0), std::string("\x05\x00\x00\x00\x00\x00\x00\x00\x80\xFF\x3F", 11)},
        {Variant(-2.5), std::string("\x05\x00\x00\x00\x00\x00\x00\x00\xA0\x00\xC0", 11)},
    };
    // Each value is written alone, compared byte for byte, then read back; the value's toString is
    // printed on failure to name the case.
    for (const auto &c : cases) {
        std::string out;
        ComponentWriter w(out);
        w.value(c.v);
        EXPECT_EQ(hex(out), hex(c.bytes)) << c.v.toString();
        // ... and the reader gives the value back.
        ComponentReader r(out);
        StreamValue back = r.readValue();
        if (c.v.isInteger())
            EXPECT_EQ(back.value.toInt64(), c.v.toInt64());
        else if (c.v.type() == VarType::Double || c.v.type() == VarType::Single)
            EXPECT_EQ(back.value.toDouble(), c.v.toDouble());
        else
            EXPECT_EQ(back.value, c.v) << c.v.toString();
        // The reader must consume exactly the bytes the writer produced, with no value left
        // unread.
        EXPECT_EQ(r.remaining(), 0u);
    }
}

TEST(ComponentStream, LongAsciiTextUsesLongTag)
{
    // 300 ASCII characters do not fit a one-byte length, so the writer switches to the tag with a
    // four-byte length: 1 tag byte + 4 length bytes + 300 text bytes.
    std::string text(300, 'x');
    std::string out;
    ComponentWriter(out).text(text);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 12);
    EXPECT_EQ(out.size(), 1 + 4 + 300u);
}

TEST(ComponentStream, ExtendedPrecisionRoundTrip)
{
    // The cases cover signed zero, a subnormal, the smallest normal and the largest finite double,
    // which stress the exponent and mantissa conversion at both ends.
    for (double v : {0.0, -0.0, 1.0, 0.1, 123456.789, -1e300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308}) {
        unsigned char b[10];
        doubleToExtended(v, b);
        double back = extendedToDouble(b);
        EXPECT_EQ(back, v);
        // Equality alone cannot tell 0.0 from -0.0, so the sign bit is checked on its own.
        EXPECT_EQ(std::signbit(back), std::signbit(v));
    }
}

TEST(ComponentStream, TruncatedOrForeignStreamsAreErrors)
{
    TVereriVedQuery q;
    q.SQL.Add("select * from czyxx where czybm=:bm");
    q.ParamByName("bm").setValue(Variant("0001"));
    std::string d = q.WriteRequest();
    // Every cut must raise StreamError, from an empty string up to a stream missing only its last
    // five bytes.
    for (size_t cut : {size_t(0), size_t(3), size_t(10), d.size() / 2, d.size() - 5})
        EXPECT_THROW(readCommandDescription(d.substr(0, cut)), StreamError) << cut;
    std::string other = d;
    // Index 4 holds the class name's length byte, so index 5 is its first character.
    other[5] = 'X'; // class name no longer TADOCommand
    EXPECT_THROW(readCommandDescription(other), StreamError);
    // A valid prefix followed by a tag byte the reader does not know must be rejected rather than
    // skipped.
    std::string badTag = "TPF0" + shortStr("TADOCommand") + std::string(1, '\0') + shortStr("CommandText") + "\x63";
    EXPECT_THROW(readCommandDescription(badTag), StreamError);
}

TEST(ComponentStream, DeeplyNestedUnknownPropertiesAreSkippedOrRefusedWithoutCrashing)
{
    // Nests depth levels of collections under an unknown property, each with one item holding
    // property X. The innermost value is followed by two end markers per level, and a real
    // CommandText after them proves the reader resumed at the right place.
    auto build = [](int depth) {
        std::string d = "TPF0" + shortStr("TADOCommand") + std::string(1, '\0') + shortStr("Unknown");
        for (int i = 0; i < depth; ++i)
            d += std::string("\x0E\x01", 2) + shortStr("X");
        d += std::string("\x02\x07", 2); // innermost value
        for (int i = 0; i < depth; ++i)
            d += std::string("\x00\x00", 2); // end of item, end of collection
        d += shortStr("CommandText") + "\x06\x01x";
        d += std::string("\x00\x00", 2) + std::string("\x01\x02\x04\x01\x00\x00\x00\x00\x00\x00\x00", 11);
        return d;
    };
    // At 50 levels the unknown property is skipped and CommandText still reads as "x".
    EXPECT_EQ(readCommandDescription(build(50)).CommandText, "x");
    // Two million levels must end in StreamError; the test's own name requires that this happens
    // without a crash.
    EXPECT_THROW(readCommandDescription(build(2000000)), StreamError);
}

// ---- messages -----------------------------------------------------------------

TEST(Message, BeginTransRequestIsPaddedTo1500)
{
    TRemoteCommand c;
    c.CommandCode = cmdBeginTrans;
    c.ConnectionName = "dori_qlnb";
    c.StatusFlag = 1;
    // The header value for this command is 53, which appears as the first four bytes 35 00 00 00,
    // low byte first.
    EXPECT_EQ(c.headerValue(), 53u);
    std::string msg;
    c.SaveToStream(msg);
    // A body this small is padded so the whole message is exactly 1500 bytes.
    ASSERT_EQ(msg.size(), 1500u);
    EXPECT_EQ(hex(msg.substr(0, 4)), "35 00 00 00");
    // The body inflates to 64 bytes: ten fields with their prefixes.
    std::string plain(256, '\0');
    uLongf len = plain.size();
    // uncompress stops at the end of the zlib stream; the filler is not read.
    z_stream zs{};
    // inflate is driven by hand so that it stops at Z_STREAM_END with the padding still unread,
    // and total_out then gives the exact body length.
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef *>(msg.data() + 4);
    zs.avail_in = static_cast<uInt>(msg.size() - 4);
    zs.next_out = reinterpret_cast<Bytef *>(plain.data());
    zs.avail_out = static_cast<uInt>(len);
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zs.total_out, 64u);
    inflateEnd(&zs);
    plain.resize(64);
    // Each field starts with a four-byte length, so the first field here is 2 bytes long.
    EXPECT_EQ(hex(plain.substr(0, 6)), "02 00 00 00 DC 00");
    // The last seven of the 64 body bytes hold the version text, the last field of the request.
    EXPECT_EQ(plain.substr(57), "2.8.0.0");
    // zlib header of level 1.
    EXPECT_EQ(hex(msg.substr(4, 2)), "78 01");

    TRemoteCommand back;
    back.LoadFromStream(msg);
    EXPECT_EQ(back.CommandCode, cmdBeginTrans);
    EXPECT_EQ(back.ConnectionName, "dori_qlnb");
    EXPECT_EQ(back.StatusFlag, 1);
    EXPECT_TRUE(back.HasVersion);
}

TEST(Message, LargeMessageGetsNoFiller)
{
    TRemoteCommand c;
    c.CommandCode = cmdOpen;
    // Incompressible data so the message exceeds 1500 bytes.
    std::string data(4000, '\0');
    uint32_t x = 12345;
    for (char &ch : data) {
        // A linear congruential generator fills the buffer; taking bits from x >> 16 avoids the
        // short cycles of its low bits, so deflate cannot shrink the data below 1500 bytes.
        x = x * 1103515245 + 12345;
        ch = static_cast<char>(x >> 16);
    }
    c.Data = data;
    std::string msg;
    c.SaveToStream(msg);
    EXPECT_GT(msg.size(), 1500u);
    TRemoteCommand back;
    back.LoadFromStream(msg);
    EXPECT_EQ(back.Data, data);
    // No filler: the message ends with the zlib trailer (Adler-32 of the body).
    EXPECT_NE(msg.back(), '\0');
}

TEST(Message, ReplyWithoutVersionIsAccepted)
{
    // Body of a reply that ends after the option field.
    std::string plain;
    // Appends one field as a raw four-byte length, in host byte order, followed by the bytes
    // themselves.
    auto field = [&](std::string_view v) {
        uint32_t n = static_cast<uint32_t>(v.size());
        plain.append(reinterpret_cast<const char *>(&n), 4);
        plain.append(v);
    };
    // The first field holds the command code: 0x2C, 0x01 read low byte first is 300.
    field(std::string("\x2C\x01", 2)); // 300
    field("");
    field("<xml/>");
    field("");
    field("");
    // The option fields follow: the sixth field becomes StatusFlag and the seventh IntValue, as
    // the checks below confirm.
    field(std::string("\x01", 1));
    field(std::string("\x07\x00\x00\x00", 4));
    field("");
    // Only nine fields are written, so the version field is absent and HasVersion must come back
    // false.
    field(std::string("\x00", 1));
    std::string comp(compressBound(plain.size()), '\0');
    uLongf clen = comp.size();
    compress2(reinterpret_cast<Bytef *>(comp.data()), &clen, reinterpret_cast<const Bytef *>(plain.data()),
              plain.size(), 1);
    comp.resize(clen);
    // A zero header value and 100 trailing filler bytes after the zlib stream are both accepted;
    // the loader stops at the end of the stream.
    std::string msg = std::string(4, '\0') + comp + std::string(100, '\xAA');
    TRemoteCommand r;
    r.LoadFromStream(msg);
    EXPECT_EQ(r.CommandCode, 300);
    EXPECT_EQ(r.Data, "<xml/>");
    EXPECT_EQ(r.StatusFlag, 1);
    EXPECT_EQ(r.IntValue, 7);
    EXPECT_FALSE(r.HasVersion);
}

TEST(Message, DamagedRepliesGiveZlibTexts)
{
    TRemoteCommand c;
    c.CommandCode = cmdOpen;
    c.Data = std::string(5000, 'a');
    std::string msg;
    c.SaveToStream(msg);

    std::string badHeader = msg;
    // Byte 4 is the first byte of the zlib header, so changing it makes zlib's header check fail,
    // and the error carries zlib's own text.
    badHeader[4] = 0x12;
    TRemoteCommand r;
    try {
        r.LoadFromStream(badHeader);
        FAIL();
    } catch (const EZDecompressionError &e) {
        EXPECT_STREQ(e.what(), "incorrect header check");
    }
    // Ten bytes leave a zlib stream that ends early, which counts as a decompression error.
    std::string truncated = msg.substr(0, 10);
    EXPECT_THROW(r.LoadFromStream(truncated), EZDecompressionError);
    // Two bytes cannot even hold the four-byte header value, so this is a message error, not a
    // zlib error.
    EXPECT_THROW(r.LoadFromStream("ab"), EMessageError);
}

TEST(Message, FieldLengthPastTheEndIsAnError)
{
    std::string plain;
    uint32_t two = 2, huge = 1000000;
    plain.append(reinterpret_cast<const char *>(&two), 4);
    plain.append("\x2C\x01", 2);
    // The second field claims 1000000 bytes but only "short" follows, so the loader must refuse
    // the field rather than read past the body.
    plain.append(reinterpret_cast<const char *>(&huge), 4);
    plain.append("short");
    std::string comp(compressBound(plain.size()), '\0');
    uLongf clen = comp.size();
    compress2(reinterpret_cast<Bytef *>(comp.data()), &clen, reinterpret_cast<const Bytef *>(plain.data()),
              plain.size(), 1);
    comp.resize(clen);
    TRemoteCommand r;
    EXPECT_THROW(r.LoadFromStream(std::string(4, '\0') + comp), EMessageError);
}

TEST(Message, BlockGrowthRule)
{
    // Capacity never falls below 2097152 bytes (2 MiB); a request of exactly that size gets
    // exactly that.
    EXPECT_EQ(blockCapacityFor(1), 2097152u);
    EXPECT_EQ(blockCapacityFor(2097152), 2097152u);
    // For sizes up to 100000000 the capacity is at least the request and at least the 2 MiB floor.
    for (size_t n : {size_t(1), size_t(1000), size_t(2097153), size_t(5000000), size_t(0x600001), size_t(100000000)}) {
        EXPECT_GE(blockCapacityFor(n), n);
        EXPECT_GE(blockCapacityFor(n), 2097152u);
    }
}

TEST(Message, ClearKeepsVersion)
{
    TRemoteCommand c;
    c.CommandCode = 5;
    c.Data = "x";
    c.MessageText = "m";
    c.Version = "9.9";
    // Clear resets the command, data and message text but leaves Version as it was.
    c.Clear();
    EXPECT_EQ(c.CommandCode, 0);
    EXPECT_TRUE(c.Data.empty());
    EXPECT_TRUE(c.MessageText.empty());
    EXPECT_EQ(c.Version, "9.9");
}

// Data compressed in pieces apart (as the server does while it is still
// writing rows) reads back as the same message as one compressed whole.
TEST(Message, DataCompressedInSegmentsJoinsIntoOneStream)
{
    TRemoteCommand c;
    c.CommandCode = cmdOpen;
    c.ConnectionName = "dori_qlnb";
    c.MessageText = "\xCE\xDE"; // GBK
    c.IntValue = -7;
    std::string rows;
    for (int i = 0; i < 20000; ++i)
        rows += "<z:row sfid='0101" + std::to_string(1000000 + i) + "' je='12.5'/>\r\n";
    // The cuts include an empty segment and a one-byte segment, so joining must cope with segments
    // that add nothing or almost nothing.
    const std::vector<std::pair<std::size_t, std::size_t>> cuts = {{0, 0}, {0, 1}, {1, 70000}, {70000, rows.size()}};
    std::vector<DeflateSegment> segments;
    for (auto [from, to] : cuts)
        segments.push_back(deflateSegment(std::string_view(rows).substr(from, to - from)));
    const std::string head = "<xml><s:Schema/>";
    std::string msg;
    // The head text goes before the segmented rows, so the loaded Data must be head followed by
    // rows.
    c.SaveToStreamWithSegments(msg, head, segments);

    TRemoteCommand back;
    back.LoadFromStream(msg);
    EXPECT_EQ(back.CommandCode, cmdOpen);
    EXPECT_EQ(back.Data, head + rows);
    EXPECT_EQ(back.ConnectionName, "dori_qlnb");
    EXPECT_EQ(back.MessageText, "\xCE\xDE");
    EXPECT_EQ(back.IntValue, -7);
    EXPECT_TRUE(back.HasVersion);

    // The same header value as a message saved whole, and zlib's own
    // decompression agrees (checksum included).
    c.Data = head + rows;
    std::string whole;
    c.SaveToStream(whole);
    // The header value of the segmented message must equal that of the same data saved in one
    // piece.
    EXPECT_EQ(msg.substr(0, 4), whole.substr(0, 4));
    std::string plain(c.headerValue() + 64, '\0');
    uLongf plainLen = plain.size();
    // uncompress returns Z_OK only when the whole stream decodes into the buffer and its Adler-32
    // trailer matches, so the joined segments form one valid zlib stream.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(plain.data()), &plainLen,
                         reinterpret_cast<const Bytef *>(msg.data() + 4), msg.size() - 4),
              Z_OK);
}

// Large messages are inflated by a faster decompressor; a damaged one is
// reported exactly as zlib reports it, wherever the damage is.
TEST(Message, LargeDamagedMessagesGiveZlibTexts)
{
    TRemoteCommand c;
    c.CommandCode = cmdOpen;
    std::string data;
    std::uint32_t x = 12345;
    for (int i = 0; i < 600000; ++i) { // poorly compressible: well over the large-message size
        x = x * 1103515245u + 12345u;
        data.push_back(static_cast<char>('a' + (x >> 24) % 26));
    }
    c.Data = data;
    std::string msg;
    c.SaveToStream(msg);
    ASSERT_GT(msg.size(), 300000u);
    TRemoteCommand whole;
    whole.LoadFromStream(msg);
    EXPECT_EQ(whole.Data, data);

    // What zlib itself says of a body.
    auto zlibSays = [](const std::string &body) -> std::string {
        z_stream zs{};
        inflateInit(&zs);
        std::string out(1 << 20, '\0');
        zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
        zs.avail_in = static_cast<uInt>(body.size());
        int rc = Z_OK;
        while (rc == Z_OK) {
            // The 1 MiB output buffer is reused on every pass, because only the final return code
            // and message matter, not the decompressed bytes.
            zs.next_out = reinterpret_cast<Bytef *>(out.data());
            zs.avail_out = static_cast<uInt>(out.size());
            rc = inflate(&zs, Z_NO_FLUSH);
        }
        std::string text = rc == Z_STREAM_END ? "" : (zs.msg ? zs.msg : "unexpected end of compressed data");
        inflateEnd(&zs);
        return text;
    };
    struct Damage {
        const char *what;
        std::function<void(std::string &)> apply;
    };
    const Damage damages[] = {
        {"checksum", [](std::string &m) { m[m.size() - 1] ^= 0x55; }},
        {"header", [](std::string &m) { m[5] ^= 0x20; }},
        {"middle", [](std::string &m) { m[m.size() / 2] ^= 0xFF; }},
        {"cut short", [](std::string &m) { m.resize(m.size() * 2 / 3); }},
    };
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        std::string bad = msg;
        d.apply(bad);
        const std::string expected = zlibSays(bad.substr(4));
        // Each damage must be one that zlib itself detects; otherwise there would be no expected
        // text to compare against.
        ASSERT_FALSE(expected.empty());
        TRemoteCommand r;
        try {
            r.LoadFromStream(bad);
            ADD_FAILURE() << "no error";
        } catch (const EZDecompressionError &e) {
            EXPECT_EQ(std::string(e.what()), expected);
        } catch (const EMessageError &e) {
            ADD_FAILURE() << e.what();
        }
    }
}
