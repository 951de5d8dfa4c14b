/*
 * An in-memory table keeps its rows in a private store. At the first open, persistent fields or
 * field definitions become the store's columns, and each field is bound to a column by
 * case-insensitive name through columnOf_. Insert and Edit fill a pending buffer with one value
 * and one changed flag per field. Post copies only the changed cells into the store and notifies
 * observers, and navigation first posts or drops any pending row. Each appended row gets the next
 * id, which serves as its bookmark and is found by bisection because rows keep their id order.
 * Assigned values are converted to the field's type, and texts are checked against GBK.
 */
#include "memtable/dxmemtable.h"

#include "common/codepage.h"
#include "common/format.h"

#include <algorithm>
#include <limits>

namespace vv {

namespace {

// Text of the plain Error that createStorage throws when there are neither fields nor definitions.
const char *const kNoFieldsMessage = "请先指定内存表字段";
// Column size given to long types, whatever size their definition has; fields created for them get
// size 0 instead.
constexpr int kLongColumnSize = std::numeric_limits<std::int32_t>::max();

// Long types get kLongColumnSize as their column size and 0 as the size of a field created for
// them.
bool isLongType(FieldType t)
{
    switch (t) {
    case FieldType::ftBlob:
    case FieldType::ftMemo:
    case FieldType::ftGraphic:
    case FieldType::ftFmtMemo:
    case FieldType::ftParadoxOle:
    case FieldType::ftDBaseOle:
    case FieldType::ftTypedBinary:
    case FieldType::ftOraBlob:
    case FieldType::ftOraClob:
        return true;
    default:
        return false;
    }
}

/// Types the row store has no column type for.
bool isStorable(FieldType t)
{
    // Returns false for the listed types; createStorage raises for any of them.
    switch (t) {
    case FieldType::ftUnknown:
    case FieldType::ftCursor:
    case FieldType::ftADT:
    case FieldType::ftArray:
    case FieldType::ftReference:
    case FieldType::ftDataSet:
    case FieldType::ftInterface:
    case FieldType::ftIDispatch:
        return false;
    default:
        return true;
    }
}

bool isSizedStringType(FieldType t)
{
    return t == FieldType::ftString || t == FieldType::ftFixedChar || t == FieldType::ftWideString;
}

// A sized string type with size 0 or less gets 20, so addStringField("x", 0) makes a 20-byte
// field. Every other type keeps its size unchanged, including 0.
int effectiveSize(FieldType t, int size)
{
    if (isSizedStringType(t) && size <= 0)
        return TDxMemDataSet::kDefaultStringSize;
    return size;
}

/// Type name without the "ft" prefix, as error messages show it.
std::string shortTypeName(FieldType t)
{
    // A name starting with "ft" loses those two characters; any other name passes through
    // unchanged.
    std::string_view n = fieldTypeName(t);
    if (n.substr(0, 2) == "ft")
        n.remove_prefix(2);
    return std::string(n);
}

/// The text itself when every character has a form in the GBK code page the
/// table's text fields are measured in; otherwise an error naming the field,
/// so that nothing typed is silently altered.
std::string gbkRepresentable(std::string_view utf8, const std::string &fieldLabel)
{
    try {
        (void)common::gbkLength(utf8);
        return std::string(utf8);
    } catch (const common::CodePageError &) {
        throw EDatabaseError("Field '" + fieldLabel + "' cannot hold the text '" + std::string(utf8)
                             + "': it has a character outside the GBK code page");
    }
}

/// Cuts a text to at most units UTF-16 code units, never splitting a pair.
std::string truncateToUtf16Units(const std::string &utf8, size_t units)
{
    // For example, with a limit of 3 units and a text whose third character needs a surrogate
    // pair, w has 4 units. w[2] is a high surrogate, so units drops to 2 and only two characters
    // remain.
    std::u16string w = common::utf8ToUtf16(utf8);
    if (w.size() <= units)
        return utf8;
    if (units > 0 && w[units - 1] >= 0xD800 && w[units - 1] <= 0xDBFF)
        --units;
    w.resize(units);
    return common::utf16ToUtf8(w);
}

} // namespace

// Cells are indexed by store column, not by field. lastId only grows within one store, so a
// deleted row's id never names a later row.
struct TDxMemDataSet::Storage {
    struct Column {
        std::string name;
        FieldType type;
        int size; // defined size
        bool required;
    };
    struct Row {
        Bookmark id;
        std::vector<Variant> cells; // one per column
    };
    std::vector<Column> columns;
    std::vector<Row> rows;
    Bookmark lastId = 0;

