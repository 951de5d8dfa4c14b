#include "server/datestyles.h"

namespace vvs::datestyle {

// Date styles of CONVERT that strftime can write (four-digit years only).
const char *format(int style)
{
    switch (style) {
    case 20:
    case 120: return "%Y-%m-%d %H:%M:%S";
    case 21:
    case 121: return "%Y-%m-%d %H:%M:%f";
    case 126: return "%Y-%m-%dT%H:%M:%f";
    case 23: return "%Y-%m-%d";
    case 101: return "%m/%d/%Y";
    case 102: return "%Y.%m.%d";
    case 103: return "%d/%m/%Y";
    case 104: return "%d.%m.%Y";
    case 105: return "%d-%m-%Y";
    case 110: return "%m-%d-%Y";
    case 111: return "%Y/%m/%d";
    case 112: return "%Y%m%d";
    case 8:
    case 24:
    case 108: return "%H:%M:%S";
    default: return nullptr;
    }
}

// Length of what strftime writes for a format of the table above.
std::size_t formattedLength(std::string_view fmt)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            ++n;
            continue;
        }
        const char c = fmt[++i];
        n += c == 'Y' ? 4 : c == 'f' ? 6 : 2;
    }
    return n;
}

// The to_char pattern of a format of the table above.
std::string pgFormat(std::string_view fmt)
{
    std::string out;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out += fmt[i] == 'T' ? "\"T\"" : std::string(1, fmt[i]);
            continue;
        }
        switch (fmt[++i]) {
        case 'Y': out += "YYYY"; break;
        case 'm': out += "MM"; break;
        case 'd': out += "DD"; break;
        case 'H': out += "HH24"; break;
        case 'M': out += "MI"; break;
        case 'S': out += "SS"; break;
        case 'f': out += "SS.MS"; break;
        default: break;
        }
    }
    return out;
}

// Styles whose input form datetime() and date() read.
bool isIsoInput(int style)
{
    return style == 0 || style == 20 || style == 21 || style == 23 || style == 120 || style == 121 || style == 126;
}

} // namespace vvs::datestyle
