// Values of the rowset format: the column type table, parsing attribute
// texts into values, formatting values back, conversion of assigned values to
// a column's type, and the attribute names a written document uses.

#include "vererived/rowset_internal.h"

#include "common/format.h"
#include "vererived/dataset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace vv::rowsetimpl {

// In the order of ColumnType.
constexpr TypeInfo kTypes[] = {
    {"i1", nullptr, 1, true, false, false, VarType::Int8},
    {"ui1", nullptr, 1, true, false, false, VarType::UInt8},
    {"i2", nullptr, 2, true, false, false, VarType::Int16},
    {"ui2", nullptr, 2, true, false, false, VarType::UInt16},
    {"int", nullptr, 4, true, false, false, VarType::Int32},
    {"ui4", nullptr, 4, true, false, false, VarType::UInt32},
    {"i8", nullptr, 8, true, false, false, VarType::Int64},
    {"ui8", nullptr, 8, true, false, false, VarType::UInt64},
    {"r4", nullptr, 4, true, false, false, VarType::Single},
    {"float", nullptr, 8, true, false, false, VarType::Double},
    {"number", "currency", 8, true, false, false, VarType::Currency},
    {"number", "numeric", 19, true, false, true, VarType::Decimal},
    {"number", "decimal", 16, true, false, true, VarType::Decimal},
    {"number", "varnumeric", 0, false, false, true, VarType::Decimal},
    {"boolean", nullptr, 2, true, false, false, VarType::Bool},
    {"dateTime", "variantdate", 16, true, false, false, VarType::DateTime},
    {"dateTime", "timestamp", 16, true, false, true, VarType::DateTime},
    {"dateTime", "filetime", 16, true, false, false, VarType::DateTime},
    {"date", nullptr, 6, true, false, false, VarType::DateTime},
    {"time", nullptr, 6, true, false, false, VarType::DateTime},
    {"uuid", nullptr, 16, true, false, false, VarType::Guid},
    {"string", "str", 0, true, false, false, VarType::String},    // Char
    {"string", "str", 0, false, false, false, VarType::String},   // VarChar
    {"string", "str", 0, false, true, false, VarType::String},    // LongVarChar
    {"string", nullptr, 0, true, false, false, VarType::String},  // WChar
    {"string", nullptr, 0, false, false, false, VarType::String}, // VarWChar
    {"string", nullptr, 0, false, true, false, VarType::String},  // LongVarWChar
    {"string", nullptr, 0, false, true, false, VarType::String},  // BSTR
    {"string", nullptr, 0, false, false, false, VarType::String}, // VariantText
    {"bin.hex", nullptr, 0, true, false, false, VarType::Bytes},  // Binary
    {"bin.hex", nullptr, 0, false, false, false, VarType::Bytes}, // VarBinary
    {"bin.hex", nullptr, 0, false, true, false, VarType::Bytes},  // LongVarBinary
};
// Each ColumnType indexes its own row here, so the table must list one row per enumerator in enum
// order; adding an enumerator without a row stops the build here.
static_assert(sizeof kTypes / sizeof kTypes[0] == static_cast<size_t>(ColumnType::LongVarBinary) + 1);

// Indexes the table by the enumerator's numeric value with no range check, so t must be a real
// ColumnType.
const TypeInfo &typeInfo(ColumnType t)
{
    return kTypes[static_cast<size_t>(t)];
}

// Joins the two type names for messages. Currency gives "number (currency)", while Integer, whose
// second name is null, gives just "int".
std::string typeLabel(ColumnType t)
{
    const TypeInfo &ti = typeInfo(t);
    std::string s = ti.dtType;
    if (ti.dbType) {
        s += " (";
        s += ti.dbType;
        s += ')';
    }
    return s;
}

// Relies on Char through VariantText being contiguous in ColumnType, in the same order as the
// string rows of the table.
bool isStringType(ColumnType t)
{
    return t >= ColumnType::Char && t <= ColumnType::VariantText;
}

bool isBinaryType(ColumnType t)
{
    // Binary, VarBinary and LongVarBinary are the last three rows, and the static_assert above
    // makes LongVarBinary the last enumerator, so this covers exactly those three.
    return t >= ColumnType::Binary;
}

// ---- small text helpers -----------------------------------------------------

bool parseBoolAttr(const char *v)
{
    // Only "true" in any letter case or exactly "1" give true; "yes", "0" or any other text give
    // false. v goes to strcmp, so it must be a valid C string.
    return common::equalsIgnoreCase(v, "true") || std::strcmp(v, "1") == 0;
}

// Quotes a text for an error message, cutting it to 40 bytes plus "..." when longer. A
// 50-character ASCII text gives its first 40 characters, then "...", inside single quotes.
std::string quoteForMessage(std::string_view t)
{
    constexpr size_t kMax = 40;
    std::string s = "'";
    if (t.size() > kMax) {
        size_t n = kMax;
        // t[kMax] exists because the size exceeds kMax. Backing up while that byte is a
        // continuation byte makes the cut fall at the start of a character.
        while (n > 0 && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80)
            --n; // do not cut a UTF-8 sequence
        s.append(t.substr(0, n));
        s += "...";
    } else {
        s.append(t);
    }
    s += '\'';
    return s;
}

// ---- value parsing ----------------------------------------------------------

template <typename T>
bool parseWhole(std::string_view t, T &out)
{
    // from_chars rejects a leading '+', so it is dropped here. A lone "+" then becomes empty and
    // is refused, and "++5" still fails.
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty())
        return false;
    // from_chars reports values outside T as result_out_of_range, for example "300" for int8_t.
    // For unsigned T it also rejects a '-' sign.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole text must be consumed, so "12 " or "1.0" are refused for whole-number columns.
    return ec == std::errc() && p == t.data() + t.size();
}