    // Linear, case-insensitive search that returns the first match, or -1 when there is none.
    int columnIndex(std::string_view name) const
    {
        for (size_t i = 0; i < columns.size(); ++i)
            if (common::equalsIgnoreCase(columns[i].name, name))
                return static_cast<int>(i);
        return -1;
    }
};

TDxMemDataSet::TDxMemDataSet(std::string name) : Dataset(std::move(name)) {}

TDxMemDataSet::~TDxMemDataSet() = default;

// When the table has a name, it prefixes the message: a table "t1" raises "t1: Record not found".
void TDxMemDataSet::raise(const std::string &message) const
{
    if (Name().empty())
        throw EDatabaseError(message);
    throw EDatabaseError(Name() + ": " + message);
}

// --- Fields -----------------------------------------------------------------

Field &TDxMemDataSet::addStringField(std::string name, int size)
{
    return declareField(MemFieldDef{std::move(name), FieldType::ftString, size, false});
}

// Declaring is refused while open because fields are bound to columns only at open. required_
// grows in step with the field index. The size goes through effectiveSize, so a string field of
// size 0 gets 20.
Field &TDxMemDataSet::declareField(const MemFieldDef &def)
{
    if (Active())
        raise("Cannot perform this operation on an open dataset");
    if (FindField(def.name))
        raise("Duplicate field name '" + def.name + "'");
    Field &f = addField(def.name, def.type, effectiveSize(def.type, def.size));
    required_.push_back(def.required);
    return f;
}

bool TDxMemDataSet::FieldRequired(int fieldIndex) const
{
    // An index outside the fields counts as not required.
    return fieldIndex >= 0 && static_cast<size_t>(fieldIndex) < required_.size() && required_[fieldIndex];
}

// --- Open and close -----------------------------------------------------------

void TDxMemDataSet::Open()
{
    // An open table is left alone, with no reset or notification.
    if (Active())
        return;
    // On the first open, doCreateDataSet runs after the cursor reset and notifyReset, so its
    // handler sees an open table. A later open only rebinds. If a field declared after the first
    // open names no column, bindFields raises while the table is still inactive.
    const bool created = storage_ == nullptr;
    if (created) {
        createStorage();
    } else {
        bindFields();
    }
    state_ = MemTableState::Browse;
    resetCursor();
    notifyReset();
    if (created)
        doCreateDataSet();
}

void TDxMemDataSet::createStorage()
{
    // Persistent fields, when there are any, define the columns.
    if (FieldCount() > 0) {
        // Persistent fields replace any definitions set through FieldDefs.
        fieldDefs_.clear();
        for (int i = 0; i < FieldCount(); ++i) {
            const Field &f = FieldAt(i);
            fieldDefs_.push_back({f.FieldName(), f.DataType(), f.Size(), FieldRequired(i)});
        }
    }
    // Thrown before anything is built, so the table stays without a store.
    if (fieldDefs_.empty())
        throw Error(kNoFieldsMessage);

    auto st = std::make_unique<Storage>();
    for (size_t i = 0; i < fieldDefs_.size(); ++i) {
        const MemFieldDef &d = fieldDefs_[i];
        // One type without a column type aborts creation before storage_ or the fields are
        // touched.
        if (!isStorable(d.type))
            raise("No matching ADO data type for " + shortTypeName(d.type));
        // A column without a name is numbered; a name already taken gets a
        // running suffix.
        const std::string base = d.name.empty() ? "COLUMN" + std::to_string(i + 1) : d.name;
        std::string name = base;
        // For example, definitions "a", "a" and an unnamed third one give columns "a", "a_1" and
        // "COLUMN3".
        for (int k = 1; st->columnIndex(name) >= 0; ++k)
            name = base + "_" + std::to_string(k);
        int size = isLongType(d.type) ? kLongColumnSize : effectiveSize(d.type, d.size);
        st->columns.push_back({std::move(name), d.type, size, d.required});
    }

    // Fields are generated only when none exist. Their sizes come from the columns, so a string
    // definition of size 0 yields a field of 20.
    const bool makeFields = FieldCount() == 0;
    if (makeFields) {
        for (const auto &c : st->columns) {
            addField(c.name, c.type, isLongType(c.type) ? 0 : c.size);
            required_.push_back(c.required);
        }
    }
    // storage_ is set before bindFields because bindFields reads it. On failure, the store and any
    // generated fields are removed, so the next open starts over.
    storage_ = std::move(st);
    try {
        bindFields();
    } catch (...) {
        storage_.reset();
        if (makeFields) {
            clearFields();
            required_.clear();
        }
        throw;
    }
}

void TDxMemDataSet::bindFields()
{
    // The binding is built in a local vector and kept only when every field finds its column, so a
    // failure leaves the previous columnOf_ in place.
    std::vector<int> cols;
    cols.reserve(static_cast<size_t>(FieldCount()));
    for (int i = 0; i < FieldCount(); ++i) {
        int c = storage_->columnIndex(FieldAt(i).FieldName());
        if (c < 0)
            raise("Field '" + FieldAt(i).FieldName() + "' not found");
        cols.push_back(c);
    }
    columnOf_ = std::move(cols);
}

void TDxMemDataSet::Close()
{
    if (!Active())
        return;
    // A pending insert or edit is discarded, not posted, and the rows stay in the store.
    clearBuffer();
    state_ = MemTableState::Inactive;
    cur_ = -1;
    eof_ = bof_ = true;
    notifyReset();
}

// --- Rows -------------------------------------------------------------------

int TDxMemDataSet::RecordCount() const
{
    // Reads 0 while closed, even though the rows are kept.
    return Active() ? static_cast<int>(storage_->rows.size()) : 0;
}

Variant TDxMemDataSet::valueAt(int row, int col) const
{
    checkActive();
    // col is a field index; columnOf_ maps it to the store column.
    if (row < 0 || static_cast<size_t>(row) >= storage_->rows.size() || col < 0 || col >= FieldCount())
        raise("Record or field index out of range");
    return storage_->rows[static_cast<size_t>(row)].cells[static_cast<size_t>(columnOf_[static_cast<size_t>(col)])];
}

Variant TDxMemDataSet::FieldValues(std::string_view fieldName) const
{
    // While inserting, a field that has not been assigned reads Null. While editing, it reads the
    // value copied at Edit.
    if (state_ == MemTableState::Insert || state_ == MemTableState::Edit)
        return buffer_[static_cast<size_t>(FieldByName(fieldName).Index())];
    return Dataset::FieldValues(fieldName);
}

void TDxMemDataSet::SetFieldValue(std::string_view fieldName, const Variant &v)
{
    FieldByName(fieldName).setValue(v);
}

void TDxMemDataSet::setFieldValue(int col, const Variant &v)
{
    // Assignment is refused in browse state.
    if (state_ != MemTableState::Insert && state_ != MemTableState::Edit)
        raise("Dataset not in edit or insert mode");
    const Field &f = FieldAt(col);
    if (f.ReadOnly())
        raise("Field '" + f.DisplayLabel() + "' cannot be modified");
    // A conversion that raises leaves the buffer and the changed flags as they were.
    Variant stored = convertForField(f, v);
    buffer_[static_cast<size_t>(col)] = std::move(stored);
    changed_[static_cast<size_t>(col)] = true;
    modified_ = true;
    // A grid shows the pending value of an edited row at once.
    if (State() == MemTableState::Edit && cur_ >= 0)
        notifyRowChanged(cur_);
}

Variant TDxMemDataSet::convertForField(const Field &f, const Variant &v) const
{
    // An empty value is stored as Null.
    if (v.isEmpty())
        return Variant::null();
    const auto invalid = [&](const char *what) { return "'" + v.toString() + "' is not a valid " + what; };
    switch (f.DataType()) {
    case FieldType::ftString:
    case FieldType::ftFixedChar:
        // The text is checked before it is cut. A size of 5 turns "新卫生" (six GBK bytes) into "新卫",
        // because the third double-byte character does not fit whole.
        return Variant(common::truncateToGbkBytes(gbkRepresentable(v.toString(), f.DisplayLabel()), static_cast<size_t>(f.Size())));
    case FieldType::ftWideString:
        // Wide string sizes count UTF-16 code units, not GBK bytes.
        return Variant(truncateToUtf16Units(gbkRepresentable(v.toString(), f.DisplayLabel()), static_cast<size_t>(f.Size())));
    case FieldType::ftMemo:
    case FieldType::ftFmtMemo:
    case FieldType::ftOraClob:
        return Variant(gbkRepresentable(v.toString(), f.DisplayLabel()));
    case FieldType::ftSmallint:
    case FieldType::ftInteger:
    case FieldType::ftWord:
    case FieldType::ftAutoInc:
    case FieldType::ftLargeint: {
        std::int64_t n = v.toInt64();
        // A text must parse to a whole number: "12" gives 12, while "12.5" raises "'12.5' is not a
        // valid integer value". Non-text values go through toInt64.
        if (v.isText()) {
            auto d = common::parseNumber(v.rawString());
            if (!d || *d != static_cast<double>(static_cast<std::int64_t>(*d)))
                raise(invalid("integer value"));
            n = static_cast<std::int64_t>(*d);
        }
        // Only Largeint and AutoInc keep the 64-bit value; the other integer types are stored as
        // int.
        if (f.DataType() == FieldType::ftLargeint || f.DataType() == FieldType::ftAutoInc)
            return Variant(static_cast<long long>(n));
        return Variant(static_cast<int>(n));
    }
    case FieldType::ftFloat:
    case FieldType::ftBCD:
    case FieldType::ftFMTBcd:
    case FieldType::ftCurrency: {
        double d = v.toDouble();
        if (v.isText()) {
            auto p = common::parseNumber(v.rawString());
            if (!p)
                raise(invalid("floating point value"));
            d = *p;
        }
        return f.DataType() == FieldType::ftCurrency ? Variant::currencyFromDouble(d) : Variant(d);
    }
    case FieldType::ftBoolean:
        return Variant(v.toBool());
    case FieldType::ftDate:
    case FieldType::ftTime:
    case FieldType::ftDateTime:
    case FieldType::ftTimeStamp:
        // A DateTime value is kept as is. Text is trimmed, parsed and converted to an OLE date,
        // and any other value is read as an OLE date number.
        if (v.type() == VarType::DateTime)
            return v;
        if (v.isText()) {
            auto dt = common::parseDateTime(common::trimmed(v.rawString()));
            if (!dt)
                raise(invalid("date and time"));
            return Variant::dateTime(common::toOleDate(*dt));
        }
        return Variant::dateTime(v.toDouble());
    case FieldType::ftBytes:
    case FieldType::ftVarBytes: {
        std::string raw = v.toString();
        // Bytes are cut to the field size only when the size is positive; size 0 sets no limit.
        if (f.Size() > 0 && raw.size() > static_cast<size_t>(f.Size()))
            raw.resize(static_cast<size_t>(f.Size()));
        return Variant::bytes(std::move(raw));
    }
    case FieldType::ftBlob:
    case FieldType::ftGraphic:
    case FieldType::ftParadoxOle:
    case FieldType::ftDBaseOle:
    case FieldType::ftTypedBinary:
    case FieldType::ftOraBlob:
        return Variant::bytes(v.toString());
    case FieldType::ftGuid:
        return Variant::guid(v.toString());
    default:
        // Any other type is stored unconverted.
        return v;
    }
}

// --- Insert, edit, post, cancel, delete -------------------------------------

void TDxMemDataSet::clearBuffer()
{
    buffer_.clear();
    changed_.clear();
    modified_ = false;
    editRow_ = -1;
    // Only Insert and Edit fall back to Browse, so Close can set Inactive after this call and an
    // inactive table stays inactive.
    if (state_ == MemTableState::Insert || state_ == MemTableState::Edit)
        state_ = MemTableState::Browse;
}

void TDxMemDataSet::checkBrowseMode()
{
    checkActive();
    // A pending row with any assignment is posted; one with none is dropped. So Insert followed by
    // navigation without assignments adds no row.
    if (state_ == MemTableState::Insert || state_ == MemTableState::Edit) {
        if (modified_)
            Post();
        else
            Cancel();
    }
}

void TDxMemDataSet::Insert()
{
    checkBrowseMode();
    // Any earlier pending row has been resolved by checkBrowseMode. The new buffer is all Null and
    // the cursor stays where it was.
    buffer_.assign(static_cast<size_t>(FieldCount()), Variant::null());
    changed_.assign(static_cast<size_t>(FieldCount()), false);
    modified_ = false;
    editRow_ = -1;
    state_ = MemTableState::Insert;
}

void TDxMemDataSet::Edit()
{
    checkActive();
    // A second Edit keeps the pending values already assigned.
    if (state_ == MemTableState::Insert || state_ == MemTableState::Edit)
        return;
    // On an empty table, Edit becomes an Insert.
    if (RecordCount() == 0) {
        Insert();
        return;
    }
    if (cur_ < 0 || cur_ >= RecordCount())
        raise("Cannot perform this operation on an empty dataset");
    buffer_.clear();
    buffer_.reserve(static_cast<size_t>(FieldCount()));
    // Copies the current row so that FieldValues reads it while editing.
    for (int i = 0; i < FieldCount(); ++i)
        buffer_.push_back(valueAt(cur_, i));
    changed_.assign(static_cast<size_t>(FieldCount()), false);
    modified_ = false;
    editRow_ = cur_;
    state_ = MemTableState::Edit;
}

void TDxMemDataSet::Post()
{
    if (state_ != MemTableState::Insert && state_ != MemTableState::Edit)
        return;
    // The check reads the buffer, so in Edit a required field that already holds a value passes. A
    // raise leaves the pending row intact.
    for (int i = 0; i < FieldCount(); ++i)
        if (FieldRequired(i) && buffer_[static_cast<size_t>(i)].isEmpty())
            raise("Field '" + FieldAt(i).DisplayLabel() + "' must have a value");

    auto &rows = storage_->rows;
    if (state_ == MemTableState::Insert) {
        // The new id is one above the last, and columns without an assigned field stay Null.
        Storage::Row r{++storage_->lastId, std::vector<Variant>(storage_->columns.size(), Variant::null())};
        for (int i = 0; i < FieldCount(); ++i)
            if (changed_[static_cast<size_t>(i)])
                r.cells[static_cast<size_t>(columnOf_[static_cast<size_t>(i)])] = std::move(buffer_[static_cast<size_t>(i)]);
        rows.push_back(std::move(r));
        // The buffer is cleared before notifying, so observers see the table in browse state.
        clearBuffer();
        const int row = static_cast<int>(rows.size()) - 1;
        notifyRowsInserted(row, 1);
        setCursor(row);
        return;
    }

    // Writes to the row recorded at Edit.
    const int row = editRow_;
    auto &cells = rows[static_cast<size_t>(row)].cells;
    for (int i = 0; i < FieldCount(); ++i)
        if (changed_[static_cast<size_t>(i)])
            cells[static_cast<size_t>(columnOf_[static_cast<size_t>(i)])] = std::move(buffer_[static_cast<size_t>(i)]);
    clearBuffer();
    notifyRowChanged(row);
    // Moves the cursor back to the edited row if it is elsewhere.
    if (cur_ != row)
        setCursor(row);
}

void TDxMemDataSet::Cancel()
{
    if (state_ != MemTableState::Insert && state_ != MemTableState::Edit)
        return;
    clearBuffer();
}

void TDxMemDataSet::Delete()
{
    checkActive();
    if (state_ == MemTableState::Insert) {
        Cancel();
        return;
    }
    auto &rows = storage_->rows;
    if (rows.empty() || cur_ < 0 || static_cast<size_t>(cur_) >= rows.size())
        raise("Cannot perform this operation on an empty dataset");
    // A pending edit is discarded, not posted.
    clearBuffer(); // a pending edit of the row goes with it
    const int row = cur_;
    rows.erase(rows.begin() + row);
    notifyRowsRemoved(row, 1);
    if (rows.empty()) {
        cur_ = -1;
        eof_ = bof_ = true;
        notifyCurrentChanged();
    } else {
        // With 5 rows, deleting row 4 leaves the cursor on row 3. Deleting row 1 keeps the cursor
        // at index 1, which is now the following row.
        setCursor(std::min(row, static_cast<int>(rows.size()) - 1));
    }
}

void TDxMemDataSet::EmptyTable()
{
    // On a closed table, the rows are dropped without notifications. lastId is kept, so old
    // bookmarks match no new row.
    if (!storage_)
        return;
    clearBuffer();
    const int n = static_cast<int>(storage_->rows.size());
    storage_->rows.clear();
    if (!Active())
        return;
    cur_ = -1;
    eof_ = bof_ = true;
    if (n > 0)
        notifyRowsRemoved(0, n);
    notifyCurrentChanged();
}

// --- Navigation ---------------------------------------------------------------

void TDxMemDataSet::First()
{
    // A required field without a value makes Post raise, and then the cursor does not move.
    checkBrowseMode();
    Dataset::First();
}

void TDxMemDataSet::Next()
{
    checkBrowseMode();
    Dataset::Next();
}

void TDxMemDataSet::Prior()
{
    checkBrowseMode();
    Dataset::Prior();
}

void TDxMemDataSet::Last()
{
    checkBrowseMode();
    Dataset::Last();
}

bool TDxMemDataSet::MoveTo(int row)
{
    // A closed table answers false instead of raising.
    if (!Active())
        return false;
    checkBrowseMode();
    return Dataset::MoveTo(row);
}

bool TDxMemDataSet::Locate(std::string_view fieldNames, const std::vector<Variant> &values, unsigned options)
{
    checkBrowseMode();
    return Dataset::Locate(fieldNames, values, options);
}

// --- Bookmarks ----------------------------------------------------------------

int TDxMemDataSet::rowOfBookmark(Bookmark b) const
{
    if (b == 0 || !storage_)
        return -1;
    const auto &rows = storage_->rows;
    // Ids grow with the row order, so the row can be found by bisection.
    auto it = std::lower_bound(rows.begin(), rows.end(), b,
                               [](const Storage::Row &r, Bookmark id) { return r.id < id; });
    return it != rows.end() && it->id == b ? static_cast<int>(it - rows.begin()) : -1;
}

TDxMemDataSet::Bookmark TDxMemDataSet::GetBookmark() const
{
    // Returns 0 when there is no current row.
    if (!Active() || cur_ < 0 || static_cast<size_t>(cur_) >= storage_->rows.size())
        return 0;
    return storage_->rows[static_cast<size_t>(cur_)].id;
}

bool TDxMemDataSet::BookmarkValid(Bookmark b) const
{
    // On a closed table every bookmark is invalid, even one whose row is kept.
    return Active() && rowOfBookmark(b) >= 0;
}

void TDxMemDataSet::GotoBookmark(Bookmark b)
{
    // A pending row is posted or dropped before the lookup. If the lookup raises, the cursor stays
    // where it was.
    checkBrowseMode();
    int row = rowOfBookmark(b);
    if (row < 0)
        raise("Record not found");
    setCursor(row);
}

int TDxMemDataSet::CompareBookmarks(Bookmark a, Bookmark b) const
{
    // A bookmark naming no row maps to -1, so it sorts first, and two such bookmarks compare
    // equal.
    int ra = rowOfBookmark(a), rb = rowOfBookmark(b);
    return ra < rb ? -1 : ra > rb ? 1 : 0;
}

} // namespace vv
