#pragma once
// The date styles of SQL Server's CONVERT that the translation writes: the
// strftime format of each (four-digit years only), the length of what it
// writes, its PostgreSQL to_char pattern, and the styles whose input form
// SQLite's date functions read.

#include <cstddef>
#include <string>
#include <string_view>

namespace vvs::datestyle {

/// The strftime format of a style, or null for a style not supported.
const char *format(int style);
/// Length of what strftime writes for a format of format().
std::size_t formattedLength(std::string_view fmt);
/// The to_char pattern of a format of format().
std::string pgFormat(std::string_view fmt);
/// Whether datetime() and date() read the style's form as input.
bool isIsoInput(int style);

} // namespace vvs::datestyle
