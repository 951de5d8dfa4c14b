// Writing rowset documents in the format's usual layout: no declaration,
// UTF-8, CRLF, tabs, single quotes, hexadecimal character references for
// markup and control characters (the library's own layout byte for byte,
// apart from its wrapping of long start tags).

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

// ---- document writing -------------------------------------------------------

void appendFlag(std::string &out, const char *attr, bool on)
{
    // A false flag writes nothing at all; a true one writes, for example, " rs:nullable='true'".
    if (on) {
        out += ' ';
        out += attr;
        out += "='true'";
    }
}

// Only the value goes through appendEscaped; the attribute name is inserted verbatim, so callers
// must pass a well-formed name.
void appendTextAttr(std::string &out, const char *attr, std::string_view value)
{
    out += ' ';
    out += attr;
    out += "='";
    appendEscaped(out, value);
    out += '\'';
}

void appendNumberAttr(std::string &out, const char *attr, std::int64_t value)
{
    // 24 bytes exceeds the longest int64 text (20 characters, sign included), so to_chars always
    // fits and its ptr marks the end of the digits.
    char buf[24];
    out += ' ';
    out += attr;
    out += "='";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    out += '\'';
}

void appendDocumentStart(std::string &out, const std::vector<Column> &cols, const std::vector<std::string> &names,
                         bool updatable)
{
    out += kDocumentStart;
    // Emits the fixed preamble, the row ElementType, one AttributeType per column in column order,
    // then opens rs:data; names is indexed alongside cols, so it must have at least as many
    // entries.
    out += updatable ? "\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\r\n"
                     : "\t<s:ElementType name='row' content='eltOnly'>\r\n";
    for (size_t i = 0; i < cols.size(); ++i) {
        const Column &c = cols[i];
        const TypeInfo &ti = typeInfo(c.type);
        out += "\t\t<s:AttributeType";
        // names[i] is the attribute name used in rows; when it differs from the column's own name,
        // the real name is kept in rs:name.
        appendTextAttr(out, "name", names[i]);
        if (names[i] != c.name)
            appendTextAttr(out, "rs:name", c.name);
        // rs:number is 1-based, so the third column gets rs:number='3'.
        appendNumberAttr(out, "rs:number", static_cast<std::int64_t>(i + 1));
        appendFlag(out, "rs:nullable", c.nullable);
        appendFlag(out, "rs:maydefer", c.mayDefer);
        // rs:write and rs:writeunknown are mutually exclusive: writeUnknown is consulted only when
        // write is off.
        if (c.write)
            appendFlag(out, "rs:write", true);
        else
            appendFlag(out, "rs:writeunknown", c.writeUnknown);
        appendFlag(out, "rs:rowid", c.rowId);
        appendFlag(out, "rs:rowver", c.rowVer);
        if (!c.baseCatalog.empty())
            appendTextAttr(out, "rs:basecatalog", c.baseCatalog);
        if (!c.baseSchema.empty())
            appendTextAttr(out, "rs:baseschema", c.baseSchema);
        if (!c.baseTable.empty())
            appendTextAttr(out, "rs:basetable", c.baseTable);
        if (!c.baseColumn.empty())
            appendTextAttr(out, "rs:basecolumn", c.baseColumn);
        appendFlag(out, "rs:keycolumn", c.keyColumn);
        appendFlag(out, "rs:hidden", c.hidden);
        appendFlag(out, "rs:autoincrement", c.autoIncrement);
        out += ">\r\n\t\t\t<s:datatype dt:type='";
        out += ti.dtType;
        out += '\'';
        if (ti.dbType) {
            out += " rs:dbtype='";
            out += ti.dbType;
            out += '\'';
        }
        // A type's fixed size wins; BSTR and VarNumeric fall back to their defaults when maxLength
        // is not positive; VariantText writes no maxLength; any other type writes c.maxLength as
        // is, even zero.
        if (ti.fixedSize)
            appendNumberAttr(out, "dt:maxLength", ti.fixedSize);
        else if (c.type == ColumnType::BSTR)
            appendNumberAttr(out, "dt:maxLength", c.maxLength > 0 ? c.maxLength : 4294967295LL);
        else if (c.type == ColumnType::VarNumeric)
            appendNumberAttr(out, "dt:maxLength", c.maxLength > 0 ? c.maxLength : 16);
        else if (c.type != ColumnType::VariantText)
            appendNumberAttr(out, "dt:maxLength", c.maxLength);
        if (ti.writesScale || c.hasScale)
            appendNumberAttr(out, "rs:scale", c.scale);
        // Precision is written when it is nonzero or the column is not writeUnknown, so a
        // writeUnknown column with precision 0 omits it.
        if (c.precision != 0 || !c.writeUnknown)
            appendNumberAttr(out, "rs:precision", c.precision);
        appendFlag(out, "rs:fixedlength", ti.fixed || c.fixedLength);
        appendFlag(out, "rs:long", ti.isLong || c.isLong);
        // Only the false form is written; maybenull true is left implicit.
        if (!c.maybeNull)
            out += " rs:maybenull='false'";
        out += "/>\r\n\t\t</s:AttributeType>\r\n";
    }
    out += "\t\t<s:extends type='rs:rowbase'/>\r\n"
           "\t</s:ElementType>\r\n"
           "</s:Schema>\r\n"
           "<rs:data>\r\n";
}

