/*
 * Implements the query component and its dataset base: a line list that reports each change,
 * parameter lists built from ":name" markers, and a dataset that holds a server rowset and edits
 * it locally. Opening or executing builds a command description with WriteRequest and exchanges it
 * through the connection. The reply's status flag then decides between raising the server's
 * message and taking the rowset or the affected-row count. Editing runs Edit or Append, then
 * SetFieldValue, then Post. Post and Delete first change rowset_ and then, unless changes stay
 * local, send a delta (command 301) and accept it or roll it back. Every change to the SQL lines
 * closes the query and rebuilds its parameters.
 */
#include "vererived/query.h"

#include "common/codepage.h"
#include "common/format.h"

namespace vv {

// ---- TStrings ---------------------------------------------------------------

void TStrings::Clear()
{
    lines_.clear();
    // Notifies even when the list was already empty, so clearing an empty SQL still closes the
    // query and rebuilds its parameters.
    changed();
}

void TStrings::Add(std::string line)
{
    lines_.push_back(std::move(line));
    changed();
}

void TStrings::Set(int i, std::string line)
{
    // A negative index turns into a huge size_t, so at() throws for it as for any index past the
    // end, and OnChange is not called.
    lines_.at(static_cast<size_t>(i)) = std::move(line);
    changed();
}

void TStrings::Assign(const std::vector<std::string> &lines)
{
    lines_ = lines;
    changed();
}

void TStrings::SetText(std::string_view text)
{
    // One notification for the whole text. Examples: "a\r\nb\n" gives "a" and "b", with no empty
    // last line, because the loop stops once pos reaches the end; "a\n\nb" gives "a", "" and "b";
    // empty text gives no lines.
    lines_.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        // Only one CR just before the LF or the end of the text is dropped ("a\r" gives "a"); a CR
        // elsewhere stays in the line.
        size_t lineEnd = (end > pos && text[end - 1] == '\r') ? end - 1 : end;
        lines_.emplace_back(text.substr(pos, lineEnd - pos));
        if (nl == std::string_view::npos)
            break;
        pos = nl + 1;
    }
    changed();
}

std::string TStrings::Text() const
{
    // Each line, the last included, gets CR LF, so SetText(Text()) gives back the same lines; an
    // empty list yields an empty string, which queryChanged treats as no SQL.
    std::string t;
    for (const auto &l : lines_) {
        t += l;
        t += "\r\n";
    }
    return t;
}

// ---- parameters -------------------------------------------------------------

namespace {

// ftUnknown counts as string-like, so a value whose type maps to nothing still has its size
// measured (dataSizeOf then gives 0 for it).
bool isStringLike(FieldType t)
{
    switch (t) {
    case FieldType::ftUnknown:
    case FieldType::ftString:
    case FieldType::ftFixedChar:
    case FieldType::ftWideString:
    case FieldType::ftBytes:
    case FieldType::ftVarBytes:
    case FieldType::ftBlob:
    case FieldType::ftMemo:
        return true;
    default:
        return false;
    }
}

// Unsigned values map to the next wider kind: UInt8 to ftSmallint, UInt16 to ftInteger, and UInt32
// to ftFloat, which holds every UInt32 value.
FieldType typeOfValue(const Variant &v)
{
    switch (v.type()) {
    case VarType::String:
    case VarType::Guid:
        return FieldType::ftString;
    case VarType::Int8:
    case VarType::Int16:
    case VarType::UInt8:
        return FieldType::ftSmallint;
    case VarType::Int32:
    case VarType::UInt16:
        return FieldType::ftInteger;
    case VarType::Single:
    case VarType::Double:
    case VarType::UInt32:
        return FieldType::ftFloat;
    case VarType::Currency:
    case VarType::Decimal:
        return FieldType::ftBCD;
    case VarType::DateTime:
        return FieldType::ftDateTime;
    case VarType::Bool:
        return FieldType::ftBoolean;
    case VarType::Int64:
    case VarType::UInt64:
        return FieldType::ftLargeint;
    case VarType::Bytes:
        return FieldType::ftVarBytes;
    default:
        return FieldType::ftUnknown;
    }
}

// A text's size is its length in GBK bytes (a Chinese character counts two). When the text has
// characters GBK cannot hold, it is counted in UTF-16 code units instead. Decimals are measured by
// their text, byte blocks by their byte count, and every other kind gives 0.
std::int32_t dataSizeOf(const Variant &v)
{
    switch (v.type()) {
    case VarType::String:
    case VarType::Guid:
    case VarType::Decimal:
        try {
            return static_cast<std::int32_t>(common::gbkLength(v.rawString()));
        } catch (const common::CodePageError &) {
            return static_cast<std::int32_t>(common::utf8ToUtf16(v.rawString()).size());
        }
    case VarType::Bytes:
        return static_cast<std::int32_t>(v.rawString().size());
    default:
        return 0;
    }
}

bool isQuote(char c)
{
    // All three quote characters toggle one shared literal flag, so any of them closes a literal
    // that another one opened.
    return c == '\'' || c == '"' || c == '`';
}

bool endsName(char c)
{
    // Outside quotes only these six characters end a parameter name; anything else, tabs and '='
    // included, becomes part of it.
    return c == ' ' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == ')';
}

} // namespace