// Floating-point text; locale-independent. Floats are read as doubles first
// so that values near the float limits round once, from the exact text.
bool parseDouble(std::string_view t, double &out)
{
    // Same '+' handling as parseWhole, because from_chars does not accept a plus sign.
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty())
        return false;
    // The general format accepts both fixed and exponent forms. As from_chars allows, the
    // spellings "inf" and "nan" are accepted too.
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
    // Trailing text is refused even when from_chars itself succeeded on a prefix.
    if (p != t.data() + t.size())
        return false;
    // On out of range, from_chars leaves out unset, so the sign of the exponent decides. "1e-400"
    // gives 0.0, "-1e-400" gives -0.0, and "1e400" is refused.
    if (ec == std::errc::result_out_of_range) {
        // Too small for a double: zero. Too large: not a value.
        const size_t e = t.find_first_of("eE");
        if (e == std::string_view::npos || e + 1 >= t.size() || t[e + 1] != '-')
            return false;
        out = t.front() == '-' ? -0.0 : 0.0;
        return true;
    }
    return ec == std::errc();
}

// Doubles from here on round to infinity as floats (the largest float plus
// half a unit in its last place).
constexpr double kFloatOverflow = 3.4028235677973366e38;

// Reads through a double and refuses finite magnitudes at or past the float rounding threshold.
// "3.5e38" is refused, while "3.4028235e38" is kept and becomes the largest float. Infinity parsed
// from text passes.
bool parseSingle(std::string_view t, float &out)
{
    double d;
    if (!parseDouble(t, d) || (std::isfinite(d) && std::fabs(d) >= kFloatOverflow))
        return false;
    out = static_cast<float>(d);
    return true;
}

// Exact decimal text to its canonical form: optional '-', integer digits
// without redundant leading zeros (at least "0"), then '.' and the fraction
// digits as given. Accepts ".5", "-.5", "+1", "1.", and an exponent.
bool canonicalDecimal(std::string_view t, std::string &out)
{
    // Fast path: already canonical ("12.50", "-3", "0.25").
    {
        // A '-' counts as a sign only when something follows it, so a lone "-" gives zero integer
        // digits and leaves the fast path.
        size_t k = t.size() > 1 && t[0] == '-' ? 1 : 0;
        const size_t intBegin = k;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9')
            ++k;
        const size_t intLen = k - intBegin;
        // Integer digits are required, and a leading zero is allowed only when it is the sole
        // digit. So "0.5" qualifies but "007" and ".5" take the slow path.
        bool plain = intLen > 0 && (t[intBegin] != '0' || intLen == 1);
        // Tracks any nonzero digit, so "-0" or "-0.00" do not count as canonical; the slow path
        // drops their sign.
        bool nonZero = intLen > 0 && t[intBegin] != '0';
        if (plain && k < t.size()) {
            // Any character after the integer digits other than '.', or a '.' with nothing after
            // it ("1."), sends the text to the slow path.
            if (t[k] != '.' || k + 1 == t.size()) {
                plain = false;
            } else {
                for (++k; k < t.size() && plain; ++k) {
                    plain = t[k] >= '0' && t[k] <= '9';
                    nonZero = nonZero || t[k] != '0';
                }
            }
        }
        // "12.50" is copied unchanged. "-0.0" falls through because it is zero written with a
        // sign.
        if (plain && (nonZero || intBegin == 0)) {
            out.assign(t);
            return true;
        }
    }
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        neg = t[i++] == '-';
    size_t intBegin = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i;
    std::string_view intPart = t.substr(intBegin, i - intBegin);
    std::string_view fracPart;
    if (i < t.size() && t[i] == '.') {
        size_t fb = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        fracPart = t.substr(fb, i - fb);
    }
    // At least one digit is needed on either side of the point, so ".", "-" and "e5" are refused.
    if (intPart.empty() && fracPart.empty())
        return false;
    long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < t.size() && (t[i] == '-' || t[i] == '+'))
            eneg = t[i++] == '-';
        size_t eb = i;
        // The exponent is capped at 400 as it is read. This bounds the zero padding built below
        // and keeps exponent from overflowing.
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            exponent = exponent * 10 + (t[i] - '0');
            if (exponent > 400)
                return false;
            ++i;
        }
        // An 'e' with no digits, as in "1e" or "1e+", is refused.
        if (i == eb)
            return false;
        if (eneg)
            exponent = -exponent;
    }
    // Leftover text such as "1.5x" is refused.
    if (i != t.size())
        return false;

    std::string ip(intPart), fp(fracPart);
    // Moves the point within the concatenated digits. For "1.25e1", digits "125" and point 2 give
    // "12.5". For "5e-3", point -2 gives "0.005". For "12e3", point 5 gives "12000".
    if (exponent != 0) {
        std::string digits = ip + fp;
        long point = static_cast<long>(ip.size()) + exponent;
        if (point <= 0) {
            ip = "0";
            fp = std::string(static_cast<size_t>(-point), '0') + digits;
        } else if (point >= static_cast<long>(digits.size())) {
            ip = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
            fp.clear();
        } else {
            ip = digits.substr(0, static_cast<size_t>(point));
            fp = digits.substr(static_cast<size_t>(point));
        }
    }
    // Strips redundant leading zeros but keeps one, so "007.5" becomes "7.5" and an empty integer
    // part (".5") becomes "0".
    size_t nz = 0;
    while (nz + 1 < ip.size() && ip[nz] == '0')
        ++nz;
    ip.erase(0, nz);
    if (ip.empty())
        ip = "0";
    // A zero value loses its minus sign, so "-0.00" becomes "0.00". Fraction digits keep their
    // trailing zeros, and "1." becomes "1".
    bool zero = ip == "0" && fp.find_first_not_of('0') == std::string::npos;
    out.clear();
    if (neg && !zero)
        out += '-';
    out += ip;
    if (!fp.empty()) {
        out += '.';
        out += fp;
    }
    return true;
}