void appendDocumentEnd(std::string &out)
{
    out += "</rs:data>\r\n</xml>";
}

// Builds the per-column prefix " name='" once, so each cell appends one string; the name "id"
// gives " id='".
std::vector<std::string> attributeOpeners(const std::vector<std::string> &names)
{
    std::vector<std::string> open;
    open.reserve(names.size());
    for (const std::string &n : names)
        open.push_back(" " + n + "='");
    return open;
}

// A value already of the column's natural type is written directly; any other is coerced first,
// and if coercion fails its text form is escaped instead, so an attribute is always produced; the
// coercion message is discarded.
void appendValueAttr(std::string &out, const std::string &opener, const Column &c, const Variant &v)
{
    out += opener;
    if (v.type() == typeInfo(c.type).natural) {
        appendNaturalValue(out, c, v);
    } else {
        Variant tmp;
        std::string ignored;
        if (coerceValue(c, v, tmp, ignored))
            appendNaturalValue(out, c, tmp);
        else
            appendEscaped(out, valueText(v));
    }
    out += '\'';
}


// only limits which columns may write values; forceNullFrom marks columns whose empty values are
// listed in one space-separated rs:forcenull attribute; vals and both masks need at least
// cols.size() entries.
void appendRowElement(std::string &out, std::string_view indent, const std::vector<Column> &cols,
                      const std::vector<std::string> &openers, const Variant *vals,
                      const std::vector<std::uint8_t> *only, const std::vector<std::uint8_t> *forceNullFrom)
{
    out += indent;
    out += "<z:row";
    for (size_t i = 0; i < cols.size(); ++i) {
        if (only && !(*only)[i])
            continue;
        if (!vals[i].isEmpty())
            appendValueAttr(out, openers[i], cols[i], vals[i]);
    }
    if (forceNullFrom && !forceNullFrom->empty()) {
        bool first = true;
        for (size_t i = 0; i < cols.size(); ++i) {
            // Only flagged columns with empty values are listed; with columns a and b flagged and
            // both empty the row gets " rs:forcenull='a b'".
            if (!(*forceNullFrom)[i] || !vals[i].isEmpty())
                continue;
            out += first ? " rs:forcenull='" : " ";
            // The opener is " name='"; the name sits between.
            out.append(openers[i], 1, openers[i].size() - 3);
            first = false;
        }
        if (!first)
            out += '\'';
    }
    out += "/>\r\n";
}

