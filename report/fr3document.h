#pragma once
// The bytes of a report template file, parsed into elements and attributes
// without being rewritten.
//
// Templates are edited by hand, by the scheme office's designer and by our
// own position editor, and then printed by clinics for years. Saving one
// back must change nothing but the values that were edited: the declaration,
// line endings, attribute order, number style, escapes, encoded images and
// elements this program does not use all stay byte for byte. So the file is
// kept as its bytes; parsing records where each element and attribute value
// lies in them, and saving splices the edited values in.
//
// Attribute values are decoded as UTF-8 and, when a value is not valid
// UTF-8, as GBK (old designers wrote some properties in the Windows code
// page); bytes that are neither become U+FFFD in the decoded text and stay
// untouched in the file.

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace report {

/// Every failure of the report library that reaches a person: the message
/// is complete, in the system's words, and names the file where there is one.
class ReportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Fr3Document {
public:
    struct Attribute {
        std::string name;
        std::size_t nameBegin = 0;  ///< offset of the name in the bytes
        std::size_t valueBegin = 0; ///< first byte after the opening quote
        std::size_t valueEnd = 0;   ///< the closing quote
    };
    struct Element {
        std::string name;
        std::size_t begin = 0;    ///< the '<' of the start tag
        std::size_t tagEnd = 0;   ///< the '/' of "/>" or the '>' of the start tag
        int parent = -1;
        std::vector<int> children;
        std::vector<Attribute> attributes;
    };

    /// Parses a template's bytes. fileName only names the file in errors.
    /// Throws ReportError for anything that is not a well-formed template.
    static Fr3Document parse(std::string bytes, const std::string &fileName);

    const std::string &bytes() const { return bytes_; }
    int root() const { return 0; }
    int elementCount() const { return static_cast<int>(elements_.size()); }
    const Element &element(int index) const { return elements_.at(static_cast<std::size_t>(index)); }

    /// The raw bytes of an attribute's value (escapes not resolved); an
    /// edited value's new raw form. Name compared exactly.
    std::optional<std::string_view> rawValue(int element, std::string_view name) const;
    /// The decoded value (escapes resolved, UTF-8), or nothing when absent.
    std::optional<std::string> value(int element, std::string_view name) const;

    /// Sets an attribute's value (UTF-8 text; escaped the way designers
    /// write it, and fit for the quotes the file has around the value). An
    /// attribute the element lacks is added, in double quotes, after the
    /// last of its attributes.
    void setValue(int element, std::string_view name, std::string_view text);
    /// Drops an edit: the attribute is again as the file has it.
    void resetValue(int element, std::string_view name);
    /// The decoded value as the file has it, edits ignored.
    std::optional<std::string> originalValue(int element, std::string_view name) const;
    bool modified() const { return !edits_.empty(); }

    /// The file's bytes with every edit applied.
    std::string serialize() const;

    /// Decimal separator of the file's numbers: ',' when the file was
    /// saved on a machine that writes a comma, else '.'.
    char decimalSeparator() const { return decimalSeparator_; }

    /// Resolves the numeric and named character references of a raw value.
    static std::string unescape(std::string_view raw);
    /// Escapes text the way the designer does (&#34; &#38; &#60; &#62;,
    /// line breaks as &#13;&#10;) for a value between quote characters: a
    /// single quote is written &#39; when the value is in single quotes,
    /// and as itself in double quotes.
    static std::string escape(std::string_view text, char quote = '"');
    /// Decodes raw value bytes: UTF-8 when valid, else GBK, with U+FFFD for
    /// bytes that are neither.
    static std::string decodeBytes(std::string_view raw);

private:
    std::string bytes_;
    std::vector<Element> elements_;
    // (element, attribute name) -> new raw value
    std::map<std::pair<int, std::string>, std::string> edits_;
    char decimalSeparator_ = '.';
};

} // namespace report