void TParameter::setValue(const Variant &v)
{
    // An unassigned value stores null and leaves DataType and Size as they were.
    if (v.isEmpty()) {
        value_ = Variant::null();
        return;
    }
    if (DataType == FieldType::ftUnknown)
        DataType = typeOfValue(v);
    // Size is measured only while it is not positive: assigning "abc" sets Size 3, and a later
    // "abcdef" keeps Size 3. DataType is likewise derived only once, from the first typed value.
    if (isStringLike(DataType) && Size <= 0)
        Size = dataSizeOf(v);
    value_ = v;
}

TParameter *TParameters::FindParam(std::string_view name)
{
    // Linear and case-insensitive, returning the first match; the pointer refers into a vector, so
    // a later Add may invalidate it.
    for (auto &p : items_)
        if (common::equalsIgnoreCase(p.Name, name))
            return &p;
    return nullptr;
}

TParameter &TParameters::ParamByName(std::string_view name)
{
    if (TParameter *p = FindParam(name))
        return *p;
    // The message is prefixed with the owner name, which queryChanged keeps equal to the query's
    // name.
    throw EDatabaseError(owner_ + ": Parameter '" + std::string(name) + "' not found");
}

TParameter &TParameters::Add(std::string name)
{
    // Duplicate names are not checked, so a name that appears twice in the SQL gets two entries;
    // the returned reference is valid only until the next Add.
    items_.emplace_back();
    items_.back().Name = std::move(name);
    return items_.back();
}

std::vector<std::string> ParseParameterNames(std::string_view s)
{
    std::vector<std::string> names;
    bool literal = false;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        const unsigned char uc = static_cast<unsigned char>(c);
        // Skipping the whole sequence keeps its continuation bytes from ever being read as a colon
        // or a quote.
        if (uc >= 0x80) { // a multi-byte character is one unit
            i += static_cast<size_t>(common::utf8SequenceLength(uc));
            continue;
        }
        // A quote outside a name toggles the literal state; colons inside a literal are not
        // markers.
        if (isQuote(c)) {
            literal = !literal;
            ++i;
            continue;
        }
        if (c != ':' || literal) {
            ++i;
            continue;
        }
        // "::" is stepped over as a unit, so "x::int" yields no parameter.
        if (i + 1 < n && s[i + 1] == ':') {
            i += 2;
            continue;
        }
        // A parameter name runs to the next delimiter; quotes inside it switch
        // the literal state (so delimiters inside quotes do not end it).
        size_t j = i + 1;
        std::string name;
        while (j < n) {
            const unsigned char cj = static_cast<unsigned char>(s[j]);
            if (cj >= 0x80) {
                size_t len = static_cast<size_t>(common::utf8SequenceLength(cj));
                name.append(s.substr(j, len));
                j += len;
                continue;
            }
            // A quote inside a name is kept in it and toggles the literal state. For example,
            // ":'my name', x" reads past the space up to the closing quote, ends at the comma, and
            // gives "'my name'", which the stripping below turns into "my name".
            if (isQuote(s[j])) {
                literal = !literal;
                name.push_back(s[j]);
                ++j;
                continue;
            }
            if (!literal && endsName(s[j]))
                break;
            name.push_back(s[j]);
            ++j;
        }
        // Quotes around the name are not part of it.
        if (!name.empty() && isQuote(name.front())) {
            // The last quote is removed only when the first one was.
            name.erase(0, 1);
            if (!name.empty() && isQuote(name.back()))
                name.pop_back();
        }
        names.push_back(std::move(name)); // every marker is an item, even without a name
        // The outer loop resumes at the delimiter that ended the name, so the delimiter itself is
        // examined there; a quote left open inside a name keeps the literal state on for the rest
        // of the text.
        i = j;
    }
    return names;
}

