/*
 * Checks values typed by people or read from files. textProblem tests three things in order: valid
 * UTF-8, representable in GBK, and at most the byte limit once encoded. A CodePageError thrown
 * during the GBK conversion becomes a reason rather than escaping. isDigits and isDateText answer
 * yes or no.
 */
#include "admin/validate.h"

#include "common/codepage.h"
#include "common/format.h"

namespace vvadmin {

std::optional<std::string> textProblem(std::string_view value, int maxBytes)
{
    if (!common::isValidUtf8(value))
        return "is not valid UTF-8 text";
    std::size_t len = 0;
    try {
        len = common::gbkLength(value);
    } catch (const common::CodePageError &) {
        return "holds a character that the GBK code page cannot represent";
    }
    // The limit is in GBK bytes. Four Chinese characters take eight bytes, so they exceed a limit
    // of six.
    if (len > static_cast<std::size_t>(maxBytes))
        return "is too long (" + std::to_string(len) + " bytes in GBK, at most " + std::to_string(maxBytes) + ")";
    return std::nullopt;
}

bool isDigits(std::string_view value, std::size_t minLen, std::size_t maxLen)
{
    if (value.size() < minLen || value.size() > maxLen)
        return false;
    for (char c : value)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isDateText(std::string_view value)
{
    // The length test comes first, so "2026-1-5" is refused whatever parseDateTime would accept.
    if (value.size() != 10)
        return false;
    auto dt = common::parseDateTime(value);
    return dt.has_value();
}

} // namespace vvadmin