// Currency text ("1234.56", "-.5", "922337203685477.5807") to the amount
// times 10000; a fifth fraction digit rounds half away from zero.
bool parseCurrencyText(std::string_view t, std::int64_t &out)
{
    std::string canon;
    // Exponent forms are shifted through canonicalDecimal first. canon lives until return, so t
    // can view it safely.
    if (t.find_first_of("eE") != std::string_view::npos) {
        if (!canonicalDecimal(t, canon))
            return false;
        t = canon;
    }
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        neg = t[i++] == '-';
    // The integer part is kept below 2^64, so multiplying it by 10000 and adding the fraction
    // cannot overflow 128 bits.
    unsigned __int128 acc = 0;
    int digits = 0;
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 64;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
        acc = acc * 10 + static_cast<unsigned>(t[i] - '0');
        // Refusing as soon as the limit is reached keeps a long run of digits from overflowing the
        // accumulator.
        if (acc >= limit)
            return false;
    }
    int frac = 0;
    // Scales to ten-thousandths before the fraction digits are added at weights 1000, 100, 10 and
    // 1.
    acc *= 10000;
    if (i < t.size() && t[i] == '.') {
        ++i;
        unsigned scale = 1000;
        bool roundUp = false;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++frac) {
            unsigned d = static_cast<unsigned>(t[i] - '0');
            // Digits after the fifth are checked but ignored. For "1.23456": 10000 + 2000 + 300 +
            // 40 + 5 = 12345, and the fifth digit 6 rounds up to 12346. Rounding is applied to the
            // magnitude, so it goes away from zero for both signs.
            if (frac < 4) {
                acc += d * scale;
                scale /= 10;
            } else if (frac == 4) {
                roundUp = d >= 5;
            }
        }
        if (roundUp)
            ++acc;
    }
    // A text with no digits at all, such as "." or "-", is refused, as is trailing junk.
    if (i != t.size() || digits + frac == 0)
        return false;
    const unsigned __int128 maxPos = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one unit further than the positive one. A magnitude of 2^63
    // ("-922337203685477.5808") maps straight to the int64 minimum, because negating it would
    // overflow.
    if (neg) {
        if (acc > maxPos + 1)
            return false;
        out = acc == maxPos + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(acc);
    } else {
        if (acc > maxPos)
            return false;
        out = static_cast<std::int64_t>(acc);
    }
    return true;
}

bool parseTwoDigits(std::string_view t, size_t pos, int &v)
{
    // Needs two ASCII digits at pos and pos + 1; v is left unchanged on failure.
    if (pos + 2 > t.size() || t[pos] < '0' || t[pos] > '9' || t[pos + 1] < '0' || t[pos + 1] > '9')
        return false;
    v = (t[pos] - '0') * 10 + (t[pos + 1] - '0');
    return true;
}

// "hh:mm:ss" with an optional fraction, as time of day.
bool parseTimeOfDay(std::string_view t, common::DateTime &dt)
{
    // The fields are at fixed positions, so each must have two digits: "9:05:00" is refused.
    if (t.size() < 8 || t[2] != ':' || t[5] != ':')
        return false;
    if (!parseTwoDigits(t, 0, dt.hour) || !parseTwoDigits(t, 3, dt.minute) || !parseTwoDigits(t, 6, dt.second))
        return false;
    if (t.size() > 8) {
        // The fraction needs one to nine digits after the '.'.
        if (t[8] != '.' || t.size() == 9 || t.size() > 18)
            return false;
        int ms = 0;
        // Every fraction digit must be a digit, but only the first three count as milliseconds.
        for (size_t i = 9; i < t.size(); ++i) {
            if (t[i] < '0' || t[i] > '9')
                return false;
            if (i < 12)
                ms = ms * 10 + (t[i] - '0');
        }
        // Shorter fractions are scaled up. For ".5" the length is 10, and two multiplications turn
        // 5 into 500 ms.
        for (size_t i = t.size(); i < 12; ++i)
            ms *= 10;
        dt.millisecond = ms;
    }
    // The range check comes after parsing, so "24:00:00" and "12:60:00" are refused.
    return dt.hour <= 23 && dt.minute <= 59 && dt.second <= 59;
}

bool parseDateValue(ColumnType type, std::string_view t, double &ole)
{
    common::DateTime dt;
    // For DBTime, a bare "hh:mm:ss" is read as a time on 1899-12-30, the day OLE dates count from,
    // so only the time fraction remains. Every other form goes through parseDateTime.
    if (type == ColumnType::DBTime && t.size() >= 3 && t[2] == ':') {
        if (!parseTimeOfDay(t, dt))
            return false;
        dt.date = {1899, 12, 30};
    } else {
        auto p = common::parseDateTime(t);
        if (!p)
            return false;
        dt = *p;
    }
    ole = common::toOleDate(dt);
    return true;
}

// Braced or bare GUID to the canonical "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
bool parseGuidText(std::string_view t, std::string &out)
{
    // Braces are stripped only when both are present around 36 characters; any other length is
    // refused below.
    if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    if (t.size() != 36)
        return false;
    out.assign(1, '{');
    for (size_t i = 0; i < 36; ++i) {
        char c = t[i];
        // Hyphens must sit at offsets 8, 13, 18 and 23 of the 36-character form, and hex digits
        // everywhere else.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return false;
        } else if (common::hexDigitValue(c) < 0) {
            return false;
        } else if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
        out += c;
    }
    out += '}';
    return true;
}