std::string ReplaceQuestionMarkers(std::string_view text, int *count)
{
    std::string out;
    out.reserve(text.size() + 16);
    int k = 0;
    for (char c : text) {
        // Example: "a=? and b=?" becomes "a=:para1 and b=:para2", and *count is 2.
        if (c == '?')
            out += ":para" + std::to_string(++k);
        else
            out.push_back(c);
    }
    if (count)
        *count = k;
    return out;
}

// ---- dataset base -----------------------------------------------------------

namespace {
// A dataset without connection composes its own message: name, ":", text, ".".
[[noreturn]] void raiseMissingConnection(const std::string &name)
{
    // For a dataset named "Q1" the message reads "Q1:Missing VereriVedConnection..", while the
    // short text travels on its own as the exception's third argument.
    const std::string text = "Missing VereriVedConnection.";
    throw EVereriVedException(name + ":" + text + ".", kErrMissingConnection, text);
}
} // namespace

TCustomVereriVedDataSetEx::TCustomVereriVedDataSetEx(std::string name) : Dataset(std::move(name))
{
    Cursor.type = 2; // keyset
}

TCustomVereriVedDataSetEx::~TCustomVereriVedDataSetEx()
{
    // The link is dropped only while the update object still points back here;
    // TVereriVedUpdateSQL's destructor does the same in reverse, so neither keeps a pointer to the
    // other after it is gone.
    if (UpdateObject && UpdateObject->DataSet() == this)
        UpdateObject->forgetDataSet();
}

std::uint8_t TCustomVereriVedDataSetEx::underlyingLockType() const
{
    // ltOptimistic (3) travels as ltBatchOptimistic (4); every other lock type travels as its own
    // value.
    return LockType == TADOLockType::ltOptimistic ? static_cast<std::uint8_t>(TADOLockType::ltBatchOptimistic)
                                                  : static_cast<std::uint8_t>(LockType);
}

int TCustomVereriVedDataSetEx::RecordCount() const
{
    return active_ ? rowset_.rowCount() : 0;
}

Variant TCustomVereriVedDataSetEx::valueAt(int row, int col) const
{
    // While editing or inserting, the assigned fields of the current row are read from the edit
    // buffer, so unposted values show and unassigned ones fall through to the rowset. In insert
    // state the buffer is shown over the current row, because no new row exists until Post.
    if (state_ != State::Browse && state_ != State::Inactive && row == cur_ && col < static_cast<int>(editAssigned_.size())
        && editAssigned_[static_cast<size_t>(col)])
        return editBuffer_[static_cast<size_t>(col)];
    // col is a field index and is mapped to its rowset column; at() throws for an index past the
    // fields.
    const int c = fieldColumn_.at(static_cast<size_t>(col));
    const Variant &v = rowset_.value(row, c);
    // With BCD off, decimals are returned as doubles, matching the ftFloat type that fieldTypeFor
    // gives such columns.
    if (!enableBCD_ && v.type() == VarType::Decimal)
        return Variant(v.toDouble());
    return v;
}

