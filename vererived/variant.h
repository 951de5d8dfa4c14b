#pragma once
// The value type of the data-access layer: what a parameter holds, what a
// field of a rowset or in-memory table reads as. Texts are UTF-8.

#include <cstdint>
#include <string>
#include <string_view>

namespace vv {

enum class VarType : std::uint8_t {
    Unassigned, // never given a value
    Null,
    Bool,
    Int8,
    Int16,
    Int32,
    UInt8,
    UInt16,
    UInt32,
    Int64,
    UInt64,
    Single,
    Double,
    Currency, // fixed point: amount x 10000 in an int64
    Decimal,  // exact decimal kept as its canonical text ("-12.50")
    DateTime, // days since 1899-12-30, fraction = time of day
    String,   // UTF-8 text
    Bytes,    // raw bytes
    Guid,     // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
};

class Variant {
public:
    Variant() noexcept : type_(VarType::Unassigned) { u_.i = 0; }
    static Variant null() { Variant v; v.type_ = VarType::Null; return v; }

    Variant(bool b) noexcept : type_(VarType::Bool) { u_.i = b ? 1 : 0; }
    Variant(std::int8_t v) noexcept : type_(VarType::Int8) { u_.i = v; }
    Variant(std::int16_t v) noexcept : type_(VarType::Int16) { u_.i = v; }
    Variant(int v) noexcept : type_(VarType::Int32) { u_.i = v; }
    Variant(std::uint8_t v) noexcept : type_(VarType::UInt8) { u_.i = v; }
    Variant(std::uint16_t v) noexcept : type_(VarType::UInt16) { u_.i = v; }
    Variant(unsigned v) noexcept : type_(VarType::UInt32) { u_.i = v; }
    Variant(long v) noexcept : type_(VarType::Int64) { u_.i = v; }
    Variant(long long v) noexcept : type_(VarType::Int64) { u_.i = v; }
    Variant(unsigned long v) noexcept : type_(VarType::UInt64) { u_.u = v; }
    Variant(unsigned long long v) noexcept : type_(VarType::UInt64) { u_.u = v; }
    Variant(float v) noexcept : type_(VarType::Single) { u_.d = v; }
    Variant(double v) noexcept : type_(VarType::Double) { u_.d = v; }
    Variant(const char *s) : type_(VarType::String), s_(s) { u_.i = 0; }
    Variant(std::string s) noexcept : type_(VarType::String), s_(std::move(s)) { u_.i = 0; }
    Variant(std::string_view s) : type_(VarType::String), s_(s) { u_.i = 0; }

    static Variant currency(std::int64_t scaledBy10000) { Variant v; v.type_ = VarType::Currency; v.u_.i = scaledBy10000; return v; }
    static Variant currencyFromDouble(double amount);
    static Variant dateTime(double oleDate) { Variant v; v.type_ = VarType::DateTime; v.u_.d = oleDate; return v; }
    static Variant decimal(std::string text) { Variant v; v.type_ = VarType::Decimal; v.s_ = std::move(text); return v; }
    static Variant bytes(std::string raw) { Variant v; v.type_ = VarType::Bytes; v.s_ = std::move(raw); return v; }
    static Variant guid(std::string text) { Variant v; v.type_ = VarType::Guid; v.s_ = std::move(text); return v; }

    VarType type() const noexcept { return type_; }
    bool isUnassigned() const noexcept { return type_ == VarType::Unassigned; }
    bool isNull() const noexcept { return type_ == VarType::Null; }
    /// Null or unassigned: no value to read.
    bool isEmpty() const noexcept { return type_ == VarType::Null || type_ == VarType::Unassigned; }
    bool isInteger() const noexcept { return type_ >= VarType::Int8 && type_ <= VarType::UInt64; }
    bool isText() const noexcept { return type_ == VarType::String; }
    /// Integers, floats, currency and decimals.
    bool isNumber() const noexcept
    {
        return isInteger() || type_ == VarType::Single || type_ == VarType::Double || type_ == VarType::Currency
               || type_ == VarType::Decimal;
    }

    /// Raw accessors; valid for the matching types only.
    std::int64_t rawInt() const noexcept { return u_.i; }
    std::uint64_t rawUInt() const noexcept { return u_.u; }
    double rawDouble() const noexcept { return u_.d; }
    const std::string &rawString() const noexcept { return s_; }

    /// Conversions as a person reading the value would expect them: text of
    /// numbers in general format, dates as yyyy-MM-dd (with the time when it
    /// is not midnight), Null as empty text, booleans as "True"/"False".
    std::string toString() const;
    /// Number of a numeric or numeric-text value; 0 for Null or non-numbers.
    double toDouble() const;
    /// Whole number (truncating doubles); 0 for Null or non-numbers.
    std::int64_t toInt64() const;
    int toInt() const { return static_cast<int>(toInt64()); }
    bool toBool() const;

    /// Values compare equal when of the same type and content; Null equals Null.
    friend bool operator==(const Variant &a, const Variant &b);

private:
    VarType type_;
    union {
        std::int64_t i;
        std::uint64_t u;
        double d;
    } u_;
    std::string s_;
};

const char *varTypeName(VarType t) noexcept;

} // namespace vv
