// The rowset engine: schema and rows of the XML persistence format, pending
// changes, and the writer shared by the client and the server.
// Rows are kept with their pending state; the document is read in
// rowset_reader.cpp, written in rowset_writer.cpp, and values are parsed and
// formatted in rowset_values.cpp.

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

namespace vv {

using namespace rowsetimpl;

namespace {

// Adapts pugixml output to a caller's string: each chunk pugixml emits is appended to the string
// bound at construction, so that string must outlive the writer.
class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string &out) : out_(out) {}
    void write(const void *data, size_t size) override { out_.append(static_cast<const char *>(data), size); }

private:
    std::string &out_;
};

// Returned by reference from columns() when the rowset holds no data, so callers always get a
// valid (empty) vector.
const std::vector<Column> kNoColumns;

} // namespace

// ---- Rowset -----------------------------------------------------------------

Rowset::Rowset() : d_(std::make_shared<RowsetData>()) {}
Rowset::~Rowset() = default;
Rowset::Rowset(Rowset &&) noexcept = default;
Rowset &Rowset::operator=(Rowset &&) noexcept = default;

// Tries the streaming RowsetLoader first and falls back to loadWhole, which reads any input and
// yields the error text; every path replaces d_, so earlier clones keep the old rows.
std::string Rowset::load(std::string_view document, const RowsetLimits &limits)
{
    if (document.empty()) {
        d_ = std::make_shared<RowsetData>();
        return "The rowset document is empty.";
    }
    RowsetLoader loader(limits);
    loader.expectSize(document.size());
    // The whole document goes in as one piece; if the loader stops or finds it incomplete, finish
    // is not reached or returns false and the DOM path runs.
    if (loader.feed(document) && loader.finish(*this))
        return {};
    auto d = std::make_shared<RowsetData>();
    std::string error = loadWhole(*d, document, limits);
    // The loaded data is installed only on success; a failed load leaves a fresh empty RowsetData
    // rather than partial rows.
    d_ = error.empty() ? std::move(d) : std::make_shared<RowsetData>();
    return error;
}
std::string Rowset::saveXml() const
{
    std::string out;
    saveXml(out);
    return out;
}

void Rowset::saveXml(std::string &out) const
{
    // A moved-from Rowset has a null d_; the static empty data lets it still save a document with
    // no columns or rows.
    static const RowsetData empty;
    saveRows(d_ ? *d_ : empty, out, false, nullptr);
}

Rowset Rowset::clone() const
{
    Rowset r;
    // Shares the pointer, so edits, accepts and cancels through either object act on the same
    // rows.
    if (d_)
        r.d_ = d_;
    return r;
}

Rowset Rowset::copy() const
{
    Rowset r;
    // Copies the whole RowsetData, including states, pending snapshots and the visible-row cache.
    if (d_)
        r.d_ = std::make_shared<RowsetData>(*d_);
    return r;
}

bool Rowset::isLoaded() const
{
    return d_ && d_->loaded;
}

void Rowset::create(std::vector<Column> columns)
{
    d_ = std::make_shared<RowsetData>();
    d_->columns = std::move(columns);
    // The cells must be set up for the new columns before any row is appended.
    d_->resetCells();
    d_->loaded = true;
}

const std::vector<Column> &Rowset::columns() const
{
    return d_ ? d_->columns : kNoColumns;
}

int Rowset::columnIndex(std::string_view name) const
{
    const std::vector<Column> &cols = columns();
    // Linear scan; with duplicate names (ignoring case) the first column wins.
    for (size_t i = 0; i < cols.size(); ++i)
        if (common::equalsIgnoreCase(cols[i].name, name))
            return static_cast<int>(i);
    return -1;
}

int Rowset::rowCount() const
{
    return d_ ? d_->visibleCount() : 0;
}

