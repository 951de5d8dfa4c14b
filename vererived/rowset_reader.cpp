// Reading rowset documents: the row schema, the rows with their pending
// changes, and the loader that reads a document as it arrives.
//
// Reading goes through pugixml without attribute normalisation and without
// end-of-line conversion, because the format stores TAB, CR and LF raw inside
// attribute values. Namespaces are resolved by URI through the xmlns
// declarations; a fragment without declarations falls back to the usual
// prefixes (s, dt, rs, z).

#include "vererived/rowset_internal.h"

#include "common/format.h"
#include "vererived/dataset.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_map>

namespace vv::rowsetimpl {

template <typename T>
bool parseIntAttr(const char *v, T &out)
{
    std::string_view t = trimSpace(v);
    if (t.empty())
        return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
}

// ---- schema -----------------------------------------------------------------

struct SchemaNames {
    std::string elementType, attributeType, attribute, datatype;
    std::string dtType, dtMaxLength;
    std::string rsName, rsNumber, rsNullable, rsMayDefer, rsWrite, rsWriteUnknown, rsRowId, rsRowVer, rsBaseCatalog,
        rsBaseSchema, rsBaseTable, rsBaseColumn, rsKeyColumn, rsHidden, rsAutoIncrement, rsDbType, rsScale,
        rsPrecision, rsFixedLength, rsLong, rsMayBeNull;

