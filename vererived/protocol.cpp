#include "vererived/protocol.h"

#include "common/codepage.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <isa-l/igzip_lib.h>
#include <memory>
#include <vector>
#include <zlib.h>

namespace vv {

// From this size on, large bodies go through ISA-L (compressed pieces of
// an answer, inflating a message); small messages keep zlib's reused streams.
constexpr std::size_t kFastMinimum = 256 * 1024;

std::size_t blockCapacityFor(std::size_t n) noexcept
{
    constexpr std::size_t mask = 0x9FFFFF;
    return (n + mask) & ~mask;
}

void reserveBlock(std::string &block, std::size_t n)
{
    if (n > block.capacity())
        block.reserve(blockCapacityFor(n));
}

void TRemoteCommand::Clear()
{
    CommandCode = 0;
    Password.clear();
    Data.clear();
    Data.shrink_to_fit();
    ExtraData.clear();
    ConnectionName.clear();
    StatusFlag = 0;
    IntValue = 0;
    MessageText.clear();
    Option = 0;
}

std::uint32_t TRemoteCommand::headerValue() const noexcept
{
    return static_cast<std::uint32_t>(44 + Password.size() + Data.size() + ExtraData.size() + ConnectionName.size()
                                      + MessageText.size());
}

namespace {

void putLe32(char *p, std::uint32_t v)
{
    p[0] = static_cast<char>(v);
    p[1] = static_cast<char>(v >> 8);
    p[2] = static_cast<char>(v >> 16);
    p[3] = static_cast<char>(v >> 24);
}

std::string zlibText(const z_stream &zs, int rc)
{
    if (zs.msg)
        return zs.msg;
    if (rc == Z_BUF_ERROR)
        return "unexpected end of compressed data";
    return zError(rc);
}

// Starting a zlib stream allocates and clears a few hundred kilobytes; every
// thread keeps its compressors and one decompressor and resets them instead.
// Small messages use a compressor with a smaller hash table, which is cheap
// to reset (a still smaller one would also shorten its blocks, each with
// code tables of its own, and cost more than it saves); large ones the
// usual table, which compresses them better. The
// commands and replies of everyday work (under 4 KB, most of them padded to
// 1500 bytes anyway) are coded with deflate's fixed codes: no code tables to
// build per message on either side, and the same level-1 stream header.
constexpr std::size_t kSmallMessage = 64 * 1024;
constexpr std::size_t kTinyMessage = 4 * 1024;

struct ThreadStreams {
    z_stream deflate{};      // large messages
    z_stream deflateSmall{}; // small messages
    z_stream deflateTiny{};  // everyday messages
    z_stream inflate{};
    bool deflateReady = false, deflateSmallReady = false, deflateTinyReady = false, inflateReady = false;
    bool deflateBusy = false, inflateBusy = false;
    ~ThreadStreams()
    {
        if (deflateReady)
            deflateEnd(&deflate);
        if (deflateSmallReady)
            deflateEnd(&deflateSmall);
        if (deflateTinyReady)
            deflateEnd(&deflateTiny);
        if (inflateReady)
            inflateEnd(&inflate);
    }
};
thread_local ThreadStreams t_streams;

// Feeds pieces of the plain body to a level-1 deflate stream that appends to out.
class Deflater {
public:
    Deflater(std::string &out, std::size_t plainSize) : out_(out)
    {
        ThreadStreams &t = t_streams;
        const bool tiny = plainSize < kTinyMessage, small = plainSize < kSmallMessage;
        const int memLevel = small ? 4 : 8;
        const int strategy = tiny ? Z_FIXED : Z_DEFAULT_STRATEGY;
        if (!t.deflateBusy) {
            t.deflateBusy = true;
            shared_ = true;
            z_stream &zs = tiny ? t.deflateTiny : small ? t.deflateSmall : t.deflate;
            bool &ready = tiny ? t.deflateTinyReady : small ? t.deflateSmallReady : t.deflateReady;
            if (ready) {
                deflateReset(&zs);
            } else {
                std::memset(&zs, 0, sizeof zs);
                if (deflateInit2(&zs, 1, Z_DEFLATED, 15, memLevel, strategy) != Z_OK) {
                    t.deflateBusy = false;
                    throw Error("the compressor cannot be started");
                }
                ready = true;
            }
            zp_ = &zs;
        } else {
            std::memset(&own_, 0, sizeof own_);
            if (deflateInit2(&own_, 1, Z_DEFLATED, 15, memLevel, strategy) != Z_OK)
                throw Error("the compressor cannot be started");
            zp_ = &own_;
        }
    }
    ~Deflater()
    {
        if (shared_)
            t_streams.deflateBusy = false;
        else
            deflateEnd(&own_);
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    void feed(const void *data, std::size_t n) { run(data, n, Z_NO_FLUSH); }
    void finish() { run(nullptr, 0, Z_FINISH); }

private:
    void run(const void *data, std::size_t n, int flush)
    {
        const auto *p = static_cast<const Bytef *>(data);
        do {
            // zlib counts in 32-bit units; feed large blocks in slices.
            const uInt slice = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
            zp_->next_in = const_cast<Bytef *>(p);
            zp_->avail_in = slice;
            const int f = (slice == n) ? flush : Z_NO_FLUSH;
            for (;;) {
                std::size_t room = deflateBound(zp_, zp_->avail_in) + 64;
                std::size_t old = out_.size();
                reserveBlock(out_, old + room);
                out_.resize(old + room);
                zp_->next_out = reinterpret_cast<Bytef *>(out_.data() + old);
                zp_->avail_out = static_cast<uInt>(room);
                int rc = deflate(zp_, f);
                out_.resize(old + room - zp_->avail_out);
                if (rc == Z_STREAM_END)
                    break;
                if (rc != Z_OK && rc != Z_BUF_ERROR)
                    throw Error("compression failed: " + zlibText(*zp_, rc));
                if (zp_->avail_in == 0 && (f != Z_FINISH) && zp_->avail_out != 0)
                    break;
            }
            p += slice;
            n -= slice;
        } while (n > 0);
    }

    std::string &out_;
    z_stream own_{};
    z_stream *zp_ = nullptr;
    bool shared_ = false;
};

// Thrown by the fast inflater on anything but a clean stream: the message
// is read again with zlib, whose texts are the ones reported.
struct FastInflateFailed {};

// Reads the plain body of a large message with ISA-L's inflate, which is
// several times faster than zlib's on large bodies.
class FastInflater {
public:
    explicit FastInflater(std::string_view in) : st_(std::make_unique<inflate_state>())
    {
        isal_inflate_init(st_.get());
        st_->crc_flag = ISAL_ZLIB; // header and checksum checked
        st_->next_in = reinterpret_cast<std::uint8_t *>(const_cast<char *>(in.data()));
        st_->avail_in = static_cast<std::uint32_t>(std::min<std::size_t>(in.size(), UINT32_MAX));
        rest_ = in.size() - st_->avail_in;
    }

