#pragma once
// The query component: SQL text with named parameters (":name"), sent to the
// server as a command description; opening loads the returned rowset as the
// query's records, executing returns the number of affected rows. The
// dataset base also sends locally edited records back (command 301).

#include "vererived/compstream.h"
#include "vererived/connection.h"
#include "vererived/dataset.h"
#include "vererived/rowset.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vv {

/// A list of text lines that reports every change (the query's SQL).
class TStrings {
public:
    std::function<void()> OnChange;

    void Clear();
    void Add(std::string line);
    /// Replaces all lines with the lines of text (split at CR LF or LF).
    void SetText(std::string_view text);
    /// All lines, each followed by CR LF.
    std::string Text() const;
    int Count() const { return static_cast<int>(lines_.size()); }
    const std::string &operator[](int i) const { return lines_.at(static_cast<size_t>(i)); }
    void Set(int i, std::string line);
    void Assign(const std::vector<std::string> &lines);

private:
    void changed()
    {
        if (OnChange)
            OnChange();
    }
    std::vector<std::string> lines_;
};

class TParameter {
public:
    std::string Name;
    unsigned Attributes = 0;
    FieldType DataType = FieldType::ftUnknown;
    ParamDirection Direction = ParamDirection::pdInput;
    std::uint8_t NumericScale = 0;
    std::uint8_t Precision = 0;
    std::int32_t Size = 0;

    const Variant &Value() const { return value_; }
    /// Assigns a value. Null leaves the type alone; otherwise a parameter
    /// without a type takes it from the value, and keeps it afterwards.
    void setValue(const Variant &v);
    TParameter &operator=(const Variant &v)
    {
        setValue(v);
        return *this;
    }

private:
    friend class TVereriVedQuery;
    Variant value_; // unassigned until given a value
};

class TParameters {
public:
    explicit TParameters(std::string ownerName = {}) : owner_(std::move(ownerName)) {}
    int Count() const { return static_cast<int>(items_.size()); }
    TParameter &Items(int i) { return items_.at(static_cast<size_t>(i)); }
    const TParameter &Items(int i) const { return items_.at(static_cast<size_t>(i)); }
    /// The first parameter of that name, letter case ignored, or null.
    TParameter *FindParam(std::string_view name);
    /// Like FindParam; raises "Parameter 'x' not found" when there is none.
    TParameter &ParamByName(std::string_view name);
    void Clear() { items_.clear(); }
    TParameter &Add(std::string name);
    void setOwnerName(std::string n) { owner_ = std::move(n); }

private:
    std::string owner_;
    std::vector<TParameter> items_;
};

/// The parameter names of a command text, in text order (quoted literals,
/// "::" and multi-byte characters are stepped over).
std::vector<std::string> ParseParameterNames(std::string_view commandText);

/// Every "?" becomes ":para1", ":para2", ... from left to right (markers in
/// quoted literals included), for statements written with positional markers.
std::string ReplaceQuestionMarkers(std::string_view text, int *count = nullptr);

enum class TADOLockType : std::uint8_t { ltUnspecified, ltReadOnly, ltPessimistic, ltOptimistic, ltBatchOptimistic };

class TVereriVedUpdateSQL;

/// Reads a reply's rowset as it is decompressed, so that neither the whole
/// document nor a DOM of it is ever held.
class RowsetSink : public DataSink {
public:
    bool begin(std::size_t size) override
    {
        loader_.expectSize(size);
        return true;
    }
    bool piece(std::string_view bytes) override { return loader_.feed(bytes); }
    bool end() override { return done_ = loader_.finish(rows_); }

    /// True once the whole rowset was read; rows() then holds it.
    bool done() const { return done_; }
    Rowset &rows() { return rows_; }

private:
    RowsetLoader loader_;
    Rowset rows_;
    bool done_ = false;
};

class TCustomVereriVedDataSetEx : public Dataset {
public:
    explicit TCustomVereriVedDataSetEx(std::string name = {});
    ~TCustomVereriVedDataSetEx() override;

    TVereriVedConnection *Connection = nullptr;
    TADOLockType LockType = TADOLockType::ltOptimistic;
    TVereriVedUpdateSQL *UpdateObject = nullptr;
    CursorSettings Cursor; // cursor location, type, lock type, cache size, max records

    bool Active() const override { return active_; }
    int RecordCount() const override;
    Variant valueAt(int row, int col) const override;

    virtual void Open() = 0;
    void Close();

    /// Makes a loaded rowset the dataset's records (positioned on the first
    /// record). Returns an error text, empty on success.
    std::string LoadRowset(std::string_view document);
    /// Makes a rowset read elsewhere the dataset's records.
    void AdoptRowset(Rowset rows);
    /// The records, pending changes included, in the XML form.
    bool SaveRowset(std::string &out) const;
    const Rowset &rowset() const { return rowset_; }
    Rowset &rowset() { return rowset_; }
    std::string GetKeyColumns();

    // Editing the records of a result. In a non-batch dataset, Post and
    // Delete send the change to the server at once (command 301).
    enum class State : std::uint8_t { Inactive, Browse, Edit, Insert };
    State DataSetState() const { return state_; }
    void Edit();
    void Append();
    void SetFieldValue(std::string_view fieldName, const Variant &v);
    void Post();
    void Cancel();
    void Delete();
    /// Sends the pending changes (mode 2). Raises on failure.
    void SendUpdates();
    bool InsertsSent() const { return insertsSent_; }

    /// The lock type that travels in the cursor settings.
    std::uint8_t underlyingLockType() const;

protected:
    void buildFields();
    void setActive(bool a);
    bool keepsChangesLocal() const;

    bool active_ = false;
    bool enableBCD_ = true;
    State state_ = State::Inactive;
    Rowset rowset_;
    Rowset shadow_;
    std::vector<int> fieldColumn_; // field index -> rowset column
    std::vector<Variant> editBuffer_;
    std::vector<bool> editAssigned_;
    bool insertsSent_ = false;
    bool merged_ = false;
};

class TVereriVedQuery : public TCustomVereriVedDataSetEx {
public:
    explicit TVereriVedQuery(std::string name = "ADOQuery1");

    TStrings SQL;
    TParameters Parameters;
    std::int32_t CommandTimeout = 30;
    bool EnableBCD = true;
    bool ParamCheck = true;
    bool Prepared = false;
    std::int32_t RowsAffected = 0;

    void Open() override;
    int ExecSQL();
    void Refresh();
    TParameter &ParamByName(std::string_view name) { return Parameters.ParamByName(name); }

    /// The command description that opening or executing sends.
    std::string WriteRequest();

private:
    void queryChanged();
    void checkReady();
    std::string commandText_;
};

/// Holds update statements; assigning it to a dataset keeps posted records
/// local. The statements themselves are not executed.
class TVereriVedUpdateSQL {
public:
    ~TVereriVedUpdateSQL();
    TStrings DeleteSQL, InsertSQL, ModifySQL;
    void setDataSet(TCustomVereriVedDataSetEx *ds);
    TCustomVereriVedDataSetEx *DataSet() const { return dataset_; }
    /// Called by a dataset that goes away.
    void forgetDataSet() { dataset_ = nullptr; }

private:
    TCustomVereriVedDataSetEx *dataset_ = nullptr;
};

/// Runs a statement written with "?" markers on a temporary query: the
/// markers become :para1..:paraN and take the values in order. Returns the
/// rows affected.
int ExecuteWithMarkers(TVereriVedConnection &cx, std::string_view sql, const std::vector<Variant> &values);

} // namespace vv
