#pragma once
// Amounts of money, exact to the fen (0.01 yuan). Balances, payments and
// totals are sums and differences of amounts; kept as whole fen they never
// pick up the residues binary fractions give (0.1 + 0.2, 100 − 30 − 70 −
// 1e-14), so a balance used up is exactly 0 and every text and stored value
// is the amount itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

class Money {
public:
    /// Amounts stay below 10^13 yuan either way: far past any account, and
    /// every amount's text stays within 15 significant digits.
    static constexpr std::int64_t kLimitFen = 1'000'000'000'000'000;

    constexpr Money() = default;
    static constexpr Money fromFen(std::int64_t fen) noexcept
    {
        Money m;
        m.fen_ = fen;
        return m;
    }

    /// The exact decimal value of a number text ("12", "-3.5", ".25",
    /// "1E3"; blanks around allowed) rounded half away from zero to the fen:
    /// "1.005" is 1.01, "1.004" is 1.00. Nothing for malformed text or an
    /// amount past the limit.
    static std::optional<Money> parse(std::string_view text);

    /// The amount a stored floating-point value stands for: its shortest
    /// decimal form, rounded half away from zero to the fen
    /// (0.30000000000000004 is 0.30, 1.4210854715202E-14 is 0, 1.005 is
    /// 1.01). Nothing for NaN, infinities or values past the limit.
    static std::optional<Money> fromDouble(double value);

    constexpr std::int64_t fen() const noexcept { return fen_; }
    /// The double nearest to the amount (what a float column holds of it).
    double toDouble() const noexcept { return static_cast<double>(fen_) / 100.0; }

    /// Two decimals: "12.50", "-0.13", "0.00".
    std::string fixed2() const;
    /// The general number form: "12.5", "-10", "0", "0.05".
    std::string general() const;

    friend constexpr Money operator+(Money a, Money b) noexcept { return fromFen(a.fen_ + b.fen_); }
    friend constexpr Money operator-(Money a, Money b) noexcept { return fromFen(a.fen_ - b.fen_); }
    constexpr Money operator-() const noexcept { return fromFen(-fen_); }
    constexpr Money &operator+=(Money b) noexcept { return *this = *this + b; }
    constexpr Money &operator-=(Money b) noexcept { return *this = *this - b; }
    // Spelled out rather than <=>: Qt's moc cannot read <compare>.
    friend constexpr bool operator==(Money a, Money b) noexcept { return a.fen_ == b.fen_; }
    friend constexpr bool operator!=(Money a, Money b) noexcept { return a.fen_ != b.fen_; }
    friend constexpr bool operator<(Money a, Money b) noexcept { return a.fen_ < b.fen_; }
    friend constexpr bool operator<=(Money a, Money b) noexcept { return a.fen_ <= b.fen_; }
    friend constexpr bool operator>(Money a, Money b) noexcept { return a.fen_ > b.fen_; }
    friend constexpr bool operator>=(Money a, Money b) noexcept { return a.fen_ >= b.fen_; }

private:
    std::int64_t fen_ = 0;
};

/// Whether the exact value of a number text is a whole number of fen:
/// "12.5", "-3", "0.300" are; "1.005", "1.4210854715202E-14" and
/// malformed text are not.
bool wholeFen(std::string_view text);

/// The amount of a line: price × quantity computed exactly on the decimals
/// typed, then rounded half away from zero to the fen (1.005 × 1 is 1.01,
/// 33.33 × 3 is 99.99, 0.333 × 3 is 1.00). Nothing when either text is not
/// a number of at most 18 significant digits or the amount is past the
/// limit.
std::optional<Money> lineAmount(std::string_view price, std::string_view quantity);

} // namespace common