    std::size_t read(char *dst, std::size_t n)
    {
        std::size_t got = 0;
        while (got < n && !ended_) {
            const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(n - got, 1u << 30));
            st_->next_out = reinterpret_cast<std::uint8_t *>(dst + got);
            st_->avail_out = want;
            const std::uint32_t inBefore = st_->avail_in;
            if (isal_inflate(st_.get()) != ISAL_DECOMP_OK)
                throw FastInflateFailed{};
            const std::uint32_t produced = want - st_->avail_out;
            got += produced;
            if (st_->block_state == ISAL_BLOCK_FINISH) {
                ended_ = true;
                break;
            }
            if (st_->avail_in == 0 && st_->avail_out != 0) {
                if (rest_ == 0)
                    throw FastInflateFailed{}; // input ends inside the stream
                const std::size_t take = std::min<std::size_t>(rest_, UINT32_MAX);
                st_->avail_in = static_cast<std::uint32_t>(take);
                rest_ -= take;
            } else if (produced == 0 && inBefore == st_->avail_in) {
                throw FastInflateFailed{}; // no progress
            }
        }
        return got;
    }
    bool ended() const { return ended_; }

private:
    std::unique_ptr<inflate_state> st_;
    std::size_t rest_ = 0;
    bool ended_ = false;
};

// Reads the plain body field by field straight out of the zlib stream, so a
// large Data block is inflated once, into its own string.
class Inflater {
public:
    explicit Inflater(std::string_view in)
    {
        ThreadStreams &t = t_streams;
        if (!t.inflateBusy) {
            t.inflateBusy = true;
            shared_ = true;
            if (t.inflateReady) {
                inflateReset(&t.inflate);
            } else {
                std::memset(&t.inflate, 0, sizeof t.inflate);
                if (inflateInit(&t.inflate) != Z_OK) {
                    t.inflateBusy = false;
                    throw Error("the decompressor cannot be started");
                }
                t.inflateReady = true;
            }
            zp_ = &t.inflate;
        } else {
            std::memset(&own_, 0, sizeof own_);
            if (inflateInit(&own_) != Z_OK)
                throw Error("the decompressor cannot be started");
            zp_ = &own_;
        }
        z_stream &zs_ = *zp_;
        zs_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
        zs_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
        rest_ = in.size() - zs_.avail_in;
    }
    ~Inflater()
    {
        if (shared_)
            t_streams.inflateBusy = false;
        else
            inflateEnd(&own_);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;

    /// Reads exactly n bytes; returns the number actually available (short
    /// only at the end of the stream).
    std::size_t read(char *dst, std::size_t n)
    {
        std::size_t got = 0;
        while (got < n && !ended_) {
            const uInt want = static_cast<uInt>(std::min<std::size_t>(n - got, 1u << 30));
            zp_->next_out = reinterpret_cast<Bytef *>(dst + got);
            zp_->avail_out = want;
            int rc = inflate(zp_, Z_NO_FLUSH);
            got += want - zp_->avail_out;
            if (rc == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (rc == Z_BUF_ERROR && zp_->avail_in == 0 && rest_ > 0) {
                // More input than one 32-bit slice: continue with the next.
                std::size_t take = std::min<std::size_t>(rest_, UINT32_MAX);
                zp_->avail_in = static_cast<uInt>(take);
                rest_ -= take;
                continue;
            }
            if (rc != Z_OK)
                throw EZDecompressionError(zlibText(*zp_, rc));
            if (zp_->avail_in == 0 && zp_->avail_out != 0) {
                if (rest_ > 0) {
                    std::size_t take = std::min<std::size_t>(rest_, UINT32_MAX);
                    zp_->avail_in = static_cast<uInt>(take);
                    rest_ -= take;
                    continue;
                }
                // Input exhausted before the end of the stream.
                throw EZDecompressionError("unexpected end of compressed data");
            }
        }
        return got;
    }
    bool ended() const { return ended_; }

private:
    z_stream own_{};
    z_stream *zp_ = nullptr;
    bool shared_ = false;
    std::size_t rest_ = 0;
    bool ended_ = false;
};

} // namespace

void TRemoteCommand::SaveToStream(std::string &out) const
{
    SaveToStreamWithData(out, std::vector<std::string_view>{std::string_view(Data)});
}

void TRemoteCommand::SaveToStreamWithData(std::string &out, const std::vector<std::string_view> &pieces) const
{
    out.clear();
    std::size_t dataSize = 0;
    for (auto p : pieces)
        dataSize += p.size();
    const std::size_t plainSize = 40 + 2 + Password.size() + dataSize + ExtraData.size() + ConnectionName.size()
                                  + 1 + 4 + MessageText.size() + 1 + Version.size();
    reserveBlock(out, std::max<std::size_t>(kMinMessageSize, plainSize / 3 + 64));
    out.resize(4);
    putLe32(out.data(), static_cast<std::uint32_t>(headerValue() - Data.size() + dataSize));

    Deflater z(out, plainSize);
    char len[4];
    auto field = [&](const void *p, std::size_t n) {
        putLe32(len, static_cast<std::uint32_t>(n));
        z.feed(len, 4);
        if (n)
            z.feed(p, n);
    };
    char code[2] = {static_cast<char>(CommandCode & 0xFF), static_cast<char>((CommandCode >> 8) & 0xFF)};
    field(code, 2);
    field(Password.data(), Password.size());
    putLe32(len, static_cast<std::uint32_t>(dataSize));
    z.feed(len, 4);
    for (auto p : pieces)
        if (!p.empty())
            z.feed(p.data(), p.size());
    field(ExtraData.data(), ExtraData.size());
    field(ConnectionName.data(), ConnectionName.size());
    field(&StatusFlag, 1);
    char iv[4];
    putLe32(iv, static_cast<std::uint32_t>(IntValue));
    field(iv, 4);
    field(MessageText.data(), MessageText.size());
    field(&Option, 1);
    field(kProtocolVersion, std::strlen(kProtocolVersion));
    z.finish();

    if (out.size() < kMinMessageSize)
        out.resize(kMinMessageSize, '\0');
}

namespace {

// Raw deflate of plain at level 1, ended by a sync flush (more follows) or
// by the last block (finish). ISA-L's level 1 is several times faster than
// zlib's on large pieces; both write the same format.
std::string rawDeflate(std::string_view plain, bool finish)
{
    if (plain.size() >= kFastMinimum) {
        isal_zstream zs;
        isal_deflate_init(&zs);
        std::vector<std::uint8_t> level(ISAL_DEF_LVL1_DEFAULT);
        zs.level = 1;
        zs.level_buf = level.data();
        zs.level_buf_size = static_cast<std::uint32_t>(level.size());
        zs.gzip_flag = IGZIP_DEFLATE;
        zs.end_of_stream = finish ? 1 : 0;
        zs.flush = finish ? NO_FLUSH : SYNC_FLUSH;
        zs.next_in = reinterpret_cast<std::uint8_t *>(const_cast<char *>(plain.data()));
        zs.avail_in = static_cast<std::uint32_t>(plain.size());
        std::string out(plain.size() + plain.size() / 8 + 4096, '\0');
        std::size_t done = 0;
        for (;;) {
            zs.next_out = reinterpret_cast<std::uint8_t *>(out.data() + done);
            zs.avail_out = static_cast<std::uint32_t>(out.size() - done);
            if (isal_deflate(&zs) != COMP_OK)
                throw Error("compression failed");
            done = out.size() - zs.avail_out;
            const bool complete = zs.avail_in == 0 && (finish ? zs.internal_state.state == ZSTATE_END : zs.avail_out > 0);
            if (complete)
                break;
            out.resize(out.size() * 2);
        }
        out.resize(done);
        out.shrink_to_fit(); // a piece is kept until the whole answer is sent
        return out;
    }
    z_stream zs{};
    if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Error("the compressor cannot be started");
    std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())) + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = reinterpret_cast<Bytef *>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, finish ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = finish ? rc == Z_STREAM_END : (rc == Z_OK && zs.avail_in == 0 && zs.avail_out > 0);
    out.resize(out.size() - zs.avail_out);
    out.shrink_to_fit(); // a piece is kept until the whole answer is sent
    deflateEnd(&zs);
    if (!ok)
        throw Error("compression failed");
    return out;
}

std::uint32_t adlerOf(std::string_view plain)
{
    return static_cast<std::uint32_t>(
        adler32_z(1, reinterpret_cast<const Bytef *>(plain.data()), static_cast<z_size_t>(plain.size())));
}

} // namespace

DeflateSegment deflateSegment(std::string_view plain)
{
    DeflateSegment s;
    s.bytes = rawDeflate(plain, false);
    s.adler = adlerOf(plain);
    s.plainSize = plain.size();
    return s;
}

void TRemoteCommand::SaveToStreamWithSegments(std::string &out, std::string_view dataHead,
                                              const std::vector<DeflateSegment> &segments) const
{
    std::size_t dataSize = dataHead.size();
    std::size_t compressed = 0;
    for (const auto &s : segments) {
        dataSize += s.plainSize;
        compressed += s.bytes.size();
    }
    char len[4];
    auto field = [&](std::string &to, const void *p, std::size_t n) {
        putLe32(len, static_cast<std::uint32_t>(n));
        to.append(len, 4);
        to.append(static_cast<const char *>(p), n);
    };
    // The fields before the data, and the data's head.
    std::string before;
    char code[2] = {static_cast<char>(CommandCode & 0xFF), static_cast<char>((CommandCode >> 8) & 0xFF)};
    field(before, code, 2);
    field(before, Password.data(), Password.size());
    putLe32(len, static_cast<std::uint32_t>(dataSize));
    before.append(len, 4);
    before.append(dataHead);
    // The fields after it.
    std::string after;
    field(after, ExtraData.data(), ExtraData.size());
    field(after, ConnectionName.data(), ConnectionName.size());
    field(after, &StatusFlag, 1);
    char iv[4];
    putLe32(iv, static_cast<std::uint32_t>(IntValue));
    field(after, iv, 4);
    field(after, MessageText.data(), MessageText.size());
    field(after, &Option, 1);
    field(after, kProtocolVersion, std::strlen(kProtocolVersion));

    const std::string first = rawDeflate(before, false);
    const std::string last = rawDeflate(after, true);
    out.clear();
    out.reserve(4 + 2 + first.size() + compressed + last.size() + 4);
    out.resize(4);
    putLe32(out.data(), static_cast<std::uint32_t>(headerValue() - Data.size() + dataSize));
    out += "\x78\x01"; // zlib header: deflate, 32K window, fastest
    out += first;
    uLong adler = adlerOf(before);
    for (const auto &s : segments) {
        out += s.bytes;
        adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.plainSize));
    }
    out += last;
    adler = adler32_combine(adler, adlerOf(after), static_cast<z_off_t>(after.size()));
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((adler >> shift) & 0xFF));
    if (out.size() < kMinMessageSize)
        out.resize(kMinMessageSize, '\0');
}