namespace {

FieldType fieldTypeFor(ColumnType t, bool bcd)
{
    // Currency is ftBCD whatever bcd says, whereas Numeric, Decimal and VarNumeric follow bcd;
    // UnsignedInt stays ftInteger while the smaller unsigned kinds become ftWord.
    switch (t) {
    case ColumnType::VarChar: return FieldType::ftString;
    case ColumnType::Char: return FieldType::ftFixedChar;
    case ColumnType::WChar:
    case ColumnType::VarWChar:
    case ColumnType::BSTR:
    case ColumnType::VariantText: return FieldType::ftWideString;
    case ColumnType::LongVarChar:
    case ColumnType::LongVarWChar: return FieldType::ftMemo;
    case ColumnType::TinyInt:
    case ColumnType::SmallInt: return FieldType::ftSmallint;
    case ColumnType::Integer:
    case ColumnType::UnsignedInt: return FieldType::ftInteger;
    case ColumnType::UnsignedTinyInt:
    case ColumnType::UnsignedSmallInt: return FieldType::ftWord;
    case ColumnType::BigInt:
    case ColumnType::UnsignedBigInt: return FieldType::ftLargeint;
    case ColumnType::Single:
    case ColumnType::Double: return FieldType::ftFloat;
    case ColumnType::Currency: return FieldType::ftBCD;
    case ColumnType::Numeric:
    case ColumnType::Decimal:
    case ColumnType::VarNumeric: return bcd ? FieldType::ftBCD : FieldType::ftFloat;
    case ColumnType::Boolean: return FieldType::ftBoolean;
    case ColumnType::Date:
    case ColumnType::DBTimeStamp:
    case ColumnType::FileTime: return FieldType::ftDateTime;
    case ColumnType::DBDate: return FieldType::ftDate;
    case ColumnType::DBTime: return FieldType::ftTime;
    case ColumnType::Binary: return FieldType::ftBytes;
    case ColumnType::VarBinary: return FieldType::ftVarBytes;
    case ColumnType::LongVarBinary: return FieldType::ftBlob;
    case ColumnType::Guid: return FieldType::ftGuid;
    }
    return FieldType::ftUnknown;
}

} // namespace

void TCustomVereriVedDataSetEx::buildFields()
{
    // Keep display labels and visibility that the page set on an earlier open
    // of a result with the same fields.
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> kept;
    // A label equal to the field name is stored as empty, meaning no label of its own, so the new
    // field keeps its default label; visibility is always stored.
    for (int i = 0; i < FieldCount(); ++i) {
        const Field &f = FieldAt(i);
        kept.push_back({f.FieldName(), {f.DisplayLabel() == f.FieldName() ? std::string() : f.DisplayLabel(), f.Visible()}});
    }
    clearFields();
    fieldColumn_.clear();
    const auto &cols = rowset_.columns();
    for (int c = 0; c < static_cast<int>(cols.size()); ++c) {
        const Column &col = cols[static_cast<size_t>(c)];
        // Hidden columns get no field, so field and column indexes differ: columns A, hidden B and
        // C give fields A and C, with fieldColumn_ {0, 2}.
        if (col.hidden)
            continue;
        int size = 0;
        // A length of 0, or one that does not fit below INT32_MAX, gives size 0, so the cast to
        // int cannot overflow.
        if (col.maxLength > 0 && col.maxLength < INT32_MAX)
            size = static_cast<int>(col.maxLength);
        Field &f = addField(col.name, fieldTypeFor(col.type, enableBCD_), size);
        f.setKey(col.keyColumn);
        fieldColumn_.push_back(c);
        // Names match exactly, letter case included; when a name was kept twice, the later entry
        // wins.
        for (const auto &k : kept)
            if (k.first == col.name) {
                if (!k.second.first.empty())
                    f.setDisplayLabel(k.second.first);
                f.setVisible(k.second.second);
            }
    }
}

