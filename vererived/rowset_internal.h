#pragma once
// What the rowset's source files share: the format's namespaces, the column
// type table, value parsing and formatting, the document writer's pieces,
// namespace resolution and the shared row data.

#include "vererived/rowset.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace vv::rowsetimpl {

constexpr std::string_view kNsSchema = "uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882";
constexpr std::string_view kNsDatatype = "uuid:C2F41010-65B3-11d1-A29F-00AA00C14882";
constexpr std::string_view kNsRowset = "urn:schemas-microsoft-com:rowset";
constexpr std::string_view kNsRow = "#RowsetSchema";

// No attribute whitespace conversion and no end-of-line normalisation: raw
// TAB/CR/LF inside values must survive.
constexpr unsigned kParseOptions = pugi::parse_cdata | pugi::parse_escapes;

constexpr std::string_view kDocumentStart = "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\r\n"
                                            "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\r\n"
                                            "\txmlns:rs='urn:schemas-microsoft-com:rowset'\r\n"
                                            "\txmlns:z='#RowsetSchema'>\r\n"
                                            "<s:Schema id='RowsetSchema'>\r\n";

struct TypeInfo {
    const char *dtType;
    const char *dbType;     // nullptr when dt:type alone says it
    std::int64_t fixedSize; // dt:maxLength of fixed-size types, 0 otherwise
    bool fixed;             // always written with rs:fixedlength
    bool isLong;            // always written with rs:long
    bool writesScale;       // rs:scale written
    VarType natural;        // the Variant kind values of the column hold
};


const TypeInfo &typeInfo(ColumnType t);
std::string typeLabel(ColumnType t);
bool isStringType(ColumnType t);
bool isBinaryType(ColumnType t);

bool isXmlSpace(char c);
std::string_view trimSpace(std::string_view t);
bool parseBoolAttr(const char *v);
std::string quoteForMessage(std::string_view t);

/// Parses into out; on failure leaves out alone and returns false.
bool parseValueText(const Column &c, std::string_view text, Variant &out);
std::string badValueMessage(const Column &c, std::string_view text);
/// Converts a value to the column's own kind (Null stays Null).
bool coerceValue(const Column &c, const Variant &v, Variant &out, std::string &error);
std::string valueText(const Variant &v);
std::string currencyText(std::int64_t scaled);

void appendEscaped(std::string &out, std::string_view s);
void appendNaturalValue(std::string &out, const Column &c, const Variant &v);
/// The attribute names a written document uses for the columns.
std::vector<std::string> writeNames(const std::vector<Column> &cols);
std::vector<std::string> attributeOpeners(const std::vector<std::string> &names);
void appendDocumentStart(std::string &out, const std::vector<Column> &cols, const std::vector<std::string> &names,
                         bool updatable);
void appendDocumentEnd(std::string &out);
void appendValueAttr(std::string &out, const std::string &opener, const Column &c, const Variant &v);


// The namespace bindings in scope at an element (innermost first).
class NsScope {
public:
    explicit NsScope(pugi::xml_node el)
    {
        for (pugi::xml_node n = el; n && n.type() == pugi::node_element; n = n.parent()) {
            for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                std::string_view name = a.name();
                std::string_view prefix;
                if (name == "xmlns")
                    prefix = {};
                else if (name.substr(0, 6) == "xmlns:")
                    prefix = name.substr(6);
                else
                    continue;
                if (!uriOf(prefix))
                    bindings_.emplace_back(prefix, a.value());
            }
        }
    }

    const std::string_view *uriOf(std::string_view prefix) const
    {
        for (const auto &b : bindings_)
            if (b.first == prefix)
                return &b.second;
        return nullptr;
    }

    /// The qualified name of local in the namespace uri: through the prefix
    /// bound to uri, or through the usual prefix when uri is not declared and
    /// that prefix is free (bare fragments). Empty when the name cannot occur.
    std::string qualify(std::string_view uri, std::string_view usualPrefix, std::string_view local,
                        bool attribute) const
    {
        for (const auto &b : bindings_) {
            if (b.second != uri)
                continue;
            if (b.first.empty()) {
                if (!attribute) // a default namespace does not apply to attributes
                    return std::string(local);
                continue;
            }
            return std::string(b.first) + ":" + std::string(local);
        }
        if (!uriOf(usualPrefix))
            return std::string(usualPrefix) + ":" + std::string(local);
        return {};
    }

    bool isElement(pugi::xml_node el, std::string_view uri, std::string_view usualPrefix, std::string_view local) const
    {
        std::string q = qualify(uri, usualPrefix, local, false);
        return !q.empty() && q == el.name();
    }

private:
    std::vector<std::pair<std::string_view, std::string_view>> bindings_;
};

bool isNamed(pugi::xml_node n, const std::string &qname);
std::string parseError(const pugi::xml_parse_result &res);
/// Finds rs:data among the children of the document element, or the
/// document element itself when it is rs:data (a bare fragment).
pugi::xml_node findData(pugi::xml_node root, bool rootMayBeData);

} // namespace vv::rowsetimpl

namespace vv {

namespace rowsetimpl {

// Allocator of the cell arrays. An array of several megabytes gets a mapping
// of its own, advised for transparent huge pages where Linux offers them on
// request: the cells of a large rowset then cost a few dozen page faults
// instead of tens of thousands, which was the largest single part of
// loading one. Smaller arrays, and other systems, use the usual allocator.
template <typename T>
struct CellAllocator {
    using value_type = T;

