/*
 * Stores rowset cells column by column. Each column keeps a fixed-width slot per row and one
 * bitmap word of NULL bits per 64 rows. Text-like kinds also keep an arena of length-prefixed
 * bytes, and their 4-byte slot holds the entry's offset. reset fixes each column's natural kind,
 * slot width and arena flag. appendNullRows grows slots and bitmaps before set, setText or
 * appendRowFrom write into them, and keepRows compacts every column in one pass. Buffers get their
 * memory from resizeBlock.
 */
#include "vererived/rowstore.h"

#include "vererived/dataset.h"
#include "vererived/rowset_internal.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace vv {

// Both sizes at or above 1 MiB: mremap moves the pages. Crossing the threshold either way:
// allocate the new kind of block, copy the used bytes, then release the old one with its matching
// call. Both below: realloc. Example: growing a 768 KiB heap block to 1.5 MiB maps 1.5 MiB, copies
// the used bytes and frees the heap block.
void *resizeBlock(void *p, std::size_t from, std::size_t to, std::size_t used)
{
#ifdef __linux__
    // The same test on from and to picks the release call for the old block, so callers must pass
    // the capacity the block was made with.
    constexpr std::size_t kMapped = std::size_t(1) << 20;
    const std::size_t page = 4096;
    // Mappings are sized in whole pages, e.g. 1,050,000 bytes rounds to 1,052,672 (257 pages);
    // munmap and mremap get the same rounded length.
    auto round = [&](std::size_t n) { return (n + page - 1) / page * page; };
    const bool wasMapped = from >= kMapped, willMap = to >= kMapped;
    if (wasMapped || willMap) {
        if (to == 0) {
            munmap(p, round(from));
            return nullptr;
        }
        if (wasMapped && willMap) {
            void *q = mremap(p, round(from), round(to), MREMAP_MAYMOVE);
            if (q == MAP_FAILED)
                throw std::bad_alloc();
            return q;
        }
        void *q = willMap ? mmap(nullptr, round(to), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                          : std::malloc(to);
        if (q == MAP_FAILED || !q)
            throw std::bad_alloc();
        // Only bytes in use are copied, capped at the new size, so a shrink keeps the prefix that
        // fits.
        if (used)
            std::memcpy(q, p, std::min(used, to));
        if (wasMapped)
            munmap(p, round(from));
        else
            std::free(p);
        return q;
    }
#endif
    (void)used;
    // Below the threshold, or off Linux, zero frees and anything else is realloc, which copies the
    // contents itself, so used is not needed.
    if (to == 0) {
        std::free(p);
        return nullptr;
    }
    void *q = std::realloc(p, to);
    if (!q)
        throw std::bad_alloc();
    return q;
}

namespace {

// Slots are packed bytes, so memcpy reads 8-byte values at any alignment.
template <typename T>
T load(const unsigned char *p) noexcept
{
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
void store(unsigned char *p, T v) noexcept
{
    std::memcpy(p, &v, sizeof v);
}

// These kinds keep their value as text in the column arena; all other kinds fit in the slot.
bool isArenaKind(VarType t) noexcept
{
    return t == VarType::String || t == VarType::Decimal || t == VarType::Bytes || t == VarType::Guid;
}

// The 4-byte default also covers arena kinds, whose slot is a 32-bit arena offset, and Int8, Int16
// and Bool, which are stored widened to 32 bits.
std::uint8_t slotSize(VarType t) noexcept
{
    switch (t) {
    case VarType::Int64:
    case VarType::UInt64:
    case VarType::Currency:
    case VarType::Double:
    case VarType::DateTime: return 8;
    default: return 4;
    }
}

} // namespace

// Drops all rows; a column's layout depends only on its natural kind.
void RowStore::reset(const std::vector<Column> &columns)
{
    cols_.clear();
    cols_.resize(columns.size());
    rows_ = 0;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // The column's own kind: what parsing or converting any value for it gives.
        cols_[i].natural = rowsetimpl::typeInfo(columns[i].type).natural;
        cols_[i].slot = slotSize(cols_[i].natural);
        cols_[i].arena = isArenaKind(cols_[i].natural);
    }
}

// Appends a new arena entry and points the row's slot at it; old entries are never reused, so
// overwriting a cell grows the arena. Offsets are 32-bit, hence the limit, which counts up to 10
// length bytes.
void RowStore::putText(ColumnData &c, std::size_t row, std::string_view s)
{
    const std::size_t at = c.text.size();
    if (at + s.size() + 10 > UINT32_MAX)
        throw Error("A column of the rowset holds more than 4 GB of values.");
    unsigned char len[10];
    std::size_t n = 0;
    std::size_t v = s.size();
    // Seven bits per byte, low bits first, top bit set while more follow. Example: length 300
    // gives 0xAC, 0x02.
    do {
        len[n++] = static_cast<unsigned char>((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v);
    // One grow for both pieces, so the two appends cannot each reallocate.
    c.text.grow(n + s.size());
    c.text.append(reinterpret_cast<const char *>(len), n);
    c.text.append(s.data(), s.size());
    store<std::uint32_t>(c.slots.data() + row * 4, static_cast<std::uint32_t>(at));
}

// Returns a view into the arena, which a later putText on the same column can invalidate by
// reallocating.
std::string_view RowStore::textAt(const ColumnData &c, std::size_t row) noexcept
{
    const char *p = c.text.data() + load<std::uint32_t>(c.slots.data() + row * 4);
    std::size_t len = 0;
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(*p++);
        len |= static_cast<std::size_t>(b & 0x7F) << shift;
        if (!(b & 0x80))
            break;
    }
    return {p, len};
}

// The bitmap is checked first, so a NULL cell's slot is never read; small integer kinds are
// narrowed back from their widened slot.
Variant RowStore::get(std::size_t row, std::size_t col) const
{
    const ColumnData &c = cols_[col];
    if (isNull(row, col))
        return Variant::null();
    const unsigned char *p = c.slots.data() + row * c.slot;
    switch (c.natural) {
    case VarType::Int8: return Variant(static_cast<std::int8_t>(load<std::int32_t>(p)));
    case VarType::Int16: return Variant(static_cast<std::int16_t>(load<std::int32_t>(p)));
    case VarType::Int32: return Variant(static_cast<int>(load<std::int32_t>(p)));
    case VarType::UInt8: return Variant(static_cast<std::uint8_t>(load<std::uint32_t>(p)));
    case VarType::UInt16: return Variant(static_cast<std::uint16_t>(load<std::uint32_t>(p)));
    case VarType::UInt32: return Variant(static_cast<unsigned>(load<std::uint32_t>(p)));
    case VarType::Bool: return Variant(load<std::uint32_t>(p) != 0);
    case VarType::Single: return Variant(load<float>(p));
    case VarType::Int64: return Variant(static_cast<long long>(load<std::int64_t>(p)));
    case VarType::UInt64: return Variant(static_cast<unsigned long long>(load<std::uint64_t>(p)));
    case VarType::Currency: return Variant::currency(load<std::int64_t>(p));
    case VarType::Double: return Variant(load<double>(p));
    case VarType::DateTime: return Variant::dateTime(load<double>(p));
    case VarType::String: return Variant(std::string(textAt(c, row)));
    case VarType::Decimal: return Variant::decimal(std::string(textAt(c, row)));
    case VarType::Bytes: return Variant::bytes(std::string(textAt(c, row)));
    case VarType::Guid: return Variant::guid(std::string(textAt(c, row)));
    // Natural kinds without a slot encoding read as Null.
    default: return Variant::null();
    }
}

void RowStore::getRow(std::size_t row, std::vector<Variant> &out) const
{
    out.resize(cols_.size());
    for (std::size_t c = 0; c < cols_.size(); ++c)
        out[c] = get(row, c);
}

// An empty value only sets the NULL bit and leaves the slot as is. A value of the natural kind
// stores its raw field; others are converted, e.g. the string "12" into an Int32 column goes
// through toInt64 and is then cut to 32 bits.
void RowStore::set(std::size_t row, std::size_t col, const Variant &v)
{
    ColumnData &c = cols_[col];
    if (v.isEmpty()) {
        markNull(c, row, true);
        return;
    }
    unsigned char *p = c.slots.data() + row * c.slot;
    const bool same = v.type() == c.natural;
    switch (c.natural) {
    case VarType::Int8:
    case VarType::Int16:
    case VarType::Int32: store<std::int32_t>(p, static_cast<std::int32_t>(same ? v.rawInt() : v.toInt64())); break;
    case VarType::UInt8:
    case VarType::UInt16:
    case VarType::UInt32: store<std::uint32_t>(p, static_cast<std::uint32_t>(same ? v.rawInt() : v.toInt64())); break;
    case VarType::Bool: store<std::uint32_t>(p, v.toBool() ? 1 : 0); break;
    case VarType::Single: store<float>(p, static_cast<float>(same ? v.rawDouble() : v.toDouble())); break;
    case VarType::Int64:
    case VarType::Currency: store<std::int64_t>(p, same ? v.rawInt() : v.toInt64()); break;
    case VarType::UInt64: store<std::uint64_t>(p, same ? v.rawUInt() : static_cast<std::uint64_t>(v.toInt64())); break;
    case VarType::Double:
    case VarType::DateTime: store<double>(p, same ? v.rawDouble() : v.toDouble()); break;
    // Arena kinds: any text-like value is stored by its raw string, even across kinds (a String
    // into a Guid column); other kinds are stored as their text form.
    default:
        if (same || v.type() == VarType::String || v.type() == VarType::Decimal || v.type() == VarType::Bytes ||
            v.type() == VarType::Guid)
            putText(c, row, v.rawString());
        else
            putText(c, row, v.toString());
        break;
    }
    // The NULL bit is cleared last, so a throw from putText leaves the cell's NULL state
    // unchanged.
    markNull(c, row, false);
}

// The row must already exist. String columns skip parsing; for other kinds a parse failure returns
// false and leaves the cell untouched.
bool RowStore::setText(std::size_t row, std::size_t col, const Column &column, std::string_view text)
{
    ColumnData &c = cols_[col];
    if (c.natural == VarType::String) { // texts are stored as they stand
        putText(c, row, text);
        markNull(c, row, false);
        return true;
    }
    Variant v;
    if (!rowsetimpl::parseValueText(column, text, v))
        return false;
    set(row, col, v);
    return true;
}

// Values beyond the width are ignored; columns with no value keep theirs.
void RowStore::setRow(std::size_t row, const std::vector<Variant> &values)
{
    for (std::size_t c = 0; c < cols_.size() && c < values.size(); ++c)
        set(row, c, values[c]);
}

// The bitmap needs ceil((rows+n)/64) words, e.g. 63 rows plus 2 need 2 words. Each new bit is set
// explicitly, whatever the last existing word held.
void RowStore::appendNullRows(std::size_t n)
{
    const std::size_t words = (rows_ + n + 63) / 64;
    for (ColumnData &c : cols_) {
        c.slots.extend(n * c.slot);
        if (c.nulls.size() < words)
            c.nulls.extend(words - c.nulls.size());
        for (std::size_t r = rows_; r < rows_ + n; ++r)
            markNull(c, r, true);
    }
    rows_ += n;
}

// Both stores must have the same columns. Arena values pass through a view of other's arena and
// are re-appended here; fixed slots are copied bytewise. The new row starts NULL, so columns NULL
// in other stay NULL.
void RowStore::appendRowFrom(const RowStore &other, std::size_t row)
{
    const std::size_t to = rows_;
    appendNullRows(1);
    for (std::size_t i = 0; i < cols_.size(); ++i) {
        if (other.isNull(row, i))
            continue;
        ColumnData &c = cols_[i];
        const ColumnData &o = other.cols_[i];
        if (c.arena)
            putText(c, to, textAt(o, row));
        else
            std::memcpy(c.slots.data() + to * c.slot, o.slots.data() + row * o.slot, c.slot);
        markNull(c, to, false);
    }
}

// One stable pass: out trails r, so each move goes to a lower or equal index and no row is
// overwritten before it is read. Rows beyond keep's size are kept. Arena bytes of dropped rows
// stay; only slots and bitmaps shrink.
void RowStore::keepRows(const std::vector<bool> &keep)
{
    std::size_t out = 0;
    for (std::size_t r = 0; r < rows_; ++r) {
        if (r < keep.size() && !keep[r])
            continue;
        if (out != r)
            for (std::size_t i = 0; i < cols_.size(); ++i) {
                ColumnData &c = cols_[i];
                std::memmove(c.slots.data() + out * c.slot, c.slots.data() + r * c.slot, c.slot);
                // Row r's bit is read before out's bit is written; out < r, so they may share a
                // word but never a bit.
                markNull(c, out, isNull(r, i));
            }
        ++out;
    }
    for (ColumnData &c : cols_) {
        c.slots.resize(out * c.slot);
        c.nulls.resize((out + 63) / 64);
    }
    rows_ = out;
}

// Builds a full mask so erasure reuses the one compaction path; row must be below rowCount.
void RowStore::eraseRow(std::size_t row)
{
    std::vector<bool> keep(rows_, true);
    keep[row] = false;
    keepRows(keep);
}

// Arena estimate: average arena bytes per row so far, times the target, plus 5% and 64 bytes.
// Example: 1,000 rows holding 20,000 bytes, reserving 10,000 rows, gives 210,064. An empty store
// reserves no arena.
void RowStore::reserveScaled(std::size_t rows)
{
    if (rows <= rows_)
        return;
    for (ColumnData &c : cols_) {
        c.slots.reserve(rows * c.slot);
        c.nulls.reserve((rows + 63) / 64);
        if (c.arena && rows_ > 0) {
            const double perRow = static_cast<double>(c.text.size()) / static_cast<double>(rows_);
            c.text.reserve(static_cast<std::size_t>(perRow * static_cast<double>(rows) * 1.05) + 64);
        }
    }
}

// Counts bytes in use, not capacity; each bitmap word is 8 bytes.
std::size_t RowStore::bytesUsed() const noexcept
{
    std::size_t n = 0;
    for (const ColumnData &c : cols_)
        n += c.slots.size() + c.nulls.size() * 8 + c.text.size();
    return n;
}

} // namespace vv