bool parseHexBytes(std::string_view t, std::string &out)
{
    out.clear();
    out.reserve(t.size() / 2);
    // -1 means no high nibble is pending; otherwise it holds the first digit of the current pair.
    int high = -1;
    for (unsigned char c : t) {
        if (isXmlSpace(static_cast<char>(c)))
            continue; // long values are wrapped over several lines
        int n = common::hexDigitValue(static_cast<char>(c));
        if (n < 0)
            return false;
        if (high < 0) {
            high = n;
        } else {
            // Whitespace may fall even between the two digits of one byte, since only hex digits
            // advance the pairing.
            out += static_cast<char>((high << 4) | n);
            high = -1;
        }
    }
    // An odd count of hex digits is refused. Empty or all-whitespace text gives zero bytes. On
    // failure out still holds the bytes decoded so far.
    return high < 0;
}

// A whole number of type T, stored as a Variant made from a V.
template <typename T, typename V = T>
bool setWhole(std::string_view t, Variant &out)
{
    // T sets the range from_chars accepts, and V picks which Variant constructor stores the value.
    T v;
    if (!parseWhole(t, v))
        return false;
    out = Variant(static_cast<V>(v));
    return true;
}

// Parses into out; on failure leaves out alone and returns false.
bool parseValueText(const Column &c, std::string_view text, Variant &out)
{
    const ColumnType type = c.type;
    // Text columns take the text exactly as given, with no trimming, because whitespace is part of
    // the value.
    if (isStringType(type)) {
        out = Variant(std::string(text));
        return true;
    }
    if (isBinaryType(type)) {
        std::string raw;
        if (!parseHexBytes(text, raw))
            return false;
        out = Variant::bytes(std::move(raw));
        return true;
    }
    std::string_view t = text;
    // Other types trim surrounding XML whitespace, and trimSpace is called only when an end
    // actually holds some.
    if (!t.empty() && (isXmlSpace(t.front()) || isXmlSpace(t.back())))
        t = trimSpace(t);
    switch (type) {
    case ColumnType::TinyInt: return setWhole<std::int8_t>(t, out);
    case ColumnType::UnsignedTinyInt: return setWhole<std::uint8_t>(t, out);
    case ColumnType::SmallInt: return setWhole<std::int16_t>(t, out);
    case ColumnType::UnsignedSmallInt: return setWhole<std::uint16_t>(t, out);
    case ColumnType::Integer: return setWhole<std::int32_t, int>(t, out);
    case ColumnType::UnsignedInt: return setWhole<std::uint32_t, unsigned>(t, out);
    case ColumnType::BigInt: return setWhole<long long>(t, out);
    case ColumnType::UnsignedBigInt: return setWhole<unsigned long long>(t, out);
    case ColumnType::Single: {
        float v;
        if (!parseSingle(t, v))
            return false;
        out = Variant(v);
        return true;
    }
    case ColumnType::Double: {
        double v;
        if (!parseDouble(t, v))
            return false;
        out = Variant(v);
        return true;
    }
    case ColumnType::Currency: {
        std::int64_t v;
        if (!parseCurrencyText(t, v))
            return false;
        out = Variant::currency(v);
        return true;
    }
    case ColumnType::Numeric:
    case ColumnType::Decimal:
    case ColumnType::VarNumeric: {
        std::string canon;
        if (!canonicalDecimal(t, canon))
            return false;
        out = Variant::decimal(std::move(canon));
        return true;
    }
    case ColumnType::Boolean: {
        // The usual spellings first: they decide without a case-folding compare.
        const bool yes = t == "True" || t == "1" || t == "-1" || common::equalsIgnoreCase(t, "true");
        if (!yes && t != "False" && t != "0" && !common::equalsIgnoreCase(t, "false"))
            return false;
        out = Variant(yes);
        return true;
    }
    case ColumnType::Date:
    case ColumnType::DBTimeStamp:
    case ColumnType::FileTime:
    case ColumnType::DBDate:
    // The five date types share one parser; only DBTime treats a bare "hh:mm:ss" specially.
    case ColumnType::DBTime: {
        double ole;
        if (!parseDateValue(type, t, ole))
            return false;
        out = Variant::dateTime(ole);
        return true;
    }
    case ColumnType::Guid: {
        std::string g;
        if (!parseGuidText(t, g))
            return false;
        out = Variant::guid(std::move(g));
        return true;
    }
    // Any type not listed above is refused without touching out.
    default:
        return false;
    }
}

std::string badValueMessage(const Column &c, std::string_view text)
{
    // For example "'abc' is not a valid int value for column 'Qty'"; parseRowsetValue adds the
    // final period.
    return quoteForMessage(text) + " is not a valid " + typeLabel(c.type) + " value for column '" + c.name + "'";
}

// ---- value formatting -------------------------------------------------------

