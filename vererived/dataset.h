#pragma once
// The dataset interface shared by query results and in-memory tables: typed
// fields with display labels and visibility, a current record, navigation,
// field access by name, Locate, and change notifications that a view model
// (client/ui) listens to.

#include "vererived/variant.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vv {

/// Root of every error the data-access layer and the in-memory table raise.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A dataset-level error (unknown field or parameter, wrong state, ...).
class EDatabaseError : public Error {
public:
    using Error::Error;
};

/// Field types, numbered as they travel in a command description.
enum class FieldType : std::uint8_t {
    ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate, ftTime,
    ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle,
    ftTypedBinary, ftCursor, ftFixedChar, ftWideString, ftLargeint, ftADT, ftArray, ftReference, ftDataSet,
    ftOraBlob, ftOraClob, ftVariant, ftInterface, ftIDispatch, ftGuid, ftTimeStamp, ftFMTBcd
};
constexpr int kFieldTypeCount = 38;
const char *fieldTypeName(FieldType t) noexcept;
/// True for the types that hold numbers (integers, floats, currency, decimals).
bool isNumericType(FieldType t) noexcept;
/// The type whose identifier is name, or nothing.
bool fieldTypeFromName(std::string_view name, FieldType &out) noexcept;

class Dataset;

class Field {
public:
    Field(Dataset *owner, int index, std::string name, FieldType type, int size)
        : owner_(owner), index_(index), name_(std::move(name)), type_(type), size_(size)
    {
    }

    const std::string &FieldName() const { return name_; }
    FieldType DataType() const { return type_; }
    int Size() const { return size_; }
    int Index() const { return index_; }

    /// Caption for grids and prints; the field name until set.
    const std::string &DisplayLabel() const { return label_.empty() ? name_ : label_; }
    void setDisplayLabel(std::string label);
    bool Visible() const { return visible_; }
    void setVisible(bool v);
    /// Part of the key of its base table.
    bool IsKey() const { return key_; }
    void setKey(bool k) { key_ = k; }

    /// Value in the dataset's current record.
    Variant Value() const;
    std::string AsString() const { return Value().toString(); }
    double AsFloat() const { return Value().toDouble(); }
    int AsInteger() const { return Value().toInt(); }
    bool IsNull() const { return Value().isEmpty(); }

    /// Assigns a value in the dataset's current record; only datasets that
    /// can be edited accept it (others raise).
    void setValue(const Variant &v);
    void setAsString(std::string_view text) { setValue(Variant(text)); }
    void Clear() { setValue(Variant::null()); }
    /// A read-only field refuses assignments.
    bool ReadOnly() const { return readOnly_; }
    void setReadOnly(bool r) { readOnly_ = r; }

private:
    Dataset *owner_;
    int index_;
    std::string name_;
    FieldType type_;
    int size_;
    std::string label_;
    bool visible_ = true;
    bool key_ = false;
    bool readOnly_ = false;
};

/// Listens to a dataset. All calls happen on the thread that changes the dataset.
class DatasetObserver {
public:
    virtual ~DatasetObserver() = default;
    /// Opened, closed, reloaded: everything may have changed.
    virtual void datasetReset(Dataset &) {}
    virtual void rowsInserted(Dataset &, int /*first*/, int /*count*/) {}
    virtual void rowsRemoved(Dataset &, int /*first*/, int /*count*/) {}
    virtual void rowChanged(Dataset &, int /*row*/) {}
    virtual void currentChanged(Dataset &, int /*row*/) {}
    /// Display labels or visibility of fields changed.
    virtual void fieldsChanged(Dataset &) {}
    /// The dataset is being destroyed: forget it (it is not to be told to
    /// remove the observer any more).
    virtual void datasetDestroyed(Dataset &) {}
};

enum LocateOption : unsigned { loCaseInsensitive = 1, loPartialKey = 2 };

class Dataset {
public:
    explicit Dataset(std::string name = {});
    virtual ~Dataset();
    Dataset(const Dataset &) = delete;
    Dataset &operator=(const Dataset &) = delete;

    const std::string &Name() const { return name_; }
    void setName(std::string n) { name_ = std::move(n); }

    virtual bool Active() const = 0;

    // Fields
    int FieldCount() const { return static_cast<int>(fields_.size()); }
    Field &FieldAt(int i) { return *fields_.at(static_cast<size_t>(i)); }
    const Field &FieldAt(int i) const { return *fields_.at(static_cast<size_t>(i)); }
    /// Field of that name (letter case ignored) or null.
    Field *FindField(std::string_view name) const;
    /// Field of that name; raises "Field 'x' not found" when there is none.
    Field &FieldByName(std::string_view name) const;

    // Records
    virtual int RecordCount() const = 0;
    /// Value of a column in any record (0-based); Null for NULL.
    virtual Variant valueAt(int row, int col) const = 0;
    /// Value of the named field in the current record; raises when the
    /// dataset is closed or has no current record.
    virtual Variant FieldValues(std::string_view fieldName) const;

    // Cursor: RecNo is 0-based, -1 when there is no current record.
    int RecNo() const { return cur_; }
    bool Eof() const { return eof_; }
    bool Bof() const { return bof_; }
    virtual void First();
    virtual void Next();
    virtual void Prior();
    virtual void Last();
    /// Makes row current; false when out of range.
    virtual bool MoveTo(int row);

    /// Finds the first record whose fields (names joined by ';') equal the
    /// values and makes it current. Options: LocateOption flags.
    bool Locate(std::string_view fieldNames, const std::vector<Variant> &values, unsigned options = 0);
    bool Locate(std::string_view fieldName, const Variant &value, unsigned options = 0)
    {
        return Locate(fieldName, std::vector<Variant>{value}, options);
    }

    void addObserver(DatasetObserver *o);
    void removeObserver(DatasetObserver *o);

protected:
    void clearFields() { fields_.clear(); }
    Field &addField(std::string name, FieldType type, int size);
    /// Sets the cursor after the rows changed (e.g. open): first row or none.
    void resetCursor();
    void setCursor(int row);
    void checkActive() const;

    void notifyReset();
    void notifyRowsInserted(int first, int count);
    void notifyRowsRemoved(int first, int count);
    void notifyRowChanged(int row);
    void notifyCurrentChanged();
    friend class Field;
    void notifyFieldsChanged();
    /// Writes a field of the current record (Field::setValue). The default
    /// refuses: the dataset is read-only.
    virtual void setFieldValue(int col, const Variant &v);

    int cur_ = -1;
    bool eof_ = true;
    bool bof_ = true;

private:
    std::string name_;
    std::vector<std::unique_ptr<Field>> fields_;
    std::vector<DatasetObserver *> observers_;
};

} // namespace vv