    explicit SchemaNames(const NsScope &ns)
    {
        auto s = [&](const char *l) { return ns.qualify(kNsSchema, "s", l, false); };
        auto dt = [&](const char *l) { return ns.qualify(kNsDatatype, "dt", l, true); };
        auto rs = [&](const char *l) { return ns.qualify(kNsRowset, "rs", l, true); };
        elementType = s("ElementType");
        attributeType = s("AttributeType");
        attribute = s("attribute");
        datatype = s("datatype");
        dtType = dt("type");
        dtMaxLength = dt("maxLength");
        rsName = rs("name");
        rsNumber = rs("number");
        rsNullable = rs("nullable");
        rsMayDefer = rs("maydefer");
        rsWrite = rs("write");
        rsWriteUnknown = rs("writeunknown");
        rsRowId = rs("rowid");
        rsRowVer = rs("rowver");
        rsBaseCatalog = rs("basecatalog");
        rsBaseSchema = rs("baseschema");
        rsBaseTable = rs("basetable");
        rsBaseColumn = rs("basecolumn");
        rsKeyColumn = rs("keycolumn");
        rsHidden = rs("hidden");
        rsAutoIncrement = rs("autoincrement");
        rsDbType = rs("dbtype");
        rsScale = rs("scale");
        rsPrecision = rs("precision");
        rsFixedLength = rs("fixedlength");
        rsLong = rs("long");
        rsMayBeNull = rs("maybenull");
    }
};

pugi::xml_attribute attr(pugi::xml_node n, const std::string &qname)
{
    return qname.empty() ? pugi::xml_attribute() : n.attribute(qname.c_str());
}

bool isNamed(pugi::xml_node n, const std::string &qname)
{
    return !qname.empty() && n.type() == pugi::node_element && qname == n.name();
}

bool classifyType(std::string_view dtType, std::string_view dbType, bool fixed, bool isLong, bool hasMaxLength,
                  std::int64_t maxLength, ColumnType &out)
{
    using common::equalsIgnoreCase;
    auto is = [&](const char *s) { return equalsIgnoreCase(dtType, s); };
    auto db = [&](const char *s) { return equalsIgnoreCase(dbType, s); };
    if (dtType.empty()) {
        out = ColumnType::VarWChar; // a bare AttributeType is a variable-length string
    } else if (is("i1")) {
        out = ColumnType::TinyInt;
    } else if (is("ui1")) {
        out = ColumnType::UnsignedTinyInt;
    } else if (is("i2")) {
        out = ColumnType::SmallInt;
    } else if (is("ui2")) {
        out = ColumnType::UnsignedSmallInt;
    } else if (is("int") || is("i4")) {
        out = ColumnType::Integer;
    } else if (is("ui4")) {
        out = ColumnType::UnsignedInt;
    } else if (is("i8")) {
        out = ColumnType::BigInt;
    } else if (is("ui8")) {
        out = ColumnType::UnsignedBigInt;
    } else if (is("r4")) {
        out = ColumnType::Single;
    } else if (is("float") || is("r8")) {
        out = ColumnType::Double;
    } else if (is("fixed.14.4")) {
        out = ColumnType::Currency;
    } else if (is("number")) {
        out = db("currency") ? ColumnType::Currency
              : db("numeric") ? ColumnType::Numeric
              : db("decimal") ? ColumnType::Decimal
                              : ColumnType::VarNumeric;
    } else if (is("boolean")) {
        out = ColumnType::Boolean;
    } else if (is("dateTime") || is("dateTime.tz")) {
        out = db("variantdate") ? ColumnType::Date : db("filetime") ? ColumnType::FileTime : ColumnType::DBTimeStamp;
    } else if (is("date")) {
        out = ColumnType::DBDate;
    } else if (is("time") || is("time.tz")) {
        out = ColumnType::DBTime;
    } else if (is("uuid")) {
        out = ColumnType::Guid;
    } else if (is("string") || is("char") || is("uri")) {
        if (db("str"))
            out = isLong ? ColumnType::LongVarChar : fixed ? ColumnType::Char : ColumnType::VarChar;
        else if (is("char"))
            out = ColumnType::WChar;
        else if (!hasMaxLength)
            out = ColumnType::VariantText;
        else if (isLong && maxLength == 4294967295LL)
            out = ColumnType::BSTR;
        else
            out = isLong ? ColumnType::LongVarWChar : fixed ? ColumnType::WChar : ColumnType::VarWChar;
    } else if (is("bin.hex")) {
        out = isLong ? ColumnType::LongVarBinary : fixed ? ColumnType::Binary : ColumnType::VarBinary;
    } else {
        return false;
    }
    return true;
}

// Reads one column definition (an AttributeType, possibly with an s:datatype child).
bool readColumn(pugi::xml_node at, const SchemaNames &sn, Column &c, int &number, std::string &error)
{
    const char *xmlName = at.attribute("name").value();
    if (!*xmlName) {
        error = "The rowset schema has a column definition without a name.";
        return false;
    }
    c.xmlName = xmlName;
    pugi::xml_attribute realName = attr(at, sn.rsName);
    c.name = realName ? realName.value() : xmlName;
    number = -1;
    if (pugi::xml_attribute a = attr(at, sn.rsNumber); a && !parseIntAttr(a.value(), number)) {
        error = "Column '" + c.name + "' has an invalid rs:number " + quoteForMessage(a.value()) + ".";
        return false;
    }
    c.nullable = parseBoolAttr(attr(at, sn.rsNullable).value());
    c.mayDefer = parseBoolAttr(attr(at, sn.rsMayDefer).value());
    c.write = parseBoolAttr(attr(at, sn.rsWrite).value());
    c.writeUnknown = parseBoolAttr(attr(at, sn.rsWriteUnknown).value());
    c.rowId = parseBoolAttr(attr(at, sn.rsRowId).value());
    c.rowVer = parseBoolAttr(attr(at, sn.rsRowVer).value());
    c.keyColumn = parseBoolAttr(attr(at, sn.rsKeyColumn).value());
    c.hidden = parseBoolAttr(attr(at, sn.rsHidden).value());
    c.autoIncrement = parseBoolAttr(attr(at, sn.rsAutoIncrement).value());
    c.baseCatalog = attr(at, sn.rsBaseCatalog).value();
    c.baseSchema = attr(at, sn.rsBaseSchema).value();
    c.baseTable = attr(at, sn.rsBaseTable).value();
    c.baseColumn = attr(at, sn.rsBaseColumn).value();

    // Type attributes may sit on the AttributeType itself or on its s:datatype child.
    pugi::xml_node dtNode;
    for (pugi::xml_node ch = at.first_child(); ch; ch = ch.next_sibling())
        if (isNamed(ch, sn.datatype)) {
            dtNode = ch;
            break;
        }
    auto typeAttr = [&](const std::string &q) {
        pugi::xml_attribute a = dtNode ? attr(dtNode, q) : pugi::xml_attribute();
        return a ? a : attr(at, q);
    };
    std::string_view dtType = typeAttr(sn.dtType).value();
    std::string_view dbType = typeAttr(sn.rsDbType).value();
    bool hasMaxLength = false;
    if (pugi::xml_attribute a = typeAttr(sn.dtMaxLength)) {
        if (!parseIntAttr(a.value(), c.maxLength) || c.maxLength < 0) {
            error = "Column '" + c.name + "' has an invalid dt:maxLength " + quoteForMessage(a.value()) + ".";
            return false;
        }
        hasMaxLength = true;
    }
    if (pugi::xml_attribute a = typeAttr(sn.rsScale)) {
        if (!parseIntAttr(a.value(), c.scale)) {
            error = "Column '" + c.name + "' has an invalid rs:scale " + quoteForMessage(a.value()) + ".";
            return false;
        }
        c.hasScale = true;
    }
    if (pugi::xml_attribute a = typeAttr(sn.rsPrecision); a && !parseIntAttr(a.value(), c.precision)) {
        error = "Column '" + c.name + "' has an invalid rs:precision " + quoteForMessage(a.value()) + ".";
        return false;
    }
    c.fixedLength = parseBoolAttr(typeAttr(sn.rsFixedLength).value());
    c.isLong = parseBoolAttr(typeAttr(sn.rsLong).value());
    c.maybeNull = !common::equalsIgnoreCase(typeAttr(sn.rsMayBeNull).value(), "false");
    if (!classifyType(dtType, dbType, c.fixedLength, c.isLong, hasMaxLength, c.maxLength, c.type)) {
        error = "Column '" + c.name + "' has an unknown dt:type " + quoteForMessage(dtType) + ".";
        return false;
    }
    return true;
}

// Reads the columns of s:Schema; rowName receives the row element's local name.
bool readSchema(pugi::xml_node schema, std::vector<Column> &cols, std::string &rowName, std::string &error)
{
    NsScope ns(schema);
    SchemaNames sn(ns);
    pugi::xml_node et;
    for (pugi::xml_node ch = schema.first_child(); ch; ch = ch.next_sibling()) {
        if (!isNamed(ch, sn.elementType))
            continue;
        if (!et || std::strcmp(ch.attribute("name").value(), "row") == 0)
            et = ch;
        if (std::strcmp(ch.attribute("name").value(), "row") == 0)
            break;
    }
    if (!et) {
        error = "The rowset schema has no s:ElementType for its rows.";
        return false;
    }
    rowName = et.attribute("name").value();
    if (rowName.empty())
        rowName = "row";

    // Either column definitions inside the ElementType, or s:attribute
    // references to definitions (inside it or beside it in the schema).
    bool byReference = false;
    for (pugi::xml_node ch = et.first_child(); ch; ch = ch.next_sibling())
        if (isNamed(ch, sn.attribute)) {
            byReference = true;
            break;
        }
    std::vector<std::pair<int, Column>> found;
    auto add = [&](pugi::xml_node at) {
        Column c;
        int number = -1;
        if (!readColumn(at, sn, c, number, error))
            return false;
        found.emplace_back(number, std::move(c));
        return true;
    };
    // The definitions by name, the ElementType's own first, then the
    // schema's; the first of a name wins (one pass, not one per reference).
    std::unordered_map<std::string_view, pugi::xml_node> definitions;
    if (byReference)
        for (pugi::xml_node scope : {et, schema})
            for (pugi::xml_node d = scope.first_child(); d; d = d.next_sibling())
                if (isNamed(d, sn.attributeType))
                    definitions.emplace(d.attribute("name").value(), d);
    for (pugi::xml_node ch = et.first_child(); ch; ch = ch.next_sibling()) {
        if (!byReference && isNamed(ch, sn.attributeType)) {
            if (!add(ch))
                return false;
        } else if (byReference && isNamed(ch, sn.attribute)) {
            const char *ref = ch.attribute("type").value();
            auto it = definitions.find(ref);
            pugi::xml_node def = it == definitions.end() ? pugi::xml_node() : it->second;
            if (!def) {
                error = std::string("The rowset schema refers to an undefined column type '") + ref + "'.";
                return false;
            }
            if (!add(def))
                return false;
        }
    }
    if (found.empty()) {
        error = "The rowset schema defines no columns.";
        return false;
    }
    if (std::all_of(found.begin(), found.end(), [](const auto &p) { return p.first >= 0; }))
        std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    cols.clear();
    cols.reserve(found.size());
    for (auto &p : found)
        cols.push_back(std::move(p.second));
    return true;
}

// ---- data -------------------------------------------------------------------

// Reads the rows of an rs:data element against a set of columns.
class RowReader {
public:
    /// Row attributes are matched to the columns' xmlName, or to names when given.
    RowReader(const std::vector<Column> &cols, pugi::xml_node data, std::string_view rowLocalName,
              const std::vector<std::string> *names = nullptr, const RowsetLimits &limits = {})
        : cols_(cols), limits_(limits)
    {
        NsScope ns(data);
        row_ = ns.qualify(kNsRow, "z", rowLocalName, false);
        insert_ = ns.qualify(kNsRowset, "rs", "insert", false);
        update_ = ns.qualify(kNsRowset, "rs", "update", false);
        delete_ = ns.qualify(kNsRowset, "rs", "delete", false);
        original_ = ns.qualify(kNsRowset, "rs", "original", false);
        forceNull_ = ns.qualify(kNsRowset, "rs", "forcenull", true);
        names_.reserve(cols.size());
        for (size_t i = 0; i < cols.size(); ++i) {
            const std::string &name = names ? (*names)[i] : cols[i].xmlName;
            names_.push_back(name);
            byName_.emplace(name, static_cast<int>(i)); // the first of duplicates wins
        }
    }

