#pragma once
// The component stream: the tagged binary format in which a command
// description travels (signature "TPF0", class and component names,
// properties as name + tagged value, collections of items). A writer for
// the client and a reader for the server share the tag definitions here.

#include "vererived/dataset.h"
#include "vererived/variant.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vv {

/// Raised for a component stream that is truncated or malformed.
class StreamError : public Error {
public:
    using Error::Error;
};

enum class ValueTag : std::uint8_t {
    Null = 0, // also: end of a list
    List = 1, // start of a collection item
    Int8 = 2,
    Int16 = 3,
    Int32 = 4,
    Extended = 5,
    String = 6,
    Ident = 7,
    False = 8,
    True = 9,
    Set = 11,
    LString = 12,
    Nil = 13, // unassigned
    Collection = 14,
    Single = 15,
    Currency = 16,
    Date = 17,
    WString = 18,
    Int64 = 19,
    Utf8String = 20,
};

/// 80-bit extended precision, little-endian (64-bit mantissa with explicit
/// integer bit, then 15-bit exponent and sign).
void doubleToExtended(double v, unsigned char out[10]) noexcept;
double extendedToDouble(const unsigned char in[10]) noexcept;

class ComponentWriter {
public:
    explicit ComponentWriter(std::string &out) : out_(out) {}

    void signature() { out_.append("TPF0", 4); }
    /// One length byte and the bytes; the text must be at most 255 bytes.
    void shortString(std::string_view s);
    void tag(ValueTag t) { out_.push_back(static_cast<char>(t)); }
    void endMarker() { out_.push_back('\0'); }

    /// Property name (short string) — the value follows.
    void propertyName(std::string_view name) { shortString(name); }
    /// Smallest of tags 2, 3, 4 that holds the value; tag 19 beyond 32 bits.
    void integer(std::int64_t v);
    /// ASCII: tag 6 up to 255 bytes, else 12. Other text: tag 20 when the
    /// UTF-8 form is shorter than the UTF-16 form, else 18. Empty: tag 18
    /// with count 0 when emptyAsWide, else tag 6 with length 0.
    void text(std::string_view utf8, bool emptyAsWide = true);
    void ident(std::string_view name);
    void boolean(bool b) { tag(b ? ValueTag::True : ValueTag::False); }
    void set(const std::vector<std::string> &members);
    void extended(double v);
    void single(float v);
    void currency(std::int64_t scaled);
    void date(double oleDate);
    /// A value by its kind (Null -> tag 0, unassigned -> tag 13).
    void value(const Variant &v);

private:
    void le32(std::uint32_t v);
    std::string &out_;
};

/// A value read from the stream, with the tag it came with.
struct StreamValue {
    ValueTag tag = ValueTag::Null;
    Variant value;                    // for scalar tags
    std::vector<std::string> members; // for Set
    std::string ident;                // for Ident
};

class ComponentReader {
public:
    explicit ComponentReader(std::string_view in) : in_(in) {}

    void expectSignature();
    std::string shortString();
    ValueTag peekTag() const;
    ValueTag readTag();
    std::uint8_t readByte();
    /// Reads a scalar value (everything but List and Collection).
    StreamValue readValue();
    /// Skips any value, collections included.
    void skipValue();
    /// True when the next byte is the end marker (0); consumes it.
    bool atEndMarker();
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return in_.size() - pos_; }
    std::string_view rest() const { return in_.substr(pos_); }

private:
    const unsigned char *need(std::size_t n);
    std::string_view in_;
    std::size_t pos_ = 0;
};

// ---- the command description ----------------------------------------------

enum class ParamDirection : std::uint8_t { pdUnknown, pdInput, pdOutput, pdInputOutput, pdReturnValue };
enum ParamAttribute : unsigned { paSigned = 1, paNullable = 2, paLong = 4 };

struct ParameterDesc {
    std::string Name; // UTF-8
    unsigned Attributes = 0;
    FieldType DataType = FieldType::ftUnknown;
    ParamDirection Direction = ParamDirection::pdInput;
    std::uint8_t NumericScale = 0;
    std::uint8_t Precision = 0;
    std::int32_t Size = 0;
    Variant Value; // unassigned values are not written
};

struct CursorSettings {
    std::uint8_t location = 1; // client side
    std::uint8_t type = 2;     // keyset
    std::uint8_t lockType = 4; // batch optimistic
    std::int32_t cacheSize = 1;
    std::int32_t maxRecords = 0;
};

struct CommandDescription {
    std::string CommandText; // UTF-8, lines ended by CR LF
    std::int32_t CommandTimeout = 30;
    std::string CommandType; // empty = cmdText
    std::vector<std::string> ExecuteOptions;
    bool Prepared = false;
    bool ParamCheck = true;
    std::vector<ParameterDesc> Parameters;
    CursorSettings cursor;
};

/// Appends the description and the 11 cursor-setting bytes to out.
void writeCommandDescription(const CommandDescription &d, std::string &out);
/// Reads a description written by writeCommandDescription (or by any writer
/// of the same stream). Throws StreamError with a clear text when malformed.
CommandDescription readCommandDescription(std::string_view data);

const char *paramDirectionName(ParamDirection d) noexcept;

} // namespace vv