namespace {

// Throws instead of dereferencing when d_ is null, as after a move.
const RowsetData &data(const std::shared_ptr<RowsetData> &d)
{
    if (!d)
        throw std::out_of_range("Rowset is empty");
    return *d;
}

// Indexes storage order, pending deletes included, unlike RowsetData::physical which maps visible
// rows.
size_t checkedRow(const std::shared_ptr<RowsetData> &d, int row)
{
    if (!d || row < 0 || static_cast<size_t>(row) >= d->size())
        throw std::out_of_range("Rowset row " + std::to_string(row) + " out of range");
    return static_cast<size_t>(row);
}

// The value before a pending update, otherwise the current one.
Variant originalAt(const RowsetData &d, size_t p, int col)
{
    // Only updated rows hold an orig snapshot; the size check guards a snapshot shorter than the
    // column count.
    if (d.states[p] == RowState::Updated) {
        auto it = d.pending.find(p);
        if (it != d.pending.end() && static_cast<size_t>(col) < it->second.orig.size())
            return it->second.orig[static_cast<size_t>(col)];
    }
    return d.cells.get(p, static_cast<size_t>(col));
}

} // namespace

Variant Rowset::value(int row, int col) const
{
    const RowsetData &d = data(d_);
    d.checkColumn(col);
    return d.cells.get(d.physical(row), static_cast<size_t>(col));
}

RowState Rowset::rowState(int row) const
{
    const RowsetData &d = data(d_);
    return d.states[d.physical(row)];
}

Variant Rowset::originalValue(int row, int col) const
{
    const RowsetData &d = data(d_);
    d.checkColumn(col);
    return originalAt(d, d.physical(row), col);
}

int Rowset::allRowCount() const
{
    return d_ ? static_cast<int>(d_->size()) : 0;
}

RowState Rowset::allRowState(int row) const
{
    return d_->states[checkedRow(d_, row)];
}

Variant Rowset::allValue(int row, int col) const
{
    const size_t p = checkedRow(d_, row);
    d_->checkColumn(col);
    return d_->cells.get(p, static_cast<size_t>(col));
}

Variant Rowset::allOriginalValue(int row, int col) const
{
    const size_t p = checkedRow(d_, row);
    d_->checkColumn(col);
    return originalAt(*d_, p, col);
}

// Deleted and unchanged rows report false: deleteRow drops the pending entry through
// restoreOriginal.
bool Rowset::allAssigned(int row, int col) const
{
    const size_t p = checkedRow(d_, row);
    d_->checkColumn(col);
    const RowState state = d_->states[p];
    if (state != RowState::Updated && state != RowState::Inserted)
        return false;
    auto it = d_->pending.find(p);
    return it != d_->pending.end() && static_cast<size_t>(col) < it->second.assigned.size() &&
           it->second.assigned[static_cast<size_t>(col)];
}

void Rowset::setValue(int row, int col, Variant v)
{
    if (!d_)
        throw std::out_of_range("Rowset is empty");
    d_->checkColumn(col);
    const size_t p = d_->physical(row);
    const Column &c = d_->columns[static_cast<size_t>(col)];
    Variant stored;
    std::string error;
    // Conversion happens before any state change, so a failed value throws with the row untouched.
    if (!coerceValue(c, v, stored, error))
        throw Error(error);
    PendingRow &pend = d_->pending[p];
    // Only the first edit of an unchanged row snapshots its values, so orig keeps the pre-update
    // values across later edits; inserted rows never get a snapshot.
    if (d_->states[p] == RowState::Unchanged) {
        d_->cells.getRow(p, pend.orig);
        d_->states[p] = RowState::Updated;
    }
    // Sized on first assignment of an update; an insert already has a full-width vector from
    // appendRow.
    if (pend.assigned.size() != d_->width())
        pend.assigned.assign(d_->width(), 0);
    pend.assigned[static_cast<size_t>(col)] = 1;
    d_->cells.set(p, static_cast<size_t>(col), stored);
}