void TCustomVereriVedDataSetEx::setActive(bool a)
{
    active_ = a;
    state_ = a ? State::Browse : State::Inactive;
    // Any pending edit or insert is discarded both when opening and when closing.
    editBuffer_.clear();
    editAssigned_.clear();
    resetCursor();
    notifyReset();
}

void TCustomVereriVedDataSetEx::Close()
{
    if (!active_)
        return;
    // The records are dropped, not kept for a later open; closing an inactive dataset does
    // nothing.
    rowset_ = Rowset();
    setActive(false);
}

std::string TCustomVereriVedDataSetEx::LoadRowset(std::string_view document)
{
    // Loading into a local rowset means a failed load leaves the current records and state
    // untouched; the error is returned, not thrown.
    Rowset rs;
    std::string err = rs.load(document);
    if (!err.empty())
        return err;
    AdoptRowset(std::move(rs));
    return {};
}

void TCustomVereriVedDataSetEx::AdoptRowset(Rowset rows)
{
    rowset_ = std::move(rows);
    buildFields();
    setActive(true);
}


bool TCustomVereriVedDataSetEx::SaveRowset(std::string &out) const
{
    // With no rowset loaded, out is left unchanged.
    if (!rowset_.isLoaded())
        return false;
    out.clear();
    rowset_.saveXml(out);
    return true;
}

std::string TCustomVereriVedDataSetEx::GetKeyColumns()
{
    std::string keys = rowset_.keyColumns();
    const auto &cols = rowset_.columns();
    // As a side effect, each field's key flag is refreshed from its column; fields without a
    // mapped column are skipped.
    for (int i = 0; i < FieldCount() && i < static_cast<int>(fieldColumn_.size()); ++i) {
        const auto c = static_cast<size_t>(fieldColumn_[static_cast<size_t>(i)]);
        if (c < cols.size())
            FieldAt(i).setKey(cols[c].keyColumn);
    }
    return keys;
}

bool TCustomVereriVedDataSetEx::keepsChangesLocal() const
{
    // Post tests this rule, while Delete only tests for ltBatchOptimistic, so with an update
    // object a deletion is still sent.
    return LockType == TADOLockType::ltBatchOptimistic || UpdateObject != nullptr;
}

void TCustomVereriVedDataSetEx::Edit()
{
    checkActive();
    // Outside Browse this returns without change, so a second Edit keeps the values already
    // assigned.
    if (state_ != State::Browse)
        return;
    if (cur_ < 0)
        throw EDatabaseError(Name() + ": Cannot perform this operation on an empty dataset");
    editBuffer_.assign(static_cast<size_t>(FieldCount()), Variant());
    editAssigned_.assign(static_cast<size_t>(FieldCount()), false);
    state_ = State::Edit;
}

void TCustomVereriVedDataSetEx::Append()
{
    checkActive();
    if (state_ != State::Browse)
        return;
    // Fields left unassigned stay out of the inserted row, so the server's
    // defaults apply to them.
    editBuffer_.assign(static_cast<size_t>(FieldCount()), Variant());
    editAssigned_.assign(static_cast<size_t>(FieldCount()), false);
    state_ = State::Insert;
}

void TCustomVereriVedDataSetEx::SetFieldValue(std::string_view fieldName, const Variant &v)
{
    if (state_ != State::Edit && state_ != State::Insert)
        throw EDatabaseError(Name() + ": Dataset not in edit or insert mode");
    Field &f = FieldByName(fieldName);
    // The index comes from the field, and the buffer was sized to the field count by Edit or
    // Append; assigning a field again overwrites the earlier value.
    editBuffer_[static_cast<size_t>(f.Index())] = v;
    editAssigned_[static_cast<size_t>(f.Index())] = true;
}

void TCustomVereriVedDataSetEx::Cancel()
{
    if (state_ == State::Edit || state_ == State::Insert) {
        state_ = State::Browse;
        editBuffer_.clear();
        editAssigned_.clear();
    }
}

