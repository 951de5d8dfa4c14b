#pragma once
// Conversion between UTF-8 (the user interface and the source) and GBK, the
// double-byte Chinese code page in which single-byte texts travel on the wire
// and in which in-memory table sizes are counted.

#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

/// Raised when a text cannot be converted; the message names the position.
class CodePageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// UTF-8 to GBK. Throws CodePageError for invalid UTF-8 or a character that
/// GBK cannot hold. Never substitutes or drops characters.
std::string utf8ToGbk(std::string_view utf8);

/// GBK to UTF-8. Throws CodePageError for bytes that are not valid GBK.
std::string gbkToUtf8(std::string_view gbk);

/// True when every byte is below 0x80.
bool isAscii(std::string_view text) noexcept;

/// True when the bytes form valid UTF-8.
bool isValidUtf8(std::string_view text) noexcept;

/// Length in bytes of the GBK form of a UTF-8 text (throws like utf8ToGbk).
std::size_t gbkLength(std::string_view utf8);

/// Cuts a UTF-8 text so that its GBK form holds at most maxBytes bytes,
/// counting from the start. A double-byte character that would be cut in
/// half at the limit is left out entirely.
std::string truncateToGbkBytes(std::string_view utf8, std::size_t maxBytes);

/// Number of bytes of the UTF-8 sequence that starts with lead byte c
/// (1 for ASCII and for stray continuation bytes).
inline int utf8SequenceLength(unsigned char c) noexcept
{
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return 2;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return 4;
    return 1;
}

/// Decodes UTF-8 to UTF-16 code units (surrogate pairs for characters above
/// the basic plane). Throws CodePageError on invalid UTF-8.
std::u16string utf8ToUtf16(std::string_view utf8);

/// Encodes UTF-16 code units as UTF-8. Throws CodePageError on an unpaired
/// surrogate.
std::string utf16ToUtf8(std::u16string_view utf16);

} // namespace common