char *writeDigits(char *p, unsigned v, int width)
{
    // Writes exactly width digits, right-aligned with leading zeros, so value 7 with width 2 gives
    // "07". Higher digits beyond width are dropped, and the caller must provide room.
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

void appendDouble(std::string &out, double d, bool single)
{
    // Zero, including negative zero, is written as "0", so a -0.0 loses its sign.
    if (d == 0) {
        out += '0';
        return;
    }
    char buf[64];
    // Single columns get the shortest text that reads back to the same float (0.1f gives "0.1").
    // Doubles get 17 significant digits (0.1 gives "0.10000000000000001").
    std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                    : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
    // Lowercase letters are raised, so the exponent is written as 'E' and infinity and NaN come
    // out in capitals.
    for (char *p = buf; p < r.ptr; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    out.append(buf, r.ptr);
}

void appendCurrency(std::string &out, std::int64_t scaled)
{
    bool neg = scaled < 0;
    // The magnitude is taken by unsigned negation so the int64 minimum does not overflow.
    std::uint64_t a = neg ? 0ULL - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
    char buf[32];
    char *p = buf;
    if (neg)
        *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, a / 10000).ptr;
    unsigned frac = static_cast<unsigned>(a % 10000);
    // Trailing zeros of the four fraction digits are dropped. 12345 gives "1.2345", 15000 gives
    // "1.5", 10000 gives "1", and 50 gives "0.005" (5 written at width 3).
    if (frac) {
        *p++ = '.';
        int width = 4;
        while (frac % 10 == 0) {
            frac /= 10;
            --width;
        }
        p = writeDigits(p, frac, width);
    }
    out.append(buf, p);
}

std::string currencyText(std::int64_t scaled)
{
    std::string s;
    appendCurrency(s, scaled);
    return s;
}

// The numeric form: exactly `scale` fraction digits (rounded half away from
// zero or padded) and no leading zero before the point when |x| < 1.
void appendNumeric(std::string &out, std::string_view canon, int scale, bool applyScale)
{
    // The sign is put back only if the rounded result is nonzero, so "-0.001" at scale 2 becomes
    // ".00".
    bool neg = !canon.empty() && canon.front() == '-';
    if (neg)
        canon.remove_prefix(1);
    size_t dot = canon.find('.');
    std::string ip(canon.substr(0, dot));
    std::string fp(dot == std::string_view::npos ? std::string_view() : canon.substr(dot + 1));
    if (ip.empty())
        ip = "0";
    if (applyScale) {
        size_t s = static_cast<size_t>(std::max(scale, 0));
        if (fp.size() > s) {
            // Only the first dropped digit decides rounding, and it is applied to the magnitude,
            // so it goes away from zero for both signs.
            bool up = fp[s] >= '5';
            fp.resize(s);
            if (up) {
                // The carry runs through the integer and fraction digits as one string. "9.995" at
                // scale 2 gives "999", which turns into "1000", so the result is "10.00".
                std::string digits = ip + fp;
                int i = static_cast<int>(digits.size()) - 1;
                for (; i >= 0; --i) {
                    if (digits[static_cast<size_t>(i)] == '9') {
                        digits[static_cast<size_t>(i)] = '0';
                    } else {
                        ++digits[static_cast<size_t>(i)];
                        break;
                    }
                }
                if (i < 0)
                    digits.insert(digits.begin(), '1');
                // Splitting from the end keeps exactly s fraction digits. At scale 0, "2.5" rounds
                // to "3" with an empty fraction.
                ip = digits.substr(0, digits.size() - s);
                fp = digits.substr(digits.size() - s);
            }
        } else {
            // Shorter fractions are padded: "1.5" at scale 3 becomes "1.500".
            fp.append(s - fp.size(), '0');
        }
    }
    bool zero = ip.find_first_not_of('0') == std::string::npos && fp.find_first_not_of('0') == std::string::npos;
    if (neg && !zero)
        out += '-';
    // A lone zero before the point is left out when a fraction follows, so "0.50" becomes ".50"
    // and "-0.5" becomes "-.5". A bare "0" is still written.
    if (!(ip == "0" && !fp.empty()))
        out += ip;
    if (!fp.empty()) {
        out += '.';
        out += fp;
    }
}

// Day numbers of 0001-01-01 and of the last millisecond of 9999-12-31.
constexpr double kFirstOleDate = -693593.0;
constexpr double kLastOleDate = 2958465.99999998;

void appendDate(std::string &out, ColumnType type, double ole)
{
    // Dates outside years 1 to 9999 cannot be written; they are clamped.
    if (!(ole >= kFirstOleDate))
        ole = kFirstOleDate;
    else if (ole > kLastOleDate)
        ole = kLastOleDate;
    common::DateTime dt = common::fromOleDate(ole);
    char buf[48];
    char *p = buf;
    // DBTime writes only the time, DBDate only "yyyy-mm-dd", and every other type
    // "yyyy-mm-ddThh:mm:ss".
    if (type != ColumnType::DBTime) {
        p = writeDigits(p, static_cast<unsigned>(dt.date.year), 4);
        *p++ = '-';
        p = writeDigits(p, static_cast<unsigned>(dt.date.month), 2);
        *p++ = '-';
        p = writeDigits(p, static_cast<unsigned>(dt.date.day), 2);
        if (type != ColumnType::DBDate)
            *p++ = 'T';
    }
    if (type != ColumnType::DBDate) {
        p = writeDigits(p, static_cast<unsigned>(dt.hour), 2);
        *p++ = ':';
        p = writeDigits(p, static_cast<unsigned>(dt.minute), 2);
        *p++ = ':';
        p = writeDigits(p, static_cast<unsigned>(dt.second), 2);
        // A fraction is written only for DBTimeStamp and FileTime with nonzero milliseconds, as
        // nine digits: 5 ms gives ".005000000".
        if (dt.millisecond && (type == ColumnType::DBTimeStamp || type == ColumnType::FileTime)) {
            *p++ = '.';
            p = writeDigits(p, static_cast<unsigned>(dt.millisecond) * 1000000u, 9);
        }
    }
    out.append(buf, p);
}

void appendHex(std::string &out, std::string_view raw)
{
    static const char digits[] = "0123456789abcdef";
    size_t at = out.size();
    // The output is grown once and filled in place, two lowercase hex digits per byte.
    out.resize(at + raw.size() * 2);
    char *p = out.data() + at;
    for (unsigned char c : raw) {
        *p++ = digits[c >> 4];
        *p++ = digits[c & 15];
    }
}

// Escape classes: 0 raw, 1 needs a character reference.
struct EscapeTable {
    // Marks every control byte below 0x20 and the five markup characters. Bytes from 0x80 up stay
    // raw, so UTF-8 passes through unchanged.
    bool esc[256] = {};
    constexpr EscapeTable()
    {
        for (int c = 0; c < 0x20; ++c)
            esc[c] = true;
        // Tab, newline and carriage return are escaped too, because XML attribute-value
        // normalisation turns literal whitespace into spaces but keeps character references.
        esc[static_cast<unsigned char>('&')] = esc[static_cast<unsigned char>('<')] = true;
        esc[static_cast<unsigned char>('>')] = esc[static_cast<unsigned char>('\'')] = true;
        esc[static_cast<unsigned char>('"')] = true;
    }
};
constexpr EscapeTable kEscape;

void appendReference(std::string &out, unsigned char c)
{
    // The five markup characters use fixed references. Other marked bytes get their hex code:
    // newline becomes "&#xA;" and 0x1F becomes "&#x1F;".
    switch (c) {
    case '&': out.append("&#x26;", 6); return;
    case '<': out.append("&#x3c;", 6); return;
    case '>': out.append("&#x3e;", 6); return;
    case '\'': out.append("&#x27;", 6); return;
    case '"': out.append("&#x22;", 6); return;
    default: {
        static const char digits[] = "0123456789ABCDEF";
        char buf[8] = {'&', '#', 'x'};
        char *p = buf + 3;
        if (c >= 16)
            *p++ = digits[c >> 4];
        *p++ = digits[c & 15];
        *p++ = ';';
        out.append(buf, p);
    }
    }
}

void appendEscaped(std::string &out, std::string_view s)
{
    const char *p = s.data();
    const char *end = p + s.size();
    // run marks the start of the pending unescaped span, which is copied in one append when an
    // escaped byte or the end is reached.
    const char *run = p;
    for (; p < end; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (kEscape.esc[c]) {
            out.append(run, p);
            appendReference(out, c);
            run = p + 1;
        }
    }
    out.append(run, end);
}

// Writes the value of a column in its natural Variant kind, escaped.
void appendNaturalValue(std::string &out, const Column &c, const Variant &v)
{
    // 32 bytes hold any 64-bit integer in decimal.
    char buf[32];
    switch (v.type()) {
    case VarType::Int8:
    case VarType::Int16:
    case VarType::Int32:
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32:
    case VarType::Int64:
        // All signed kinds and the smaller unsigned ones go through rawInt; only UInt64 goes
        // through rawUInt.
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v.rawInt()).ptr);
        return;
    case VarType::UInt64:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v.rawUInt()).ptr);
        return;
    case VarType::Single:
    case VarType::Double:
        // The float form is chosen by the column's type, not by the Variant's kind.
        appendDouble(out, v.rawDouble(), c.type == ColumnType::Single);
        return;
    case VarType::Currency:
        appendCurrency(out, v.rawInt());
        return;
    case VarType::Decimal: {
        std::string canon;
        // Decimal text is checked again. Numeric columns are rounded or padded to their scale when
        // one is set, and other decimal columns write the canonical form.
        if (!canonicalDecimal(v.rawString(), canon))
            appendEscaped(out, v.rawString()); // not a number: kept as given, but well-formed
        else if (c.type == ColumnType::Numeric)
            appendNumeric(out, canon, c.scale, c.hasScale || c.scale > 0);
        else
            out += canon;
        return;
    }
    case VarType::Bool:
        // Any nonzero stored value is written as "True".
        out += v.rawInt() ? "True" : "False";
        return;
    case VarType::DateTime:
        appendDate(out, c.type, v.rawDouble());
        return;
    case VarType::Guid:
        appendEscaped(out, v.rawString());
        return;
    case VarType::Bytes:
        appendHex(out, v.rawString());
        return;
    case VarType::String:
        appendEscaped(out, v.rawString());
        return;
    // Empty and null values write nothing, so the caller gets an empty text.
    case VarType::Unassigned:
    case VarType::Null:
        return;
    }
}