    /// Appends the rows of data's children; false with error() set on a bad value.
    bool read(pugi::xml_node data, RowsetData &d)
    {
        try {
            return readRows(data, d);
        } catch (const LimitReached &) {
            error_ = limitError();
            return false;
        }
    }

    const std::string &error() const { return error_; }

    /// The most rows the limits allow with these columns.
    size_t rowLimit() const
    {
        return std::min(limits_.maxRows, limits_.maxCells / std::max<size_t>(cols_.size(), 1));
    }

    std::string limitError() const
    {
        return "The rowset has more rows than the " + std::to_string(rowLimit()) + " accepted (" +
               std::to_string(cols_.size()) + " columns).";
    }

    /// The qualified name of the row element.
    const std::string &rowName() const { return row_; }

    /// Appends one plain row (a z:row directly under rs:data) whose
    /// attributes have been read by the caller: name and value pairs, values
    /// already unescaped. False with error() set on a bad value or the limit.
    bool appendPlainRow(RowsetData &d, const std::pair<std::string_view, std::string_view> *attrs, size_t n)
    {
        if (d.size() >= rowLimit()) {
            error_ = limitError();
            return false;
        }
        const size_t p = d.appendNullRow(RowState::Unchanged);
        ++rowNumber_;
        size_t expected = 0;
        for (size_t i = 0; i < n; ++i) {
            const int found = findColumn(attrs[i].first, expected);
            if (found < 0)
                continue; // attributes that are not columns are ignored
            const size_t col = static_cast<size_t>(found);
            expected = col + 1;
            if (!setCell(d, p, col, attrs[i].second))
                return false;
        }
        return true;
    }

private:
    struct LimitReached {};

