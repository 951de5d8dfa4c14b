#pragma once
// Checks of values that come from a file or a person, shared by the
// commands. Each returns the reason a value is refused, or nothing.

#include <optional>
#include <string>
#include <string_view>

namespace vvadmin {

/// Valid UTF-8, representable in GBK (texts travel as GBK on the wire) and
/// at most maxBytes bytes in GBK.
std::optional<std::string> textProblem(std::string_view value, int maxBytes);

/// Only the digits 0-9, between minLen and maxLen of them.
bool isDigits(std::string_view value, std::size_t minLen, std::size_t maxLen);

/// A date text "yyyy-MM-dd" of a real day.
bool isDateText(std::string_view value);

} // namespace vvadmin
