// The rowset engine: schema and rows of the XML persistence format, pending
// changes, and the writer shared by the client and the server.
//
// Reading goes through pugixml without attribute normalisation and without
// end-of-line conversion, because the format stores TAB, CR and LF raw inside
// attribute values. Namespaces are resolved by URI through the xmlns
// declarations; a fragment without declarations falls back to the usual
// prefixes (s, dt, rs, z).
//
// Writing produces the library's own layout byte for byte (apart from its
// wrapping of long start tags): no declaration, UTF-8, CRLF, tabs, single
// quotes, hexadecimal character references for markup and control
// characters.

#include "vererived/rowset.h"

#include "common/format.h"
#include "vererived/dataset.h"

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <new>
#include <stdexcept>
#include <unordered_map>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace vv {

namespace {

constexpr std::string_view kNsSchema = "uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
constexpr std::string_view kNsDatatype = "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr std::string_view kNsRowset = "urn:schemas-microsoft-com:rowset";
constexpr std::string_view kNsRow = "#RowsetSchema";

// No attribute whitespace conversion and no end-of-line normalisation: raw
// TAB/CR/LF inside values must survive.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes;

constexpr std::string_view kDocumentStart = "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\r\n"
                                            "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\r\n"
                                            "\txmlns:rs='urn:schemas-microsoft-com:rowset'\r\n"
                                            "\txmlns:z='#RowsetSchema'>\r\n"
                                            "<s:Schema id='RowsetSchema'>\r\n";

// ---- column types -----------------------------------------------------------

struct TypeInfo {
    const char *dtType;
    const char *dbType;     // nullptr when dt:type alone says it
    std::int64_t fixedSize; // dt:maxLength of fixed-size types, 0 otherwise
    bool fixed;             // always written with rs:fixedlength
    bool isLong;            // always written with rs:long
    bool writesScale;       // rs:scale written
    VarType natural;        // the Variant kind values of the column hold
};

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
static_assert(sizeof kTypes / sizeof kTypes[0] == static_cast<size_t>(ColumnType::LongVarBinary) + 1);

const TypeInfo &typeInfo(ColumnType t)
{
    return kTypes[static_cast<size_t>(t)];
}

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

bool isStringType(ColumnType t)
{
    return t >= ColumnType::Char && t <= ColumnType::VariantText;
}

bool isBinaryType(ColumnType t)
{
    return t >= ColumnType::Binary;
}

// ---- small text helpers -----------------------------------------------------

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trimSpace(std::string_view t)
{
    while (!t.empty() && isXmlSpace(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && isXmlSpace(t.back()))
        t.remove_suffix(1);
    return t;
}

bool parseBoolAttr(const char *v)
{
    return common::equalsIgnoreCase(v, "true") || std::strcmp(v, "1") == 0;
}

template <typename T>
bool parseIntAttr(const char *v, T &out)
{
    std::string_view t = trimSpace(v);
    if (t.empty())
        return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
}

std::string quoteForMessage(std::string_view t)
{
    constexpr size_t kMax = 40;
    std::string s = "'";
    if (t.size() > kMax) {
        size_t n = kMax;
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
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty())
        return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
}

// Floating-point text; locale-independent. Floats are read as doubles first
// so that values near the float limits round once, from the exact text.
bool parseDouble(std::string_view t, double &out)
{
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty())
        return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out, std::chars_format::general);
    if (p != t.data() + t.size())
        return false;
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
        size_t k = t.size() > 1 && t[0] == '-' ? 1 : 0;
        const size_t intBegin = k;
        while (k < t.size() && t[k] >= '0' && t[k] <= '9')
            ++k;
        const size_t intLen = k - intBegin;
        bool plain = intLen > 0 && (t[intBegin] != '0' || intLen == 1);
        bool nonZero = intLen > 0 && t[intBegin] != '0';
        if (plain && k < t.size()) {
            if (t[k] != '.' || k + 1 == t.size()) {
                plain = false;
            } else {
                for (++k; k < t.size() && plain; ++k) {
                    plain = t[k] >= '0' && t[k] <= '9';
                    nonZero = nonZero || t[k] != '0';
                }
            }
        }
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
    if (intPart.empty() && fracPart.empty())
        return false;
    long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < t.size() && (t[i] == '-' || t[i] == '+'))
            eneg = t[i++] == '-';
        size_t eb = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            exponent = exponent * 10 + (t[i] - '0');
            if (exponent > 400)
                return false;
            ++i;
        }
        if (i == eb)
            return false;
        if (eneg)
            exponent = -exponent;
    }
    if (i != t.size())
        return false;

    std::string ip(intPart), fp(fracPart);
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
    size_t nz = 0;
    while (nz + 1 < ip.size() && ip[nz] == '0')
        ++nz;
    ip.erase(0, nz);
    if (ip.empty())
        ip = "0";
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
    if (t.find_first_of("eE") != std::string_view::npos) {
        if (!canonicalDecimal(t, canon))
            return false;
        t = canon;
    }
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+'))
        neg = t[i++] == '-';
    unsigned __int128 acc = 0;
    int digits = 0;
    const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 64;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++digits) {
        acc = acc * 10 + static_cast<unsigned>(t[i] - '0');
        if (acc >= limit)
            return false;
    }
    int frac = 0;
    acc *= 10000;
    if (i < t.size() && t[i] == '.') {
        ++i;
        unsigned scale = 1000;
        bool roundUp = false;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++frac) {
            unsigned d = static_cast<unsigned>(t[i] - '0');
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
    if (i != t.size() || digits + frac == 0)
        return false;
    const unsigned __int128 maxPos = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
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
    if (pos + 2 > t.size() || t[pos] < '0' || t[pos] > '9' || t[pos + 1] < '0' || t[pos + 1] > '9')
        return false;
    v = (t[pos] - '0') * 10 + (t[pos + 1] - '0');
    return true;
}

// "hh:mm:ss" with an optional fraction, as time of day.
bool parseTimeOfDay(std::string_view t, common::DateTime &dt)
{
    if (t.size() < 8 || t[2] != ':' || t[5] != ':')
        return false;
    if (!parseTwoDigits(t, 0, dt.hour) || !parseTwoDigits(t, 3, dt.minute) || !parseTwoDigits(t, 6, dt.second))
        return false;
    if (t.size() > 8) {
        if (t[8] != '.' || t.size() == 9 || t.size() > 18)
            return false;
        int ms = 0;
        for (size_t i = 9; i < t.size(); ++i) {
            if (t[i] < '0' || t[i] > '9')
                return false;
            if (i < 12)
                ms = ms * 10 + (t[i] - '0');
        }
        for (size_t i = t.size(); i < 12; ++i)
            ms *= 10;
        dt.millisecond = ms;
    }
    return dt.hour <= 23 && dt.minute <= 59 && dt.second <= 59;
}

bool parseDateValue(ColumnType type, std::string_view t, double &ole)
{
    common::DateTime dt;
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
    if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    if (t.size() != 36)
        return false;
    out.assign(1, '{');
    for (size_t i = 0; i < 36; ++i) {
        char c = t[i];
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
            out += static_cast<char>((high << 4) | n);
            high = -1;
        }
    }
    return high < 0;
}

// A whole number of type T, stored as a Variant made from a V.
template <typename T, typename V = T>
bool setWhole(std::string_view t, Variant &out)
{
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
    default:
        return false;
    }
}

std::string badValueMessage(const Column &c, std::string_view text)
{
    return quoteForMessage(text) + " is not a valid " + typeLabel(c.type) + " value for column '" + c.name + "'";
}

// ---- value formatting -------------------------------------------------------

char *writeDigits(char *p, unsigned v, int width)
{
    for (int i = width - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + width;
}

void appendDouble(std::string &out, double d, bool single)
{
    if (d == 0) {
        out += '0';
        return;
    }
    char buf[64];
    std::to_chars_result r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                    : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
    for (char *p = buf; p < r.ptr; ++p)
        if (*p >= 'a' && *p <= 'z')
            *p = static_cast<char>(*p - 'a' + 'A');
    out.append(buf, r.ptr);
}

void appendCurrency(std::string &out, std::int64_t scaled)
{
    bool neg = scaled < 0;
    std::uint64_t a = neg ? 0ULL - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
    char buf[32];
    char *p = buf;
    if (neg)
        *p++ = '-';
    p = std::to_chars(p, buf + sizeof buf, a / 10000).ptr;
    unsigned frac = static_cast<unsigned>(a % 10000);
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
            bool up = fp[s] >= '5';
            fp.resize(s);
            if (up) {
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
                ip = digits.substr(0, digits.size() - s);
                fp = digits.substr(digits.size() - s);
            }
        } else {
            fp.append(s - fp.size(), '0');
        }
    }
    bool zero = ip.find_first_not_of('0') == std::string::npos && fp.find_first_not_of('0') == std::string::npos;
    if (neg && !zero)
        out += '-';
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
    out.resize(at + raw.size() * 2);
    char *p = out.data() + at;
    for (unsigned char c : raw) {
        *p++ = digits[c >> 4];
        *p++ = digits[c & 15];
    }
}