    bool readRows(pugi::xml_node data, RowsetData &d)
    {
        for (pugi::xml_node ch = data.first_child(); ch; ch = ch.next_sibling()) {
            if (ch.type() != pugi::node_element)
                continue;
            const char *name = ch.name();
            if (isNamed(ch, row_)) {
                const size_t p = newRow(d, RowState::Unchanged);
                if (!readRow(ch, d, p, nullptr, false))
                    return false;
            } else if (isNamed(ch, update_)) {
                if (!readUpdate(ch, d))
                    return false;
            } else if (isNamed(ch, insert_) || isNamed(ch, delete_)) {
                const bool insert = insert_ == name;
                for (pugi::xml_node r = ch.first_child(); r; r = r.next_sibling()) {
                    if (!isNamed(r, row_))
                        continue;
                    const size_t p = newRow(d, insert ? RowState::Inserted : RowState::Deleted);
                    std::vector<std::uint8_t> *assigned = nullptr;
                    if (insert) {
                        assigned = &d.pending[p].assigned;
                        assigned->assign(cols_.size(), 0);
                    }
                    if (!readRow(r, d, p, assigned, insert))
                        return false;
                }
            }
            // Anything else under rs:data is not part of the format; skip it.
        }
        return true;
    }

    size_t newRow(RowsetData &d, RowState state)
    {
        if (d.size() >= rowLimit())
            throw LimitReached{};
        ++rowNumber_;
        return d.appendNullRow(state);
    }

    bool readUpdate(pugi::xml_node upd, RowsetData &d)
    {
        pugi::xml_node original, changed;
        for (pugi::xml_node ch = upd.first_child(); ch; ch = ch.next_sibling()) {
            if (isNamed(ch, original_) && !original) {
                for (pugi::xml_node r = ch.first_child(); r && !original; r = r.next_sibling())
                    if (isNamed(r, row_))
                        original = r;
            } else if (isNamed(ch, row_) && !changed) {
                changed = ch;
            }
        }
        if (!original) {
            error_ = "An rs:update element of the rowset document has no rs:original row.";
            return false;
        }
        const size_t p = newRow(d, RowState::Updated);
        if (!readRow(original, d, p, nullptr, false))
            return false;
        PendingRow &pend = d.pending[p];
        d.cells.getRow(p, pend.orig);
        pend.assigned.assign(cols_.size(), 0);
        return !changed || readRow(changed, d, p, &pend.assigned, true);
    }

    int findColumn(std::string_view name, size_t expected) const
    {
        // Rows normally list their attributes in column order.
        if (expected < names_.size() && name == names_[expected])
            return static_cast<int>(expected);
        auto it = byName_.find(name);
        return it == byName_.end() ? -1 : it->second;
    }

    bool setCell(RowsetData &d, size_t p, size_t col, std::string_view text)
    {
        if (d.cells.setText(p, col, cols_[col], text))
            return true;
        error_ = "Row " + std::to_string(rowNumber_) + ": " + badValueMessage(cols_[col], text) + ".";
        return false;
    }

    // Sets the cells of row p from the attributes of el; columns without an
    // attribute keep their value (NULL in a new row).
    bool readRow(pugi::xml_node el, RowsetData &d, size_t p, std::vector<std::uint8_t> *assigned,
                 bool forceNullAllowed)
    {
        size_t expected = 0;
        const char *forceNull = nullptr;
        for (pugi::xml_attribute a = el.first_attribute(); a; a = a.next_attribute()) {
            const char *name = a.name();
            int found = findColumn(name, expected);
            if (found < 0) {
                if (forceNullAllowed && !forceNull_.empty() && forceNull_ == name)
                    forceNull = a.value();
                continue; // attributes that are not columns are ignored
            }
            const size_t col = static_cast<size_t>(found);
            expected = col + 1;
            if (!setCell(d, p, col, a.value()))
                return false;
            if (assigned)
                (*assigned)[col] = 1;
        }
        if (forceNull)
            applyForceNull(forceNull, d, p, assigned);
        return true;
    }

