/*
 * Encodes and decodes a tagged binary component stream, and uses it to store a TADOCommand
 * description. The layout is: the "TPF0" signature, a class name and a component name, then
 * property-name/value pairs closed by an end marker, a second end marker for child components, and
 * 11 raw bytes of cursor settings. ComponentWriter appends to a caller's string. ComponentReader
 * walks a byte view through a single position, and need() checks the bounds of every read.
 * Properties equal to their default are left out when writing, and the reader passes unknown ones
 * to skipValue.
 */
#include "vererived/compstream.h"

#include "common/codepage.h"

#include <cmath>
#include <cstring>

namespace vv {

// ---- extended precision -----------------------------------------------------

void doubleToExtended(double v, unsigned char out[10]) noexcept
{
    // Copies the bits instead of casting pointers, so the sign, the 11-bit exponent and the 52-bit
    // fraction can be taken apart without aliasing problems.
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    const unsigned sign = static_cast<unsigned>(bits >> 63);
    const unsigned e = static_cast<unsigned>((bits >> 52) & 0x7FF);
    const std::uint64_t f = bits & ((std::uint64_t(1) << 52) - 1);
    std::uint64_t mant = 0;
    unsigned exp = 0;
    // Zero keeps an all-zero mantissa and exponent. The sign is still written below, so -0.0 stays
    // negative.
    if (e == 0 && f == 0) {
        mant = 0;
        exp = 0;
    } else if (e == 0x7FF) {
        // Infinity and NaN take the maximum exponent 0x7FFF. The fraction moves up under the
        // explicit integer bit, so infinity becomes mantissa 1<<63 with nothing below it.
        mant = (std::uint64_t(1) << 63) | (f << 11);
        exp = 0x7FFF;
    } else if (e == 0) { // subnormal double: normalise
        // A subnormal double is f·2^-1074 and has no hidden bit. It is shifted left k times until
        // bit 63 is set, and the exponent is lowered by k to match.
        mant = f << 11;
        int k = 0;
        while (!(mant & (std::uint64_t(1) << 63))) {
            mant <<= 1;
            ++k;
        }
        // 15361 is 16383 - 1022, so the value is kept exactly. For f = 1: mant starts at 1<<11, k
        // = 52 and exp = 15309, and 2^63·2^(15309-16383-63) = 2^-1074.
        exp = static_cast<unsigned>(15361 - k);
    } else {
        mant = (std::uint64_t(1) << 63) | (f << 11);
        // Unlike a double, the 80-bit format stores its integer bit. Only the exponent bias
        // changes, from 1023 to 16383: 1.0 becomes mantissa 1<<63 and exponent 0x3FFF.
        exp = e - 1023 + 16383;
    }
    // The eight mantissa bytes are stored low byte first, then two bytes of sign and exponent. For
    // 1.0 that is 00 00 00 00 00 00 00 80 FF 3F.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<unsigned char>(mant >> (8 * i));
    const unsigned se = (sign << 15) | exp;
    out[8] = static_cast<unsigned char>(se & 0xFF);
    out[9] = static_cast<unsigned char>(se >> 8);
}

double extendedToDouble(const unsigned char in[10]) noexcept
{
    std::uint64_t mant = 0;
    for (int i = 0; i < 8; ++i)
        mant |= std::uint64_t(in[i]) << (8 * i);
    const unsigned se = in[8] | (unsigned(in[9]) << 8);
    const bool neg = se & 0x8000;
    const int exp = static_cast<int>(se & 0x7FFF);
    double v;
    // With exponent 0x7FFF, the integer bit is dropped by the shift, so a zero fraction means
    // infinity and anything else means NaN. Other values are scaled by ldexp: 2^63 with exponent
    // 16383 gives ldexp(2^63, -63) = 1.0. The 64-bit mantissa is rounded to 53 bits when it is
    // converted to double.
    if (exp == 0 && mant == 0)
        v = 0.0;
    else if (exp == 0x7FFF)
        v = (mant << 1) == 0 ? HUGE_VAL : std::nan("");
    else
        v = std::ldexp(static_cast<double>(mant), exp - 16383 - 63);
    return neg ? -v : v;
}

// ---- writer ---------------------------------------------------------------

void ComponentWriter::le32(std::uint32_t v)
{
    // All multi-byte integers in the stream are little-endian.
    char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    out_.append(b, 4);
}

void ComponentWriter::shortString(std::string_view s)
{
    // A short string has a single length byte, so 255 bytes is the most it can hold.
    if (s.size() > 255)
        throw StreamError("a name of more than 255 bytes cannot be written to a component stream");
    out_.push_back(static_cast<char>(s.size()));
    out_.append(s);
}

void ComponentWriter::integer(std::int64_t v)
{
    // Uses the smallest tag that can hold the value. For example, 100 writes Int8 64, 200 writes
    // Int16 C8 00, and 70000 writes Int32.
    if (v >= -128 && v <= 127) {
        tag(ValueTag::Int8);
        out_.push_back(static_cast<char>(static_cast<std::int8_t>(v)));
    } else if (v >= -32768 && v <= 32767) {
        tag(ValueTag::Int16);
        auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
        out_.push_back(static_cast<char>(u & 0xFF));
        out_.push_back(static_cast<char>(u >> 8));
    } else if (v >= INT32_MIN && v <= INT32_MAX) {
        tag(ValueTag::Int32);
        le32(static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
    } else {
        tag(ValueTag::Int64);
        auto u = static_cast<std::uint64_t>(v);
        le32(static_cast<std::uint32_t>(u));
        le32(static_cast<std::uint32_t>(u >> 32));
    }
}

void ComponentWriter::text(std::string_view s, bool emptyAsWide)
{
    // An empty text is written either as a WString with a zero count or as a String with a zero
    // length byte; the caller chooses which.
    if (s.empty()) {
        if (emptyAsWide) {
            tag(ValueTag::WString);
            le32(0);
        } else {
            tag(ValueTag::String);
            out_.push_back('\0');
        }
        return;
    }
    // Pure ASCII is stored as single bytes. The reader decodes String and LString as GBK, and
    // ASCII passes through GBK unchanged. Texts up to 255 bytes use String and longer ones use
    // LString with a 32-bit length.
    if (common::isAscii(s)) {
        if (s.size() <= 255) {
            tag(ValueTag::String);
            out_.push_back(static_cast<char>(s.size()));
        } else {
            tag(ValueTag::LString);
            le32(static_cast<std::uint32_t>(s.size()));
        }
        out_.append(s);
        return;
    }
    std::u16string w = common::utf8ToUtf16(s);
    // Uses whichever form is shorter. "café" is 5 UTF-8 bytes against 8 UTF-16 bytes, so it goes
    // out as Utf8String. "中文" is 6 UTF-8 bytes against 4, so it goes out as WString. The length
    // written for WString counts UTF-16 units, not bytes.
    if (s.size() < w.size() * 2) {
        tag(ValueTag::Utf8String);
        le32(static_cast<std::uint32_t>(s.size()));
        out_.append(s);
    } else {
        tag(ValueTag::WString);
        le32(static_cast<std::uint32_t>(w.size()));
        for (char16_t c : w) {
            out_.push_back(static_cast<char>(c & 0xFF));
            out_.push_back(static_cast<char>(c >> 8));
        }
    }
}

void ComponentWriter::ident(std::string_view name)
{
    tag(ValueTag::Ident);
    shortString(name);
}

void ComponentWriter::set(const std::vector<std::string> &members)
{
    // The members follow as short strings, and a zero length byte ends the list. The reader stops
    // at the first empty member.
    tag(ValueTag::Set);
    for (const auto &m : members)
        shortString(m);
    out_.push_back('\0');
}

void ComponentWriter::extended(double v)
{
    // A Double is written in 10-byte extended form, not as 8 bytes.
    tag(ValueTag::Extended);
    unsigned char b[10];
    doubleToExtended(v, b);
    out_.append(reinterpret_cast<const char *>(b), 10);
}

void ComponentWriter::single(float v)
{
    tag(ValueTag::Single);
    std::uint32_t u;
    std::memcpy(&u, &v, 4);
    le32(u);
}

void ComponentWriter::currency(std::int64_t scaled)
{
    tag(ValueTag::Currency);
    auto u = static_cast<std::uint64_t>(scaled);
    le32(static_cast<std::uint32_t>(u));
    le32(static_cast<std::uint32_t>(u >> 32));
}

void ComponentWriter::date(double oleDate)
{
    tag(ValueTag::Date);
    std::uint64_t u;
    std::memcpy(&u, &oleDate, 8);
    le32(static_cast<std::uint32_t>(u));
    le32(static_cast<std::uint32_t>(u >> 32));
}

void ComponentWriter::value(const Variant &v)
{
    // Every signed and unsigned integer type up to 64 bits goes through integer(), which picks its
    // own width. Currency stays a scaled 64-bit integer, and a date is the raw bits of its double.
    switch (v.type()) {
    case VarType::Unassigned:
        tag(ValueTag::Nil);
        break;
    case VarType::Null:
        tag(ValueTag::Null);
        break;
    case VarType::Bool:
        boolean(v.rawInt() != 0);
        break;
    case VarType::Int8:
    case VarType::Int16:
    case VarType::Int32:
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32:
    case VarType::Int64:
        integer(v.rawInt());
        break;
    case VarType::UInt64:
        // integer() takes a signed 64-bit value, so a UInt64 fits only up to INT64_MAX.
        if (v.rawUInt() > static_cast<std::uint64_t>(INT64_MAX))
            throw StreamError("an unsigned 64-bit value above 9223372036854775807 cannot be written");
        integer(static_cast<std::int64_t>(v.rawUInt()));
        break;
    case VarType::Single:
        single(static_cast<float>(v.rawDouble()));
        break;
    case VarType::Double:
        extended(v.rawDouble());
        break;
    case VarType::Currency:
        currency(v.rawInt());
        break;
    case VarType::DateTime:
        date(v.rawDouble());
        break;
    case VarType::Decimal:
    // Decimal and Guid values are sent as their text.
    case VarType::String:
    case VarType::Guid:
        text(v.rawString());
        break;
    case VarType::Bytes:
        throw StreamError("binary parameter values cannot be sent");
    }
}

// ---- reader ---------------------------------------------------------------

const unsigned char *ComponentReader::need(std::size_t n)
{
    // Compares the bytes left with n instead of computing pos_ + n, so a huge n from the stream
    // cannot wrap around. The returned pointer refers to the bytes before the advance.
    if (in_.size() - pos_ < n)
        throw StreamError("the command description is truncated at byte " + std::to_string(pos_));
    const auto *p = reinterpret_cast<const unsigned char *>(in_.data() + pos_);
    pos_ += n;
    return p;
}

void ComponentReader::expectSignature()
{
    const unsigned char *p = need(4);
    if (std::memcmp(p, "TPF0", 4) != 0)
        throw StreamError("the command description does not start with the component stream signature");
}

std::uint8_t ComponentReader::readByte()
{
    return *need(1);
}

std::string ComponentReader::shortString()
{
    std::size_t n = readByte();
    const unsigned char *p = need(n);
    return std::string(reinterpret_cast<const char *>(p), n);
}

ValueTag ComponentReader::peekTag() const
{
    if (pos_ >= in_.size())
        throw StreamError("the command description is truncated at byte " + std::to_string(pos_));
    return static_cast<ValueTag>(static_cast<unsigned char>(in_[pos_]));
}

ValueTag ComponentReader::readTag()
{
    return static_cast<ValueTag>(readByte());
}

bool ComponentReader::atEndMarker()
{
    // Consumes a zero byte only when one is there. Running off the end throws, so a loop on this
    // check cannot spin past the data.
    if (pos_ < in_.size() && in_[pos_] == 0) {
        ++pos_;
        return true;
    }
    if (pos_ >= in_.size())
        throw StreamError("the command description is truncated at byte " + std::to_string(pos_));
    return false;
}

namespace {
std::uint32_t rd32(const unsigned char *p)
{
    return p[0] | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t rd64(const unsigned char *p)
{
    return rd32(p) | (std::uint64_t(rd32(p + 4)) << 32);
}
} // namespace

StreamValue ComponentReader::readValue()
{
    StreamValue sv;
    // Remembers where the tag began, so the error for an unknown tag names that byte.
    const std::size_t at = pos_;
    sv.tag = readTag();
    switch (sv.tag) {
    case ValueTag::Null:
        sv.value = Variant::null();
        break;
    case ValueTag::Nil:
        sv.value = Variant();
        break;
    case ValueTag::Int8:
        // The byte is read as a signed 8-bit value, so FF gives -1.
        sv.value = Variant(static_cast<int>(static_cast<std::int8_t>(readByte())));
        break;
    case ValueTag::Int16: {
        const unsigned char *p = need(2);
        // The two bytes are combined low byte first and then sign-extended, so FF 7F gives 32767
        // and 00 80 gives -32768.
        sv.value = Variant(static_cast<int>(static_cast<std::int16_t>(p[0] | (p[1] << 8))));
        break;
    }
    case ValueTag::Int32:
        sv.value = Variant(static_cast<int>(static_cast<std::int32_t>(rd32(need(4)))));
        break;
    case ValueTag::Int64:
        sv.value = Variant(static_cast<long long>(rd64(need(8))));
        break;
    case ValueTag::Extended:
        sv.value = Variant(extendedToDouble(need(10)));
        break;
    case ValueTag::Single: {
        std::uint32_t u = rd32(need(4));
        float f;
        std::memcpy(&f, &u, 4);
        sv.value = Variant(f);
        break;
    }
    case ValueTag::Currency:
        sv.value = Variant::currency(static_cast<std::int64_t>(rd64(need(8))));
        break;
    case ValueTag::Date: {
        std::uint64_t u = rd64(need(8));
        double d;
        std::memcpy(&d, &u, 8);
        sv.value = Variant::dateTime(d);
        break;
    }
    case ValueTag::False:
        sv.value = Variant(false);
        break;
    case ValueTag::True:
        sv.value = Variant(true);
        break;
    case ValueTag::String:
    case ValueTag::LString: {
        // String has a one-byte length and LString a four-byte length. Both are decoded from GBK
        // to UTF-8, and a decoding failure is turned into a StreamError.
        std::size_t n = sv.tag == ValueTag::String ? readByte() : rd32(need(4));
        const unsigned char *p = need(n);
        std::string_view raw(reinterpret_cast<const char *>(p), n);
        // Single-byte texts are in the Chinese code page.
        try {
            sv.value = Variant(common::gbkToUtf8(raw));
        } catch (const common::CodePageError &e) {
            throw StreamError(std::string("a text in the command description is not valid GBK: ") + e.what());
        }
        break;
    }
    case ValueTag::Utf8String: {
        std::size_t n = rd32(need(4));
        const unsigned char *p = need(n);
        std::string_view raw(reinterpret_cast<const char *>(p), n);
        if (!common::isValidUtf8(raw))
            throw StreamError("a text in the command description is not valid UTF-8");
        sv.value = Variant(std::string(raw));
        break;
    }
    case ValueTag::WString: {
        std::size_t n = rd32(need(4));
        // Checks the count against half the remaining bytes before multiplying by 2. This keeps
        // n*2 from overflowing and keeps an oversized count from sizing the u16string.
        if (n > remaining() / 2)
            throw StreamError("the command description is truncated at byte " + std::to_string(pos_));
        const unsigned char *p = need(n * 2);
        std::u16string w(n, u'\0');
        for (std::size_t i = 0; i < n; ++i)
            w[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
        try {
            sv.value = Variant(common::utf16ToUtf8(w));
        } catch (const common::CodePageError &e) {
            throw StreamError(std::string("a text in the command description is not valid UTF-16: ") + e.what());
        }
        break;
    }
    case ValueTag::Ident:
        // Ident and Set values fill ident or members and leave value at the StreamValue default.
        sv.ident = shortString();
        break;
    case ValueTag::Set:
        for (;;) {
            std::string m = shortString();
            if (m.empty())
                break;
            sv.members.push_back(std::move(m));
        }
        break;
    // Collection and List are not read here. Callers handle them, as readCommandDescription does
    // for Parameters and skipValue does for any other property.
    default:
        throw StreamError("unexpected value tag " + std::to_string(static_cast<int>(sv.tag)) + " at byte "
                          + std::to_string(at) + " of the command description");
    }
    return sv;
}

void ComponentReader::skipValue()
{
    // Nested collections are skipped without recursion, so that a stream
    // nested millions of levels deep cannot exhaust the stack. Each level
    // on the stack is a collection whose items are being read.
    if (peekTag() != ValueTag::Collection) {
        readValue();
        return;
    }
    // Example: Collection List "Name" String "a" 0 0. This reads List and enters the item, skips
    // the Name value, ends the item at the first 0 and ends the collection at the second, leaving
    // depth at 0.
    readTag();
    std::size_t depth = 1;
    bool inItem = false; // between an item's tag and its end marker
    while (depth > 0) {
        if (!inItem) {
            if (atEndMarker()) { // end of this collection
                --depth;
                // When a nested collection closes, its enclosing item is still open at any depth
                // above 0, so reading resumes with that item's next property.
                inItem = depth > 0;
                continue;
            }
            if (readTag() != ValueTag::List)
                throw StreamError("a collection item is malformed at byte " + std::to_string(pos_));
            inItem = true;
            continue;
        }
        if (atEndMarker()) { // end of this item
            inItem = false;
            continue;
        }
        shortString();
        // A property whose value is a collection is not read as a value. The loop descends into
        // its items instead, and at most 10000 levels are allowed.
        if (peekTag() == ValueTag::Collection) {
            readTag();
            if (++depth > 10000)
                throw StreamError("the command description nests collections too deeply");
            inItem = false;
        } else {
            readValue();
        }
    }
}

// ---- the command description ----------------------------------------------

const char *paramDirectionName(ParamDirection d) noexcept
{
    // Gives the identifier stored in the stream for each direction.
    switch (d) {
    case ParamDirection::pdUnknown: return "pdUnknown";
    case ParamDirection::pdInput: return "pdInput";
    case ParamDirection::pdOutput: return "pdOutput";
    case ParamDirection::pdInputOutput: return "pdInputOutput";
    case ParamDirection::pdReturnValue: return "pdReturnValue";
    }
    // A value outside the five listed directions is named "pdInput".
    return "pdInput";
}

namespace {

// Bit i of a parameter's Attributes stands for kAttrNames[i]. Attributes 5 (bits 0 and 2) is
// written as the set {paSigned, paLong}.
const char *const kAttrNames[] = {"paSigned", "paNullable", "paLong"};

void writeParameter(ComponentWriter &w, const ParameterDesc &p)
{
    // A parameter is a collection item: a List tag, the properties that differ from their default,
    // and an end marker. Input direction, zero sizes and an unassigned value are all left out.
    w.tag(ValueTag::List);
    if (!p.Name.empty()) {
        w.propertyName("Name");
        w.text(p.Name, false);
    }
    if (p.Attributes) {
        std::vector<std::string> m;
        // Bits above bit 2 are not written.
        for (int i = 0; i < 3; ++i)
            if (p.Attributes & (1u << i))
                m.emplace_back(kAttrNames[i]);
        w.propertyName("Attributes");
        w.set(m);
    }
    if (p.DataType != FieldType::ftUnknown) {
        w.propertyName("DataType");
        w.ident(fieldTypeName(p.DataType));
    }
    if (p.Direction != ParamDirection::pdInput) {
        w.propertyName("Direction");
        w.ident(paramDirectionName(p.Direction));
    }
    if (p.NumericScale) {
        w.propertyName("NumericScale");
        w.integer(p.NumericScale);
    }
    if (p.Precision) {
        w.propertyName("Precision");
        w.integer(p.Precision);
    }
    if (p.Size) {
        w.propertyName("Size");
        w.integer(p.Size);
    }
    if (!p.Value.isUnassigned()) {
        w.propertyName("Value");
        w.value(p.Value);
    }
    w.endMarker();
}

} // namespace

// The ADO cursor bytes go after both end markers, outside the property list.
// readCommandDescription reads the same layout back.
void writeCommandDescription(const CommandDescription &d, std::string &out)
{
    ComponentWriter w(out);
    w.signature();
    w.shortString("TADOCommand");
    // The component name is written empty.
    w.shortString("");
    if (!d.CommandText.empty()) {
        w.propertyName("CommandText");
        w.text(d.CommandText, false);
    }
    // A timeout of 30 is not written. readCommandDescription starts from 30, so the value survives
    // a round trip.
    if (d.CommandTimeout != 30) {
        w.propertyName("CommandTimeout");
        w.integer(d.CommandTimeout);
    }
    // The command type is written only when it is set and is not "cmdText".
    if (!d.CommandType.empty() && d.CommandType != "cmdText") {
        w.propertyName("CommandType");
        w.ident(d.CommandType);
    }
    if (!d.ExecuteOptions.empty()) {
        w.propertyName("ExecuteOptions");
        w.set(d.ExecuteOptions);
    }
    if (d.Prepared) {
        w.propertyName("Prepared");
        w.boolean(true);
    }
    // Parameters is always written, even with no parameters, and then takes only a Collection tag
    // and an end marker.
    w.propertyName("Parameters");
    w.tag(ValueTag::Collection);
    for (const auto &p : d.Parameters)
        writeParameter(w, p);
    w.endMarker();
    if (!d.ParamCheck) {
        w.propertyName("ParamCheck");
        w.boolean(false);
    }
    // The first marker closes the property list. The second says the component has no children,
    // which readCommandDescription insists on.
    w.endMarker(); // end of properties
    w.endMarker(); // no child components
    // The 11 bytes are location, type and lock type as single bytes, then cacheSize and maxRecords
    // as little-endian 32-bit values. For example, cacheSize 1 gives bytes 01 00 00 00.
    char cur[11];
    cur[0] = static_cast<char>(d.cursor.location);
    cur[1] = static_cast<char>(d.cursor.type);
    cur[2] = static_cast<char>(d.cursor.lockType);
    for (int i = 0; i < 4; ++i) {
        cur[3 + i] = static_cast<char>(static_cast<std::uint32_t>(d.cursor.cacheSize) >> (8 * i));
        cur[7 + i] = static_cast<char>(static_cast<std::uint32_t>(d.cursor.maxRecords) >> (8 * i));
    }
    out.append(cur, 11);
}

namespace {

std::int32_t asInt32(const StreamValue &v, const char *what)
{
    if (!v.value.isInteger())
        throw StreamError(std::string("the property ") + what + " of the command description is not an integer");
    // Keeps the low 32 bits of the integer. NumericScale and Precision are then cut to 8 bits, so
    // 300 becomes 44.
    return static_cast<std::int32_t>(v.value.rawInt());
}

std::string asText(const StreamValue &v, const char *what)
{
    if (!v.value.isText())
        throw StreamError(std::string("the property ") + what + " of the command description is not a text");
    return v.value.rawString();
}

ParameterDesc readParameter(ComponentReader &r)
{
    ParameterDesc p;
    while (!r.atEndMarker()) {
        std::string name = r.shortString();
        if (name == "Name") {
            p.Name = asText(r.readValue(), "Name");
        } else if (name == "Attributes") {
            StreamValue v = r.readValue();
            if (v.tag != ValueTag::Set)
                throw StreamError("the parameter attributes are not a set");
            // Member names outside kAttrNames are ignored, not reported.
            for (const auto &m : v.members)
                for (int i = 0; i < 3; ++i)
                    if (m == kAttrNames[i])
                        p.Attributes |= 1u << i;
        } else if (name == "DataType") {
            StreamValue v = r.readValue();
            if (v.tag != ValueTag::Ident || !fieldTypeFromName(v.ident, p.DataType))
                throw StreamError("unknown parameter data type '" + v.ident + "'");
        } else if (name == "Direction") {
            StreamValue v = r.readValue();
            bool ok = false;
            // The name is matched against the directions 0 through 4 as paramDirectionName spells
            // them. A value that is not an identifier matches none of them and throws.
            for (int i = 0; i <= 4 && !ok; ++i)
                if (v.ident == paramDirectionName(static_cast<ParamDirection>(i))) {
                    p.Direction = static_cast<ParamDirection>(i);
                    ok = true;
                }
            if (!ok)
                throw StreamError("unknown parameter direction '" + v.ident + "'");
        } else if (name == "NumericScale") {
            p.NumericScale = static_cast<std::uint8_t>(asInt32(r.readValue(), "NumericScale"));
        } else if (name == "Precision") {
            p.Precision = static_cast<std::uint8_t>(asInt32(r.readValue(), "Precision"));
        } else if (name == "Size") {
            p.Size = asInt32(r.readValue(), "Size");
        } else if (name == "Value") {
            StreamValue v = r.readValue();
            // Ident and Set carry nothing in value, so they are refused instead of being stored as
            // an unassigned parameter value.
            if (v.tag == ValueTag::Ident || v.tag == ValueTag::Set)
                throw StreamError("a parameter value has an unsupported kind");
            p.Value = std::move(v.value);
        } else {
            r.skipValue();
        }
    }
    return p;
}

} // namespace

CommandDescription readCommandDescription(std::string_view data)
{
    CommandDescription d;
    // Matches the writer, which leaves the timeout out when it is 30.
    d.CommandTimeout = 30;
    ComponentReader r(data);
    r.expectSignature();
    std::string cls = r.shortString();
    if (cls != "TADOCommand")
        throw StreamError("the command description holds a '" + cls + "' instead of a command");
    r.shortString(); // component name
    while (!r.atEndMarker()) {
        std::string name = r.shortString();
        if (name == "CommandText") {
            d.CommandText = asText(r.readValue(), "CommandText");
        } else if (name == "CommandTimeout") {
            d.CommandTimeout = asInt32(r.readValue(), "CommandTimeout");
        } else if (name == "CommandType") {
            // The identifier is taken without checking the tag. ExecuteOptions below likewise
            // takes members without checking that the value is a set.
            d.CommandType = r.readValue().ident;
        } else if (name == "ExecuteOptions") {
            d.ExecuteOptions = r.readValue().members;
        } else if (name == "Prepared") {
            // Prepared and ParamCheck are true only for the True tag, so any other value reads as
            // false.
            d.Prepared = r.readValue().tag == ValueTag::True;
        } else if (name == "ParamCheck") {
            d.ParamCheck = r.readValue().tag == ValueTag::True;
        } else if (name == "Parameters") {
            // Parameters is read here and not by readValue, which rejects Collection tags. Each
            // item must begin with a List tag.
            if (r.readTag() != ValueTag::Collection)
                throw StreamError("the parameters of the command description are not a collection");
            while (!r.atEndMarker()) {
                if (r.readTag() != ValueTag::List)
                    throw StreamError("a parameter of the command description is malformed");
                d.Parameters.push_back(readParameter(r));
            }
        } else {
            r.skipValue();
        }
    }
    // After the property list, the next byte must be the end marker that closes the empty child
    // list.
    if (!r.atEndMarker())
        throw StreamError("the command description has child components, which a command cannot have");
    if (r.remaining() < 11)
        throw StreamError("the command description lacks its cursor settings");
    auto rest = r.rest();
    // The cursor bytes are taken from the rest of the data without moving the reader, and anything
    // after the first 11 bytes is not examined.
    auto b = [&](int i) { return static_cast<std::uint8_t>(rest[static_cast<size_t>(i)]); };
    d.cursor.location = b(0);
    d.cursor.type = b(1);
    d.cursor.lockType = b(2);
    d.cursor.cacheSize = static_cast<std::int32_t>(b(3) | (b(4) << 8) | (b(5) << 16) | (std::uint32_t(b(6)) << 24));
    d.cursor.maxRecords = static_cast<std::int32_t>(b(7) | (b(8) << 8) | (b(9) << 16) | (std::uint32_t(b(10)) << 24));
    return d;
}

} // namespace vv