    CellAllocator() noexcept = default;
    template <typename U>
    CellAllocator(const CellAllocator<U> &) noexcept
    {
    }

    T *allocate(size_t n)
    {
#ifdef __linux__
        const size_t bytes = n * sizeof(T);
        if (bytes >= kMappedMinimum) {
            const size_t used = roundUp(bytes);
            const size_t length = used + kHugePage; // slack for the alignment
            void *p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
            const std::uintptr_t aligned = roundUp(start);
            if (aligned > start)
                munmap(p, aligned - start);
            if (const size_t tail = length - (aligned - start) - used)
                munmap(reinterpret_cast<void *>(aligned + used), tail);
            madvise(reinterpret_cast<void *>(aligned), used, MADV_HUGEPAGE);
            return reinterpret_cast<T *>(aligned);
        }
#endif
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T *p, size_t n) noexcept
    {
#ifdef __linux__
        if (n * sizeof(T) >= kMappedMinimum) {
            munmap(p, roundUp(n * sizeof(T)));
            return;
        }
#endif
        std::allocator<T>().deallocate(p, n);
    }

    friend bool operator==(const CellAllocator &, const CellAllocator &) noexcept { return true; }

private:
    static constexpr size_t kHugePage = size_t(2) << 20;
    static constexpr size_t kMappedMinimum = size_t(8) << 20;
    static constexpr std::uintptr_t roundUp(std::uintptr_t v) { return (v + kHugePage - 1) & ~(kHugePage - 1); }
};


} // namespace rowsetimpl

using CellVector = std::vector<Variant, rowsetimpl::CellAllocator<Variant>>;

// Per-row bookkeeping; the current values live in RowsetData::cells.
struct RowsetRow {
    std::vector<Variant> orig;          // values before a pending update
    std::vector<std::uint8_t> assigned; // columns assigned while pending (update or insert)
    RowState state = RowState::Unchanged;
};

struct RowsetData {
    std::vector<Column> columns;
    std::vector<RowsetRow> rows;
    // Current values, row after row: one allocation for the whole rowset
    // instead of one per row keeps loading fast.
    CellVector cells;
    bool loaded = false;

    size_t width() const { return columns.size(); }
    Variant *rowCells(size_t p) { return cells.data() + p * width(); }
    const Variant *rowCells(size_t p) const { return cells.data() + p * width(); }

    void appendNullRow(RowState state)
    {
        rows.emplace_back().state = state;
        cells.resize(cells.size() + width(), Variant::null());
    }

    void eraseRow(size_t p)
    {
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(p));
        auto first = cells.begin() + static_cast<std::ptrdiff_t>(p * width());
        cells.erase(first, first + static_cast<std::ptrdiff_t>(width()));
        invalidate();
    }

    /// Removes the rows for which drop(row) holds, keeping the order of the rest.
    template <typename Pred>
    void removeRows(Pred drop)
    {
        const size_t w = width();
        size_t out = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            if (drop(rows[i]))
                continue;
            if (out != i) {
                rows[out] = std::move(rows[i]);
                std::move(cells.begin() + static_cast<std::ptrdiff_t>(i * w),
                          cells.begin() + static_cast<std::ptrdiff_t>((i + 1) * w),
                          cells.begin() + static_cast<std::ptrdiff_t>(out * w));
            }
            ++out;
        }
        rows.resize(out);
        cells.resize(out * w);
        invalidate();
    }

    // Visible (not pending-deleted) rows to physical rows; built on demand.
    mutable std::vector<int> visible;
    mutable bool visibleValid = false;
    mutable bool allVisible = true;

    void invalidate() { visibleValid = false; }

    void buildVisible() const
    {
        if (visibleValid)
            return;
        visible.clear();
        allVisible = std::none_of(rows.begin(), rows.end(), [](const RowsetRow &r) { return r.state == RowState::Deleted; });
        if (!allVisible) {
            visible.reserve(rows.size());
            for (size_t i = 0; i < rows.size(); ++i)
                if (rows[i].state != RowState::Deleted)
                    visible.push_back(static_cast<int>(i));
        }
        visibleValid = true;
    }

    int visibleCount() const
    {
        buildVisible();
        return allVisible ? static_cast<int>(rows.size()) : static_cast<int>(visible.size());
    }

    size_t physical(int row) const
    {
        if (row < 0 || row >= visibleCount())
            throw std::out_of_range("Rowset row " + std::to_string(row) + " out of range");
        return allVisible ? static_cast<size_t>(row) : static_cast<size_t>(visible[static_cast<size_t>(row)]);
    }

    void checkColumn(int col) const
    {
        if (col < 0 || static_cast<size_t>(col) >= columns.size())
            throw std::out_of_range("Rowset column " + std::to_string(col) + " out of range");
    }
};

} // namespace vv

namespace vv::rowsetimpl {

std::string loadDocument(RowsetData &d, std::string_view document, const RowsetLimits &limits);
void saveRows(const RowsetData &d, std::string &out, bool changesOnly, std::string *kinds);
/// Appends the rows of data (a returned document's rs:data) to d, read by the written column names.
std::string readReturnedRows(RowsetData &d, pugi::xml_node data);

} // namespace vv::rowsetimpl