    void applyForceNull(std::string_view list, RowsetData &d, size_t p, std::vector<std::uint8_t> *assigned)
    {
        size_t i = 0;
        while (i < list.size()) {
            while (i < list.size() && isXmlSpace(list[i]))
                ++i;
            size_t b = i;
            while (i < list.size() && !isXmlSpace(list[i]))
                ++i;
            if (i == b)
                break;
            auto it = byName_.find(list.substr(b, i - b));
            if (it == byName_.end())
                continue; // a name that is not a column has nothing to null
            d.cells.setNull(p, static_cast<size_t>(it->second));
            if (assigned)
                (*assigned)[static_cast<size_t>(it->second)] = 1;
        }
    }

    const std::vector<Column> &cols_;
    RowsetLimits limits_;
    std::vector<std::string_view> names_;
    std::unordered_map<std::string_view, int> byName_;
    std::string row_, insert_, update_, delete_, original_, forceNull_;
    std::string error_;
    int rowNumber_ = 0;
};

std::string parseError(const pugi::xml_parse_result &res)
{
    return std::string("The rowset document is not well-formed XML: ") + res.description() + " (at offset " +
           std::to_string(res.offset) + ").";
}

// Finds rs:data among the children of the document element, or the document
// element itself when it is rs:data (a bare fragment).
pugi::xml_node findData(pugi::xml_node root, bool rootMayBeData)
{
    if (rootMayBeData && NsScope(root).isElement(root, kNsRowset, "rs", "data"))
        return root;
    for (pugi::xml_node ch = root.first_child(); ch; ch = ch.next_sibling())
        if (ch.type() == pugi::node_element && NsScope(ch).isElement(ch, kNsRowset, "rs", "data"))
            return ch;
    return {};
}

// Finds the row schema and rs:data among the children of the document
// element; returns an error text when one is missing.
std::string findParts(pugi::xml_node root, pugi::xml_node &schema, pugi::xml_node &data)
{
    for (pugi::xml_node ch = root.first_child(); ch && !schema; ch = ch.next_sibling())
        if (ch.type() == pugi::node_element && NsScope(ch).isElement(ch, kNsSchema, "s", "Schema"))
            schema = ch;
    if (!schema)
        return findData(root, true) ? "The rowset document holds rows but no row schema (s:Schema)."
                                    : "The rowset document has no row schema (s:Schema).";
    data = findData(root, false);
    if (!data)
        return "The rowset document has no rs:data element.";
    return {};
}

// Loads through one DOM of the whole document. Handles every input and
// gives the authoritative error texts.
std::string columnLimitError(size_t columns, const RowsetLimits &limits)
{
    return "The rowset has " + std::to_string(columns) + " columns, more than the " + std::to_string(limits.maxColumns) +
           " accepted.";
}

std::string loadWhole(RowsetData &d, std::string_view document, const RowsetLimits &limits)
{
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(document.data(), document.size(), kParseOptions, pugi::encoding_auto);
    if (!res)
        return parseError(res);
    pugi::xml_node root = doc.document_element();
    if (!root)
        return "The rowset document has no root element.";
    pugi::xml_node schema, data;
    if (std::string error = findParts(root, schema, data); !error.empty())
        return error;
    std::string error, rowName;
    if (!readSchema(schema, d.columns, rowName, error))
        return error;
    if (d.columns.size() > limits.maxColumns)
        return columnLimitError(d.columns.size(), limits);
    d.resetCells();
    RowReader reader(d.columns, data, rowName, nullptr, limits);
    if (!reader.read(data, d))
        return reader.error();
    d.loaded = true;
    d.invalidate();
    return {};
}

// ---- reading as the document arrives ------------------------------------------
//
// A DOM of a large reply costs about twice the document in memory, on top of
// the rows built from it, and building it costs more than reading the rows.
// The loader therefore reads the head (root start tag, schema, rs:data start
// tag) as a small document, then reads each child of rs:data as it becomes
// complete: a z:row in the usual form (an empty element, attributes with
// quoted values free of references) straight from the text, anything else
// through pugixml as a fragment of its own. Whatever it does not handle
// stops it, and the whole-document path takes over.

enum class Scan { Done, More, Unsupported };

struct ScannedTag {
    size_t begin = 0, end = 0; // '<' and one past '>'
    std::string_view name;
    bool closing = false; // </name>
    bool empty = false;   // <name .../>
};

// The next tag at or after pos.
Scan scanTag(std::string_view text, size_t pos, ScannedTag &tag)
{
    const size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos || lt + 1 >= text.size())
        return Scan::More;
    const char c = text[lt + 1];
    if (c == '!' || c == '?')
        return Scan::Unsupported;
    tag.begin = lt;
    tag.closing = c == '/';
    size_t i = lt + (tag.closing ? 2 : 1);
    const size_t nameBegin = i;
    while (i < text.size() && !isXmlSpace(text[i]) && text[i] != '>' && text[i] != '/')
        ++i;
    if (i >= text.size())
        return Scan::More;
    tag.name = text.substr(nameBegin, i - nameBegin);
    if (tag.name.empty())
        return Scan::Unsupported;
    for (; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '"' || ch == '\'') {
            i = text.find(ch, i + 1); // '>' may stand raw inside a value
            if (i == std::string_view::npos)
                return Scan::More;
        } else if (ch == '>') {
            tag.end = i + 1;
            tag.empty = !tag.closing && text[i - 1] == '/';
            return Scan::Done;
        } else if (ch == '<') {
            return Scan::Unsupported;
        }
    }
    return Scan::More;
}

