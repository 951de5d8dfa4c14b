#pragma once
// The region code of the scheme is kept in the settings row (xtsz.qt11) only
// in scrambled form: a text of hexadecimal pairs. The client descrambles it
// once at start; the administration tool writes it with the inverse
// operation. Both ends must use the same key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

/// Built-in scrambling key, the same in the client and in vvadmin.
inline constexpr std::string_view kDefaultRegionKey = "Zl7qWs";

/// Descrambles a text of hexadecimal pairs (upper or lower case digits).
/// The first pair only seeds the pass, so n pairs give n-1 characters. Each
/// further pair is XORed with the next key character (the key is reused
/// cyclically) and the previous pair's value is subtracted modulo 255
/// (b <= prev gives b + 255 - prev, so equal values give 255).
/// Returns nothing for an empty key, an odd number of digits, a character
/// that is not a hexadecimal digit, or fewer than two pairs.
std::optional<std::string> descrambleRegionCode(std::string_view hexText, std::string_view key);

/// The inverse of descrambleRegionCode: descrambleRegionCode(
/// scrambleRegionCode(p, k, s), k) == p for every seed s. The seed is the
/// value of the first pair; the output is upper-case hex and depends only on
/// its arguments. Throws std::invalid_argument for an empty key or a plain
/// text holding a NUL character (code 0 comes out only after a pair of value
/// 255, so it cannot be written in general).
std::string scrambleRegionCode(std::string_view plain, std::string_view key, std::uint8_t seed = 0xA5);

} // namespace common