int Rowset::appendRow(std::vector<Variant> values)
{
    // A fresh data set has no columns, so n is 0 and every given value is ignored.
    if (!d_) {
        d_ = std::make_shared<RowsetData>();
        d_->resetCells();
    }
    const size_t n = d_->width();
    std::vector<Variant> cur(n, Variant::null());
    std::vector<std::uint8_t> assigned(n, 0);
    // Values beyond the column count are ignored; missing or unassigned ones stay Null with
    // assigned 0.
    for (size_t i = 0; i < n && i < values.size(); ++i) {
        if (values[i].isUnassigned())
            continue;
        std::string error;
        if (!coerceValue(d_->columns[i], values[i], cur[i], error))
            throw Error(error);
        assigned[i] = 1;
    }
    const size_t p = d_->appendNullRow(RowState::Inserted);
    d_->cells.setRow(p, cur);
    d_->pending[p].assigned = std::move(assigned);
    // The new row is last in storage and not deleted, so an existing visible map just grows by it;
    // when all rows are visible the count follows states.size() directly.
    if (d_->visibleValid && !d_->allVisible)
        d_->visible.push_back(static_cast<int>(p));
    // The appended row is always the last visible one: with four stored rows, one deleted, the
    // append gives four visible rows and returns 3.
    return d_->visibleCount() - 1;
}

namespace {

// Puts back the values from before a pending update and forgets the update.
void restoreOriginal(RowsetData &d, size_t p)
{
    auto it = d.pending.find(p);
    if (it == d.pending.end())
        return;
    // Inserted rows carry no snapshot, so only updates get their values back; either way the
    // pending entry goes.
    if (d.states[p] == RowState::Updated)
        d.cells.setRow(p, it->second.orig);
    d.pending.erase(it);
}

} // namespace

void Rowset::deleteRow(int row)
{
    if (!d_)
        throw std::out_of_range("Rowset is empty");
    size_t p = d_->physical(row);
    if (d_->states[p] == RowState::Inserted) {
        // A pending insert vanishes outright; removeRows remaps later pending entries and
        // invalidates the visible map.
        d_->eraseRow(p);
        return;
    }
    // A deleted row keeps (and is saved with) its values before any edit.
    restoreOriginal(*d_, p);
    d_->states[p] = RowState::Deleted;
    // The row leaves the visible map, which must be rebuilt on next use.
    d_->invalidate();
}

void Rowset::acceptChanges()
{
    if (!d_)
        return;
    // Deleted rows go first so the reset of states and the cleared pending map cover only the kept
    // rows; current values become final.
    d_->removeRows([](RowState s) { return s == RowState::Deleted; });
    std::fill(d_->states.begin(), d_->states.end(), RowState::Unchanged);
    d_->pending.clear();
}

void Rowset::cancelChanges()
{
    if (!d_)
        return;
    // Removing inserts also drops their pending entries, so the loop below only reverts updates.
    d_->removeRows([](RowState s) { return s == RowState::Inserted; });
    while (!d_->pending.empty())
        restoreOriginal(*d_, d_->pending.begin()->first);
    std::fill(d_->states.begin(), d_->states.end(), RowState::Unchanged);
    // Needed even when nothing was removed: former deletes become visible again, and removeRows
    // invalidates only when it drops rows.
    d_->invalidate();
}

void Rowset::cancelRowChange(int row)
{
    if (!d_)
        throw std::out_of_range("Rowset is empty");
    size_t p = d_->physical(row);
    if (d_->states[p] == RowState::Inserted) {
        d_->eraseRow(p);
    } else if (d_->states[p] == RowState::Updated) {
        restoreOriginal(*d_, p);
        // The row stays visible, so the visible map needs no rebuild.
        d_->states[p] = RowState::Unchanged;
    }
}

bool Rowset::hasChanges() const
{
    return d_ && std::any_of(d_->states.begin(), d_->states.end(), [](RowState s) { return s != RowState::Unchanged; });
}

