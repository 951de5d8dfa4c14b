/*
 * Converts a region code between plain text and hex text in which each character is offset from
 * the previous byte modulo 255 and then XORed with a cyclic key. Both directions walk the key with
 * nextKeyIndex from 0 and use the previous scrambled byte, the seed for the first character, as
 * the offset base, so they must handle characters in the same order.
 */
#include "common/regioncode.h"

#include "common/format.h"

#include <stdexcept>

namespace common {

namespace {

// Key index as the descrambler advances it: 1, 2, ..., size, 1, 2, ...
// (1-based, as the client's algorithm counts).
std::size_t nextKeyIndex(std::size_t i, std::size_t keySize) noexcept
{
    // Starting from 0, the first call gives 1, which indexes key[0].
    return i < keySize ? i + 1 : 1;
}

} // namespace

std::optional<std::string> descrambleRegionCode(std::string_view hexText, std::string_view key)
{
    if (key.empty() || hexText.size() % 2 != 0 || hexText.size() < 4)
        return std::nullopt;
    std::string bytes;
    bytes.reserve(hexText.size() / 2);
    for (std::size_t p = 0; p < hexText.size(); p += 2) {
        int hi = hexDigitValue(hexText[p]), lo = hexDigitValue(hexText[p + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
    }

    std::string out;
    out.reserve(bytes.size() - 1);
    int prev = static_cast<unsigned char>(bytes[0]);
    std::size_t i = 0;
    for (std::size_t p = 1; p < bytes.size(); ++p) {
        int cur = static_cast<unsigned char>(bytes[p]);
        i = nextKeyIndex(i, key.size());
        int b = static_cast<unsigned char>(key[i - 1]) ^ cur;
        // For prev 165: b 170 gives 5, and b 160 gives 160+255-165 = 250.
        int code = prev < b ? b - prev : b + 255 - prev;
        out.push_back(static_cast<char>(code & 0xFF));
        prev = cur;
    }
    return out;
}

std::string scrambleRegionCode(std::string_view plain, std::string_view key, std::uint8_t seed)
{
    if (key.empty())
        throw std::invalid_argument("the region-code key is empty");
    if (plain.find('\0') != std::string_view::npos)
        throw std::invalid_argument("the region code holds a NUL character");
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve((plain.size() + 1) * 2);
    auto put = [&](int v) {
        out.push_back(digits[(v >> 4) & 0xF]);
        out.push_back(digits[v & 0xF]);
    };

    int prev = seed;
    put(prev);
    std::size_t i = 0;
    for (char ch : plain) {
        int c = static_cast<unsigned char>(ch);
        // Find b with: prev < b and b - prev == c, or b <= prev and
        // b + 255 - prev == c. For c >= 1 one of the two always exists.
        int b = prev + c <= 255 ? prev + c : prev + c - 255;
        i = nextKeyIndex(i, key.size());
        int cur = static_cast<unsigned char>(key[i - 1]) ^ b;
        put(cur);
        prev = cur;
    }
    return out;
}

} // namespace common