void TCustomVereriVedDataSetEx::Post()
{
    if (state_ != State::Edit && state_ != State::Insert)
        return;
    if (!Connection)
        raiseMissingConnection(Name());
    // Reset so that, when nothing is sent, InsertsSent reflects this post and not an earlier one;
    // SendUpdates sets it again when it builds a delta.
    insertsSent_ = false;
    const bool inserting = state_ == State::Insert;
    int row = cur_;
    if (inserting) {
        // The new row spans every rowset column, hidden ones included; columns without an assigned
        // field keep an empty Variant.
        std::vector<Variant> values(rowset_.columns().size(), Variant());
        for (size_t f = 0; f < editBuffer_.size(); ++f)
            if (editAssigned_[f])
                values[static_cast<size_t>(fieldColumn_[f])] = editBuffer_[f];
        row = rowset_.appendRow(std::move(values));
    } else {
        for (size_t f = 0; f < editBuffer_.size(); ++f)
            if (editAssigned_[f])
                rowset_.setValue(row, fieldColumn_[f], editBuffer_[f]);
    }
    state_ = State::Browse;
    editBuffer_.clear();
    editAssigned_.clear();
    if (inserting)
        notifyRowsInserted(row, 1);
    else
        notifyRowChanged(row);
    setCursor(row);
    // Kept local, the change stays pending in the rowset until a later SendUpdates.
    if (keepsChangesLocal())
        return;
    try {
        SendUpdates();
        rowset_.acceptChanges();
    } catch (...) {
        // On failure only this post is undone: an inserted row that is still pending is removed,
        // and an edited row is restored. The cursor then moves to the last row when inserts were
        // sent or is reset when no rows remain, and the exception is rethrown.
        if (inserting && row < rowset_.rowCount() && rowset_.rowState(row) == RowState::Inserted) {
            rowset_.cancelRowChange(row);
            notifyRowsRemoved(row, 1);
        } else if (row < rowset_.rowCount()) {
            rowset_.cancelRowChange(row);
            notifyRowChanged(row);
        }
        if (insertsSent_ && rowset_.rowCount() > 0)
            setCursor(rowset_.rowCount() - 1);
        else if (rowset_.rowCount() == 0)
            resetCursor();
        throw;
    }
    // Only when the server's rows merged cleanly into the shadow copy does that copy become the
    // records. Views are then reset and the cursor goes to the last row.
    if (insertsSent_ && merged_) {
        // The server's rows (with the values it assigned) replace the sent ones.
        rowset_ = shadow_.clone();
        shadow_ = Rowset();
        notifyReset();
        if (rowset_.rowCount() > 0)
            setCursor(rowset_.rowCount() - 1);
    }
}

void TCustomVereriVedDataSetEx::Delete()
{
    checkActive();
    // A record not yet posted is not in the rowset, so cancelling the insert is all that deleting
    // it takes.
    if (state_ == State::Insert) { // deleting a record not yet posted drops it
        Cancel();
        return;
    }
    // A pending edit is discarded before the row is deleted.
    Cancel();
    if (cur_ < 0)
        throw EDatabaseError(Name() + ": Cannot perform this operation on an empty dataset");
    const int remembered = cur_;
    rowset_.deleteRow(cur_);
    notifyRowsRemoved(remembered, 1);
    // Example: with three rows and the cursor on row 2, the deletion leaves two rows, so the
    // cursor moves to row 1. A cursor still in range stays on its index, which now shows the next
    // row.
    if (cur_ >= rowset_.rowCount()) {
        if (rowset_.rowCount() > 0)
            setCursor(rowset_.rowCount() - 1);
        else
            resetCursor();
    }
    if (LockType == TADOLockType::ltBatchOptimistic)
        return;
    try {
        SendUpdates();
        rowset_.acceptChanges();
    } catch (...) {
        // On failure every pending change of the rowset is cancelled, earlier local edits
        // included, and the cursor returns to its old index when that row exists.
        rowset_.cancelChanges();
        notifyReset();
        if (remembered < rowset_.rowCount())
            setCursor(remembered);
        throw;
    }
}

