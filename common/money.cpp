/*
 * Turns decimal text into an exact digit count and a power of ten held in 128 bits, then scales
 * that to whole fen, rounding half away from zero. Money::parse, wholeFen and lineAmount all read
 * through parseExact; parse and lineAmount finish in toFen, which enforces kLimitFen. fromDouble
 * goes through the double's shortest round-trip text, so a stored value is rounded as its decimal
 * form reads and not as its binary value. fixed2 and general format from the fen count alone.
 */
#include "common/money.h"

#include "common/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace common {

namespace {

using Wide = unsigned __int128;

// A decimal number exactly as written: digits × 10^exponent.
struct Exact {
    Wide digits = 0;
    int exponent = 0;
    bool negative = false;
    // significant limits lineAmount, which multiplies two digit counts.
    int significant = 0; ///< digits held, trailing zeros folded into the exponent
};

constexpr int kMaxDigits = 36; // 10^36 < 2^127

Wide pow10(int n)
{
    // It is called with n up to 38; 10^38 still fits below 2^128.
    Wide p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

// Reads [blanks] [+|-] digits [. digits] [(e|E) [+|-] digits] [blanks],
// the point optional but at least one digit before the exponent.
std::optional<Exact> parseExact(std::string_view text)
{
    const std::string t = trimmed(text);
    std::size_t i = 0;
    Exact x;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
        x.negative = t[i++] == '-';
    std::string digits;
    int pointShift = 0;
    bool anyDigit = false, point = false;
    for (; i < t.size(); ++i) {
        const char c = t[i];
        if (c >= '0' && c <= '9') {
            anyDigit = true;
            // Every digit after the point lowers the exponent, skipped zeros included: "0.05"
            // gives pointShift -2 and digits "5", that is 5 × 10^-2.
            if (point)
                --pointShift;
            // "0" and "000.00" set anyDigit and leave digits empty, so they parse as zero.
            if (digits.empty() && c == '0')
                continue; // leading zeros carry nothing
            digits += c;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (!anyDigit)
        return std::nullopt;
    long exponent = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool negExp = false;
        if (i < t.size() && (t[i] == '+' || t[i] == '-'))
            negExp = t[i++] == '-';
        const std::size_t start = i;
        for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
            if (exponent < 100000)
                exponent = exponent * 10 + (t[i] - '0');
        if (i == start)
            return std::nullopt;
        if (negExp)
            exponent = -exponent;
    }
    if (i != t.size())
        return std::nullopt;
    // Trailing zeros of the digits move into the exponent.
    long folded = 0;
    // "12.50" has digits "1250" and pointShift -2; folding one zero gives 125 × 10^-1.
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++folded;
    }
    // More than 36 significant digits are refused, not rounded.
    if (static_cast<int>(digits.size()) > kMaxDigits)
        return std::nullopt;
    for (char c : digits)
        x.digits = x.digits * 10 + static_cast<unsigned>(c - '0');
    x.significant = static_cast<int>(digits.size());
    const long e = exponent + pointShift + folded;
    // The clamp keeps the exponent within int; at that size toFen already gives zero or nothing.
    x.exponent = static_cast<int>(std::max(-100000L, std::min(100000L, e)));
    return x;
}

// digits × 10^exponent in fen, rounded half away from zero.
std::optional<Money> toFen(Wide digits, int exponent, bool negative)
{
    if (digits == 0)
        return Money{};
    // A fen is 10^-2 yuan, so the value in fen is digits × 10^(exponent + 2).
    const int shift = exponent + 2;
    Wide fen;
    if (shift >= 0) {
        // digits is at least 1 here, so a shift of 19 or more gives at least 10^19 fen, which is
        // past the limit.
        if (shift > 18)
            return std::nullopt;
        fen = digits;
        for (int k = 0; k < shift; ++k) {
            fen *= 10;
            if (fen >= static_cast<Wide>(Money::kLimitFen))
                return std::nullopt;
        }
    } else {
        const int drop = -shift;
        if (drop > 38)
            return Money{}; // digits < 10^36: below a thousandth of a fen
        const Wide unit = pow10(drop);
        fen = digits / unit;
        // "1.005" has 1005 with a drop of 1: 1005 / 10 = 100, and the remainder 5 doubled reaches
        // 10, so the result is 101 fen.
        if (2 * (digits % unit) >= unit)
            ++fen;
    }
    // This is checked again after rounding, because rounding up can reach the limit.
    if (fen >= static_cast<Wide>(Money::kLimitFen))
        return std::nullopt;
    const auto f = static_cast<std::int64_t>(fen);
    return Money::fromFen(negative ? -f : f);
}

} // namespace

std::optional<Money> Money::parse(std::string_view text)
{
    const auto x = parseExact(text);
    if (!x)
        return std::nullopt;
    return toFen(x->digits, x->exponent, x->negative);
}

std::optional<Money> Money::fromDouble(double value)
{
    if (!std::isfinite(value))
        return std::nullopt;
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, value); // the shortest text that reads back as value
    if (r.ec != std::errc())
        return std::nullopt;
    // 1e20 is written as "1e+20", which parses to exponent 20 and a shift of 22, so the value is
    // refused.
    return parse(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

std::string Money::fixed2() const
{
    // The magnitude is taken as unsigned, so negating the most negative fen count does not
    // overflow.
    const std::uint64_t a = fen_ < 0 ? 0 - static_cast<std::uint64_t>(fen_) : static_cast<std::uint64_t>(fen_);
    std::string s = (fen_ < 0 ? "-" : "") + std::to_string(a / 100) + ".";
    s += static_cast<char>('0' + a % 100 / 10);
    s += static_cast<char>('0' + a % 10);
    return s;
}

std::string Money::general() const
{
    std::string s = fixed2();
    // fixed2 always has a point, so the trimming stops there: "-10.00" becomes "-10.", and then
    // "-10".
    while (s.back() == '0')
        s.pop_back();
    if (s.back() == '.')
        s.pop_back();
    return s;
}

bool wholeFen(std::string_view text)
{
    const auto x = parseExact(text);
    // After the trailing zeros are folded, an exponent of at least -2 means no digit lies below
    // the fen: "0.300" is 3 × 10^-1, while "1.005" has exponent -3.
    return x && (x->digits == 0 || x->exponent >= -2);
}

std::optional<Money> lineAmount(std::string_view price, std::string_view quantity)
{
    const auto p = parseExact(price), q = parseExact(quantity);
    // Two factors of at most 18 digits each keep the product below 10^36.
    if (!p || !q || p->significant > 18 || q->significant > 18)
        return std::nullopt;
    // "33.33" × "3" is 3333 × 3 = 9999 with exponent -2, a shift of 0, so 9999 fen; "0.333" × "3"
    // is 999 × 10^-3, which rounds to 100 fen.
    return toFen(p->digits * q->digits, p->exponent + q->exponent, p->negative != q->negative);
}

} // namespace common