// Escape classes: 0 raw, 1 needs a character reference.
struct EscapeTable {
    bool esc[256] = {};
    constexpr EscapeTable()
    {
        for (int c = 0; c < 0x20; ++c)
            esc[c] = true;
        esc[static_cast<unsigned char>('&')] = esc[static_cast<unsigned char>('<')] = true;
        esc[static_cast<unsigned char>('>')] = esc[static_cast<unsigned char>('\'')] = true;
        esc[static_cast<unsigned char>('"')] = true;
    }
};
constexpr EscapeTable kEscape;

void appendReference(std::string &out, unsigned char c)
{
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
    char buf[32];
    switch (v.type()) {
    case VarType::Int8:
    case VarType::Int16:
    case VarType::Int32:
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32:
    case VarType::Int64:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v.rawInt()).ptr);
        return;
    case VarType::UInt64:
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v.rawUInt()).ptr);
        return;
    case VarType::Single:
    case VarType::Double:
        appendDouble(out, v.rawDouble(), c.type == ColumnType::Single);
        return;
    case VarType::Currency:
        appendCurrency(out, v.rawInt());
        return;
    case VarType::Decimal: {
        std::string canon;
        if (!canonicalDecimal(v.rawString(), canon))
            appendEscaped(out, v.rawString()); // not a number: kept as given, but well-formed
        else if (c.type == ColumnType::Numeric)
            appendNumeric(out, canon, c.scale, c.hasScale || c.scale > 0);
        else
            out += canon;
        return;
    }
    case VarType::Bool:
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
    case VarType::Unassigned:
    case VarType::Null:
        return;
    }
}

std::size_t utf8Length(std::string_view s)
{
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

// The text of any value, for text columns and messages. A date outside the
// years 1 to 9999 is shown as its day number: its calendar form cannot be
// computed.
std::string valueText(const Variant &v)
{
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
    if (v.isEmpty()) {
        out = Variant::null();
        return true;
    }
    const VarType want = typeInfo(c.type).natural;
    auto fail = [&] {
        error = "Cannot store " + quoteForMessage(valueText(v)) + " (" + varTypeName(v.type()) + ") in column '" + c.name +
                "' of type " + typeLabel(c.type) + ".";
        return false;
    };
    auto fromText = [&](std::string_view text) { return parseValueText(c, text, out) ? true : fail(); };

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
            if (v.isInteger() || v.type() == VarType::Bool) {
                std::to_chars_result r = v.type() == VarType::UInt64
                                             ? std::to_chars(buf, buf + sizeof buf, v.rawUInt())
                                             : std::to_chars(buf, buf + sizeof buf, v.toInt64());
                return fromText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
            }
            if (v.type() == VarType::Single || v.type() == VarType::Double || v.type() == VarType::Currency) {
                double d = std::round(v.toDouble());
                if (!std::isfinite(d) || d >= 1.8e19 || d < -9.2e18)
                    return fail();
                std::to_chars_result r = d < 0 ? std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d))
                                               : std::to_chars(buf, buf + sizeof buf, static_cast<unsigned long long>(d));
                return fromText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
            }
            return fromText(valueText(v));
        }
        case VarType::Single:
        case VarType::Double:
            if (v.isInteger() || v.type() == VarType::Single || v.type() == VarType::Double ||
                v.type() == VarType::Currency || v.type() == VarType::Bool) {
                double d = v.toDouble();
                if (want == VarType::Single && std::isfinite(d) && std::fabs(d) >= kFloatOverflow)
                    return fail();
                out = want == VarType::Single ? Variant(static_cast<float>(d)) : Variant(d);
                return true;
            }
            return fromText(valueText(v));
        case VarType::Currency:
            if (v.isInteger() || v.type() == VarType::Bool) {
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
            if (v.type() == VarType::Single || v.type() == VarType::Double) {
                double d = v.rawDouble();
                if (!std::isfinite(d))
                    return fail();
                std::to_chars_result r = v.type() == VarType::Single
                                             ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d))
                                             : std::to_chars(buf, buf + sizeof buf, d);
                return fromText(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
            }
            if (v.type() == VarType::Currency)
                return fromText(currencyText(v.rawInt()));
            return fromText(valueText(v));
        }
        case VarType::Bool:
            if (v.isInteger() || v.type() == VarType::Single || v.type() == VarType::Double ||
                v.type() == VarType::Currency) {
                out = Variant(v.toDouble() != 0.0);
                return true;
            }
            return fromText(valueText(v));
        case VarType::DateTime:
            if (v.type() == VarType::Single || v.type() == VarType::Double || v.isInteger()) {
                out = Variant::dateTime(v.toDouble());
                break; // range checked below
            }
            return fromText(valueText(v));
        case VarType::Guid:
            return fromText(valueText(v));
        case VarType::Bytes:
            if (v.type() == VarType::String || v.type() == VarType::Guid || v.type() == VarType::Decimal) {
                out = Variant::bytes(v.rawString());
                return true;
            }
            return fail();
        case VarType::String:
            out = Variant(valueText(v));
            break;
        default:
            return fail();
        }
    }
    if (out.type() == VarType::DateTime && !(out.rawDouble() >= kFirstOleDate && out.rawDouble() <= kLastOleDate))
        return fail(); // outside years 1 to 9999
    // Fixed-length texts are padded with blanks to their length, as the
    // column would store them.
    if ((c.type == ColumnType::Char || c.type == ColumnType::WChar) && c.maxLength > 0 &&
        out.type() == VarType::String) {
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
    unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + static_cast<size_t>(n) > s.size())
        return 0;
    cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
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
    std::unordered_map<std::string_view, size_t> seen;
    for (size_t i = 0; i < n; ++i) {
        const Column &c = cols[i];
        if (isPlainName(c.name))
            names[i] = c.name;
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

// ---- document writing -------------------------------------------------------

void appendFlag(std::string &out, const char *attr, bool on)
{
    if (on) {
        out += ' ';
        out += attr;
        out += "='true'";
    }
}

void appendTextAttr(std::string &out, const char *attr, std::string_view value)
{
    out += ' ';
    out += attr;
    out += "='";
    appendEscaped(out, value);
    out += '\'';
}

void appendNumberAttr(std::string &out, const char *attr, std::int64_t value)
{
    char buf[24];
    out += ' ';
    out += attr;
    out += "='";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    out += '\'';
}

void appendDocumentStart(std::string &out, const std::vector<Column> &cols, const std::vector<std::string> &names,
                         bool updatable)
{
    out += kDocumentStart;
    out += updatable ? "\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\r\n"
                     : "\t<s:ElementType name='row' content='eltOnly'>\r\n";
    for (size_t i = 0; i < cols.size(); ++i) {
        const Column &c = cols[i];
        const TypeInfo &ti = typeInfo(c.type);
        out += "\t\t<s:AttributeType";
        appendTextAttr(out, "name", names[i]);
        if (names[i] != c.name)
            appendTextAttr(out, "rs:name", c.name);
        appendNumberAttr(out, "rs:number", static_cast<std::int64_t>(i + 1));
        appendFlag(out, "rs:nullable", c.nullable);
        appendFlag(out, "rs:maydefer", c.mayDefer);
        if (c.write)
            appendFlag(out, "rs:write", true);
        else
            appendFlag(out, "rs:writeunknown", c.writeUnknown);
        appendFlag(out, "rs:rowid", c.rowId);
        appendFlag(out, "rs:rowver", c.rowVer);
        if (!c.baseCatalog.empty())
            appendTextAttr(out, "rs:basecatalog", c.baseCatalog);
        if (!c.baseSchema.empty())
            appendTextAttr(out, "rs:baseschema", c.baseSchema);
        if (!c.baseTable.empty())
            appendTextAttr(out, "rs:basetable", c.baseTable);
        if (!c.baseColumn.empty())
            appendTextAttr(out, "rs:basecolumn", c.baseColumn);
        appendFlag(out, "rs:keycolumn", c.keyColumn);
        appendFlag(out, "rs:hidden", c.hidden);
        appendFlag(out, "rs:autoincrement", c.autoIncrement);
        out += ">\r\n\t\t\t<s:datatype dt:type='";
        out += ti.dtType;
        out += '\'';
        if (ti.dbType) {
            out += " rs:dbtype='";
            out += ti.dbType;
            out += '\'';
        }
        if (ti.fixedSize)
            appendNumberAttr(out, "dt:maxLength", ti.fixedSize);
        else if (c.type == ColumnType::BSTR)
            appendNumberAttr(out, "dt:maxLength", c.maxLength > 0 ? c.maxLength : 4294967295LL);
        else if (c.type == ColumnType::VarNumeric)
            appendNumberAttr(out, "dt:maxLength", c.maxLength > 0 ? c.maxLength : 16);
        else if (c.type != ColumnType::VariantText)
            appendNumberAttr(out, "dt:maxLength", c.maxLength);
        if (ti.writesScale || c.hasScale)
            appendNumberAttr(out, "rs:scale", c.scale);
        if (c.precision != 0 || !c.writeUnknown)
            appendNumberAttr(out, "rs:precision", c.precision);
        appendFlag(out, "rs:fixedlength", ti.fixed || c.fixedLength);
        appendFlag(out, "rs:long", ti.isLong || c.isLong);
        if (!c.maybeNull)
            out += " rs:maybenull='false'";
        out += "/>\r\n\t\t</s:AttributeType>\r\n";
    }
    out += "\t\t<s:extends type='rs:rowbase'/>\r\n"
           "\t</s:ElementType>\r\n"
           "</s:Schema>\r\n"
           "<rs:data>\r\n";
}

void appendDocumentEnd(std::string &out)
{
    out += "</rs:data>\r\n</xml>";
}

std::vector<std::string> attributeOpeners(const std::vector<std::string> &names)
{
    std::vector<std::string> open;
    open.reserve(names.size());
    for (const std::string &n : names)
        open.push_back(" " + n + "='");
    return open;
}

void appendValueAttr(std::string &out, const std::string &opener, const Column &c, const Variant &v)
{
    out += opener;
    if (v.type() == typeInfo(c.type).natural) {
        appendNaturalValue(out, c, v);
    } else {
        Variant tmp;
        std::string ignored;
        if (coerceValue(c, v, tmp, ignored))
            appendNaturalValue(out, c, tmp);
        else
            appendEscaped(out, valueText(v));
    }
    out += '\'';
}

} // namespace

