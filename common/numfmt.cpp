/*
 * Turns doubles into text in a general, a shortest and a two-decimal form, parses decimal and
 * integer text after trimming blanks, folds ASCII case, and converts between civil dates,
 * date-time text and OLE day numbers. The number formatters hand non-finite values, or values
 * their own path cannot print, to formatGeneral; parseNumber and parseInt both start from trimmed.
 * Dates pass through a day count from 1970-01-01, and the OLE form shifts that count by the day
 * count of 1899-12-30.
 */
#include "common/format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace common {

// %.15G keeps at most 15 significant digits and uses exponent form for large or small magnitudes;
// the rest of the function tidies the text snprintf gives. For example 1e20 prints as "1E+20" and
// comes back as "1E20", and 0.00001 prints as "1E-05" and comes back as "1E-5".
std::string formatGeneral(double value)
{
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value > 0 ? "INF" : "-INF";
    // Negative zero also compares equal to 0, so "-0" never comes out.
    if (value == 0)
        return "0";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15G", value);
    std::string s(buf);
    // Split mantissa and exponent, strip trailing zeros of the mantissa.
    std::string mant = s, exp;
    if (auto e = s.find('E'); e != std::string::npos) {
        mant = s.substr(0, e);
        exp = s.substr(e + 1);
    }
    // Zeros are stripped only after a decimal point, so an integer mantissa such as "100" keeps
    // them; a bare trailing point goes too, as in "2.50" -> "2.5" and "3.0" -> "3".
    if (mant.find('.') != std::string::npos) {
        while (!mant.empty() && mant.back() == '0')
            mant.pop_back();
        if (!mant.empty() && mant.back() == '.')
            mant.pop_back();
    }
    if (exp.empty())
        return mant;
    // "E+20" -> "E20", "E-05" -> "E-5"
    bool neg = exp[0] == '-';
    size_t i = (exp[0] == '+' || exp[0] == '-') ? 1 : 0;
    // Leading exponent zeros are skipped, but the last digit always stays, so "+00" would give
    // "0".
    while (i + 1 < exp.size() && exp[i] == '0')
        ++i;
    return mant + "E" + (neg ? "-" : "") + exp.substr(i);
}

std::string shortestDecimal(double value)
{
    char buf[64];
    const double a = std::fabs(value);
    // to_chars without a precision gives the shortest digits that read back as the same double.
    // Zero and magnitudes from 1e-4 up to below 1e17 use fixed notation (0.25 -> "0.25"); others
    // let to_chars choose, so 1e20 gives "1e+20". If to_chars reports an error, formatGeneral is
    // used instead.
    const auto r = a == 0 || (a >= 1e-4 && a < 1e17) ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                                                     : std::to_chars(buf, buf + sizeof buf, value);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : formatGeneral(value);
}

std::string formatFixed2(double value)
{
    if (!std::isfinite(value))
        return formatGeneral(value);
    // Below 9e15 the value times 100 stays far inside long long, so it is rounded to whole cents
    // with llround (halves away from zero). The sign is taken from the rounded cents, so -0.004
    // gives 0 cents and "0.00", while -0.5 gives -50 and "-0.50". Larger values go through %.2f,
    // and 400 bytes hold any finite double printed that way.
    if (std::fabs(value) < 9e15) {
        long long cents = std::llround(value * 100.0);
        bool neg = cents < 0;
        // The magnitude is formed in unsigned arithmetic, so negating cents cannot overflow.
        unsigned long long a = neg ? 0ULL - static_cast<unsigned long long>(cents) : static_cast<unsigned long long>(cents);
        char buf[48];
        std::snprintf(buf, sizeof buf, "%s%llu.%02llu", neg ? "-" : "", a / 100, a % 100);
        return buf;
    }
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return buf;
}

// Only space, tab, CR and LF are stripped from either end; an all-blank text gives an empty
// string.
std::string trimmed(std::string_view t)
{
    size_t b = 0, e = t.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && blank(t[b]))
        ++b;
    while (e > b && blank(t[e - 1]))
        --e;
    return std::string(t.substr(b, e - b));
}

std::optional<double> parseNumber(std::string_view text)
{
    // Every character must be a digit, a point, a sign or e/E, and strtod must use up the whole
    // text, so "1.5e3" gives 1500 while "1e", "1.2.3" and "+-1" give nothing.
    std::string t = trimmed(text);
    if (t.empty())
        return std::nullopt;
    // Accept the forms strtod accepts for plain decimals, but not hex, inf or nan.
    for (char c : t)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
            return std::nullopt;
    char *end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size())
        return std::nullopt;
    return v;
}

