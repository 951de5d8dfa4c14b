/*
 * Reads a report template as raw bytes and keeps them. Parser scans the bytes once into a flat
 * list of elements in document order. Each element holds its parent index, its child indices and
 * the byte offsets of its tag and attribute values. A damaged file fails with a ReportError that
 * gives the line. Reads go through rawValue, which prefers an edit over the file's bytes, then
 * through decodeBytes and unescape. setValue stores edits escaped for the attribute's quote, and
 * serialize splices them into a copy of the original bytes, so everything not edited is written
 * back unchanged.
 */
#include "report/fr3document.h"

#include "common/codepage.h"
#include "common/format.h"

#include <algorithm>
#include <cstring>

namespace report {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isNameEnd(char c) { return isSpace(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

std::size_t lineOf(const std::string &bytes, std::size_t pos)
{
    return 1 + static_cast<std::size_t>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(pos, bytes.size())), '\n'));
}

// Encodes a code point as one to four UTF-8 bytes, e.g. 0xE9 becomes 0xC3 0xA9. Its caller passes
// only code points it has already range-checked.
void appendUtf8(std::string &out, unsigned cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

const char kReplacement[] = "\xEF\xBF\xBD";

// Parser holds references to the bytes and the file name, so both must outlive run(). The offsets
// it records index into those same bytes.
class Parser {
public:
    Parser(const std::string &bytes, const std::string &fileName) : b_(bytes), file_(fileName) {}

    [[noreturn]] void fail(std::size_t pos, const std::string &what) const
    {
        throw ReportError("报表模板文件“" + file_ + "”已损坏，无法读取（第 " + std::to_string(lineOf(b_, pos)) +
                          " 行：" + what + "）。");
    }

    // Text between tags is never read, because the scan jumps from one '<' to the next. open holds
    // the indices of the elements whose end tag is still due.
    std::vector<Fr3Document::Element> run()
    {
        std::vector<Fr3Document::Element> elements;
        std::vector<int> open;
        std::size_t p = 0;
        // A leading three-byte marker is skipped so that the first tag is found from its start.
        if (b_.compare(0, 3, "\xEF\xBB\xBF") == 0)
            p = 3;
        bool rootClosed = false;
        while (true) {
            std::size_t lt = b_.find('<', p);
            if (lt == std::string::npos) {
                if (!open.empty())
                    fail(b_.size(), "文件在元素 " + elements[static_cast<std::size_t>(open.back())].name + " 结束之前就结束了");
                break;
            }
            p = lt;
            // Comments, CDATA sections, processing instructions and other "<!" declarations are
            // skipped whole. An unterminated one fails at its start.
            if (b_.compare(p, 4, "<!--") == 0) {
                std::size_t e = b_.find("-->", p + 4);
                if (e == std::string::npos)
                    fail(p, "注释没有结束");
                p = e + 3;
            } else if (b_.compare(p, 9, "<![CDATA[") == 0) {
                std::size_t e = b_.find("]]>", p + 9);
                if (e == std::string::npos)
                    fail(p, "CDATA 段没有结束");
                p = e + 3;
            } else if (b_.compare(p, 2, "<?") == 0) {
                std::size_t e = b_.find("?>", p + 2);
                if (e == std::string::npos)
                    fail(p, "XML 声明没有结束");
                p = e + 2;
            } else if (b_.compare(p, 2, "<!") == 0) {
                std::size_t e = b_.find('>', p + 2);
                if (e == std::string::npos)
                    fail(p, "文档类型声明没有结束");
                p = e + 1;
            } else if (b_.compare(p, 2, "</") == 0) {
                std::size_t n = p + 2;
                while (n < b_.size() && !isNameEnd(b_[n]))
                    ++n;
                std::string name = b_.substr(p + 2, n - p - 2);
                while (n < b_.size() && isSpace(b_[n]))
                    ++n;
                if (n >= b_.size() || b_[n] != '>')
                    fail(p, "结束标签 " + name + " 不完整");
                // An end tag must match the innermost open element. Closing the last open element
                // marks the root as done.
                if (open.empty() || elements[static_cast<std::size_t>(open.back())].name != name)
                    fail(p, "结束标签 " + name + " 与开始标签不配对");
                open.pop_back();
                if (open.empty())
                    rootClosed = true;
                p = n + 1;
            } else {
                // Once a top-level element has been read and nothing is open, any further start
                // tag fails.
                if (rootClosed || (elements.size() > 0 && open.empty()))
                    fail(p, "根元素之后还有元素");
                Fr3Document::Element el;
                el.begin = p;
                std::size_t n = p + 1;
                while (n < b_.size() && !isNameEnd(b_[n]))
                    ++n;
                el.name = b_.substr(p + 1, n - p - 1);
                if (el.name.empty())
                    fail(p, "元素没有名称");
                bool selfClosed = false;
                // Attributes are read until '>' or "/>". tagEnd records the offset of that '>' or
                // '/'.
                while (true) {
                    while (n < b_.size() && isSpace(b_[n]))
                        ++n;
                    if (n >= b_.size())
                        fail(p, "元素 " + el.name + " 的开始标签没有结束");
                    if (b_[n] == '>') {
                        el.tagEnd = n;
                        ++n;
                        break;
                    }
                    if (b_[n] == '/') {
                        if (n + 1 >= b_.size() || b_[n + 1] != '>')
                            fail(n, "元素 " + el.name + " 中有多余的“/”");
                        el.tagEnd = n;
                        n += 2;
                        selfClosed = true;
                        break;
                    }
                    Fr3Document::Attribute a;
                    a.nameBegin = n;
                    while (n < b_.size() && !isNameEnd(b_[n]))
                        ++n;
                    a.name = b_.substr(a.nameBegin, n - a.nameBegin);
                    if (a.name.empty())
                        fail(n, "元素 " + el.name + " 中有无法识别的字符");
                    while (n < b_.size() && isSpace(b_[n]))
                        ++n;
                    if (n >= b_.size() || b_[n] != '=')
                        fail(n, "属性 " + a.name + " 缺少“=”");
                    ++n;
                    while (n < b_.size() && isSpace(b_[n]))
                        ++n;
                    if (n >= b_.size() || (b_[n] != '"' && b_[n] != '\''))
                        fail(n, "属性 " + a.name + " 的值缺少引号");
                    char q = b_[n];
                    // The value ends at the next matching quote, so the other quote kind and '>'
                    // may appear inside it. The recorded offsets exclude the quotes.
                    std::size_t e = b_.find(q, n + 1);
                    if (e == std::string::npos)
                        fail(n, "属性 " + a.name + " 的值没有结束");
                    a.valueBegin = n + 1;
                    a.valueEnd = e;
                    // A repeated attribute name within one tag fails, so lookups by name see at
                    // most one match.
                    for (const auto &other : el.attributes)
                        if (other.name == a.name)
                            fail(a.nameBegin, "属性 " + a.name + " 重复");
                    el.attributes.push_back(std::move(a));
                    n = e + 1;
                    // After a value only whitespace, '>' or '/' may follow, so a="1"b="2" fails.
                    if (n < b_.size() && !isSpace(b_[n]) && b_[n] != '>' && b_[n] != '/')
                        fail(n, "属性之间缺少空格");
                }
                // An element's index is its position in document order, so a parent always has a
                // smaller index than its children.
                int index = static_cast<int>(elements.size());
                el.parent = open.empty() ? -1 : open.back();
                if (el.parent >= 0)
                    elements[static_cast<std::size_t>(el.parent)].children.push_back(index);
                elements.push_back(std::move(el));
                // A self-closed element at top level is itself the root, so nothing may follow it.
                if (!selfClosed)
                    open.push_back(index);
                else if (open.empty())
                    rootClosed = true;
                p = n;
            }
        }
        return elements;
    }

private:
    const std::string &b_;
    const std::string &file_;
};

} // namespace