std::size_t utf8Length(std::string_view s)
{
    std::size_t n = 0;
    // Counts every byte that is not a continuation byte, which is the character count for valid
    // UTF-8: "é" (two bytes) counts as 1.
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// The text of any value, for text columns and messages. A date outside the
// years 1 to 9999 is shown as its day number: its calendar form cannot be
// computed.
std::string valueText(const Variant &v)
{
    // The negated comparison also catches NaN, which is then shown as "NAN" by appendDouble.
    if (v.type() == VarType::DateTime && !(v.rawDouble() >= kFirstOleDate && v.rawDouble() <= kLastOleDate)) {
        std::string s;
        appendDouble(s, v.rawDouble(), false);
        return s;
    }
    return v.toString();
}

// Converts a value to the column's natural kind. Returns false with a
// message when the value does not fit.
bool coerceValue(const Column &c, const Variant &v, Variant &out, std::string &error)
{
    // Empty input becomes null and always succeeds, whatever the column type.
    if (v.isEmpty()) {
        out = Variant::null();
        return true;
    }
    const VarType want = typeInfo(c.type).natural;
    // fail fills error and returns false, so every branch can end with "return fail()".
    auto fail = [&] {
        error = "Cannot store " + quoteForMessage(valueText(v)) + " (" + varTypeName(v.type()) + ") in column '" + c.name +
                "' of type " + typeLabel(c.type) + ".";
        return false;
    };
    // Converting through text reuses the column's own parsing, so range limits and canonical forms
    // are the same as when reading a document.
    auto fromText = [&](std::string_view text) { return parseValueText(c, text, out) ? true : fail(); };

    // Decimal and GUID values of the right kind are still parsed again, which canonicalises their
    // text or refuses text that is not a number or GUID.
    if (v.type() == want && (want == VarType::Decimal || want == VarType::Guid)) {
        if (!parseValueText(c, v.rawString(), out)) // canonical text, or a clear refusal
            return fail();
    } else if (v.type() == want) {
        out = v;
    } else {
        switch (want) {
        case VarType::Int8:
        case VarType::Int16:
        case VarType::Int32:
        case VarType::UInt8:
        case VarType::UInt16:
        case VarType::UInt32:
        case VarType::Int64:
        case VarType::UInt64: {
            char buf[32];
            // Integers reach the target through decimal text, so the target type's range check
            // applies: an Int32 of 300 is refused by a TinyInt column.
            if (v.isInteger() || v.type() == VarType::Bool) {
                std::to_chars_result r = v.type() == VarType::UInt64
                                             ? std::to_chars(buf, buf + sizeof buf, v.rawUInt())
                                             : std::to_chars(buf, buf + sizeof buf, v.toInt64());
                return fromText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
            }
            if (v.type() == VarType::Single || v.type() == VarType::Double || v.type() == VarType::Currency) {
                // std::round goes half away from zero (2.5 becomes 3). The bounds keep the casts
                // below within long long and unsigned long long, and the text parse then checks
                // the target's range.
                double d = std::round(v.toDouble());
                if (!std::isfinite(d) || d >= 1.8e19 || d < -9.2e18)
                    return fail();
                std::to_chars_result r = d < 0 ? std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d))
                                               : std::to_chars(buf, buf + sizeof buf, static_cast<unsigned long long>(d));
                return fromText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
            }
            // Other kinds, such as strings or dates, are converted through their text.
            return fromText(valueText(v));
        }
        case VarType::Single:
        case VarType::Double:
            if (v.isInteger() || v.type() == VarType::Single || v.type() == VarType::Double ||
                v.type() == VarType::Currency || v.type() == VarType::Bool) {
                double d = v.toDouble();
                // Matches parseSingle: finite doubles past the float rounding threshold are
                // refused, while infinity passes.
                if (want == VarType::Single && std::isfinite(d) && std::fabs(d) >= kFloatOverflow)
                    return fail();
                out = want == VarType::Single ? Variant(static_cast<float>(d)) : Variant(d);
                return true;
            }
            return fromText(valueText(v));
        case VarType::Currency:
            if (v.isInteger() || v.type() == VarType::Bool) {
                // Whole amounts are limited to 922337203685477 either way, so multiplying by 10000
                // stays within int64.
                const bool tooLarge = v.type() == VarType::UInt64
                                          ? v.rawUInt() > 922337203685477ULL
                                          : v.toInt64() > 922337203685477LL || v.toInt64() < -922337203685477LL;
                if (tooLarge)
                    return fail();
                out = Variant::currency(v.toInt64() * 10000);
                return true;
            }
            if (v.type() == VarType::Single || v.type() == VarType::Double) {
                double d = v.toDouble();
                if (!std::isfinite(d) || std::fabs(d) >= 922337203685477.0)
                    return fail();
                out = Variant::currencyFromDouble(d);
                return true;
            }
            return fromText(valueText(v));
        case VarType::Decimal: {
            char buf[64];
            if (v.isInteger() || v.type() == VarType::Bool) {
                std::to_chars_result r = v.type() == VarType::UInt64 ? std::to_chars(buf, buf + sizeof buf, v.rawUInt())
                                                                     : std::to_chars(buf, buf + sizeof buf, v.toInt64());
                return fromText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
            }
            // to_chars without a precision gives the shortest text that reads back to the same
            // value, so a double 0.1 becomes "0.1", not its binary expansion.
            if (v.type() == VarType::Single || v.type() == VarType::Double) {
                double d = v.rawDouble();
                if (!std::isfinite(d))
                    return fail();
                std::to_chars_result r = v.type() == VarType::Single
                                             ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                             : std::to_chars(buf, buf + sizeof buf, d);
                return fromText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
            }
            // Currency goes through its exact decimal text, so no binary rounding comes in.
            if (v.type() == VarType::Currency)
                return fromText(currencyText(v.rawInt()));
            return fromText(valueText(v));
        }
        case VarType::Bool:
            if (v.isInteger() || v.type() == VarType::Single || v.type() == VarType::Double ||
                v.type() == VarType::Currency) {
                // Any nonzero number, including NaN, becomes true. Text kinds fall to the parser,
                // which accepts the Boolean spellings.
                out = Variant(v.toDouble() != 0.0);
                return true;
            }
            return fromText(valueText(v));
        case VarType::DateTime:
            // Numbers become day numbers directly and break to the shared range check below.
            if (v.type() == VarType::Single || v.type() == VarType::Double || v.isInteger()) {
                out = Variant::dateTime(v.toDouble());
                break; // range checked below
            }
            return fromText(valueText(v));
        case VarType::Guid:
            return fromText(valueText(v));
        case VarType::Bytes:
            // Only text-carrying kinds are copied, byte for byte, with no hex decoding; any other
            // kind is refused.
            if (v.type() == VarType::String || v.type() == VarType::Guid || v.type() == VarType::Decimal) {
                out = Variant::bytes(v.rawString());
                return true;
            }
            return fail();
        case VarType::String:
            // break, not return, so the fixed-length padding below still applies.
            out = Variant(valueText(v));
            break;
        default:
            return fail();
        }
    }
    // Catches both numbers converted to dates and DateTime values copied unchanged when the kinds
    // already matched.
    if (out.type() == VarType::DateTime && !(out.rawDouble() >= kFirstOleDate && out.rawDouble() <= kLastOleDate))
        return fail(); // outside years 1 to 9999
    // Fixed-length texts are padded with blanks to their length, as the
    // column would store them.
    if ((c.type == ColumnType::Char || c.type == ColumnType::WChar) && c.maxLength > 0 &&
        out.type() == VarType::String) {
        // Length is counted in characters, so a maxLength of 5 turns "ab" into "ab" followed by
        // three blanks. Texts already at or over the length are left unchanged.
        std::size_t n = utf8Length(out.rawString());
        if (n < static_cast<std::size_t>(c.maxLength))
            out = Variant(out.rawString() + std::string(static_cast<std::size_t>(c.maxLength) - n, ' '));
    }
    return true;
}

