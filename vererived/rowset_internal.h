#pragma once
// What the rowset's source files share: the format's namespaces, the column
// type table, value parsing and formatting, the document writer's pieces,
// namespace resolution and the shared row data.

#include "vererived/rowset.h"
#include "vererived/rowstore.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>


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

inline bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

inline std::string_view trimSpace(std::string_view t)
{
    while (!t.empty() && isXmlSpace(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && isXmlSpace(t.back()))
        t.remove_suffix(1);
    return t;
}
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

// What a pending update or insert keeps besides the current values.
struct PendingRow {
    std::vector<Variant> orig;          // values before a pending update
    std::vector<std::uint8_t> assigned; // columns assigned while pending (update or insert)
};

struct RowsetData {
    std::vector<Column> columns;
    RowStore cells;                        // current values
    std::vector<RowState> states;          // one per row, in storage order
    std::map<std::size_t, PendingRow> pending; // rows with a pending update or insert
    bool loaded = false;

    size_t width() const { return columns.size(); }
    size_t size() const { return states.size(); }

    /// Sets up the cells for the columns (no rows).
    void resetCells() { cells.reset(columns); }

    size_t appendNullRow(RowState state)
    {
        states.push_back(state);
        cells.appendNullRows(1);
        return states.size() - 1;
    }

    /// Removes the rows for which drop(state) holds, keeping the order of
    /// the rest; pending entries follow their rows.
    template <typename Pred>
    void removeRows(Pred drop)
    {
        std::vector<bool> keep(states.size());
        std::vector<size_t> newIndex(states.size());
        size_t out = 0;
        for (size_t i = 0; i < states.size(); ++i) {
            keep[i] = !drop(states[i]);
            newIndex[i] = out;
            if (keep[i])
                states[out++] = states[i];
        }
        if (out == states.size())
            return;
        states.resize(out);
        cells.keepRows(keep);
        std::map<size_t, PendingRow> moved;
        for (auto &[row, p] : pending)
            if (keep[row])
                moved.emplace(newIndex[row], std::move(p));
        pending = std::move(moved);
        invalidate();
    }

    void eraseRow(size_t p)
    {
        size_t i = 0;
        removeRows([&](RowState) { return i++ == p; });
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
        allVisible = std::none_of(states.begin(), states.end(), [](RowState s) { return s == RowState::Deleted; });
        if (!allVisible) {
            visible.reserve(states.size());
            for (size_t i = 0; i < states.size(); ++i)
                if (states[i] != RowState::Deleted)
                    visible.push_back(static_cast<int>(i));
        }
        visibleValid = true;
    }

    int visibleCount() const
    {
        buildVisible();
        return allVisible ? static_cast<int>(states.size()) : static_cast<int>(visible.size());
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

/// Loads through one DOM of the whole document: handles every input and
/// gives the error texts.
std::string loadWhole(RowsetData &d, std::string_view document, const RowsetLimits &limits);
void saveRows(const RowsetData &d, std::string &out, bool changesOnly, std::string *kinds);
/// Appends the rows of data (a returned document's rs:data) to d, read by the written column names.
std::string readReturnedRows(RowsetData &d, pugi::xml_node data);

} // namespace vv::rowsetimpl
