#pragma once
// In-memory tables: lists the client builds for itself (item lines of the
// visit being settled, lines of a delivery request, statistics rows) that
// are filled row by row, read back, shown in a grid and printed.
//
// A table offers the dataset interface: open/close, a current row,
// navigation, insert/edit/post/cancel/delete, field access by name,
// bookmarks and the observer notifications a view model listens to.
//
// Rows live in a row store owned by the table. The store is created at the
// first open and kept when the table closes, so the next open shows the same
// rows; only deleting rows (or destroying the table) removes them. Posting a
// new row always appends it at the end of the store, so rows read back in
// the order they were posted.
//
// Values are kept as Variants; texts are UTF-8. A string field's size is its
// maximum length in bytes of the GBK code page: an assigned text is cut to
// that many bytes (a double-byte character that does not fit whole is left
// out); a text with a character GBK cannot hold is refused with an error.

#include "vererived/dataset.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vv {

/// A field definition: what a column of the row store is made from.
struct MemFieldDef {
    std::string name;
    FieldType type = FieldType::ftString;
    int size = 0; // bytes for string fields; 0 means the default of 20
    bool required = false;
};

enum class MemTableState : std::uint8_t { Inactive, Browse, Edit, Insert };

class TDxMemDataSet : public Dataset {
public:
    /// Opaque handle of a row that stays valid while the row exists,
    /// whatever rows are inserted or deleted around it. 0 is no row.
    using Bookmark = std::uint64_t;

    static constexpr int kDefaultStringSize = 20;

    explicit TDxMemDataSet(std::string name = {});
    ~TDxMemDataSet() override;

    // --- Fields -----------------------------------------------------------

    /// Declares a persistent string field of size bytes (GBK). Raises when
    /// the table is open or the name is taken.
    Field &addStringField(std::string name, int size = kDefaultStringSize);
    /// Declares a persistent field of any type.
    Field &declareField(const MemFieldDef &def);
    /// Field definitions. When the table has persistent fields, opening it
    /// rebuilds this list from them; without persistent fields, the first
    /// open creates the fields from this list.
    std::vector<MemFieldDef> &FieldDefs() { return fieldDefs_; }
    const std::vector<MemFieldDef> &FieldDefs() const { return fieldDefs_; }
    bool FieldRequired(int fieldIndex) const;

    // --- Open and close ---------------------------------------------------

    bool Active() const override { return state_ != MemTableState::Inactive; }
    void setActive(bool active) { active ? Open() : Close(); }
    /// Opens the table. The first open creates the row store (raising a
    /// plain Error "请先指定内存表字段" when there are neither fields nor
    /// field definitions); later opens reattach the kept store.
    void Open();
    /// Closes the table, discarding a pending insert or edit. Rows are kept.
    void Close();
    MemTableState State() const { return state_; }
    /// True once a row store exists (from the first successful open on).
    bool HasStorage() const { return storage_ != nullptr; }

    // --- Rows -------------------------------------------------------------

    /// Rows in the store; 0 while the table is closed.
    int RecordCount() const override;
    Variant valueAt(int row, int col) const override;
    /// Value of the current record; while inserting or editing, the pending
    /// value (Null for a field not assigned yet).
    Variant FieldValues(std::string_view fieldName) const override;
    /// Assigns a field of the pending row (same as FieldByName(n).setValue).
    void SetFieldValue(std::string_view fieldName, const Variant &v);

    /// Starts a new row. It joins the store on Post, always at the end.
    void Insert();
    void Append() { Insert(); }
    /// Starts changing the current row (inserts when the table is empty).
    void Edit();
    /// Stores the pending row: a new one is appended at the end and becomes
    /// current; an edited one is updated in place. Nothing happens in browse
    /// state.
    void Post();
    /// Drops the pending row or pending changes.
    void Cancel();
    /// Appends a row whose fields fill sets, and posts it; when fill or the
    /// post throws (a value the field cannot hold), the row is dropped and
    /// the table is as it was before.
    template <class Fill>
    void AppendRow(Fill &&fill)
    {
        Append();
        try {
            fill();
            Post();
        } catch (...) {
            Cancel();
            throw;
        }
    }
    /// True when a field was assigned since Insert or Edit.
    bool Modified() const { return modified_; }
    /// Deletes the current row; the row after it becomes current, or the
    /// new last row when the last one was deleted. While inserting, drops
    /// the pending row instead.
    void Delete();
    /// Deletes every row.
    void EmptyTable();

    // --- Navigation (a pending insert or edit is posted first) ----------

    void First() override;
    void Next() override;
    void Prior() override;
    void Last() override;
    bool MoveTo(int row) override;
    bool Locate(std::string_view fieldNames, const std::vector<Variant> &values, unsigned options = 0);
    bool Locate(std::string_view fieldName, const Variant &value, unsigned options = 0)
    {
        return Locate(fieldName, std::vector<Variant>{value}, options);
    }

    // --- Bookmarks --------------------------------------------------------

    /// Bookmark of the current row (0 when there is none).
    Bookmark GetBookmark() const;
    bool BookmarkValid(Bookmark b) const;
    /// Makes the bookmarked row current; raises "Record not found" when the
    /// row is gone.
    void GotoBookmark(Bookmark b);
    /// -1, 0 or 1 as a lies before, at or after b in row order; a bookmark
    /// that names no row sorts before every row.
    int CompareBookmarks(Bookmark a, Bookmark b) const;

protected:
    void setFieldValue(int col, const Variant &v) override;
    /// Called after an open that created a new row store.
    virtual void doCreateDataSet() {}

private:
    struct Storage;

    [[noreturn]] void raise(const std::string &message) const;
    void createStorage();
    void bindFields();
    /// Posts a pending insert or edit that has changes, cancels one without.
    void checkBrowseMode();
    void clearBuffer();
    int rowOfBookmark(Bookmark b) const;
    Variant convertForField(const Field &f, const Variant &v) const;

    std::vector<MemFieldDef> fieldDefs_;
    std::vector<bool> required_; // per field index
    std::unique_ptr<Storage> storage_;
    std::vector<int> columnOf_; // storage column of each field

    MemTableState state_ = MemTableState::Inactive;
    // Pending row of an insert or edit, one value per field.
    std::vector<Variant> buffer_;
    std::vector<bool> changed_;
    bool modified_ = false;
    int editRow_ = -1;
};

class TDxMemTable : public TDxMemDataSet {
public:
    using TDxMemDataSet::TDxMemDataSet;

    /// Fired after an open that created new storage (not when an open
    /// reattaches the kept rows).
    std::function<void()> OnCreateDataSet;

    /// Informational property: reads as empty, ignores assignments.
    std::string About() const { return {}; }
    void setAbout(std::string_view) {}

protected:
    void doCreateDataSet() override
    {
        if (OnCreateDataSet)
            OnCreateDataSet();
    }
};

} // namespace vv