// Unchanged and updated rows are written in position order; inserted rows are gathered into one
// rs:insert block and deleted rows into one rs:delete block after the loop. changesOnly leaves
// unchanged rows out. kinds, when given, gets '1' per update and at most one '2' and one '3'.
void saveRows(const RowsetData &d, std::string &out, bool changesOnly, std::string *kinds)
{
    const std::vector<std::string> names = writeNames(d.columns);
    const std::vector<std::string> openers = attributeOpeners(names);
    if (!changesOnly)
        out.reserve(out.size() + 1024 + d.cells.bytesUsed() + d.size() * (d.columns.size() * 8 + 16));
    appendDocumentStart(out, d.columns, names, true);
    // A shared empty PendingRow is returned for rows with no pending entry, so the returned
    // reference stays valid after the lambda returns.
    static const PendingRow kNone;
    auto pendingOf = [&](size_t p) -> const PendingRow & {
        auto it = d.pending.find(p);
        return it == d.pending.end() ? kNone : it->second;
    };
    std::vector<Variant> vals;
    bool anyInsert = false, anyDelete = false;
    for (size_t p = 0; p < d.size(); ++p) {
        switch (d.states[p]) {
        case RowState::Unchanged:
            if (!changesOnly) {
                d.cells.getRow(p, vals);
                appendRowElement(out, "\t", d.columns, openers, vals.data(), nullptr, nullptr);
            }
            break;
        case RowState::Updated: {
            const PendingRow &r = pendingOf(p);
            out += "\t<rs:update>\r\n\t\t<rs:original>\r\n";
            // A copy is padded with nulls to the full width because r.orig may hold fewer entries
            // than there are columns.
            std::vector<Variant> orig = r.orig;
            orig.resize(d.width(), Variant::null());
            appendRowElement(out, "\t\t\t", d.columns, openers, orig.data(), nullptr, nullptr);
            out += "\t\t</rs:original>\r\n";
            std::vector<std::uint8_t> assigned = r.assigned;
            assigned.resize(d.width(), 0);
            d.cells.getRow(p, vals);
            // The current row shows only assigned columns, and any assigned column whose value is
            // empty is named in rs:forcenull.
            appendRowElement(out, "\t\t", d.columns, openers, vals.data(), &assigned, &assigned);
            out += "\t</rs:update>\r\n";
            if (kinds)
                *kinds += '1';
            break;
        }
        case RowState::Inserted:
            anyInsert = true;
            break;
        case RowState::Deleted:
            anyDelete = true;
            break;
        }
    }
    if (anyInsert) {
        out += "\t<rs:insert>\r\n";
        for (size_t p = 0; p < d.size(); ++p)
            if (d.states[p] == RowState::Inserted) {
                d.cells.getRow(p, vals);
                // Every non-empty value of an inserted row is written, while the row's pending
                // assigned flags name its empty ones in rs:forcenull.
                appendRowElement(out, "\t\t", d.columns, openers, vals.data(), nullptr, &pendingOf(p).assigned);
            }
        out += "\t</rs:insert>\r\n";
        if (kinds)
            *kinds += '2';
    }
    if (anyDelete) {
        out += "\t<rs:delete>\r\n";
        for (size_t p = 0; p < d.size(); ++p)
            if (d.states[p] == RowState::Deleted) {
                d.cells.getRow(p, vals);
                // Deleted rows are written from their current cells with no mask.
                appendRowElement(out, "\t\t", d.columns, openers, vals.data(), nullptr, nullptr);
            }
        out += "\t</rs:delete>\r\n";
        if (kinds)
            *kinds += '3';
    }
    appendDocumentEnd(out);
}

} // namespace vv::rowsetimpl

namespace vv {

using namespace rowsetimpl;

// ---- RowsetWriter -------------------------------------------------------------

void RowsetWriter::begin(const std::vector<Column> &columns, bool updatable)
{
    // Only a pointer is kept, so the columns vector must outlive every later row, cell and
    // cellValue call.
    cols_ = &columns;
    const std::vector<std::string> names = writeNames(columns);
    attrOpen_ = attributeOpeners(names);
    appendDocumentStart(out_, columns, names, updatable);
}

void RowsetWriter::row(const std::vector<Variant> &values)
{
    out_ += "\t<z:row";
    const std::vector<Column> &cols = *cols_;
    // Values beyond the column count are ignored, and a shorter vector simply leaves the trailing
    // columns without attributes.
    const size_t n = std::min(values.size(), cols.size());
    for (size_t i = 0; i < n; ++i)
        if (!values[i].isEmpty())
            appendValueAttr(out_, attrOpen_[i], cols[i], values[i]);
    out_ += "/>\r\n";
}

void RowsetWriter::beginRow()
{
    // beginRow, then cell or cellValue per column, then endRow builds one row piecewise between
    // begin and end.
    out_ += "\t<z:row";
}

void RowsetWriter::cell(int col, std::string_view text)
{
    // col is not range-checked; the text is escaped but not converted to the column's type.
    out_ += attrOpen_[static_cast<size_t>(col)];
    appendEscaped(out_, text);
    out_ += '\'';
}

void RowsetWriter::cellValue(int col, const Variant &v)
{
    // An empty value writes no attribute, matching row().
    if (!v.isEmpty())
        appendValueAttr(out_, attrOpen_[static_cast<size_t>(col)], (*cols_)[static_cast<size_t>(col)], v);
}

void RowsetWriter::endRow()
{
    out_ += "/>\r\n";
}

void RowsetWriter::end()
{
    // Closes rs:data and the document; nothing should be appended after this.
    appendDocumentEnd(out_);
}

} // namespace vv