// ---- rows -------------------------------------------------------------------

namespace {

// Allocator of the cell arrays. An array of several megabytes gets a mapping
// of its own, advised for transparent huge pages where Linux offers them on
// request: the cells of a large rowset then cost a few dozen page faults
// instead of tens of thousands, which was the largest single part of
// loading one. Smaller arrays, and other systems, use the usual allocator.
template <typename T>
struct CellAllocator {
    using value_type = T;

    CellAllocator() noexcept = default;
    template <typename U>
    CellAllocator(const CellAllocator<U> &) noexcept
    {
    }

    T *allocate(size_t n)
    {
#ifdef __linux__
        const size_t bytes = n * sizeof(T);
        if (bytes >= kMappedMinimum) {
            const size_t used = roundUp(bytes);
            const size_t length = used + kHugePage; // slack for the alignment
            void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
            const std::uintptr_t aligned = roundUp(start);
            if (aligned > start)
                munmap(p, aligned - start);
            if (const size_t tail = length - (aligned - start) - used)
                munmap(reinterpret_cast<void *>(aligned + used), tail);
            madvise(reinterpret_cast<void *>(aligned), used, MADV_HUGEPAGE);
            return reinterpret_cast<T *>(aligned);
        }
#endif
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T *p, size_t n) noexcept
    {
#ifdef __linux__
        if (n * sizeof(T) >= kMappedMinimum) {
            munmap(p, roundUp(n * sizeof(T)));
            return;
        }
#endif
        std::allocator<T>().deallocate(p, n);
    }

    friend bool operator==(const CellAllocator &, const CellAllocator &) noexcept { return true; }

private:
    static constexpr size_t kHugePage = size_t(2) << 20;
    static constexpr size_t kMappedMinimum = size_t(8) << 20;
    static constexpr std::uintptr_t roundUp(std::uintptr_t v) { return (v + kHugePage - 1) & ~(kHugePage - 1); }
};

} // namespace

using CellVector = std::vector<Variant, CellAllocator<Variant>>;

// Per-row bookkeeping; the current values live in RowsetData::cells.
struct RowsetRow {
    std::vector<Variant> orig;          // values before a pending update
    std::vector<std::uint8_t> assigned; // columns assigned while pending (update or insert)
    RowState state = RowState::Unchanged;
};

struct RowsetData {
    std::vector<Column> columns;
    std::vector<RowsetRow> rows;
    // Current values, row after row: one allocation for the whole rowset
    // instead of one per row keeps loading fast.
    CellVector cells;
    bool loaded = false;

    size_t width() const { return columns.size(); }
    Variant *rowCells(size_t p) { return cells.data() + p * width(); }
    const Variant *rowCells(size_t p) const { return cells.data() + p * width(); }

    void appendNullRow(RowState state)
    {
        rows.emplace_back().state = state;
        cells.resize(cells.size() + width(), Variant::null());
    }

    void eraseRow(size_t p)
    {
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(p));
        auto first = cells.begin() + static_cast<std::ptrdiff_t>(p * width());
        cells.erase(first, first + static_cast<std::ptrdiff_t>(width()));
        invalidate();
    }

    /// Removes the rows for which drop(row) holds, keeping the order of the rest.
    template <typename Pred>
    void removeRows(Pred drop)
    {
        const size_t w = width();
        size_t out = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (drop(rows[i]))
                continue;
            if (out != i) {
                rows[out] = std::move(rows[i]);
                std::move(cells.begin() + static_cast<std::ptrdiff_t>(i * w),
                          cells.begin() + static_cast<std::ptrdiff_t>((i + 1) * w),
                          cells.begin() + static_cast<std::ptrdiff_t>(out * w));
            }
            ++out;
        }
        rows.resize(out);
        cells.resize(out * w);
        invalidate();
    }

    // Visible (not pending-deleted) rows to physical rows; built on demand.
    mutable std::vector<int> visible;
    mutable bool visibleValid = false;
    mutable bool allVisible = true;

    void invalidate() { visibleValid = false; }

    void buildVisible() const
    {
        if (visibleValid)
            return;
        visible.clear();
        allVisible = std::none_of(rows.begin(), rows.end(), [](const RowsetRow &r) { return r.state == RowState::Deleted; });
        if (!allVisible) {
            visible.reserve(rows.size());
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i].state != RowState::Deleted)
                    visible.push_back(static_cast<int>(i));
        }
        visibleValid = true;
    }

    int visibleCount() const
    {
        buildVisible();
        return allVisible ? static_cast<int>(rows.size()) : static_cast<int>(visible.size());
    }

    size_t physical(int row) const
    {
        if (row < 0 || row >= visibleCount())
            throw std::out_of_range("Rowset row " + std::to_string(row) + " out of range");
        return allVisible ? static_cast<size_t>(row) : static_cast<size_t>(visible[static_cast<size_t>(row)]);
    }

    void checkColumn(int col) const
    {
        if (col < 0 || static_cast<size_t>(col) >= columns.size())
            throw std::out_of_range("Rowset column " + std::to_string(col) + " out of range");
    }
};

namespace {

// ---- namespaces -------------------------------------------------------------

// The namespace bindings in scope at an element (innermost first).
class NsScope {
public:
    explicit NsScope(pugi::xml_node el)
    {
        for (pugi::xml_node n = el; n && n.type() == pugi::node_element; n = n.parent()) {
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                std::string_view name = a.name();
                std::string_view prefix;
                if (name == "xmlns")
                    prefix = {};
                else if (name.substr(0, 6) == "xmlns:")
                    prefix = name.substr(6);
                else
                    continue;
                if (!uriOf(prefix))
                    bindings_.emplace_back(prefix, a.value());
            }
        }
    }

    const std::string_view *uriOf(std::string_view prefix) const
    {
        for (const auto &b : bindings_)
            if (b.first == prefix)
                return &b.second;
        return nullptr;
    }

    /// The qualified name of local in the namespace uri: through the prefix
    /// bound to uri, or through the usual prefix when uri is not declared and
    /// that prefix is free (bare fragments). Empty when the name cannot occur.
    std::string qualify(std::string_view uri, std::string_view usualPrefix, std::string_view local,
                        bool attribute) const
    {
        for (const auto &b : bindings_) {
            if (b.second != uri)
                continue;
            if (b.first.empty()) {
                if (!attribute) // a default namespace does not apply to attributes
                    return std::string(local);
                continue;
            }
            return std::string(b.first) + ":" + std::string(local);
        }
        if (!uriOf(usualPrefix))
            return std::string(usualPrefix) + ":" + std::string(local);
        return {};
    }

    bool isElement(pugi::xml_node el, std::string_view uri, std::string_view usualPrefix, std::string_view local) const
    {
        std::string q = qualify(uri, usualPrefix, local, false);
        return !q.empty() && q == el.name();
    }

private:
    std::vector<std::pair<std::string_view, std::string_view>> bindings_;
};

// ---- schema -----------------------------------------------------------------

struct SchemaNames {
    std::string elementType, attributeType, attribute, datatype;
    std::string dtType, dtMaxLength;
    std::string rsName, rsNumber, rsNullable, rsMayDefer, rsWrite, rsWriteUnknown, rsRowId, rsRowVer, rsBaseCatalog,
        rsBaseSchema, rsBaseTable, rsBaseColumn, rsKeyColumn, rsHidden, rsAutoIncrement, rsDbType, rsScale,
        rsPrecision, rsFixedLength, rsLong, rsMayBeNull;