Fr3Document Fr3Document::parse(std::string bytes, const std::string &fileName)
{
    Fr3Document doc;
    doc.bytes_ = std::move(bytes);
    // Bytes with no '<' at all are rejected before parsing, with a message distinct from that of a
    // damaged template.
    if (doc.bytes_.find('<') == std::string::npos)
        throw ReportError("文件“" + fileName + "”不是报表模板（其中没有 XML 内容）。");
    doc.elements_ = Parser(doc.bytes_, fileName).run();
    if (doc.elements_.empty() || doc.elements_.front().name != "TfrxReport")
        throw ReportError("文件“" + fileName + "”不是报表模板（根元素应为 TfrxReport，实际是 " +
                          (doc.elements_.empty() ? std::string("空") : doc.elements_.front().name) + "）。");
    // The decimal separator: the first geometry value that has a fraction.
    for (const auto &el : doc.elements_) {
        for (const auto &a : el.attributes) {
            if (a.name != "Left" && a.name != "Top" && a.name != "Width" && a.name != "Height")
                continue;
            std::string_view v(doc.bytes_.data() + a.valueBegin, a.valueEnd - a.valueBegin);
            if (v.find(',') != std::string_view::npos) {
                doc.decimalSeparator_ = ',';
                return doc;
            }
            if (v.find('.') != std::string_view::npos)
                return doc;
        }
    }
    return doc;
}