void TCustomVereriVedDataSetEx::SendUpdates()
{
    if (!Connection)
        raiseMissingConnection(Name());
    // On a busy connection nothing is sent and no error is raised.
    if (Connection->IsBusy())
        return;
    // The delta is built from a copy, so the server's returned rows merge into shadow_ and rowset_
    // is left alone until Post decides.
    shadow_ = rowset_.copy();
    TRemoteCommand req;
    req.CommandCode = cmdApplyUpdates;
    req.IntValue = 2;
    std::string kinds;
    req.Data = shadow_.buildDelta(kinds);
    // A kinds string containing '2' marks the delta as holding inserts; empty kinds means nothing
    // is pending and no exchange takes place.
    insertsSent_ = kinds.find('2') != std::string::npos;
    if (kinds.empty())
        return;
    TRemoteCommand &reply = Connection->ExchangeCommand(req);
    std::string error;
    merged_ = false;
    // merged_ is cleared before each exchange; a merge counts as successful only when
    // mergeReturnedRows returns an empty text.
    if (!reply.StatusFlag) {
        error = reply.messageUtf8();
    } else if (insertsSent_) {
        // The server has stored the changes; rows it did not send back in a
        // usable form leave the local rows as they are.
        merged_ = shadow_.mergeReturnedRows(reply.Data).empty();
    }
    // The error text is copied out first because Clear empties MessageText, and the reply is
    // cleared before raising so its data is not kept.
    reply.Clear();
    if (!error.empty())
        Connection->RaiseRemoteError(Connection->ErrorCode(), error, Name());
}

// ---- query ------------------------------------------------------------------

TVereriVedQuery::TVereriVedQuery(std::string name) : TCustomVereriVedDataSetEx(name), Parameters(name)
{
    // Every change to the SQL lines runs queryChanged, and the lambda holds this query's own
    // pointer.
    SQL.OnChange = [this] { queryChanged(); };
}

void TVereriVedQuery::queryChanged()
{
    // Changing the SQL of an open query drops its records.
    Close();
    commandText_ = SQL.Text();
    Parameters.setOwnerName(Name());
    if (commandText_.empty() || !ParamCheck) {
        Parameters.Clear();
        return;
    }
    TParameters fresh(Name());
    for (auto &name : ParseParameterNames(commandText_)) {
        TParameter &p = fresh.Add(name);
        // A namesake of the old list hands over its settings and value.
        if (TParameter *old = Parameters.FindParam(name)) {
            // Only the first parameter of a name inherits the old settings; a repeat of the name
            // in the text starts with defaults. Matching ignores case, so ":ID" inherits from an
            // old ":id".
            bool firstOfName = fresh.FindParam(name) == &p;
            if (firstOfName) {
                p.Attributes = old->Attributes;
                p.DataType = old->DataType;
                p.Direction = old->Direction;
                p.NumericScale = old->NumericScale;
                p.Precision = old->Precision;
                p.Size = old->Size;
                // The value is copied directly, bypassing setValue, so type and size are not
                // derived again.
                p.value_ = old->value_;
            }
        }
    }
    // Parameters whose names no longer appear in the text are dropped with the old list.
    Parameters = std::move(fresh);
}

void TVereriVedQuery::checkReady()
{
    if (!Connection)
        raiseMissingConnection(Name());
    if (commandText_.empty())
        throw EDatabaseError(Name() + ": Missing SQL property");
}