    explicit SchemaNames(const NsScope &ns)
    {
        auto s = [&](const char *l) { return ns.qualify(kNsSchema, "s", l, false); };
        auto dt = [&](const char *l) { return ns.qualify(kNsDatatype, "dt", l, true); };
        auto rs = [&](const char *l) { return ns.qualify(kNsRowset, "rs", l, true); };
        elementType = s("ElementType");
        attributeType = s("AttributeType");
        attribute = s("attribute");
        datatype = s("datatype");
        dtType = dt("type");
        dtMaxLength = dt("maxLength");
        rsName = rs("name");
        rsNumber = rs("number");
        rsNullable = rs("nullable");
        rsMayDefer = rs("maydefer");
        rsWrite = rs("write");
        rsWriteUnknown = rs("writeunknown");
        rsRowId = rs("rowid");
        rsRowVer = rs("rowver");
        rsBaseCatalog = rs("basecatalog");
        rsBaseSchema = rs("baseschema");
        rsBaseTable = rs("basetable");
        rsBaseColumn = rs("basecolumn");
        rsKeyColumn = rs("keycolumn");
        rsHidden = rs("hidden");
        rsAutoIncrement = rs("autoincrement");
        rsDbType = rs("dbtype");
        rsScale = rs("scale");
        rsPrecision = rs("precision");
        rsFixedLength = rs("fixedlength");
        rsLong = rs("long");
        rsMayBeNull = rs("maybenull");
    }
};

pugi::xml_attribute attr(pugi::xml_node n, const std::string &qname)
{
    return qname.empty() ? pugi::xml_attribute() : n.attribute(qname.c_str());
}

bool isNamed(pugi::xml_node n, const std::string &qname)
{
    return !qname.empty() && n.type() == pugi::node_element && qname == n.name();
}

bool classifyType(std::string_view dtType, std::string_view dbType, bool fixed, bool isLong, bool hasMaxLength,
                  std::int64_t maxLength, ColumnType &out)
{
    using common::equalsIgnoreCase;
    auto is = [&](const char *s) { return equalsIgnoreCase(dtType, s); };
    auto db = [&](const char *s) { return equalsIgnoreCase(dbType, s); };
    if (dtType.empty()) {
        out = ColumnType::VarWChar; // a bare AttributeType is a variable-length string
    } else if (is("i1")) {
        out = ColumnType::TinyInt;
    } else if (is("ui1")) {
        out = ColumnType::UnsignedTinyInt;
    } else if (is("i2")) {
        out = ColumnType::SmallInt;
    } else if (is("ui2")) {
        out = ColumnType::UnsignedSmallInt;
    } else if (is("int") || is("i4")) {
        out = ColumnType::Integer;
    } else if (is("ui4")) {
        out = ColumnType::UnsignedInt;
    } else if (is("i8")) {
        out = ColumnType::BigInt;
    } else if (is("ui8")) {
        out = ColumnType::UnsignedBigInt;
    } else if (is("r4")) {
        out = ColumnType::Single;
    } else if (is("float") || is("r8")) {
        out = ColumnType::Double;
    } else if (is("fixed.14.4")) {
        out = ColumnType::Currency;
    } else if (is("number")) {
        out = db("currency") ? ColumnType::Currency
              : db("numeric") ? ColumnType::Numeric
              : db("decimal") ? ColumnType::Decimal
                              : ColumnType::VarNumeric;
    } else if (is("boolean")) {
        out = ColumnType::Boolean;
    } else if (is("dateTime") || is("dateTime.tz")) {
        out = db("variantdate") ? ColumnType::Date : db("filetime") ? ColumnType::FileTime : ColumnType::DBTimeStamp;
    } else if (is("date")) {
        out = ColumnType::DBDate;
    } else if (is("time") || is("time.tz")) {
        out = ColumnType::DBTime;
    } else if (is("uuid")) {
        out = ColumnType::Guid;
    } else if (is("string") || is("char") || is("uri")) {
        if (db("str"))
            out = isLong ? ColumnType::LongVarChar : fixed ? ColumnType::Char : ColumnType::VarChar;
        else if (is("char"))
            out = ColumnType::WChar;
        else if (!hasMaxLength)
            out = ColumnType::VariantText;
        else if (isLong && maxLength == 4294967295LL)
            out = ColumnType::BSTR;
        else
            out = isLong ? ColumnType::LongVarWChar : fixed ? ColumnType::WChar : ColumnType::VarWChar;
    } else if (is("bin.hex")) {
        out = isLong ? ColumnType::LongVarBinary : fixed ? ColumnType::Binary : ColumnType::VarBinary;
    } else {
        return false;
    }
    return true;
}

// Reads one column definition (an AttributeType, possibly with an s:datatype child).
bool readColumn(pugi::xml_node at, const SchemaNames &sn, Column &c, int &number, std::string &error)
{
    const char *xmlName = at.attribute("name").value();
    if (!*xmlName) {
        error = "The rowset schema has a column definition without a name.";
        return false;
    }
    c.xmlName = xmlName;
    pugi::xml_attribute realName = attr(at, sn.rsName);
    c.name = realName ? realName.value() : xmlName;
    number = -1;
    if (pugi::xml_attribute a = attr(at, sn.rsNumber); a && !parseIntAttr(a.value(), number)) {
        error = "Column '" + c.name + "' has an invalid rs:number " + quoteForMessage(a.value()) + ".";
        return false;
    }
    c.nullable = parseBoolAttr(attr(at, sn.rsNullable).value());
    c.mayDefer = parseBoolAttr(attr(at, sn.rsMayDefer).value());
    c.write = parseBoolAttr(attr(at, sn.rsWrite).value());
    c.writeUnknown = parseBoolAttr(attr(at, sn.rsWriteUnknown).value());
    c.rowId = parseBoolAttr(attr(at, sn.rsRowId).value());
    c.rowVer = parseBoolAttr(attr(at, sn.rsRowVer).value());
    c.keyColumn = parseBoolAttr(attr(at, sn.rsKeyColumn).value());
    c.hidden = parseBoolAttr(attr(at, sn.rsHidden).value());
    c.autoIncrement = parseBoolAttr(attr(at, sn.rsAutoIncrement).value());
    c.baseCatalog = attr(at, sn.rsBaseCatalog).value();
    c.baseSchema = attr(at, sn.rsBaseSchema).value();
    c.baseTable = attr(at, sn.rsBaseTable).value();
    c.baseColumn = attr(at, sn.rsBaseColumn).value();

    // Type attributes may sit on the AttributeType itself or on its s:datatype child.
    pugi::xml_node dtNode;
    for (pugi::xml_node ch = at.first_child(); ch; ch = ch.next_sibling())
        if (isNamed(ch, sn.datatype)) {
            dtNode = ch;
            break;
        }
    auto typeAttr = [&](const std::string &q) {
        pugi::xml_attribute a = dtNode ? attr(dtNode, q) : pugi::xml_attribute();
        return a ? a : attr(at, q);
    };
    std::string_view dtType = typeAttr(sn.dtType).value();
    std::string_view dbType = typeAttr(sn.rsDbType).value();
    bool hasMaxLength = false;
    if (pugi::xml_attribute a = typeAttr(sn.dtMaxLength)) {
        if (!parseIntAttr(a.value(), c.maxLength) || c.maxLength < 0) {
            error = "Column '" + c.name + "' has an invalid dt:maxLength " + quoteForMessage(a.value()) + ".";
            return false;
        }
        hasMaxLength = true;
    }
    if (pugi::xml_attribute a = typeAttr(sn.rsScale)) {
        if (!parseIntAttr(a.value(), c.scale)) {
            error = "Column '" + c.name + "' has an invalid rs:scale " + quoteForMessage(a.value()) + ".";
            return false;
        }
        c.hasScale = true;
    }
    if (pugi::xml_attribute a = typeAttr(sn.rsPrecision); a && !parseIntAttr(a.value(), c.precision)) {
        error = "Column '" + c.name + "' has an invalid rs:precision " + quoteForMessage(a.value()) + ".";
        return false;
    }
    c.fixedLength = parseBoolAttr(typeAttr(sn.rsFixedLength).value());
    c.isLong = parseBoolAttr(typeAttr(sn.rsLong).value());
    c.maybeNull = !common::equalsIgnoreCase(typeAttr(sn.rsMayBeNull).value(), "false");
    if (!classifyType(dtType, dbType, c.fixedLength, c.isLong, hasMaxLength, c.maxLength, c.type)) {
        error = "Column '" + c.name + "' has an unknown dt:type " + quoteForMessage(dtType) + ".";
        return false;
    }
    return true;
}