namespace {

// Pieces of a data block handed to a sink: small enough to be read while
// they are still in the cache.
constexpr std::size_t kHandOutPiece = 256u << 10;
// From this size on, the sink reads on a thread of its own while the next
// pieces are inflated.
constexpr std::size_t kSideBySideMinimum = 4u << 20;

// Hands a data block of size bytes to sink, piece by piece; returns whether
// the sink took all of it.
template <typename Reader>
bool handOut(Reader &z, std::size_t size, DataSink &sink, const char *what)
{
    std::string piece(std::min(size, kHandOutPiece), '\0');
    bool open = sink.begin(size);
    for (std::size_t done = 0; done < size;) {
        const std::size_t step = std::min(size - done, piece.size());
        if (z.read(piece.data(), step) != step)
            throw EMessageError(std::string("the message ends inside its ") + what);
        done += step;
        if (open)
            open = sink.piece(std::string_view(piece.data(), step));
    }
    return open;
}

// The same with inflating and reading side by side: this thread inflates
// into a ring of a few pieces, another hands them to the sink in order.
template <typename Reader>
bool handOutSideBySide(Reader &z, std::size_t size, DataSink &sink, const char *what)
{
    constexpr std::size_t kSlots = 4;
    std::array<std::string, kSlots> slot;
    std::array<std::size_t, kSlots> length{};
    for (std::string &s : slot)
        s.resize(kHandOutPiece);
    std::mutex m;
    std::condition_variable cv;
    std::size_t produced = 0, consumed = 0;
    bool finished = false;
    bool open = sink.begin(size);
    std::exception_ptr failure;
    auto consume = [&] {
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            cv.wait(lk, [&] { return consumed < produced || finished; });
            if (consumed == produced)
                return;
            const std::size_t i = consumed % kSlots;
            lk.unlock();
            try {
                if (open)
                    open = sink.piece(std::string_view(slot[i].data(), length[i]));
            } catch (...) {
                failure = std::current_exception();
                open = false;
            }
            lk.lock();
            ++consumed;
            cv.notify_all();
        }
    };
    std::thread reader;
    try {
        reader = std::thread(consume);
    } catch (const std::system_error &) {
        // No thread to be had: one after the other, on this one.
        std::string rest;
        for (std::size_t done = 0; done < size;) {
            const std::size_t step = std::min(size - done, kHandOutPiece);
            rest.resize(step);
            if (z.read(rest.data(), step) != step)
                throw EMessageError(std::string("the message ends inside its ") + what);
            done += step;
            if (open)
                open = sink.piece(rest);
        }
        return open;
    }
    auto stop = [&] {
        {
            std::lock_guard<std::mutex> lk(m);
            finished = true;
        }
        cv.notify_all();
        reader.join();
    };
    try {
        for (std::size_t done = 0; done < size;) {
            {
                std::unique_lock<std::mutex> lk(m);
                cv.wait(lk, [&] { return produced - consumed < kSlots; });
            }
            const std::size_t i = produced % kSlots;
            const std::size_t step = std::min(size - done, kHandOutPiece);
            if (z.read(slot[i].data(), step) != step)
                throw EMessageError(std::string("the message ends inside its ") + what);
            length[i] = step;
            done += step;
            {
                std::lock_guard<std::mutex> lk(m);
                ++produced;
            }
            cv.notify_all();
        }
    } catch (...) {
        stop();
        throw;
    }
    stop();
    if (failure)
        std::rethrow_exception(failure);
    return open;
}