std::optional<std::string_view> Fr3Document::rawValue(int element, std::string_view name) const
{
    // An edit wins over the file. Either way the raw, still-escaped text is returned.
    if (auto it = edits_.find({element, std::string(name)}); it != edits_.end())
        return std::string_view(it->second);
    for (const auto &a : this->element(element).attributes)
        if (a.name == name)
            return std::string_view(bytes_.data() + a.valueBegin, a.valueEnd - a.valueBegin);
    return std::nullopt;
}

std::optional<std::string> Fr3Document::value(int element, std::string_view name) const
{
    auto raw = rawValue(element, name);
    if (!raw)
        return std::nullopt;
    // The raw bytes are first made UTF-8, then their entities are resolved.
    return unescape(decodeBytes(*raw));
}

void Fr3Document::setValue(int element, std::string_view name, std::string_view text)
{
    const Element &el = this->element(element); // range check
    // The comparison is against the decoded original. Setting the value the file already holds
    // therefore drops the edit, and serialize writes the original bytes.
    if (originalValue(element, name) == std::string(text)) {
        // Back to what the file says: keep the file's own bytes.
        resetValue(element, name);
        return;
    }
    // The new value goes between the quotes the file has around it; an
    // attribute that is added gets double quotes (serialize).
    char quote = '"';
    // The quote is the byte just before the value, which is the opening quote the parser found.
    for (const auto &a : el.attributes)
        if (a.name == name && a.valueBegin > 0)
            quote = bytes_[a.valueBegin - 1];
    edits_[{element, std::string(name)}] = escape(text, quote);
}

void Fr3Document::resetValue(int element, std::string_view name)
{
    edits_.erase({element, std::string(name)});
}

std::optional<std::string> Fr3Document::originalValue(int element, std::string_view name) const
{
    for (const auto &a : this->element(element).attributes)
        if (a.name == name)
            return unescape(decodeBytes(std::string_view(bytes_.data() + a.valueBegin, a.valueEnd - a.valueBegin)));
    return std::nullopt;
}