// Reads the columns of s:Schema; rowName receives the row element's local name.
bool readSchema(pugi::xml_node schema, std::vector<Column> &cols, std::string &rowName, std::string &error)
{
    NsScope ns(schema);
    SchemaNames sn(ns);
    pugi::xml_node et;
    for (pugi::xml_node ch = schema.first_child(); ch; ch = ch.next_sibling()) {
        if (!isNamed(ch, sn.elementType))
            continue;
        if (!et || std::strcmp(ch.attribute("name").value(), "row") == 0)
            et = ch;
        if (std::strcmp(ch.attribute("name").value(), "row") == 0)
            break;
    }
    if (!et) {
        error = "The rowset schema has no s:ElementType for its rows.";
        return false;
    }
    rowName = et.attribute("name").value();
    if (rowName.empty())
        rowName = "row";

    // Either column definitions inside the ElementType, or s:attribute
    // references to definitions (inside it or beside it in the schema).
    bool byReference = false;
    for (pugi::xml_node ch = et.first_child(); ch; ch = ch.next_sibling())
        if (isNamed(ch, sn.attribute)) {
            byReference = true;
            break;
        }
    std::vector<std::pair<int, Column>> found;
    auto add = [&](pugi::xml_node at) {
        Column c;
        int number = -1;
        if (!readColumn(at, sn, c, number, error))
            return false;
        found.emplace_back(number, std::move(c));
        return true;
    };
    // The definitions by name, the ElementType's own first, then the
    // schema's; the first of a name wins (one pass, not one per reference).
    std::unordered_map<std::string_view, pugi::xml_node> definitions;
    if (byReference)
        for (pugi::xml_node scope : {et, schema})
            for (pugi::xml_node d = scope.first_child(); d; d = d.next_sibling())
                if (isNamed(d, sn.attributeType))
                    definitions.emplace(d.attribute("name").value(), d);
    for (pugi::xml_node ch = et.first_child(); ch; ch = ch.next_sibling()) {
        if (!byReference && isNamed(ch, sn.attributeType)) {
            if (!add(ch))
                return false;
        } else if (byReference && isNamed(ch, sn.attribute)) {
            const char *ref = ch.attribute("type").value();
            auto it = definitions.find(ref);
            pugi::xml_node def = it == definitions.end() ? pugi::xml_node() : it->second;
            if (!def) {
                error = std::string("The rowset schema refers to an undefined column type '") + ref + "'.";
                return false;
            }
            if (!add(def))
                return false;
        }
    }
    if (found.empty()) {
        error = "The rowset schema defines no columns.";
        return false;
    }
    if (std::all_of(found.begin(), found.end(), [](const auto &p) { return p.first >= 0; }))
        std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    cols.clear();
    cols.reserve(found.size());
    for (auto &p : found)
        cols.push_back(std::move(p.second));
    return true;
}

// ---- data -------------------------------------------------------------------

// Reads the rows of an rs:data element against a set of columns.
class RowReader {
public:
    /// Row attributes are matched to the columns' xmlName, or to names when given.
    RowReader(const std::vector<Column> &cols, pugi::xml_node data, std::string_view rowLocalName,
              const std::vector<std::string> *names = nullptr, const RowsetLimits &limits = {})
        : cols_(cols), limits_(limits)
    {
        NsScope ns(data);
        row_ = ns.qualify(kNsRow, "z", rowLocalName, false);
        insert_ = ns.qualify(kNsRowset, "rs", "insert", false);
        update_ = ns.qualify(kNsRowset, "rs", "update", false);
        delete_ = ns.qualify(kNsRowset, "rs", "delete", false);
        original_ = ns.qualify(kNsRowset, "rs", "original", false);
        forceNull_ = ns.qualify(kNsRowset, "rs", "forcenull", true);
        names_.reserve(cols.size());
        for (size_t i = 0; i < cols.size(); ++i) {
            const std::string &name = names ? (*names)[i] : cols[i].xmlName;
            names_.push_back(name.c_str());
            byName_.emplace(name, static_cast<int>(i)); // the first of duplicates wins
        }
    }

    /// Appends the rows of data's children; false with error() set on a bad value.
    bool read(pugi::xml_node data, std::vector<RowsetRow> &rows, CellVector &cells)
    {
        try {
            return readRows(data, rows, cells);
        } catch (const LimitReached &) {
            error_ = "The rowset has more rows than the " + std::to_string(rowLimit()) +
                     " accepted (" + std::to_string(cols_.size()) + " columns).";
            return false;
        }
    }

    const std::string &error() const { return error_; }

private:
    struct LimitReached {};

    // The most rows the limits allow with these columns.
    size_t rowLimit() const
    {
        return std::min(limits_.maxRows, limits_.maxCells / std::max<size_t>(cols_.size(), 1));
    }

    bool readRows(pugi::xml_node data, std::vector<RowsetRow> &rows, CellVector &cells)
    {
        size_t count = 0;
        for (pugi::xml_node ch = data.first_child(); ch; ch = ch.next_sibling())
            ++count;
        count = std::min(count, rowLimit() - std::min(rowLimit(), rows.size()));
        if (rows.size() + count > rows.capacity()) { // grow geometrically: read() runs once per slice
            rows.reserve(std::max(rows.size() + count, std::min(rows.capacity() * 2, rowLimit())));
            cells.reserve(std::max(cells.size() + count * cols_.size(),
                                   std::min(cells.capacity() * 2, rowLimit() * cols_.size())));
        }
        for (pugi::xml_node ch = data.first_child(); ch; ch = ch.next_sibling()) {
            if (ch.type() != pugi::node_element)
                continue;
            const char *name = ch.name();
            if (isNamed(ch, row_)) {
                newRow(rows, RowState::Unchanged);
                if (!appendRow(ch, cells, nullptr, false))
                    return false;
            } else if (isNamed(ch, update_)) {
                if (!readUpdate(ch, rows, cells))
                    return false;
            } else if (isNamed(ch, insert_) || isNamed(ch, delete_)) {
                const bool insert = insert_ == name;
                for (pugi::xml_node r = ch.first_child(); r; r = r.next_sibling()) {
                    if (!isNamed(r, row_))
                        continue;
                    RowsetRow &row = newRow(rows, insert ? RowState::Inserted : RowState::Deleted);
                    if (insert)
                        row.assigned.assign(cols_.size(), 0);
                    if (!appendRow(r, cells, insert ? &row.assigned : nullptr, insert))
                        return false;
                }
            }
            // Anything else under rs:data is not part of the format; skip it.
        }
        return true;
    }

    RowsetRow &newRow(std::vector<RowsetRow> &rows, RowState state)
    {
        if (rows.size() >= rowLimit())
            throw LimitReached{};
        RowsetRow &r = rows.emplace_back();
        r.state = state;
        ++rowNumber_;
        return r;
    }

    bool readUpdate(pugi::xml_node upd, std::vector<RowsetRow> &rows, CellVector &cells)
    {
        pugi::xml_node original, changed;
        for (pugi::xml_node ch = upd.first_child(); ch; ch = ch.next_sibling()) {
            if (isNamed(ch, original_) && !original) {
                for (pugi::xml_node r = ch.first_child(); r && !original; r = r.next_sibling())
                    if (isNamed(r, row_))
                        original = r;
            } else if (isNamed(ch, row_) && !changed) {
                changed = ch;
            }
        }
        if (!original) {
            error_ = "An rs:update element of the rowset document has no rs:original row.";
            return false;
        }
        RowsetRow &r = newRow(rows, RowState::Updated);
        const size_t base = cells.size();
        if (!appendRow(original, cells, nullptr, false))
            return false;
        r.orig.assign(cells.begin() + static_cast<std::ptrdiff_t>(base), cells.end());
        r.assigned.assign(cols_.size(), 0);
        return !changed || overlayRow(changed, cells.data() + base, &r.assigned);
    }

    static bool sameName(const char *a, const char *b)
    {
        // Names are short; an inline loop beats a library call here. It
        // stops at the first difference, so it never reads past a's end.
        for (; *a == *b; ++a, ++b)
            if (!*a)
                return true;
        return false;
    }

    int findColumn(const char *name, size_t expected) const
    {
        // Rows normally list their attributes in column order.
        if (expected < names_.size() && sameName(name, names_[expected]))
            return static_cast<int>(expected);
        auto it = byName_.find(std::string_view(name));
        return it == byName_.end() ? -1 : it->second;
    }

    bool parseInto(const Column &c, const char *value, Variant &slot)
    {
        std::string_view text(value, std::strlen(value));
        if (parseValueText(c, text, slot))
            return true;
        error_ = "Row " + std::to_string(rowNumber_) + ": " + badValueMessage(c, text) + ".";
        return false;
    }

    // Appends one row of cells from the attributes of el. Cells are built in
    // place in attribute order; columns without an attribute are NULL.
    bool appendRow(pugi::xml_node el, CellVector &cells, std::vector<std::uint8_t> *assigned,
                   bool forceNullAllowed)
    {
        const size_t width = cols_.size();
        const size_t base = cells.size();
        size_t next = 0; // cells of this row built so far
        const char *forceNull = nullptr;
        for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
            const char *name = a.name();
            int found = findColumn(name, next);
            if (found < 0) {
                if (forceNullAllowed && !forceNull_.empty() && forceNull_ == name)
                    forceNull = a.value();
                continue; // attributes that are not columns are ignored
            }
            const size_t col = static_cast<size_t>(found);
            Variant *slot;
            if (col >= next) {
                for (; next < col; ++next)
                    cells.emplace_back(Variant::null());
                slot = &cells.emplace_back();
                ++next;
            } else {
                slot = &cells[base + col]; // out of order, or a repeated attribute
            }
            if (!parseInto(cols_[col], a.value(), *slot))
                return false;
            if (assigned)
                (*assigned)[col] = 1;
        }
        for (; next < width; ++next)
            cells.emplace_back(Variant::null());
        if (forceNull)
            applyForceNull(forceNull, cells.data() + base, assigned);
        return true;
    }

    // Sets the cells of an existing row from the attributes of el (a changed row).
    bool overlayRow(pugi::xml_node el, Variant *row, std::vector<std::uint8_t> *assigned)
    {
        size_t expected = 0;
        const char *forceNull = nullptr;
        for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
            const char *name = a.name();
            int found = findColumn(name, expected);
            if (found < 0) {
                if (!forceNull_.empty() && forceNull_ == name)
                    forceNull = a.value();
                continue;
            }
            const size_t col = static_cast<size_t>(found);
            expected = col + 1;
            if (!parseInto(cols_[col], a.value(), row[col]))
                return false;
            if (assigned)
                (*assigned)[col] = 1;
        }
        if (forceNull)
            applyForceNull(forceNull, row, assigned);
        return true;
    }

    void applyForceNull(std::string_view list, Variant *row, std::vector<std::uint8_t> *assigned)
    {
        size_t i = 0;
        while (i < list.size()) {
            while (i < list.size() && isXmlSpace(list[i]))
                ++i;
            size_t b = i;
            while (i < list.size() && !isXmlSpace(list[i]))
                ++i;
            if (i == b)
                break;
            auto it = byName_.find(list.substr(b, i - b));
            if (it == byName_.end())
                continue; // a name that is not a column has nothing to null
            row[it->second] = Variant::null();
            if (assigned)
                (*assigned)[static_cast<size_t>(it->second)] = 1;
        }
    }

    const std::vector<Column> &cols_;
    RowsetLimits limits_;
    std::vector<const char *> names_;
    std::unordered_map<std::string_view, int> byName_;
    std::string row_, insert_, update_, delete_, original_, forceNull_;
    std::string error_;
    int rowNumber_ = 0;
};

