#include "report/capitals.h"

#include "common/format.h"

#include <cmath>
#include <string_view>

namespace report {

namespace {

constexpr std::string_view kDigits[] = {"零", "壹", "贰", "叁", "肆", "伍", "陆", "柒", "捌", "玖"};
// Index 0 is 厘 (0.001 yuan), 3 is 元, 7 万, 11 亿, 15 万 (of 亿), 19 亿 again.
constexpr std::string_view kUnits[] = {"厘", "分", "角", "元", "拾", "佰", "仟", "万", "拾", "佰",
                                       "仟", "亿", "拾", "佰", "仟", "万", "拾", "佰", "仟", "亿"};
constexpr int kUnitCount = 20;

} // namespace

std::string amountInCapitals(double amount)
{
    if (!std::isfinite(amount))
        return {};
    if (amount < 0)
        return "负" + amountInCapitals(-amount);
    std::string s = common::formatGeneral(amount);
    if (s == "0")
        return "零元整";
    if (s.find_first_not_of("0123456789.") != std::string::npos)
        return s; // beyond 15 digits: no capitals form exists

    std::string digits;
    int lastUnit = 3;
    std::string result;
    if (auto point = s.find('.'); point != std::string::npos) {
        lastUnit = 3 - static_cast<int>(s.size() - point - 1);
        digits = s.substr(0, point) + s.substr(point + 1);
    } else {
        digits = s;
        result = "整";
    }
    const int n = static_cast<int>(digits.size());
    auto digitAt = [&](int k) { return k >= 0 && k < n ? digits[static_cast<std::size_t>(n - 1 - k)] - '0' : -1; };

    for (int k = 0; k < n; ++k) {
        const int d = digitAt(k);
        const int unit = lastUnit + k;
        const bool hasUnit = unit >= 0 && unit < kUnitCount;
        if (d != 0) {
            result.insert(0, std::string(kDigits[d]) + (hasUnit ? std::string(kUnits[unit]) : std::string()));
            continue;
        }
        if (unit == 3) {
            result.insert(0, kUnits[3]);
        } else if (unit == 7 || unit == 15) {
            // 万 is written when one of the three digits above it is not 0.
            if (digitAt(k + 1) > 0 || digitAt(k + 2) > 0 || digitAt(k + 3) > 0)
                result.insert(0, kUnits[unit]);
        } else if (unit == 11) {
            // 亿 is written when any digit above it is not 0: 1,0000,0000,0000
            // is 壹万亿, not 壹万.
            for (int j = k + 1; j < n; ++j)
                if (digitAt(j) > 0) {
                    result.insert(0, kUnits[unit]);
                    break;
                }
        }
        if (k > 0 && digitAt(k - 1) != 0)
            result.insert(0, kDigits[0]);
    }
    // Below one yuan the text starts with the 元 of the zero yuan digit.
    if (result.rfind(kUnits[3], 0) == 0)
        result.insert(0, kDigits[0]);
    return result;
}

} // namespace report
