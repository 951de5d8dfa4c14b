/*
 * Implements the field-type name table, Field members that delegate to their owning Dataset, and
 * the Dataset base: field list, cursor moves, Locate and observer notifications. Subclasses supply
 * Active, RecordCount and valueAt, while the base keeps cur_, eof_ and bof_ consistent and tells
 * observers about each change. Field holds an owner pointer and its index, so reads go back
 * through FieldValues and writes through setFieldValue, which the base refuses.
 */
#include "vererived/dataset.h"

#include "common/format.h"

#include <algorithm>

namespace vv {

namespace {
// Indexed by the FieldType value, so the order must match the enum and hold kFieldTypeCount
// entries.
const char *const kFieldTypeNames[kFieldTypeCount] = {
    "ftUnknown", "ftString", "ftSmallint", "ftInteger", "ftWord", "ftBoolean", "ftFloat", "ftCurrency", "ftBCD",
    "ftDate", "ftTime", "ftDateTime", "ftBytes", "ftVarBytes", "ftAutoInc", "ftBlob", "ftMemo", "ftGraphic",
    "ftFmtMemo", "ftParadoxOle", "ftDBaseOle", "ftTypedBinary", "ftCursor", "ftFixedChar", "ftWideString",
    "ftLargeint", "ftADT", "ftArray", "ftReference", "ftDataSet", "ftOraBlob", "ftOraClob", "ftVariant",
    "ftInterface", "ftIDispatch", "ftGuid", "ftTimeStamp", "ftFMTBcd"};
}

bool isNumericType(FieldType t) noexcept
{
    switch (t) {
    case FieldType::ftSmallint:
    case FieldType::ftInteger:
    case FieldType::ftWord:
    case FieldType::ftFloat:
    case FieldType::ftCurrency:
    case FieldType::ftBCD:
    case FieldType::ftAutoInc:
    case FieldType::ftLargeint:
    case FieldType::ftFMTBcd:
        return true;
    default:
        return false;
    }
}

const char *fieldTypeName(FieldType t) noexcept
{
    auto i = static_cast<unsigned>(t);
    // Any value past the table maps to "ftUnknown" instead of reading out of range.
    return i < kFieldTypeCount ? kFieldTypeNames[i] : "ftUnknown";
}

// The match is exact and case-sensitive; out is left untouched when nothing matches.
bool fieldTypeFromName(std::string_view name, FieldType &out) noexcept
{
    for (int i = 0; i < kFieldTypeCount; ++i)
        if (name == kFieldTypeNames[i]) {
            out = static_cast<FieldType>(i);
            return true;
        }
    return false;
}

void Field::setDisplayLabel(std::string label)
{
    // Observers are told even when the label is unchanged, whereas setVisible returns early on an
    // equal value.
    label_ = std::move(label);
    if (owner_)
        owner_->notifyFieldsChanged();
}

void Field::setVisible(bool v)
{
    if (visible_ == v)
        return;
    visible_ = v;
    if (owner_)
        owner_->notifyFieldsChanged();
}

Variant Field::Value() const
{
    // Goes through FieldValues by name, so it raises on a closed dataset or one with no current
    // record.
    return owner_->FieldValues(name_);
}

void Field::setValue(const Variant &v)
{
    owner_->setFieldValue(index_, v);
}

Dataset::Dataset(std::string name) : name_(std::move(name)) {}

Dataset::~Dataset()
{
    // Observers may outlive the dataset (a grid's model, destroyed with its
    // window after the window's tables): each is told, and forgets it.
    const std::vector<DatasetObserver *> observers = std::move(observers_);
    observers_.clear();
    for (DatasetObserver *o : observers)
        o->datasetDestroyed(*this);
}

Field *Dataset::FindField(std::string_view name) const
{
    for (const auto &f : fields_)
        if (common::equalsIgnoreCase(f->FieldName(), name))
            return f.get();
    return nullptr;
}

Field &Dataset::FieldByName(std::string_view name) const
{
    if (Field *f = FindField(name))
        return *f;
    throw EDatabaseError(name_ + ": Field '" + std::string(name) + "' not found");
}

Field &Dataset::addField(std::string name, FieldType type, int size)
{
    // The index is the field's position when appended and is used by valueAt and setFieldValue.
    fields_.push_back(std::make_unique<Field>(this, static_cast<int>(fields_.size()), std::move(name), type, size));
    return *fields_.back();
}

void Dataset::checkActive() const
{
    if (!Active())
        throw EDatabaseError(name_ + ": Cannot perform this operation on a closed dataset");
}

Variant Dataset::FieldValues(std::string_view fieldName) const
{
    checkActive();
    Field &f = FieldByName(fieldName);
    if (cur_ < 0 || cur_ >= RecordCount())
        throw EDatabaseError(name_ + ": Cannot perform this operation on an empty dataset");
    return valueAt(cur_, f.Index());
}

void Dataset::setFieldValue(int, const Variant &)
{
    throw EDatabaseError(name_ + ": Cannot modify a read-only dataset");
}

void Dataset::resetCursor()
{
    int n = Active() ? RecordCount() : 0;
    // E.g. 3 rows gives cur_ 0 and eof_ false; 0 rows, or a closed dataset, gives cur_ -1 and eof_
    // true. bof_ is true either way.
    cur_ = n > 0 ? 0 : -1;
    eof_ = n == 0;
    bof_ = true;
}

void Dataset::setCursor(int row)
{
    cur_ = row;
    eof_ = false;
    bof_ = false;
    notifyCurrentChanged();
}

void Dataset::First()
{
    checkActive();
    resetCursor();
    notifyCurrentChanged();
}

void Dataset::Next()
{
    checkActive();
    int n = RecordCount();
    bof_ = false;
    // At the last row only eof_ turns true; cur_ stays where it was and observers hear nothing,
    // and Prior behaves the same way at row 0.
    if (cur_ + 1 < n) {
        ++cur_;
        eof_ = false;
        notifyCurrentChanged();
    } else {
        eof_ = true;
    }
}

void Dataset::Prior()
{
    checkActive();
    eof_ = false;
    if (cur_ > 0) {
        --cur_;
        bof_ = false;
        notifyCurrentChanged();
    } else {
        bof_ = true;
    }
}

void Dataset::Last()
{
    checkActive();
    int n = RecordCount();
    // eof_ is set even though a row is current; with 0 rows cur_ becomes -1 and bof_ true.
    // Observers are told in every case.
    cur_ = n - 1;
    eof_ = true;
    bof_ = n == 0;
    notifyCurrentChanged();
}

bool Dataset::MoveTo(int row)
{
    // Returns false on a closed dataset instead of raising as the other moves do.
    if (!Active() || row < 0 || row >= RecordCount())
        return false;
    setCursor(row);
    return true;
}

namespace {

bool valuesMatch(const Variant &cell, const Variant &want, unsigned options)
{
    // Null matches only null. Text, decimal and GUID cells compare as strings (lower-cased, or as
    // a prefix when the options ask), and all others compare as doubles. E.g. cell "Smith" against
    // "sm" with both flags gives true.
    if (want.isEmpty() || cell.isEmpty())
        return want.isEmpty() && cell.isEmpty();
    if (want.isText() || cell.isText() || cell.type() == VarType::Decimal || cell.type() == VarType::Guid) {
        std::string a = cell.toString(), b = want.toString();
        if (options & loCaseInsensitive) {
            a = common::toLowerAscii(a);
            b = common::toLowerAscii(b);
        }
        if (options & loPartialKey)
            return a.compare(0, b.size(), b) == 0;
        return a == b;
    }
    return cell.toDouble() == want.toDouble();
}

} // namespace

bool Dataset::Locate(std::string_view fieldNames, const std::vector<Variant> &values, unsigned options)
{
    checkActive();
    std::vector<int> cols;
    size_t pos = 0;
    // The bound is <= so the last segment is read; blank names are skipped, e.g. "A; ;B" gives two
    // columns. An unknown name raises.
    while (pos <= fieldNames.size()) {
        size_t semi = fieldNames.find(';', pos);
        if (semi == std::string_view::npos)
            semi = fieldNames.size();
        std::string name = common::trimmed(fieldNames.substr(pos, semi - pos));
        if (!name.empty())
            cols.push_back(FieldByName(name).Index());
        pos = semi + 1;
    }
    if (cols.empty() || cols.size() != values.size())
        throw EDatabaseError(name_ + ": Locate needs one value per field");
    const int n = RecordCount();
    // The search always starts at row 0 whatever the current record; only a match moves the
    // cursor.
    for (int r = 0; r < n; ++r) {
        bool all = true;
        for (size_t k = 0; k < cols.size() && all; ++k)
            all = valuesMatch(valueAt(r, cols[k]), values[k], options);
        if (all) {
            setCursor(r);
            return true;
        }
    }
    return false;
}

void Dataset::addObserver(DatasetObserver *o)
{
    // An observer added twice is kept once, so it is notified once per change.
    if (std::find(observers_.begin(), observers_.end(), o) == observers_.end())
        observers_.push_back(o);
}

void Dataset::removeObserver(DatasetObserver *o)
{
    observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
}

void Dataset::notifyReset()
{
    // Each notification walks a copy, so observers may add or remove observers while being
    // notified.
    for (auto *o : std::vector<DatasetObserver *>(observers_))
        o->datasetReset(*this);
}
void Dataset::notifyRowsInserted(int first, int count)
{
    for (auto *o : std::vector<DatasetObserver *>(observers_))
        o->rowsInserted(*this, first, count);
}
void Dataset::notifyRowsRemoved(int first, int count)
{
    for (auto *o : std::vector<DatasetObserver *>(observers_))
        o->rowsRemoved(*this, first, count);
}
void Dataset::notifyRowChanged(int row)
{
    for (auto *o : std::vector<DatasetObserver *>(observers_))
        o->rowChanged(*this, row);
}
void Dataset::notifyCurrentChanged()
{
    for (auto *o : std::vector<DatasetObserver *>(observers_))
        o->currentChanged(*this, cur_);
}
void Dataset::notifyFieldsChanged()
{
    for (auto *o : std::vector<DatasetObserver *>(observers_))
        o->fieldsChanged(*this);
}

} // namespace vv