std::string parseError(const pugi::xml_parse_result &res)
{
    return std::string("The rowset document is not well-formed XML: ") + res.description() + " (at offset " +
           std::to_string(res.offset) + ").";
}

// Finds rs:data among the children of the document element, or the document
// element itself when it is rs:data (a bare fragment).
pugi::xml_node findData(pugi::xml_node root, bool rootMayBeData)
{
    if (rootMayBeData && NsScope(root).isElement(root, kNsRowset, "rs", "data"))
        return root;
    for (pugi::xml_node ch = root.first_child(); ch; ch = ch.next_sibling())
        if (ch.type() == pugi::node_element && NsScope(ch).isElement(ch, kNsRowset, "rs", "data"))
            return ch;
    return {};
}

// Finds the row schema and rs:data among the children of the document
// element; returns an error text when one is missing.
std::string findParts(pugi::xml_node root, pugi::xml_node &schema, pugi::xml_node &data)
{
    for (pugi::xml_node ch = root.first_child(); ch && !schema; ch = ch.next_sibling())
        if (ch.type() == pugi::node_element && NsScope(ch).isElement(ch, kNsSchema, "s", "Schema"))
            schema = ch;
    if (!schema)
        return findData(root, true) ? "The rowset document holds rows but no row schema (s:Schema)."
                                    : "The rowset document has no row schema (s:Schema).";
    data = findData(root, false);
    if (!data)
        return "The rowset document has no rs:data element.";
    return {};
}

// Loads through one DOM of the whole document. Handles every input and
// gives the authoritative error texts.
std::string columnLimitError(size_t columns, const RowsetLimits &limits)
{
    return "The rowset has " + std::to_string(columns) + " columns, more than the " + std::to_string(limits.maxColumns) +
           " accepted.";
}

std::string loadWhole(RowsetData &d, std::string_view document, const RowsetLimits &limits)
{
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(document.data(), document.size(), kParseOptions, pugi::encoding_auto);
    if (!res)
        return parseError(res);
    pugi::xml_node root = doc.document_element();
    if (!root)
        return "The rowset document has no root element.";
    pugi::xml_node schema, data;
    if (std::string error = findParts(root, schema, data); !error.empty())
        return error;
    std::string error, rowName;
    if (!readSchema(schema, d.columns, rowName, error))
        return error;
    if (d.columns.size() > limits.maxColumns)
        return columnLimitError(d.columns.size(), limits);
    RowReader reader(d.columns, data, rowName, nullptr, limits);
    if (!reader.read(data, d.rows, d.cells))
        return reader.error();
    d.loaded = true;
    d.invalidate();
    return {};
}

// ---- sliced loading of large documents ------------------------------------------
//
// A DOM of a large reply costs about twice the document in memory, on top of
// the rows built from it. Large UTF-8 documents are therefore read in two
// steps: the head (root start tag, schema, rs:data start tag) is parsed as a
// small document, then the children of rs:data go through pugixml in slices
// of about kSliceSize bytes, cut between top-level children and parsed into
// one reused document. A light tag scanner finds the cuts; it relies on '<'
// only ever starting markup, and leaves comments, CDATA, processing
// instructions and anything unexpected to the whole-document path, which
// also produces every error text.

constexpr size_t kSlicedMinimum = 256 * 1024;
constexpr size_t kSliceSize = 64 * 1024;

struct ScannedTag {
    size_t begin = 0, end = 0; // '<' and one past '>'
    std::string_view name;
    bool closing = false; // </name>
    bool empty = false;   // <name .../>
};

// The next tag at or after pos; false at the end of the text and on markup
// the scanner does not handle.
bool scanTag(std::string_view text, size_t pos, ScannedTag &tag)
{
    const size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos || lt + 1 >= text.size())
        return false;
    const char c = text[lt + 1];
    if (c == '!' || c == '?')
        return false;
    tag.begin = lt;
    tag.closing = c == '/';
    size_t i = lt + (tag.closing ? 2 : 1);
    const size_t nameBegin = i;
    while (i < text.size() && !isXmlSpace(text[i]) && text[i] != '>' && text[i] != '/')
        ++i;
    tag.name = text.substr(nameBegin, i - nameBegin);
    if (tag.name.empty())
        return false;
    for (; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '"' || ch == '\'') {
            i = text.find(ch, i + 1); // '>' may stand raw inside a value
            if (i == std::string_view::npos)
                return false;
        } else if (ch == '>') {
            tag.end = i + 1;
            tag.empty = !tag.closing && text[i - 1] == '/';
            return true;
        } else if (ch == '<') {
            return false;
        }
    }
    return false;
}

// Loads a large UTF-8 document slice by slice. Returns false when the
// document is better left to loadWhole (including every kind of error); d
// then holds partial results and must be discarded.
bool loadSliced(RowsetData &d, std::string_view doc, const RowsetLimits &limits)
{
    if (doc.size() >= 3 && std::memcmp(doc.data(), "\xEF\xBB\xBF", 3) == 0)
        doc.remove_prefix(3);
    if (doc.size() < kSlicedMinimum || doc.find_first_not_of(" \t\r\n") == std::string_view::npos ||
        doc[doc.find_first_not_of(" \t\r\n")] != '<')
        return false; // small, UTF-16, or not starting with markup
    ScannedTag tag;
    if (!scanTag(doc, 0, tag) || tag.closing || tag.empty)
        return false;
    const std::string rootName(tag.name);

    // The root's namespace declarations name the rs:data element.
    std::string rootText(doc.substr(tag.begin, tag.end - tag.begin));
    rootText += "</" + rootName + ">";
    pugi::xml_document rootDoc;
    if (!rootDoc.load_buffer(rootText.data(), rootText.size(), kParseOptions, pugi::encoding_utf8))
        return false;
    const std::string dataName = NsScope(rootDoc.document_element()).qualify(kNsRowset, "rs", "data", false);
    if (dataName.empty())
        return false;

    int depth = 0;
    size_t pos = tag.end;
    for (;;) {
        if (!scanTag(doc, pos, tag))
            return false;
        pos = tag.end;
        if (tag.closing) {
            if (--depth < 0)
                return false;
        } else if (depth == 0 && tag.name == dataName) {
            break;
        } else if (!tag.empty) {
            ++depth;
        }
    }
    if (tag.empty)
        return false;
    const size_t regionBegin = tag.end;

    std::string head(doc.substr(0, regionBegin));
    head += "</" + dataName + "></" + rootName + ">";
    pugi::xml_document headDoc;
    if (!headDoc.load_buffer(head.data(), head.size(), kParseOptions, pugi::encoding_utf8))
        return false;
    pugi::xml_node schema, data;
    std::string error, rowName;
    if (!findParts(headDoc.document_element(), schema, data).empty() || !readSchema(schema, d.columns, rowName, error))
        return false;
    if (d.columns.size() > limits.maxColumns)
        return false; // the whole-document path names the limit
    RowReader reader(d.columns, data, rowName, nullptr, limits);

    pugi::xml_document slice;
    std::string buffer;
    size_t sliceBegin = regionBegin;
    auto readSlice = [&](size_t end) {
        std::string_view text = doc.substr(sliceBegin, end - sliceBegin);
        if (text.find('\0') != std::string_view::npos)
            return false;
        buffer.assign(text);
        if (!slice.load_buffer_inplace(buffer.data(), buffer.size(), kParseOptions | pugi::parse_fragment,
                                       pugi::encoding_utf8))
            return false;
        if (!reader.read(slice, d.rows, d.cells))
            return false;
        if (sliceBegin == regionBegin) {
            // Reserve for the whole region by the first slice's density;
            // capacity that is never used costs no memory pages.
            const size_t region = doc.size() - regionBegin;
            const size_t expected =
                std::min(d.rows.size() * (region / std::max<size_t>(end - regionBegin, 1) + 1) + 16,
                         std::min(limits.maxRows, limits.maxCells / std::max<size_t>(d.width(), 1)));
            d.rows.reserve(expected);
            d.cells.reserve(expected * d.width());
        }
        sliceBegin = end;
        return true;
    };
    // The rows: only the '<' of each tag and the end of the tag (the last
    // '>' before the next '<', only blanks between) are looked at. A cut in
    // a wrong place cannot go unnoticed: a slice that ends inside an element
    // is not well-formed, and the whole-document path takes over.
    depth = 0;
    size_t lt = doc.find('<', regionBegin);
    size_t dataEnd = 0, tagEnd = 0;
    for (;;) {
        if (lt == std::string_view::npos || lt + 2 >= doc.size())
            return false;
        const char c = doc[lt + 1];
        if (c == '!' || c == '?')
            return false;
        const size_t next = doc.find('<', lt + 1);
        if (next == std::string_view::npos)
            return false; // the root's end tag must still follow
        size_t e = next;
        while (e > lt && isXmlSpace(doc[e - 1]))
            --e;
        if (e < lt + 3 || doc[e - 1] != '>')
            return false; // text between tags: not a rowset layout
        if (c == '/') {
            if (depth == 0) { // the end of rs:data
                if (trimSpace(doc.substr(lt + 2, e - 1 - (lt + 2))) != dataName)
                    return false;
                dataEnd = lt;
                tagEnd = e;
                break;
            }
            --depth;
        } else if (doc[e - 2] != '/') {
            ++depth;
        }
        if (depth == 0 && e - sliceBegin >= kSliceSize && !readSlice(e))
            return false;
        lt = next;
    }
    if (!readSlice(dataEnd))
        return false;
    // Only the root's end tag may follow.
    if (trimSpace(doc.substr(tagEnd)) != "</" + rootName + ">")
        return false;
    d.loaded = true;
    d.invalidate();
    return true;
}

