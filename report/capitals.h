#pragma once
// Amounts in Chinese capitals, as slips and invoices print them:
// 12.34 -> "壹拾贰元叁角肆分", 100 -> "壹佰元整", 10100000 -> "壹仟零壹拾万元整".

#include <string>

namespace report {

/// The amount (yuan) in capitals. 0 gives "零元整"; an amount below one
/// yuan starts with "零元" ("零元伍角", "零元零壹分"); a negative amount is
/// written with "负" in front. Digits are read from the amount's general
/// number form (15 significant digits), so 0.1 + 0.2 reads as 0.3.
std::string amountInCapitals(double amount);

} // namespace report
