#include "vererived/variant.h"

#include "common/format.h"

#include <cmath>
#include <cstdlib>

namespace vv {

// Scales to ten-thousandths and rounds halves away from zero: 1.23456 becomes 12346.
Variant Variant::currencyFromDouble(double amount)
{
    return currency(std::llround(amount * 10000.0));
}

namespace {

// Example: -12345 gives "-1.2345", 15000 gives "1.5" once trailing zeros go, and 20000 gives "2".
// Negating through unsigned keeps the int64 minimum representable.
std::string currencyText(std::int64_t scaled)
{
    bool neg = scaled < 0;
    std::uint64_t a = neg ? 0ULL - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
    std::string s = std::to_string(a / 10000);
    std::uint64_t frac = a % 10000;
    if (frac) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04llu", static_cast<unsigned long long>(frac));
        std::string f(buf);
        while (!f.empty() && f.back() == '0')
            f.pop_back();
        s += "." + f;
    }
    return neg ? "-" + s : s;
}

} // namespace

std::string Variant::toString() const
{
    switch (type_) {
    case VarType::Unassigned:
    case VarType::Null:
        return {};
    case VarType::Bool:
        return u_.i ? "True" : "False";
    case VarType::Int8:
    case VarType::Int16:
    case VarType::Int32:
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32:
    case VarType::Int64:
        return std::to_string(u_.i);
    case VarType::UInt64:
        return std::to_string(u_.u);
    case VarType::Single:
    case VarType::Double:
        return common::formatGeneral(u_.d);
    case VarType::Currency:
        return currencyText(u_.i);
    // Midnight values print as a date alone.
    case VarType::DateTime: {
        common::DateTime dt = common::fromOleDate(u_.d);
        if (dt.hour == 0 && dt.minute == 0 && dt.second == 0)
            return common::formatDate(dt.date);
        return common::formatDateTime(dt);
    }
    case VarType::Decimal:
    case VarType::String:
    case VarType::Bytes:
    case VarType::Guid:
        return s_;
    }
    return {};
}

double Variant::toDouble() const
{
    switch (type_) {
    case VarType::Bool:
        // True converts to -1, not 1.
        return u_.i ? -1.0 : 0.0;
    case VarType::Int8:
    case VarType::Int16:
    case VarType::Int32:
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32:
    case VarType::Int64:
        return static_cast<double>(u_.i);
    case VarType::UInt64:
        return static_cast<double>(u_.u);
    case VarType::Single:
    case VarType::Double:
    case VarType::DateTime:
        return u_.d;
    case VarType::Currency:
        return static_cast<double>(u_.i) / 10000.0;
    case VarType::Decimal:
    case VarType::String:
        // Text that does not parse as a number yields 0.
        return common::parseNumber(s_).value_or(0.0);
    default:
        return 0.0;
    }
}

std::int64_t Variant::toInt64() const
{
    switch (type_) {
    case VarType::Int8:
    case VarType::Int16:
    case VarType::Int32:
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32:
    case VarType::Int64:
        return u_.i;
    case VarType::UInt64:
        return static_cast<std::int64_t>(u_.u);
    case VarType::Bool:
        return u_.i ? -1 : 0;
    default: {
        double d = toDouble();
        if (!std::isfinite(d) || std::fabs(d) > 9.2e18)
            return 0;
        return static_cast<std::int64_t>(d);
    }
    }
}

bool Variant::toBool() const
{
    switch (type_) {
    case VarType::Bool:
        return u_.i != 0;
    case VarType::String: {
        std::string t = common::trimmed(s_);
        // True for "true" in any case or a nonzero number; "0", empty and unparsable text are
        // false.
        return common::equalsIgnoreCase(t, "true") || (t != "0" && !t.empty() && common::parseNumber(t).value_or(0) != 0);
    }
    default:
        return toDouble() != 0.0;
    }
}

// Different kinds never compare equal, so Int32 5 and Int64 5 differ; doubles compare by value, so
// NaN is unequal to itself.
bool operator==(const Variant &a, const Variant &b)
{
    if (a.type_ != b.type_)
        return false;
    switch (a.type_) {
    case VarType::Unassigned:
    case VarType::Null:
        return true;
    case VarType::Single:
    case VarType::Double:
    case VarType::DateTime:
        return a.u_.d == b.u_.d;
    case VarType::Decimal:
    case VarType::String:
    case VarType::Bytes:
    case VarType::Guid:
        return a.s_ == b.s_;
    default:
        return a.u_.i == b.u_.i;
    }
}

// Display names for the kinds; a value outside the enumerators gives "?".
const char *varTypeName(VarType t) noexcept
{
    switch (t) {
    case VarType::Unassigned: return "Unassigned";
    case VarType::Null: return "Null";
    case VarType::Bool: return "Boolean";
    case VarType::Int8: return "ShortInt";
    case VarType::Int16: return "SmallInt";
    case VarType::Int32: return "Integer";
    case VarType::UInt8: return "Byte";
    case VarType::UInt16: return "Word";
    case VarType::UInt32: return "LongWord";
    case VarType::Int64: return "Int64";
    case VarType::UInt64: return "UInt64";
    case VarType::Single: return "Single";
    case VarType::Double: return "Double";
    case VarType::Currency: return "Currency";
    case VarType::Decimal: return "Decimal";
    case VarType::DateTime: return "Date";
    case VarType::String: return "String";
    case VarType::Bytes: return "Bytes";
    case VarType::Guid: return "Guid";
    }
    return "?";
}

} // namespace vv