std::string loadDocument(RowsetData &d, std::string_view document, const RowsetLimits &limits)
{
    if (document.empty())
        return "The rowset document is empty.";
    if (loadSliced(d, document, limits))
        return {};
    d = RowsetData();
    return loadWhole(d, document, limits);
}

class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string &out) : out_(out) {}
    void write(const void *data, size_t size) override { out_.append(static_cast<const char *>(data), size); }

private:
    std::string &out_;
};

const std::vector<Column> kNoColumns;

} // namespace

// ---- Rowset -----------------------------------------------------------------

Rowset::Rowset() : d_(std::make_shared<RowsetData>()) {}
Rowset::~Rowset() = default;
Rowset::Rowset(Rowset &&) noexcept = default;
Rowset &Rowset::operator=(Rowset &&) noexcept = default;

std::string Rowset::load(std::string_view document, const RowsetLimits &limits)
{
    auto d = std::make_shared<RowsetData>();
    std::string error = loadDocument(*d, document, limits);
    d_ = error.empty() ? std::move(d) : std::make_shared<RowsetData>();
    return error;
}

namespace {

void appendRowElement(std::string &out, std::string_view indent, const std::vector<Column> &cols,
                      const std::vector<std::string> &openers, const Variant *vals,
                      const std::vector<std::uint8_t> *only, const std::vector<std::uint8_t> *forceNullFrom)
{
    out += indent;
    out += "<z:row";
    for (size_t i = 0; i < cols.size(); ++i) {
        if (only && !(*only)[i])
            continue;
        if (!vals[i].isEmpty())
            appendValueAttr(out, openers[i], cols[i], vals[i]);
    }
    if (forceNullFrom && !forceNullFrom->empty()) {
        bool first = true;
        for (size_t i = 0; i < cols.size(); ++i) {
            if (!(*forceNullFrom)[i] || !vals[i].isEmpty())
                continue;
            out += first ? " rs:forcenull='" : " ";
            // The opener is " name='"; the name sits between.
            out.append(openers[i], 1, openers[i].size() - 3);
            first = false;
        }
        if (!first)
            out += '\'';
    }
    out += "/>\r\n";
}

void saveRows(const RowsetData &d, std::string &out, bool changesOnly, std::string *kinds)
{
    const std::vector<std::string> names = writeNames(d.columns);
    const std::vector<std::string> openers = attributeOpeners(names);
    if (!changesOnly)
        out.reserve(out.size() + 1024 + d.rows.size() * (d.columns.size() * 16 + 16));
    appendDocumentStart(out, d.columns, names, true);
    bool anyInsert = false, anyDelete = false;
    for (size_t p = 0; p < d.rows.size(); ++p) {
        const RowsetRow &r = d.rows[p];
        switch (r.state) {
        case RowState::Unchanged:
            if (!changesOnly)
                appendRowElement(out, "\t", d.columns, openers, d.rowCells(p), nullptr, nullptr);
            break;
        case RowState::Updated:
            out += "\t<rs:update>\r\n\t\t<rs:original>\r\n";
            appendRowElement(out, "\t\t\t", d.columns, openers, r.orig.data(), nullptr, nullptr);
            out += "\t\t</rs:original>\r\n";
            appendRowElement(out, "\t\t", d.columns, openers, d.rowCells(p), &r.assigned, &r.assigned);
            out += "\t</rs:update>\r\n";
            if (kinds)
                *kinds += '1';
            break;
        case RowState::Inserted:
            anyInsert = true;
            break;
        case RowState::Deleted:
            anyDelete = true;
            break;
        }
    }
    if (anyInsert) {
        out += "\t<rs:insert>\r\n";
        for (size_t p = 0; p < d.rows.size(); ++p)
            if (d.rows[p].state == RowState::Inserted)
                appendRowElement(out, "\t\t", d.columns, openers, d.rowCells(p), nullptr, &d.rows[p].assigned);
        out += "\t</rs:insert>\r\n";
        if (kinds)
            *kinds += '2';
    }
    if (anyDelete) {
        out += "\t<rs:delete>\r\n";
        for (size_t p = 0; p < d.rows.size(); ++p)
            if (d.rows[p].state == RowState::Deleted)
                appendRowElement(out, "\t\t", d.columns, openers, d.rowCells(p), nullptr, nullptr);
        out += "\t</rs:delete>\r\n";
        if (kinds)
            *kinds += '3';
    }
    appendDocumentEnd(out);
}

} // namespace

std::string Rowset::saveXml() const
{
    std::string out;
    saveXml(out);
    return out;
}

void Rowset::saveXml(std::string &out) const
{
    static const RowsetData empty;
    saveRows(d_ ? *d_ : empty, out, false, nullptr);
}

Rowset Rowset::clone() const
{
    Rowset r;
    if (d_)
        r.d_ = d_;
    return r;
}

Rowset Rowset::copy() const
{
    Rowset r;
    if (d_)
        r.d_ = std::make_shared<RowsetData>(*d_);
    return r;
}

bool Rowset::isLoaded() const
{
    return d_ && d_->loaded;
}

void Rowset::create(std::vector<Column> columns)
{
    d_ = std::make_shared<RowsetData>();
    d_->columns = std::move(columns);
    d_->loaded = true;
}

const std::vector<Column> &Rowset::columns() const
{
    return d_ ? d_->columns : kNoColumns;
}

int Rowset::columnIndex(std::string_view name) const
{
    const std::vector<Column> &cols = columns();
    for (size_t i = 0; i < cols.size(); ++i)
        if (common::equalsIgnoreCase(cols[i].name, name))
            return static_cast<int>(i);
    return -1;
}

int Rowset::rowCount() const
{
    return d_ ? d_->visibleCount() : 0;
}

const Variant &Rowset::value(int row, int col) const
{
    if (!d_)
        throw std::out_of_range("Rowset is empty");
    d_->checkColumn(col);
    return d_->rowCells(d_->physical(row))[col];
}

RowState Rowset::rowState(int row) const
{
    if (!d_)
        throw std::out_of_range("Rowset is empty");
    return d_->rows[d_->physical(row)].state;
}

const Variant &Rowset::originalValue(int row, int col) const
{
    if (!d_)
        throw std::out_of_range("Rowset is empty");
    d_->checkColumn(col);
    const size_t p = d_->physical(row);
    const RowsetRow &r = d_->rows[p];
    return r.state == RowState::Updated ? r.orig[static_cast<size_t>(col)] : d_->rowCells(p)[col];
}

int Rowset::allRowCount() const
{
    return d_ ? static_cast<int>(d_->rows.size()) : 0;
}

namespace {

size_t checkedRow(const std::shared_ptr<RowsetData> &d, int row)
{
    if (!d || row < 0 || static_cast<size_t>(row) >= d->rows.size())
        throw std::out_of_range("Rowset row " + std::to_string(row) + " out of range");
    return static_cast<size_t>(row);
}

} // namespace

RowState Rowset::allRowState(int row) const
{
    return d_->rows[checkedRow(d_, row)].state;
}

const Variant &Rowset::allValue(int row, int col) const
{
    const size_t p = checkedRow(d_, row);
    d_->checkColumn(col);
    return d_->rowCells(p)[col];
}

const Variant &Rowset::allOriginalValue(int row, int col) const
{
    const size_t p = checkedRow(d_, row);
    d_->checkColumn(col);
    const RowsetRow &r = d_->rows[p];
    return r.state == RowState::Updated ? r.orig[static_cast<size_t>(col)] : d_->rowCells(p)[col];
}