// ---- column names on output -------------------------------------------------

// Decodes one UTF-8 character; returns its length or 0 when invalid.
int decodeUtf8(std::string_view s, size_t i, char32_t &cp)
{
    // i must be below s.size(); the lead byte gives the length, and invalid lead bytes give 0.
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut short by the end of the text is refused.
    if (n == 0 || i + static_cast<size_t>(n) > s.size())
        return 0;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        // Every following byte must be a continuation byte, contributing six bits each.
        if ((cc & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    return n;
}

// A name that can stand as a row attribute name unchanged: ASCII letters,
// digits (not first) and '_', plus CJK ideographs and Hangul syllables,
// which are letters for every XML parser. Anything else is aliased.
bool isPlainName(std::string_view name)
{
    if (name.empty())
        return false;
    // Names starting with "xml" in any letter case are never plain, so "XmlData" is aliased.
    if (name.size() >= 3 && common::equalsIgnoreCase(name.substr(0, 3), "xml"))
        return false; // reserved, and "xmlns" would declare a namespace
    for (size_t i = 0; i < name.size();) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
            if (!ok)
                return false;
            ++i;
            continue;
        }
        char32_t cp = 0;
        // Invalid UTF-8 makes the name not plain, as does any decoded character outside the ranges
        // below.
        int n = decodeUtf8(name, i, cp);
        if (n == 0)
            return false;
        bool ok = (cp >= 0x4E00 && cp <= 0x9FA5) || cp == 0x3007 || (cp >= 0x3021 && cp <= 0x3029) ||
                  (cp >= 0xAC00 && cp <= 0xD7A3);
        if (!ok)
            return false;
        i += static_cast<size_t>(n);
    }
    return true;
}