// Where an element that starts at text[0] ends, found a piece at a time.
struct ElementScan {
    size_t pos = 0;  // how far the text has been looked at
    int depth = 0;
    char quote = 0;  // inside an attribute value
    bool inTag = false, closing = false;
    char prev = 0;   // the character before the current one inside a tag

    Scan run(std::string_view t)
    {
        size_t i = pos;
        while (i < t.size()) {
            if (quote) {
                const void *q = std::memchr(t.data() + i, quote, t.size() - i);
                if (!q) {
                    i = t.size();
                    break;
                }
                i = static_cast<size_t>(static_cast<const char *>(q) - t.data()) + 1;
                quote = 0;
                prev = 0;
                continue;
            }
            const char c = t[i];
            if (inTag) {
                if (c == '\'' || c == '"') {
                    quote = c;
                } else if (c == '>') {
                    inTag = false;
                    if (closing)
                        --depth;
                    else if (prev != '/')
                        ++depth;
                    if (depth == 0) {
                        pos = i + 1;
                        return Scan::Done;
                    }
                } else if (c == '<') {
                    return Scan::Unsupported;
                }
                prev = c;
                ++i;
                continue;
            }
            if (c == '<') {
                if (i + 1 >= t.size())
                    break;
                const char n = t[i + 1];
                if (n == '!' || n == '?')
                    return Scan::Unsupported;
                inTag = true;
                closing = n == '/';
                prev = 0;
            }
            ++i;
        }
        pos = i;
        return Scan::More;
    }
};

// Characters of names: what may start one, and what may follow.
struct NameChars {
    bool start[256] = {}, rest[256] = {};
    constexpr NameChars()
    {
        for (int c = 0; c < 256; ++c) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
            start[c] = letter || c == '_' || c == ':';
            rest[c] = start[c] || (c >= '0' && c <= '9') || c == '-' || c == '.';
        }
    }
};
constexpr NameChars kNameChars;

} // namespace vv::rowsetimpl

namespace vv {

using namespace rowsetimpl;

struct RowsetLoader::State {
    enum class Phase { Head, Rows, Tail, Stopped };

    RowsetLimits limits;
    size_t expected = 0;  // the document's size, when known
    Phase phase = Phase::Head;
    std::string buf;      // what has come and is not read yet
    size_t consumed = 0;  // bytes of the document read before buf
    bool started = false; // the BOM question is settled

    // The head.
    size_t headStart = 0; // past a BOM
    size_t headScan = 0;
    int headDepth = 0;
    std::string rootName, dataName;

    // The rows.
    std::shared_ptr<RowsetData> d;
    std::unique_ptr<RowReader> reader;
    std::string rowTag;
    size_t rowsBegin = 0; // document offset of the first child of rs:data
    bool reserved = false;
    ElementScan element;   // the unfinished element at buf's start
    bool inElement = false;
    std::vector<std::pair<std::string_view, std::string_view>> attrs;
    pugi::xml_document fragment;
    std::string fragmentText;

    void stop()
    {
        phase = Phase::Stopped;
        buf.clear();
        buf.shrink_to_fit();
        d.reset();
        reader.reset();
    }

    // Reads what it can of text; returns how much was read (the rest must
    // wait for more), or npos after stopping.
    size_t process(std::string_view text)
    {
        size_t pos = 0;
        if (phase == Phase::Head) {
            pos = readHead(text);
            if (pos == 0 || phase != Phase::Rows)
                return phase == Phase::Stopped ? std::string_view::npos : 0;
        }
        if (phase == Phase::Rows)
            pos = readRows(text, pos);
        if (phase == Phase::Tail) {
            // Only the root's end tag may follow; keep it to check at the end.
            if (text.size() - pos > 4096)
                return std::string_view::npos;
            return pos; // the tail stays in buf
        }
        return phase == Phase::Stopped ? std::string_view::npos : pos;
    }

