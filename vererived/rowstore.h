#pragma once
// The current values of a rowset, column by column. Each column keeps one
// slot per row: 4 bytes for the small numbers, booleans and singles, 8 for
// the large numbers, doubles, currency and dates, and for texts, decimals,
// GUIDs and bytes a 4-byte place in the column's arena, where the value is
// stored after its length. NULLs are bits. A million rows of fourteen
// columns take about a third of the memory that a value object per cell
// did, and loading writes far fewer bytes.
//
// Every non-NULL cell holds the column's own kind of value (its natural
// Variant type); callers convert before they store.

#include "vererived/rowset.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vv {

/// A growable array of plain values on malloc/realloc: large arrays grow
/// without being copied (the C library moves their pages), and capacity
/// that is never written costs no memory.
/// Moves a block of capacity `from` bytes (of which `used` are in use) to
/// one of `to` bytes; 0 frees it. Blocks of a megabyte or more are mappings
/// of their own, grown and shrunk by moving their pages rather than their
/// bytes: growing a large column never needs it twice in memory. Smaller
/// ones live on the heap.
void *resizeBlock(void *p, std::size_t from, std::size_t to, std::size_t used);

template <typename T>
class PodBuffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    PodBuffer() = default;
    PodBuffer(const PodBuffer &o) { *this = o; }
    PodBuffer(PodBuffer &&o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) { o.p_ = nullptr, o.size_ = o.cap_ = 0; }
    PodBuffer &operator=(const PodBuffer &o)
    {
        if (this != &o) {
            size_ = 0;
            reserve(o.size_);
            if (o.size_)
                std::memcpy(p_, o.p_, o.size_ * sizeof(T));
            size_ = o.size_;
        }
        return *this;
    }
    PodBuffer &operator=(PodBuffer &&o) noexcept
    {
        std::swap(p_, o.p_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
        return *this;
    }
    ~PodBuffer() { resizeBlock(p_, cap_ * sizeof(T), 0, 0); }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return cap_; }
    T *data() noexcept { return p_; }
    const T *data() const noexcept { return p_; }
    T &operator[](std::size_t i) noexcept { return p_[i]; }
    const T &operator[](std::size_t i) const noexcept { return p_[i]; }

    void reserve(std::size_t n)
    {
        if (n <= cap_)
            return;
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        p_ = static_cast<T *>(resizeBlock(p_, cap_ * sizeof(T), n * sizeof(T), size_ * sizeof(T)));
        cap_ = n;
    }
    /// Makes room for n more values, growing by half again when full.
    void grow(std::size_t n)
    {
        if (size_ + n > cap_)
            reserve(std::max(size_ + n, cap_ + cap_ / 2 + 16));
    }
    /// Adds n values (zeroed) and returns the first.
    T *extend(std::size_t n)
    {
        grow(n);
        T *first = p_ + size_;
        std::memset(static_cast<void *>(first), 0, n * sizeof(T));
        size_ += n;
        return first;
    }
    void append(const T *v, std::size_t n)
    {
        grow(n);
        if (n)
            std::memcpy(p_ + size_, v, n * sizeof(T));
        size_ += n;
    }
    void resize(std::size_t n)
    {
        if (n > size_)
            extend(n - size_);
        else
            size_ = n;
    }
    void clear() noexcept { size_ = 0; }
private:
    T *p_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

class RowStore {
public:
    RowStore() = default;
    /// Sets up empty columns of these types.
    void reset(const std::vector<Column> &columns);

    std::size_t rowCount() const noexcept { return rows_; }
    std::size_t width() const noexcept { return cols_.size(); }

    /// The value of a cell (Null for NULL).
    Variant get(std::size_t row, std::size_t col) const;
    bool isNull(std::size_t row, std::size_t col) const noexcept
    {
        return (cols_[col].nulls[row >> 6] >> (row & 63)) & 1;
    }
    /// The values of a row, in column order.
    void getRow(std::size_t row, std::vector<Variant> &out) const;

    /// Stores a value: Null (or unassigned) for NULL, otherwise a value of
    /// the column's own kind.
    void set(std::size_t row, std::size_t col, const Variant &v);
    void setNull(std::size_t row, std::size_t col) noexcept { markNull(cols_[col], row, true); }
    /// Stores the value an attribute text gives for the column; false when
    /// the text is not a value of its type (the cell is then unchanged).
    bool setText(std::size_t row, std::size_t col, const Column &c, std::string_view text);
    /// Stores a row of values (as set does, one per column).
    void setRow(std::size_t row, const std::vector<Variant> &values);

    /// Appends rows whose cells are all NULL.
    void appendNullRows(std::size_t n = 1);
    /// Appends a copy of another store's row (same columns).
    void appendRowFrom(const RowStore &other, std::size_t row);
    /// Removes the rows for which keep is false, keeping the order of the rest.
    void keepRows(const std::vector<bool> &keep);
    void eraseRow(std::size_t row);
    /// Room for this many rows in all, with arenas grown in proportion to
    /// what the rows so far hold.
    void reserveScaled(std::size_t rows);
    /// Bytes held (for measuring).
    std::size_t bytesUsed() const noexcept;

private:
    struct ColumnData {
        VarType natural = VarType::String;
        std::uint8_t slot = 4;  // bytes per row
        bool arena = false;     // slots are places in the arena
        PodBuffer<unsigned char> slots;
        PodBuffer<std::uint64_t> nulls; // bit per row, 1 = NULL
        PodBuffer<char> text;           // arena: length (LEB128) then bytes
    };

    static void markNull(ColumnData &c, std::size_t row, bool null) noexcept
    {
        const std::uint64_t bit = std::uint64_t(1) << (row & 63);
        if (null)
            c.nulls[row >> 6] |= bit;
        else
            c.nulls[row >> 6] &= ~bit;
    }
    static void putText(ColumnData &c, std::size_t row, std::string_view s);
    static std::string_view textAt(const ColumnData &c, std::size_t row) noexcept;

    std::vector<ColumnData> cols_;
    std::size_t rows_ = 0;
};

} // namespace vv