// Reads the fields. With a sink, the data block goes to it piece by piece
// instead of into m.Data; returns whether the sink took all of it.
template <typename Reader>
bool loadFields(TRemoteCommand &m, Reader &z, std::string_view message, std::size_t maxPlainBytes,
                DataSink *sink = nullptr)
{
    // Deflate packs at most about 1032 bytes into one, so a block longer than
    // that factor of the compressed body is a lie, whatever it says.
    const std::size_t canHold = (message.size() - 4) * 1040 + 4096;
    std::size_t budget = maxPlainBytes;

    auto readLen = [&](const char *what, bool optional = false) -> std::int64_t {
        char b[4];
        std::size_t got = z.read(b, 4);
        if (got != 4 && optional)
            return -1;
        if (got != 4)
            throw EMessageError(std::string("the message ends before the length of its ") + what);
        auto u = static_cast<std::uint32_t>(static_cast<unsigned char>(b[0]) | (static_cast<unsigned char>(b[1]) << 8)
                                            | (static_cast<unsigned char>(b[2]) << 16)
                                            | (std::uint32_t(static_cast<unsigned char>(b[3])) << 24));
        return u;
    };
    bool taken = false;
    auto readBlock = [&](const char *what, std::string &dst, DataSink *to = nullptr) {
        std::int64_t n = readLen(what);
        dst.clear();
        if (n == 0)
            return;
        const auto size = static_cast<std::size_t>(n);
        if (size > canHold)
            throw EMessageError(std::string("the message declares a ") + what + " of " + std::to_string(size)
                                + " bytes, more than its compressed body can hold");
        if (size > budget)
            throw EMessageTooLarge(std::string("the ") + what + " of the message is " + std::to_string(size)
                                   + " bytes, more than the " + std::to_string(maxPlainBytes)
                                   + " bytes accepted for a whole message");
        budget -= size;
        if (to) {
            taken = size >= kSideBySideMinimum ? handOutSideBySide(z, size, *to, what) : handOut(z, size, *to, what);
            return;
        }
        // Room for what the body will likely hold (rowsets pack about tenfold),
        // grown by doubling beyond that; memory is touched a step at a time
        // as the data comes out, so a lying length costs little.
        dst.reserve(std::min(size, std::max<std::size_t>(16 * (message.size() - 4), 1u << 20)));
        std::size_t done = 0;
        while (done < size) {
            std::size_t step = std::min<std::size_t>(size - done, 1u << 20);
            if (done + step > dst.capacity())
                dst.reserve(std::min(size, std::max(done + step, dst.capacity() * 2)));
            dst.resize(done + step);
            std::size_t got = z.read(dst.data() + done, step);
            done += got;
            if (got != step) {
                dst.clear();
                throw EMessageError(std::string("the message ends inside its ") + what);
            }
        }
    };
    // A fixed-size field takes exactly its size, whatever its prefix says.
    auto readFixed = [&](const char *what, void *dst, std::size_t size) {
        readLen(what);
        if (z.read(static_cast<char *>(dst), size) != size)
            throw EMessageError(std::string("the message ends inside its ") + what);
    };

    unsigned char code[2];
    readFixed("command code", code, 2);
    m.CommandCode = static_cast<std::int16_t>(code[0] | (code[1] << 8));
    readBlock("password", m.Password);
    readBlock("data block", m.Data, sink);
    readBlock("extra data block", m.ExtraData);
    readBlock("connection name", m.ConnectionName);
    readFixed("status flag", &m.StatusFlag, 1);
    unsigned char iv[4];
    readFixed("integer value", iv, 4);
    m.IntValue = static_cast<std::int32_t>(iv[0] | (iv[1] << 8) | (iv[2] << 16) | (std::uint32_t(iv[3]) << 24));
    readBlock("message text", m.MessageText);
    readFixed("option", &m.Option, 1);
    m.HasVersion = false;
    if (!z.ended()) {
        // The version is informative only: what is there is taken.
        std::int64_t n = readLen("version", true);
        if (n >= 0) {
            std::string v(static_cast<std::size_t>(std::min<std::int64_t>(n, 4096)), '\0');
            v.resize(z.read(v.data(), v.size()));
            m.Version = std::move(v);
            m.HasVersion = true;
        }
    }
    if (!taken)
        return false;
    // The data block was handed out before the stream's checksum came: it
    // counts only once the stream has ended, checksum and all.
    char rest[64];
    for (int i = 0; i < 16 && !z.ended(); ++i)
        z.read(rest, sizeof rest);
    return z.ended() && sink->end();
}

} // namespace