    // Returns the offset of the first child of rs:data once the head is
    // complete and read (phase becomes Rows), 0 while it is incomplete.
    size_t readHead(std::string_view text)
    {
        if (!started) {
            if (text.size() < 3)
                return 0;
            started = true;
            if (std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
                headStart = headScan = 3;
            const size_t first = text.find_first_not_of(" \t\r\n", headStart);
            if (first != std::string_view::npos && text[first] != '<') {
                stop(); // UTF-16, or not markup
                return 0;
            }
        }
        ScannedTag tag;
        for (;;) {
            const Scan r = scanTag(text, headScan, tag);
            if (r == Scan::More) {
                if (text.size() > (16u << 20))
                    stop(); // no schema is this long
                return 0;
            }
            if (r == Scan::Unsupported) {
                stop();
                return 0;
            }
            headScan = tag.end;
            if (rootName.empty()) {
                if (tag.closing || tag.empty) {
                    stop();
                    return 0;
                }
                rootName = tag.name;
                // The root's namespace declarations name the rs:data element.
                std::string rootText(text.substr(tag.begin, tag.end - tag.begin));
                rootText += "</" + rootName + ">";
                pugi::xml_document rootDoc;
                if (!rootDoc.load_buffer(rootText.data(), rootText.size(), kParseOptions, pugi::encoding_utf8)) {
                    stop();
                    return 0;
                }
                dataName = NsScope(rootDoc.document_element()).qualify(kNsRowset, "rs", "data", false);
                if (dataName.empty()) {
                    stop();
                    return 0;
                }
                continue;
            }
            if (tag.closing) {
                if (--headDepth < 0) {
                    stop();
                    return 0;
                }
            } else if (headDepth == 0 && tag.name == dataName) {
                break;
            } else if (!tag.empty) {
                ++headDepth;
            }
        }
        if (tag.empty || !startRows(text.substr(headStart, tag.end - headStart))) {
            stop();
            return 0;
        }
        rowsBegin = consumed + tag.end;
        phase = Phase::Rows;
        return tag.end;
    }

    bool startRows(std::string_view headText)
    {
        std::string head(headText);
        head += "</" + dataName + "></" + rootName + ">";
        pugi::xml_document headDoc;
        if (!headDoc.load_buffer(head.data(), head.size(), kParseOptions, pugi::encoding_utf8))
            return false;
        pugi::xml_node schema, data;
        std::string error, rowName;
        d = std::make_shared<RowsetData>();
        if (!findParts(headDoc.document_element(), schema, data).empty() ||
            !readSchema(schema, d->columns, rowName, error))
            return false;
        if (d->columns.size() > limits.maxColumns)
            return false; // the whole-document path names the limit
        d->resetCells();
        reader = std::make_unique<RowReader>(d->columns, data, rowName, nullptr, limits);
        rowTag = reader->rowName();
        return !rowTag.empty();
    }

    size_t readRows(std::string_view text, size_t pos)
    {
        while (pos < text.size()) {
            if (!inElement) {
                while (pos < text.size() && isXmlSpace(text[pos]))
                    ++pos;
                if (pos + 1 >= text.size())
                    break;
                if (text[pos] != '<') {
                    stop(); // text among the rows
                    return pos;
                }
                const char next = text[pos + 1];
                if (next == '!' || next == '?') {
                    stop();
                    return pos;
                }
                if (next == '/') { // the end of rs:data
                    const size_t gt = text.find('>', pos);
                    if (gt == std::string_view::npos) {
                        if (text.size() - pos > 1024)
                            stop();
                        break;
                    }
                    if (trimSpace(text.substr(pos + 2, gt - pos - 2)) != dataName) {
                        stop();
                        return pos;
                    }
                    phase = Phase::Tail;
                    return gt + 1;
                }
                // Most rows are complete in the text: read them at once.
                size_t end = 0;
                const Scan r = plainRow(text.substr(pos), end);
                if (r == Scan::Done) {
                    if (!reader->appendPlainRow(*d, attrs.data(), attrs.size())) {
                        stop();
                        return pos;
                    }
                    pos += end;
                    reserve(pos);
                    continue;
                }
                if (r == Scan::More && text.size() - pos > (64u << 20)) {
                    stop(); // a row this long goes through the whole-document path
                    return pos;
                }
                inElement = true;
                element = ElementScan();
            }
            // An element that is not a plain row, or not complete yet.
            const std::string_view rest = text.substr(pos);
            const Scan r = element.run(rest);
            if (r == Scan::More)
                break;
            if (r == Scan::Unsupported) {
                stop();
                return pos;
            }
            inElement = false;
            const std::string_view el = rest.substr(0, element.pos);
            size_t end = 0;
            if (plainRow(el, end) == Scan::Done && end == el.size()) {
                if (!reader->appendPlainRow(*d, attrs.data(), attrs.size())) {
                    stop();
                    return pos;
                }
            } else if (!readElement(el)) {
                stop();
                return pos;
            }
            pos += el.size();
            reserve(pos);
        }
        return pos;
    }

    // Reads a z:row in the usual form at the start of t: attributes in
    // attrs, end one past its "/>". Unsupported for anything else.
    Scan plainRow(std::string_view t, size_t &end)
    {
        const size_t n = t.size();
        const size_t tagLen = rowTag.size();
        if (n < tagLen + 2)
            return n > 1 && std::memcmp(t.data() + 1, rowTag.data(), std::min(n - 1, tagLen)) == 0 ? Scan::More
                                                                                                     : Scan::Unsupported;
        if (std::memcmp(t.data() + 1, rowTag.data(), tagLen) != 0)
            return Scan::Unsupported;
        size_t p = 1 + tagLen;
        attrs.clear();
        for (;;) {
            const size_t spaceFrom = p;
            while (p < n && isXmlSpace(t[p]))
                ++p;
            if (p >= n)
                return Scan::More;
            if (t[p] == '/') {
                if (p + 1 >= n)
                    return Scan::More;
                if (t[p + 1] != '>')
                    return Scan::Unsupported;
                end = p + 2;
                return Scan::Done;
            }
            if (p == spaceFrom || !kNameChars.start[static_cast<unsigned char>(t[p])])
                return Scan::Unsupported; // '>' (a row with content) or no blank before a name
            const size_t nameBegin = p;
            while (p < n && kNameChars.rest[static_cast<unsigned char>(t[p])])
                ++p;
            const std::string_view name = t.substr(nameBegin, p - nameBegin);
            while (p < n && isXmlSpace(t[p]))
                ++p;
            if (p >= n)
                return Scan::More;
            if (t[p] != '=')
                return Scan::Unsupported;
            ++p;
            while (p < n && isXmlSpace(t[p]))
                ++p;
            if (p >= n)
                return Scan::More;
            const char q = t[p];
            if (q != '\'' && q != '"')
                return Scan::Unsupported;
            const size_t valueBegin = ++p;
            const void *close = std::memchr(t.data() + p, q, n - p);
            if (!close)
                return Scan::More;
            p = static_cast<size_t>(static_cast<const char *>(close) - t.data());
            const std::string_view value = t.substr(valueBegin, p - valueBegin);
            for (const char c : value)
                if (c == '&' || c == '<')
                    return Scan::Unsupported; // references are left to the XML parser
            attrs.emplace_back(name, value);
            ++p;
        }
    }

    // Reads one child of rs:data through pugixml.
    bool readElement(std::string_view el)
    {
        if (el.find('\0') != std::string_view::npos)
            return false;
        fragmentText.assign(el);
        if (!fragment.load_buffer_inplace(fragmentText.data(), fragmentText.size(),
                                          kParseOptions | pugi::parse_fragment, pugi::encoding_utf8))
            return false;
        return reader->read(fragment, *d);
    }

    // Once some rows are read, room for all of them by their density so far;
    // capacity that is never used costs no memory pages.
    void reserve(size_t pos)
    {
        const size_t done = consumed + pos - rowsBegin;
        if (reserved || expected == 0 || done < (256u << 10) || d->size() == 0)
            return;
        reserved = true;
        const size_t region = expected > rowsBegin ? expected - rowsBegin : 0;
        const double perRow = static_cast<double>(done) / static_cast<double>(d->size());
        const size_t rows =
            std::min(static_cast<size_t>(static_cast<double>(region) / perRow * 1.02) + 16, reader->rowLimit());
        d->states.reserve(rows);
        d->cells.reserveScaled(rows);
    }
};

RowsetLoader::RowsetLoader(const RowsetLimits &limits) : s_(std::make_unique<State>())
{
    s_->limits = limits;
}

RowsetLoader::~RowsetLoader() = default;

void RowsetLoader::expectSize(std::size_t bytes)
{
    s_->expected = bytes;
}

bool RowsetLoader::stopped() const
{
    return s_->phase == State::Phase::Stopped;
}

bool RowsetLoader::feed(std::string_view piece)
{
    State &s = *s_;
    if (s.phase == State::Phase::Stopped)
        return false;
    size_t used;
    if (s.buf.empty()) {
        // Read straight from the piece; keep only what is left over.
        used = s.process(piece);
        if (used != std::string_view::npos)
            s.buf.assign(piece.substr(used));
    } else {
        s.buf.append(piece);
        used = s.process(s.buf);
        if (used != std::string_view::npos && s.phase != State::Phase::Stopped)
            s.buf.erase(0, used);
    }
    if (used == std::string_view::npos || s.phase == State::Phase::Stopped) {
        s.stop();
        return false;
    }
    s.consumed += used;
    if (s.phase == State::Phase::Tail)
        return true;
    return true;
}

bool RowsetLoader::finish(Rowset &out)
{
    State &s = *s_;
    if (s.phase != State::Phase::Tail || trimSpace(s.buf) != "</" + s.rootName + ">") {
        s.stop();
        return false;
    }
    s.d->loaded = true;
    s.d->invalidate();
    out.d_ = std::move(s.d);
    s.stop();
    return true;
}

} // namespace vv

namespace vv::rowsetimpl {

std::string readReturnedRows(RowsetData &d, pugi::xml_node data)
{
    // The changes went out under the written column names; the rows come back under them.
    const std::vector<std::string> names = writeNames(d.columns);
    RowReader reader(d.columns, data, "row", &names);
    if (!reader.read(data, d))
        return reader.error();
    return {};
}

} // namespace vv::rowsetimpl