bool Rowset::allAssigned(int row, int col) const
{
    const size_t p = checkedRow(d_, row);
    d_->checkColumn(col);
    const RowsetRow &r = d_->rows[p];
    return (r.state == RowState::Updated || r.state == RowState::Inserted) &&
           static_cast<size_t>(col) < r.assigned.size() && r.assigned[static_cast<size_t>(col)];
}

void Rowset::setValue(int row, int col, Variant v)
{
    if (!d_)
        throw std::out_of_range("Rowset is empty");
    d_->checkColumn(col);
    const size_t p = d_->physical(row);
    RowsetRow &r = d_->rows[p];
    Variant *cells = d_->rowCells(p);
    const Column &c = d_->columns[static_cast<size_t>(col)];
    Variant stored;
    std::string error;
    if (!coerceValue(c, v, stored, error))
        throw Error(error);
    if (r.state == RowState::Unchanged) {
        r.orig.assign(cells, cells + d_->width());
        r.state = RowState::Updated;
    }
    if (r.assigned.size() != d_->width())
        r.assigned.assign(d_->width(), 0);
    r.assigned[static_cast<size_t>(col)] = 1;
    cells[col] = std::move(stored);
}

int Rowset::appendRow(std::vector<Variant> values)
{
    if (!d_)
        d_ = std::make_shared<RowsetData>();
    const size_t n = d_->width();
    std::vector<Variant> cur(n, Variant::null());
    std::vector<std::uint8_t> assigned(n, 0);
    for (size_t i = 0; i < n && i < values.size(); ++i) {
        if (values[i].isUnassigned())
            continue;
        std::string error;
        if (!coerceValue(d_->columns[i], values[i], cur[i], error))
            throw Error(error);
        assigned[i] = 1;
    }
    d_->appendNullRow(RowState::Inserted);
    d_->rows.back().assigned = std::move(assigned);
    std::move(cur.begin(), cur.end(), d_->rowCells(d_->rows.size() - 1));
    if (d_->visibleValid && !d_->allVisible)
        d_->visible.push_back(static_cast<int>(d_->rows.size() - 1));
    return d_->visibleCount() - 1;
}

void Rowset::deleteRow(int row)
{
    if (!d_)
        throw std::out_of_range("Rowset is empty");
    size_t p = d_->physical(row);
    RowsetRow &r = d_->rows[p];
    if (r.state == RowState::Inserted) {
        d_->eraseRow(p);
        return;
    }
    // A deleted row keeps (and is saved with) its values before any edit.
    if (r.state == RowState::Updated)
        std::move(r.orig.begin(), r.orig.end(), d_->rowCells(p));
    r.orig.clear();
    r.assigned.clear();
    r.state = RowState::Deleted;
    d_->invalidate();
}

void Rowset::acceptChanges()
{
    if (!d_)
        return;
    d_->removeRows([](const RowsetRow &r) { return r.state == RowState::Deleted; });
    for (RowsetRow &r : d_->rows) {
        r.state = RowState::Unchanged;
        r.orig.clear();
        r.assigned.clear();
    }
}

void Rowset::cancelChanges()
{
    if (!d_)
        return;
    d_->removeRows([](const RowsetRow &r) { return r.state == RowState::Inserted; });
    for (size_t p = 0; p < d_->rows.size(); ++p) {
        RowsetRow &r = d_->rows[p];
        if (r.state == RowState::Updated)
            std::move(r.orig.begin(), r.orig.end(), d_->rowCells(p));
        r.state = RowState::Unchanged;
        r.orig.clear();
        r.assigned.clear();
    }
}

void Rowset::cancelRowChange(int row)
{
    if (!d_)
        throw std::out_of_range("Rowset is empty");
    size_t p = d_->physical(row);
    RowsetRow &r = d_->rows[p];
    if (r.state == RowState::Inserted) {
        d_->eraseRow(p);
    } else if (r.state == RowState::Updated) {
        std::move(r.orig.begin(), r.orig.end(), d_->rowCells(p));
        r.orig.clear();
        r.assigned.clear();
        r.state = RowState::Unchanged;
    }
}

bool Rowset::hasChanges() const
{
    return d_ && std::any_of(d_->rows.begin(), d_->rows.end(),
                             [](const RowsetRow &r) { return r.state != RowState::Unchanged; });
}

std::string Rowset::keyColumns() const
{
    std::string s;
    for (const Column &c : columns()) {
        if (!c.keyColumn)
            continue;
        if (!s.empty())
            s += ';';
        s += c.name;
    }
    return s;
}

std::string Rowset::buildDelta(std::string &kinds) const
{
    static const RowsetData empty;
    kinds.clear();
    std::string out;
    saveRows(d_ ? *d_ : empty, out, true, &kinds);
    return out;
}

std::string Rowset::mergeReturnedRows(std::string_view returnedDocument)
{
    if (!isLoaded())
        return "No rowset to merge the returned rows into.";
    if (returnedDocument.empty())
        return "The returned rowset document is empty.";
    pugi::xml_document doc;
    pugi::xml_parse_result res =
        doc.load_buffer(returnedDocument.data(), returnedDocument.size(), kParseOptions, pugi::encoding_auto);
    if (!res)
        return parseError(res);
    pugi::xml_node root = doc.document_element();
    pugi::xml_node data = root ? findData(root, true) : pugi::xml_node();
    if (!data)
        return "The returned rowset document has no rs:data element.";

    auto merged = std::make_shared<RowsetData>();
    merged->columns = d_->columns;
    merged->loaded = true;
    merged->rows.reserve(d_->rows.size());
    merged->cells.reserve(d_->cells.size());
    for (size_t p = 0; p < d_->rows.size(); ++p) {
        if (d_->rows[p].state != RowState::Unchanged)
            continue;
        merged->rows.push_back(d_->rows[p]);
        merged->cells.insert(merged->cells.end(), d_->rowCells(p), d_->rowCells(p) + d_->width());
    }
    // The changes went out under the written column names; the rows come back under them.
    const std::vector<std::string> names = writeNames(merged->columns);
    RowReader reader(merged->columns, data, "row", &names);
    if (!reader.read(data, merged->rows, merged->cells))
        return reader.error();
    d_ = std::move(merged);
    return {};
}

std::string Rowset::reduceToChanges(std::string_view document, std::string &delta, std::string &kinds)
{
    delta.clear();
    kinds.clear();
    if (document.empty())
        return "The rowset document is empty.";
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(document.data(), document.size(), kParseOptions, pugi::encoding_auto);
    if (!res)
        return parseError(res);
    pugi::xml_node root = doc.document_element();
    pugi::xml_node data = root ? findData(root, false) : pugi::xml_node();
    if (!data)
        return "The rowset document has no rs:data element.";
    NsScope ns(data);
    const std::string row = ns.qualify(kNsRow, "z", "row", false);
    const std::string insert = ns.qualify(kNsRowset, "rs", "insert", false);
    const std::string update = ns.qualify(kNsRowset, "rs", "update", false);
    const std::string del = ns.qualify(kNsRowset, "rs", "delete", false);
    for (pugi::xml_node ch = data.first_child(); ch;) {
        pugi::xml_node next = ch.next_sibling();
        if (isNamed(ch, row))
            data.remove_child(ch);
        else if (isNamed(ch, insert))
            kinds += '2';
        else if (isNamed(ch, update))
            kinds += '1';
        else if (isNamed(ch, del))
            kinds += '3';
        ch = next;
    }
    StringWriter w(delta);
    doc.save(w, "\t", pugi::format_raw | pugi::format_no_declaration | pugi::format_attribute_single_quote,
             pugi::encoding_utf8);
    return {};
}

// ---- free functions -----------------------------------------------------------

std::string formatRowsetValue(const Column &c, const Variant &v)
{
    std::string s;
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
    if (parseValueText(c, text, out))
        return true;
    error = badValueMessage(c, text) + ".";
    return false;
}

// ---- RowsetWriter -------------------------------------------------------------

void RowsetWriter::begin(const std::vector<Column> &columns, bool updatable)
{
    cols_ = &columns;
    const std::vector<std::string> names = writeNames(columns);
    attrOpen_ = attributeOpeners(names);
    appendDocumentStart(out_, columns, names, updatable);
}

void RowsetWriter::row(const std::vector<Variant> &values)
{
    out_ += "\t<z:row";
    const std::vector<Column> &cols = *cols_;
    const size_t n = std::min(values.size(), cols.size());
    for (size_t i = 0; i < n; ++i)
        if (!values[i].isEmpty())
            appendValueAttr(out_, attrOpen_[i], cols[i], values[i]);
    out_ += "/>\r\n";
}

void RowsetWriter::beginRow()
{
    out_ += "\t<z:row";
}

void RowsetWriter::cell(int col, std::string_view text)
{
    out_ += attrOpen_[static_cast<size_t>(col)];
    appendEscaped(out_, text);
    out_ += '\'';
}

void RowsetWriter::cellValue(int col, const Variant &v)
{
    if (!v.isEmpty())
        appendValueAttr(out_, attrOpen_[static_cast<size_t>(col)], (*cols_)[static_cast<size_t>(col)], v);
}

void RowsetWriter::endRow()
{
    out_ += "/>\r\n";
}

void RowsetWriter::end()
{
    appendDocumentEnd(out_);
}

} // namespace vv