void TRemoteCommand::LoadFromStream(std::string_view message, std::size_t maxPlainBytes)
{
    if (message.size() < 4)
        throw EMessageError("the message is shorter than its header");
    if (message.size() >= kFastMinimum) {
        try {
            FastInflater fast(message.substr(4));
            loadFields(*this, fast, message, maxPlainBytes);
            return;
        } catch (const FastInflateFailed &) {
            // Read again with zlib, which names what is wrong.
        } catch (const EMessageError &) {
            // The same: a damaged stream is reported in zlib's words.
        }
    }
    Inflater z(message.substr(4));
    loadFields(*this, z, message, maxPlainBytes);
}

bool TRemoteCommand::LoadFromStreamInto(std::string_view message, DataSink &sink, std::size_t maxPlainBytes)
{
    if (message.size() < 4)
        return false;
    try {
        if (message.size() >= kFastMinimum) {
            FastInflater fast(message.substr(4));
            return loadFields(*this, fast, message, maxPlainBytes, &sink);
        }
        Inflater z(message.substr(4));
        return loadFields(*this, z, message, maxPlainBytes, &sink);
    } catch (const FastInflateFailed &) {
    } catch (const Error &) {
        // LoadFromStream reads it again and says what is wrong.
    }
    return false;
}

std::string toWireText(std::string_view utf8)
{
    return common::utf8ToGbk(utf8);
}

std::string fromWireText(std::string_view gbk)
{
    try {
        return common::gbkToUtf8(gbk);
    } catch (const common::CodePageError &) {
        // Keep what converts; mark each byte that does not.
        std::string out;
        std::size_t i = 0;
        while (i < gbk.size()) {
            unsigned char c = static_cast<unsigned char>(gbk[i]);
            std::size_t len = (c >= 0x81 && c <= 0xFE && i + 1 < gbk.size()) ? 2 : 1;
            try {
                out += common::gbkToUtf8(gbk.substr(i, len));
            } catch (const common::CodePageError &) {
                out += "\xEF\xBF\xBD";
                len = 1;
            }
            i += len;
        }
        return out;
    }
}

std::string TRemoteCommand::messageUtf8() const
{
    return fromWireText(MessageText);
}

} // namespace vv
