#pragma once
// Number and date texts shared by every program: the general number form
// (15 significant digits, no trailing zeros), the two-decimal money form, and
// dates as yyyy-MM-dd texts and as day counts since 1899-12-30.

#include <optional>
#include <string>
#include <string_view>

namespace common {

/// General number format: up to 15 significant digits, no trailing zeros,
/// scientific form ("1E20", "1.5E-7") only for very large or small values.
std::string formatGeneral(double value);

/// The shortest text that reads back as the same double, written without
/// an exponent for ordinary magnitudes (0.3, 100000, -12.5); only below
/// 1e-4 or from 1e17 on with one (1e-05, 1.5e+20). For handing a double to
/// a database as text: PostgreSQL takes "0.3" into numeric as 0.3, and an
/// integer column would refuse "1e+05".
std::string shortestDecimal(double value);

/// Two decimals, rounded half away from zero ("12.50", "-0.13", "0.00").
std::string formatFixed2(double value);

/// Parses a decimal number text ("12", "-3.5", ".25", "1E3"); surrounding
/// blanks allowed. Empty or malformed text gives nothing.
std::optional<double> parseNumber(std::string_view text);

/// Parses a whole decimal number that fits 32 bits; blanks around allowed.
std::optional<int> parseInt(std::string_view text);

struct Date {
    int year = 0, month = 0, day = 0;
    friend bool operator==(const Date &, const Date &) = default;
};

struct DateTime {
    Date date;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    friend bool operator==(const DateTime &, const DateTime &) = default;
};

bool isValidDate(const Date &d) noexcept;

/// "yyyy-MM-dd".
std::string formatDate(const Date &d);
/// "yyyy-MM-dd HH:mm:ss".
std::string formatDateTime(const DateTime &dt);
/// Accepts "yyyy-MM-dd", optionally followed by "T" or " " and "HH:mm[:ss[.fff...]]".
std::optional<DateTime> parseDateTime(std::string_view text);

/// Days since 1899-12-30, the fraction being the time of day.
double toOleDate(const DateTime &dt);
DateTime fromOleDate(double oleDate);

/// Value of a hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char c) noexcept
{
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

/// Removes blanks (space, tab, CR, LF) at both ends.
std::string trimmed(std::string_view text);

/// ASCII-only case-insensitive comparison.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

} // namespace common