// The attribute name each column is written under: its own name when plain
// and unique, otherwise "c<ordinal - 1>" with the real name in rs:name. The
// alias a document was read with (xmlName) plays no part, so both ends of
// an exchange name the columns alike.
std::vector<std::string> writeNames(const std::vector<Column> &cols)
{
    const size_t n = cols.size();
    std::vector<std::string> names(n);
    std::vector<bool> aliased(n, false);
    // The views point into the strings in names, which stay in place because names is sized once
    // before the loop.
    std::unordered_map<std::string_view, size_t> seen;
    for (size_t i = 0; i < n; ++i) {
        const Column &c = cols[i];
        if (isPlainName(c.name))
            names[i] = c.name;
        // The first column keeps a plain name and later duplicates are aliased. The comparison is
        // case-sensitive, so "A" and "a" are both kept.
        if (names[i].empty() || !seen.emplace(names[i], i).second)
            aliased[i] = true;
    }
    // An alias may clash with another column's plain name; that column is
    // aliased too, until nothing clashes.
    for (bool changed = true; changed;) {
        changed = false;
        std::unordered_map<std::string, size_t> taken;
        for (size_t i = 0; i < n; ++i)
            if (aliased[i])
                taken.emplace("c" + std::to_string(i), i);
        for (size_t i = 0; i < n; ++i) {
            if (aliased[i])
                continue;
            auto it = taken.find(names[i]);
            // A column named after its own alias, such as column 2 named "c2", keeps its name,
            // because both would be the same text for the same column.
            if (it != taken.end() && it->second != i) {
                aliased[i] = true;
                changed = true;
            }
        }
    }
    for (size_t i = 0; i < n; ++i)
        if (aliased[i])
            names[i] = "c" + std::to_string(i);
    return names;
}
} // namespace vv::rowsetimpl

namespace vv {

using namespace rowsetimpl;

std::string formatRowsetValue(const Column &c, const Variant &v)
{
    std::string s;
    // Empty values format as empty text, whatever the column type.
    if (v.isEmpty())
        return s;
    const Variant *pv = &v;
    Variant tmp;
    std::string ignored;
    // Values of another kind are converted; decimal and GUID texts checked.
    if (v.type() != typeInfo(c.type).natural || v.type() == VarType::Decimal || v.type() == VarType::Guid) {
        if (!coerceValue(c, v, tmp, ignored))
            return valueText(v);
        pv = &tmp;
    }
    if (pv->type() == VarType::String)
        return pv->rawString(); // unescaped: escaping belongs to the writer
    appendNaturalValue(s, c, *pv);
    return s;
}

bool parseRowsetValue(const Column &c, std::string_view text, Variant &out, std::string &error)
{
    // On failure out is left as it was and error receives the message ending in a period.
    if (parseValueText(c, text, out))
        return true;
    error = badValueMessage(c, text) + ".";
    return false;
}
} // namespace vv