std::optional<int> parseInt(std::string_view text)
{
    std::string t = trimmed(text);
    if (t.empty())
        return std::nullopt;
    // from_chars takes no leading '+', so it is skipped here; a '-' is left for from_chars.
    const char *b = t.data();
    if (*b == '+')
        ++b;
    int v = 0;
    auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
    // A value outside int, such as "3000000000", gives result_out_of_range and so nothing, as does
    // any character after the digits.
    if (ec != std::errc() || p != t.data() + t.size())
        return std::nullopt;
    return v;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    // The cast to unsigned char keeps bytes above 0x7F a valid argument to tolower, which follows
    // the current C locale.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Only A-Z change, so bytes above 0x7F, such as UTF-8 sequences, pass through unchanged.
std::string toLowerAscii(std::string_view t)
{
    std::string s(t);
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string toUpperAscii(std::string_view t)
{
    std::string s(t);
    for (char &c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// ---- dates ----------------------------------------------------------------

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
long long daysFromCivil(int y, int m, int d)
{
    // Years are shifted to begin in March so the leap day falls last, and eras are 400-year blocks
    // of 146097 days; subtracting 399 makes the division floor for negative years. Traced for
    // 1970-01-01: y=1969, era=4, yoe=369, doy=306, doe=135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // For a March-based month index mp (March 0 ... February 11), (153*mp+2)/5 is the number of
    // days before that month; January has mp=10, giving 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Inverse of daysFromCivil: for z=0, doe=135080 gives yoe=369, so y=1969, then doy=306, mp=10, d=1
// and m=1, and the year moves to 1970 because the month is January.
Date civilFromDays(long long z)
{
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Date{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// The day count of the OLE day 0, computed once at static initialization and negative since it
// lies before 1970.
const long long kOleEpoch = daysFromCivil(1899, 12, 30);

// Reads exactly n decimal digits from pos. A text too short or a non-digit clears ok and gives 0,
// and ok is never set back to true, so callers can chain several reads and test ok once; up to 9
// digits always fit in int.
int digits(std::string_view s, size_t pos, size_t n, bool &ok)
{
    int v = 0;
    if (pos + n > s.size()) {
        ok = false;
        return 0;
    }
    for (size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) {
            ok = false;
            return 0;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

} // namespace

bool isValidDate(const Date &d) noexcept
{
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Years 1 to 9999 in the Gregorian calendar, with February getting 29 days in a leap year.
    if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1)
        return false;
    int md = mdays[d.month - 1];
    if (d.month == 2 && ((d.year % 4 == 0 && d.year % 100 != 0) || d.year % 400 == 0))
        md = 29;
    return d.day <= md;
}

std::string formatDate(const Date &d)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
    return buf;
}

std::string formatDateTime(const DateTime &dt)
{
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", dt.date.year, dt.date.month, dt.date.day, dt.hour,
                  dt.minute, dt.second);
    return buf;
}

// Accepts "YYYY-MM-DD", optionally followed by 'T' or a blank and "hh:mm", then optionally ":ss",
// then optionally '.' and 1 to 9 fraction digits; the fraction becomes milliseconds by scaling, so
// "5" gives 500 and "1234" gives 123.
std::optional<DateTime> parseDateTime(std::string_view t)
{
    bool ok = true;
    DateTime dt;
    if (t.size() < 10 || t[4] != '-' || t[7] != '-')
        return std::nullopt;
    dt.date.year = digits(t, 0, 4, ok);
    dt.date.month = digits(t, 5, 2, ok);
    dt.date.day = digits(t, 8, 2, ok);
    if (!ok || !isValidDate(dt.date))
        return std::nullopt;
    if (t.size() == 10)
        return dt;
    // The text is longer than 10 here, so reading index 10 is in range.
    if ((t[10] != 'T' && t[10] != ' ') || t.size() < 16 || t[13] != ':')
        return std::nullopt;
    dt.hour = digits(t, 11, 2, ok);
    dt.minute = digits(t, 14, 2, ok);
    size_t pos = 16;
    if (t.size() > 16) {
        if (t[16] != ':')
            return std::nullopt;
        dt.second = digits(t, 17, 2, ok);
        pos = 19;
        if (t.size() > 19) {
            if (t[19] != '.')
                return std::nullopt;
            size_t n = t.size() - 20;
            if (n == 0 || n > 9)
                return std::nullopt;
            int frac = digits(t, 20, n, ok);
            for (size_t i = n; i < 3; ++i)
                frac *= 10;
            for (size_t i = 3; i < n; ++i)
                frac /= 10;
            dt.millisecond = frac;
            pos = t.size();
        }
    }
    (void)pos;
    // The time limits are checked only here; a failed digit read has already cleared ok and left 0
    // in its field.
    if (!ok || dt.hour > 23 || dt.minute > 59 || dt.second > 59)
        return std::nullopt;
    return dt;
}

double toOleDate(const DateTime &dt)
{
    // Whole days after 1899-12-30 plus the time of day as a fraction of 86,400,000 ms: 1900-01-01
    // 12:00 gives 2.5 and 1899-12-29 06:00 gives -1.25.
    double days = static_cast<double>(daysFromCivil(dt.date.year, dt.date.month, dt.date.day) - kOleEpoch);
    double frac = (dt.hour * 3600000.0 + dt.minute * 60000.0 + dt.second * 1000.0 + dt.millisecond) / 86400000.0;
    // Before the epoch the fraction still counts forward from midnight.
    return days >= 0 ? days + frac : days - frac;
}

DateTime fromOleDate(double v)
{
    double whole = std::trunc(v);
    // The integer part picks the day and the magnitude of the fraction is the time, so -1.25 reads
    // back as 1899-12-29 06:00.
    double frac = std::fabs(v - whole);
    long long ms = std::llround(frac * 86400000.0);
    // Rounding can reach a full day; it then moves to the next whole day away from zero, so
    // 0.99999999999 gives 1899-12-31 00:00.
    if (ms >= 86400000) {
        ms -= 86400000;
        whole += v >= 0 ? 1 : -1;
    }
    DateTime dt;
    dt.date = civilFromDays(static_cast<long long>(whole) + kOleEpoch);
    dt.hour = static_cast<int>(ms / 3600000);
    dt.minute = static_cast<int>(ms / 60000 % 60);
    dt.second = static_cast<int>(ms / 1000 % 60);
    dt.millisecond = static_cast<int>(ms % 1000);
    return dt;
}

} // namespace common