std::string TVereriVedQuery::WriteRequest()
{
    CommandDescription d;
    d.CommandText = commandText_;
    d.CommandTimeout = CommandTimeout;
    d.Prepared = Prepared;
    d.ParamCheck = ParamCheck;
    d.cursor = Cursor;
    d.cursor.lockType = underlyingLockType();
    for (int i = 0; i < Parameters.Count(); ++i) {
        TParameter &p = Parameters.Items(i);
        // The parameter itself is changed to ftWideString, so the new type remains after the
        // request is written.
        if (p.DataType == FieldType::ftString)
            p.DataType = FieldType::ftWideString;
        ParameterDesc pd;
        pd.Name = p.Name;
        pd.Attributes = p.Attributes;
        pd.DataType = p.DataType;
        pd.Direction = p.Direction;
        pd.NumericScale = p.NumericScale;
        pd.Precision = p.Precision;
        pd.Size = p.Size;
        pd.Value = p.Value();
        d.Parameters.push_back(std::move(pd));
    }
    std::string data;
    writeCommandDescription(d, data);
    return data;
}

void TVereriVedQuery::Open()
{
    // Opening an open query does nothing, and on a busy connection Open returns without opening.
    if (active_)
        return;
    checkReady();
    if (Connection->IsBusy())
        return;
    // The BCD setting is latched here; changing EnableBCD later affects valueAt and the field
    // types only after the next open.
    enableBCD_ = EnableBCD;
    TRemoteCommand req;
    req.CommandCode = cmdOpen;
    req.Data = WriteRequest();
    RowsetSink sink;
    // The sink reads the rowset while it is decompressed. When it finishes, its rows are adopted;
    // otherwise the rowset is parsed from reply.Data.
    TRemoteCommand &reply = Connection->ExchangeCommand(req, &sink);
    std::string error;
    if (!reply.StatusFlag)
        error = reply.messageUtf8();
    else if (sink.done())
        AdoptRowset(std::move(sink.rows()));
    else
        error = LoadRowset(reply.Data);
    reply.Clear();
    if (!error.empty())
        Connection->RaiseRemoteError(Connection->ErrorCode(), error, Name());
}

int TVereriVedQuery::ExecSQL()
{
    // Reset first, so a busy connection or a failed command leaves the count at 0.
    RowsAffected = 0;
    checkReady();
    if (Connection->IsBusy())
        return 0;
    TRemoteCommand req;
    req.CommandCode = cmdExecute;
    req.Data = WriteRequest();
    TRemoteCommand &reply = Connection->ExchangeCommand(req);
    std::string error;
    if (reply.StatusFlag)
        RowsAffected = reply.IntValue;
    else
        error = reply.messageUtf8();
    reply.Clear();
    if (!error.empty())
        Connection->RaiseRemoteError(Connection->ErrorCode(), error, Name());
    return RowsAffected;
}

void TVereriVedQuery::Refresh()
{
    Close();
    // On a busy connection the query ends up closed, because Open returns without opening.
    Open();
}

TVereriVedUpdateSQL::~TVereriVedUpdateSQL()
{
    // Mirrors the dataset's destructor, dropping the dataset's pointer only while it still names
    // this object.
    if (dataset_ && dataset_->UpdateObject == this)
        dataset_->UpdateObject = nullptr;
}

void TVereriVedUpdateSQL::setDataSet(TCustomVereriVedDataSetEx *ds)
{
    // Only a previous dataset that still points here is detached; passing null detaches without
    // attaching anything.
    if (dataset_ && dataset_ != ds && dataset_->UpdateObject == this)
        dataset_->UpdateObject = nullptr;
    dataset_ = ds;
    if (ds)
        ds->UpdateObject = this;
}

int ExecuteWithMarkers(TVereriVedConnection &cx, std::string_view sql, const std::vector<Variant> &values)
{
    TVereriVedQuery q("UpdateQuery");
    q.Connection = &cx;
    // SetText runs queryChanged, which parses the :paraN names; values are then paired with
    // parameters by position. Extra values are ignored, extra parameters stay unassigned, and
    // errors name the query "UpdateQuery".
    q.SQL.SetText(ReplaceQuestionMarkers(sql));
    for (int i = 0; i < q.Parameters.Count() && i < static_cast<int>(values.size()); ++i)
        q.Parameters.Items(i).setValue(values[static_cast<size_t>(i)]);
    return q.ExecSQL();
}

} // namespace vv