std::string Fr3Document::serialize() const
{
    struct Splice {
        std::size_t begin, end;
        std::string text;
    };
    std::vector<Splice> splices;
    // New attributes of one element go in one splice, in name order.
    std::map<int, std::string> added;
    // An edited existing attribute replaces only the bytes between its quotes. Attributes absent
    // from the file are collected per element.
    for (const auto &[key, raw] : edits_) {
        const Element &el = element(key.first);
        const Attribute *found = nullptr;
        for (const auto &a : el.attributes)
            if (a.name == key.second)
                found = &a;
        if (found) {
            splices.push_back({found->valueBegin, found->valueEnd, raw});
        } else {
            added[key.first] += " " + key.second + "=\"" + raw + "\"";
        }
    }
    for (const auto &[index, text] : added) {
        const Element &el = element(index);
        // After the last attribute's closing quote, or after the name.
        std::size_t at = el.attributes.empty() ? el.begin + 1 + el.name.size() : el.attributes.back().valueEnd + 1;
        splices.push_back({at, at, text});
    }
    // No two splices overlap, so sorting by start and copying the gaps between them rebuilds the
    // file with only the edited spans changed.
    std::sort(splices.begin(), splices.end(), [](const Splice &a, const Splice &b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(bytes_.size() + 256);
    std::size_t pos = 0;
    for (const auto &s : splices) {
        out.append(bytes_, pos, s.begin - pos);
        out += s.text;
        pos = s.end;
    }
    out.append(bytes_, pos, std::string::npos);
    return out;
}

std::string Fr3Document::unescape(std::string_view raw)
{
    if (raw.find('&') == std::string_view::npos)
        return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
            out += raw[i];
            continue;
        }
        std::size_t semi = raw.find(';', i + 1);
        // When no ';' lies within 12 bytes after the '&', the '&' is kept as a literal character.
        if (semi == std::string_view::npos || semi - i > 12) {
            out += '&';
            continue;
        }
        std::string_view ent = raw.substr(i + 1, semi - i - 1);
        bool ok = true;
        // Numeric references may be decimal or hex, so "&#65;" and "&#x41;" both give "A". Zero,
        // surrogates, values beyond 0x10FFFF, and empty or bad digits leave the reference as text.
        // The limit check before each step stops cp growing once it is past the maximum.
        if (!ent.empty() && ent[0] == '#') {
            unsigned cp = 0;
            bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
            std::size_t k = hex ? 2 : 1;
            if (k >= ent.size())
                ok = false;
            for (; ok && k < ent.size(); ++k) {
                int d = hex ? common::hexDigitValue(ent[k]) : (ent[k] >= '0' && ent[k] <= '9' ? ent[k] - '0' : -1);
                if (d < 0 || cp > 0x10FFFF)
                    ok = false;
                else
                    cp = cp * (hex ? 16 : 10) + static_cast<unsigned>(d);
            }
            if (ok && (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
                ok = false;
            if (ok)
                appendUtf8(out, cp);
        } else if (ent == "quot") {
            out += '"';
        } else if (ent == "amp") {
            out += '&';
        } else if (ent == "lt") {
            out += '<';
        } else if (ent == "gt") {
            out += '>';
        } else if (ent == "apos") {
            out += '\'';
        } else {
            ok = false;
        }
        // An unresolved reference keeps its '&', and the scan continues from the next byte, so the
        // rest of it is copied as written.
        if (ok)
            i = semi;
        else
            out += '&';
    }
    return out;
}

std::string Fr3Document::escape(std::string_view text, char quote)
{
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
        // '"', '&', '<' and '>' are always written as numeric references.
        case '"': out += "&#34;"; break;
        case '\'':
            // Only inside single quotes would it end the value early.
            if (quote == '\'')
                out += "&#39;";
            else
                out += c;
            break;
        case '&': out += "&#38;"; break;
        case '<': out += "&#60;"; break;
        case '>': out += "&#62;"; break;
        case '\t': out += "&#9;"; break;
        // Line breaks are written as a CR LF pair of references. A lone CR gives only "&#13;", CR
        // followed by LF gives the pair once, and a lone LF gives the full pair.
        case '\r':
            out += "&#13;";
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                out += "&#10;";
                ++i;
            }
            break;
        case '\n': out += "&#13;&#10;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string Fr3Document::decodeBytes(std::string_view raw)
{
    // ASCII or valid UTF-8 is kept as is; otherwise GBK conversion is tried. Only when that throws
    // does the byte-wise fallback below run.
    if (common::isAscii(raw) || common::isValidUtf8(raw))
        return std::string(raw);
    try {
        return common::gbkToUtf8(raw);
    } catch (const common::CodePageError &) {
    }
    // Neither: keep what is valid UTF-8 and mark the rest.
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        // Valid multibyte sequences are copied. Each byte that does not start one is replaced by
        // kReplacement and the scan moves on one byte, so a stray lead byte followed by 'A' gives
        // kReplacement then 'A'.
        int len = common::utf8SequenceLength(static_cast<unsigned char>(raw[i]));
        if (static_cast<unsigned char>(raw[i]) < 0x80) {
            out += raw[i++];
            continue;
        }
        if (len > 1 && i + static_cast<std::size_t>(len) <= raw.size() &&
            common::isValidUtf8(raw.substr(i, static_cast<std::size_t>(len)))) {
            out.append(raw.substr(i, static_cast<std::size_t>(len)));
            i += static_cast<std::size_t>(len);
        } else {
            out += kReplacement;
            ++i;
        }
    }
    return out;
}

} // namespace report
