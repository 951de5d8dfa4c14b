#pragma once
// One request or reply message between client and server.
//
// Layout (integers little-endian):
//   offset 0  uint32  header value: 44 + lengths of password, Data, ExtraData,
//                     connection name and MessageText (readers ignore it)
//   offset 4  ...     the plain body as one zlib stream (level 1)
//   then      ...     filler up to 1500 bytes when the message is shorter
// The plain body is ten fields, each a uint32 length n and n bytes:
//   CommandCode(2) password Data ExtraData connection-name StatusFlag(1)
//   IntValue(4) MessageText Option(1) version
// Texts are single-byte GBK texts without terminator.

#include "vererived/dataset.h"

#include <cstdint>
#include <vector>
#include <string>
#include <string_view>

namespace vv {

/// Raised when a message cannot be decompressed; the text is zlib's own.
class EZDecompressionError : public Error {
public:
    using Error::Error;
};

/// Raised when the decompressed body does not hold the fields it announces.
class EMessageError : public Error {
public:
    using Error::Error;
};

/// A piece of a message's data compressed on its own: raw deflate that ends
/// on a byte boundary without a last block, so pieces compressed apart (and
/// at once) join into one stream, with the checksum of what they hold.
struct DeflateSegment {
    std::string bytes;
    std::uint32_t adler = 1;
    std::size_t plainSize = 0;
};
DeflateSegment deflateSegment(std::string_view plain);

/// Raised when a message's fields together are larger than the reader
/// accepts.
class EMessageTooLarge : public EMessageError {
public:
    using EMessageError::EMessageError;
};

/// Takes a message's data block piece by piece as it is decompressed.
class DataSink {
public:
    virtual ~DataSink() = default;
    /// The block's size, before its first piece; false declines the block.
    virtual bool begin(std::size_t size) = 0;
    /// The next piece; false when the sink gives up (the rest is skipped).
    virtual bool piece(std::string_view bytes) = 0;
    /// The whole block has come and the message is sound; false when the
    /// sink could not use it.
    virtual bool end() = 0;
};

constexpr const char *kProtocolVersion = "2.8.0.0";
constexpr std::size_t kMinMessageSize = 1500;

enum CommandCode : std::int16_t {
    cmdExecute = 210,
    cmdBeginTrans = 220,
    cmdCommitTrans = 221,
    cmdRollbackTrans = 222,
    cmdOpen = 300,
    cmdApplyUpdates = 301,
    cmdDone = 900,
};

/// The capacity a data block reserves to hold n bytes: large steps, so that
/// building a rowset of several megabytes does not copy it again and again.
std::size_t blockCapacityFor(std::size_t n) noexcept;
/// Grows a block's capacity by the rule above when it must hold n bytes.
void reserveBlock(std::string &block, std::size_t n);

class TRemoteCommand {
public:
    std::int16_t CommandCode = 0;
    std::string Password;       // GBK bytes
    std::string Data;           // payload
    std::string ExtraData;      // always empty in practice
    std::string ConnectionName; // GBK bytes
    std::uint8_t StatusFlag = 0;
    std::int32_t IntValue = 0;
    std::string MessageText; // GBK bytes
    std::uint8_t Option = 0;
    std::string Version = kProtocolVersion;
    bool HasVersion = true; // false when a read message had no version field

    /// Code, flag, integer and option 0; texts and blocks emptied; version kept.
    void Clear();

    /// The header value of the message.
    std::uint32_t headerValue() const noexcept;

    /// Writes the whole message (header, zlib body, filler) into out, which
    /// is replaced.
    void SaveToStream(std::string &out) const;
    /// Like SaveToStream, with the data block given as pieces (Data itself is
    /// not used), so that a large block is compressed without joining it.
    void SaveToStreamWithData(std::string &out, const std::vector<std::string_view> &dataPieces) const;
    /// Like SaveToStreamWithData, with the data block given as a plain head
    /// followed by pieces compressed beforehand (deflateSegment), perhaps
    /// on other threads while the rest of the data was still being made.
    /// The message is one zlib stream as always.
    void SaveToStreamWithSegments(std::string &out, std::string_view dataHead,
                                  const std::vector<struct DeflateSegment> &segments) const;
    /// Reads a message. Throws EZDecompressionError with zlib's text for a
    /// damaged body, EMessageError for fields running past its end and
    /// EMessageTooLarge when its fields add up to more than maxPlainBytes.
    void LoadFromStream(std::string_view message, std::size_t maxPlainBytes = SIZE_MAX);
    /// Reads a message and hands its data block to sink as it is
    /// decompressed, instead of keeping it in Data. True when the sink took
    /// the whole block of a sound message. Otherwise (a damaged message, an
    /// empty block, or a sink that gave up) the fields are incomplete: read
    /// the message again with LoadFromStream, which keeps Data and raises
    /// what is wrong.
    bool LoadFromStreamInto(std::string_view message, DataSink &sink, std::size_t maxPlainBytes = SIZE_MAX);

    /// MessageText converted to UTF-8 (invalid GBK is shown as it converts
    /// byte by byte, never thrown).
    std::string messageUtf8() const;
};

/// Converts a UTF-8 text to GBK for a single-byte field; text that GBK cannot
/// hold throws common::CodePageError.
std::string toWireText(std::string_view utf8);
/// GBK bytes from the wire to UTF-8; bytes that are not GBK become U+FFFD.
std::string fromWireText(std::string_view gbk);

} // namespace vv
