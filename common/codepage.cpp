/*
 * Converts text between UTF-8, GBK and UTF-16, and checks and cuts it. GBK conversion goes through
 * iconv, with one Converter per direction and per thread, opened on first use. Texts of ASCII
 * bytes alone skip iconv, because those bytes are the same in both encodings. UTF-8 checking and
 * UTF-16 conversion are done by hand. truncateToGbkBytes converts to GBK, cuts on a character
 * boundary and converts back.
 */
#include "common/codepage.h"

#include <cerrno>
#include <cstdint>
#include <iconv.h>
#include <memory>

namespace common {

namespace {

// iconv descriptors are not thread-safe; each thread keeps its own pair.
class Converter {
public:
    // iconv_open yields (iconv_t)-1 when the system lacks the pair; building still succeeds, and
    // the error is raised by convert instead, so the constructor never throws.
    Converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~Converter()
    {
        if (cd_ != reinterpret_cast<iconv_t>(-1))
            iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    std::string convert(std::string_view in, const char *fromName, const char *toName)
    {
        if (cd_ == reinterpret_cast<iconv_t>(-1))
            throw CodePageError(std::string("code page conversion from ") + fromName + " to " + toName
                                + " is not available on this system");
        // The null call returns the descriptor to its initial state, so a failed earlier call on
        // this thread cannot affect this one.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr); // reset shift state
        std::string out;
        // UTF-8 to GBK usually shrinks (3 bytes to 2), while GBK to UTF-8 grows at most 2 bytes to
        // 3, so the usual text fits in one pass; 10 GBK bytes get 36 bytes of room.
        out.resize(in.size() * 2 + 16);
        char *src = const_cast<char *>(in.data());
        size_t srcLeft = in.size();
        size_t done = 0;
        while (srcLeft > 0) {
            // dst is rebuilt from done on each pass because a resize may move the string's buffer.
            char *dst = out.data() + done;
            size_t dstLeft = out.size() - done;
            size_t r = iconv(cd_, &src, &srcLeft, &dst, &dstLeft);
            done = out.size() - dstLeft;
            if (r != static_cast<size_t>(-1))
                break;
            // The output is full: what was converted stays, the buffer doubles, and iconv resumes
            // where src stopped.
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // pos is the count of input bytes consumed, which is the offset of the character that
            // stopped iconv.
            const size_t pos = in.size() - srcLeft;
            if (errno == EILSEQ)
                throw CodePageError(std::string("text cannot be converted from ") + fromName + " to " + toName
                                    + ": invalid or unrepresentable character at byte " + std::to_string(pos));
            // Any error other than EILSEQ (EINVAL from iconv) means a multibyte sequence cut off
            // at the end of the input.
            throw CodePageError(std::string("text cannot be converted from ") + fromName + " to " + toName
                                + ": incomplete character at the end (byte " + std::to_string(pos) + ")");
        }
        out.resize(done);
        return out;
    }

private:
    iconv_t cd_;
};

Converter &toGbk()
{
    // The descriptor is opened the first time a thread calls this and closed when that thread
    // ends.
    thread_local Converter c("GBK", "UTF-8");
    return c;
}

Converter &fromGbk()
{
    thread_local Converter c("UTF-8", "GBK");
    return c;
}

} // namespace

bool isAscii(std::string_view text) noexcept
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

bool isValidUtf8(std::string_view s) noexcept
{
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A lead byte is decoded into its code point so that overlong forms, surrogates and values
        // past U+10FFFF can be refused: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which is accepted.
        if (c < 0x80) {
            ++i;
            continue;
        }
        int len;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        if (i + len > n)
            return false;
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // C0 80 decodes to 0, which is below 0x80 for two bytes and so is an overlong form; ED A0
        // 80 decodes to 0xD800, a surrogate.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

std::string utf8ToGbk(std::string_view utf8)
{
    // An ASCII text never reaches iconv, so a system without GBK support fails only on text that
    // has non-ASCII characters.
    if (isAscii(utf8))
        return std::string(utf8);
    return toGbk().convert(utf8, "UTF-8", "GBK");
}

std::string gbkToUtf8(std::string_view gbk)
{
    if (isAscii(gbk))
        return std::string(gbk);
    return fromGbk().convert(gbk, "GBK", "UTF-8");
}

std::size_t gbkLength(std::string_view utf8)
{
    if (isAscii(utf8))
        return utf8.size();
    return utf8ToGbk(utf8).size();
}

std::string truncateToGbkBytes(std::string_view utf8, std::size_t maxBytes)
{
    // ASCII text is its own GBK form, one byte per character, so its length is checked directly.
    if (utf8.size() <= maxBytes && isAscii(utf8))
        return std::string(utf8);
    std::string gbk = utf8ToGbk(utf8);
    // The text already fits, so it comes back unchanged without a round trip.
    if (gbk.size() <= maxBytes)
        return std::string(utf8);
    // Walk GBK characters; a lead byte (0x81..0xFE) takes its trail byte with it.
    size_t i = 0;
    while (i < maxBytes) {
        unsigned char c = static_cast<unsigned char>(gbk[i]);
        // With maxBytes 3 and "中文" (4 GBK bytes): at i 0 the lead byte gives 2; at i 2, 2 + 2 > 3
        // stops the walk, which keeps "中".
        size_t len = (c >= 0x81 && c <= 0xFE) ? 2 : 1;
        if (i + len > maxBytes)
            break;
        i += len;
    }
    gbk.resize(i);
    // The cut always falls on a character boundary, so the shortened GBK converts back.
    return gbkToUtf8(gbk);
}

std::u16string utf8ToUtf16(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // A byte of 0x80 or more that gives length 1 is a continuation byte or not a lead at all.
        int len = utf8SequenceLength(c);
        if (len == 1 || i + len > s.size())
            throw CodePageError("text is not valid UTF-8 at byte " + std::to_string(i));
        uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (int k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                throw CodePageError("text is not valid UTF-8 at byte " + std::to_string(i));
            cp = (cp << 6) | (cc & 0x3F);
        }
        // U+1F600 becomes 0xF600 after the subtraction; 0xF600 >> 10 = 0x3D gives D83D, and 0xF600
        // & 0x3FF = 0x200 gives DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size() * 3);
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF)
                throw CodePageError("text holds an unpaired surrogate at character " + std::to_string(i));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            throw CodePageError("text holds an unpaired surrogate at character " + std::to_string(i));
        }
        // The byte count follows the code point range: 1 byte below 0x80, 2 below 0x800, 3 below
        // 0x10000, and 4 otherwise.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

} // namespace common