std::string Rowset::keyColumns() const
{
    std::string s;
    for (const Column &c : columns()) {
        if (!c.keyColumn)
            continue;
        // Separator before every name but the first, e.g. "id;code".
        if (!s.empty())
            s += ';';
        s += c.name;
    }
    return s;
}

std::string Rowset::buildDelta(std::string &kinds) const
{
    static const RowsetData empty;
    kinds.clear();
    std::string out;
    saveRows(d_ ? *d_ : empty, out, true, &kinds);
    return out;
}

std::string Rowset::mergeReturnedRows(std::string_view returnedDocument)
{
    // isLoaded is false for a null d_, which makes the d_ uses below safe.
    if (!isLoaded())
        return "No rowset to merge the returned rows into.";
    if (returnedDocument.empty())
        return "The returned rowset document is empty.";
    pugi::xml_document doc;
    pugi::xml_parse_result res =
        doc.load_buffer(returnedDocument.data(), returnedDocument.size(), kParseOptions, pugi::encoding_auto);
    if (!res)
        return parseError(res);
    pugi::xml_node root = doc.document_element();
    // True lets the document element itself be rs:data, so a bare fragment is accepted.
    pugi::xml_node data = root ? findData(root, true) : pugi::xml_node();
    if (!data)
        return "The returned rowset document has no rs:data element.";

    // Merging into a new RowsetData means an error leaves d_ and its clones unchanged, and success
    // detaches earlier clones.
    auto merged = std::make_shared<RowsetData>();
    merged->columns = d_->columns;
    merged->resetCells();
    merged->loaded = true;
    // Inserts, updates and deletes are dropped; only unchanged rows survive, and the returned rows
    // are appended after them.
    for (size_t p = 0; p < d_->size(); ++p) {
        if (d_->states[p] != RowState::Unchanged)
            continue;
        merged->states.push_back(RowState::Unchanged);
        merged->cells.appendRowFrom(d_->cells, p);
    }
    if (std::string error = readReturnedRows(*merged, data); !error.empty())
        return error;
    d_ = std::move(merged);
    return {};
}

std::string Rowset::reduceToChanges(std::string_view document, std::string &delta, std::string &kinds)
{
    delta.clear();
    kinds.clear();
    if (document.empty())
        return "The rowset document is empty.";
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(document.data(), document.size(), kParseOptions, pugi::encoding_auto);
    if (!res)
        return parseError(res);
    pugi::xml_node root = doc.document_element();
    // False here: unlike a merge, a bare rs:data fragment is not accepted as the document.
    pugi::xml_node data = root ? findData(root, false) : pugi::xml_node();
    if (!data)
        return "The rowset document has no rs:data element.";
    // Names are resolved through the prefixes in scope at rs:data, so documents with other
    // prefixes are matched too.
    NsScope ns(data);
    const std::string row = ns.qualify(kNsRow, "z", "row", false);
    const std::string insert = ns.qualify(kNsRowset, "rs", "insert", false);
    const std::string update = ns.qualify(kNsRowset, "rs", "update", false);
    const std::string del = ns.qualify(kNsRowset, "rs", "delete", false);
    for (pugi::xml_node ch = data.first_child(); ch;) {
        // Taken before remove_child, since a removed node can no longer lead to its sibling.
        pugi::xml_node next = ch.next_sibling();
        // Elements of any other name stay in the delta without adding a digit.
        if (isNamed(ch, row))
            data.remove_child(ch);
        else if (isNamed(ch, insert))
            kinds += '2';
        else if (isNamed(ch, update))
            kinds += '1';
        else if (isNamed(ch, del))
            kinds += '3';
        ch = next;
    }
    StringWriter w(delta);
    // Raw output with single quotes and no declaration; UTF-8 whatever the input encoding.
    doc.save(w, "\t", pugi::format_raw | pugi::format_no_declaration | pugi::format_attribute_single_quote,
             pugi::encoding_utf8);
    return {};
}

} // namespace vv
