#pragma once
// The rowset engine: reads and writes the XML persistence format of
// recordsets (a row schema followed by rs:data with z:row elements and the
// pending-change elements rs:insert, rs:update, rs:delete), keeps the rows
// with their pending state, and offers what the update path needs (clone,
// accept/cancel changes, change document, merge of returned rows).
//
// Texts are kept as UTF-8. Several Rowset objects may share one set of rows
// (clone); the dataset that shows a rowset keeps its own cursor.

#include "vererived/variant.h"

#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vv {

/// Column types of the format (dt:type plus rs:dbtype and the flags).
enum class ColumnType : std::uint8_t {
    TinyInt,          // i1
    UnsignedTinyInt,  // ui1
    SmallInt,         // i2
    UnsignedSmallInt, // ui2
    Integer,          // int / i4
    UnsignedInt,      // ui4
    BigInt,           // i8
    UnsignedBigInt,   // ui8
    Single,           // r4
    Double,           // float / r8
    Currency,         // number + currency
    Numeric,          // number + numeric
    Decimal,          // number + decimal
    VarNumeric,       // number + varnumeric, or bare number
    Boolean,          // boolean
    Date,             // dateTime + variantdate
    DBTimeStamp,      // dateTime + timestamp (and bare dateTime)
    FileTime,         // dateTime + filetime
    DBDate,           // date
    DBTime,           // time
    Guid,             // uuid
    Char,             // string + str, fixed length
    VarChar,          // string + str
    LongVarChar,      // string + str, long
    WChar,            // string, fixed length
    VarWChar,         // string
    LongVarWChar,     // string, long
    BSTR,             // string, long, maxLength 4294967295
    VariantText,      // string without maxLength (values stored as text)
    Binary,           // bin.hex, fixed length
    VarBinary,        // bin.hex
    LongVarBinary,    // bin.hex, long
};

struct Column {
    std::string name;    // the real column name (rs:name when the schema aliases it)
    std::string xmlName; // the attribute name the document read used in z:row (writing
                         // names columns by its own rule: the name, or "c<ordinal-1>")
    ColumnType type = ColumnType::VarWChar;
    std::int64_t maxLength = 0; // dt:maxLength (0 when absent)
    int precision = 0;
    int scale = 0;
    bool hasScale = false;
    bool nullable = false;   // rs:nullable
    bool maybeNull = true;   // false when rs:maybenull='false'
    bool fixedLength = false;
    bool isLong = false;
    bool write = false;        // rs:write
    bool writeUnknown = false; // rs:writeunknown
    bool keyColumn = false;    // rs:keycolumn
    bool hidden = false;       // rs:hidden
    bool autoIncrement = false;
    bool rowId = false, rowVer = false;
    bool mayDefer = false;     // rs:maydefer
    std::string baseCatalog, baseSchema, baseTable, baseColumn;
};

enum class RowState : std::uint8_t { Unchanged, Inserted, Updated, Deleted };

struct RowsetData; // shared rows and schema

/// Bounds on what a document may make when loaded (a peer's document must
/// not make ten billion cells). A document beyond them fails to load.
struct RowsetLimits {
    std::size_t maxColumns = SIZE_MAX;
    std::size_t maxRows = SIZE_MAX;
    std::size_t maxCells = SIZE_MAX; // rows times columns
};

class Rowset {
public:
    Rowset();
    ~Rowset();
    Rowset(const Rowset &) = delete;
    Rowset &operator=(const Rowset &) = delete;
    Rowset(Rowset &&) noexcept;
    Rowset &operator=(Rowset &&) noexcept;

    /// Loads a document (UTF-8 with or without BOM, UTF-16 LE/BE with BOM).
    /// Returns an empty text on success, otherwise a clear error text; on
    /// failure the rowset is left empty. Either way it no longer shares rows
    /// with earlier clones. UTF-8 documents in the usual layout are read row
    /// by row (see RowsetLoader), so loading needs little memory beyond the
    /// rows themselves.
    std::string load(std::string_view document, const RowsetLimits &limits = {});
    /// Writes the whole rowset, pending changes included, in the format's
    /// usual layout (namespaces, schema, single quotes, CRLF, tabs).
    std::string saveXml() const;
    /// Appends the saved document to out (avoids one copy for large rowsets).
    void saveXml(std::string &out) const;

    /// A second rowset over the same rows (changes through either are seen by both).
    Rowset clone() const;
    /// An independent deep copy.
    Rowset copy() const;
    bool isLoaded() const;

    /// Builds an empty rowset with these columns (for fabricated rowsets).
    void create(std::vector<Column> columns);

    const std::vector<Column> &columns() const;
    int columnIndex(std::string_view name) const; // letter case ignored; -1 when missing

    /// Visible rows: every row but the pending deletes, in document order.
    /// Row and column numbers out of range throw std::out_of_range.
    int rowCount() const;
    Variant value(int row, int col) const;
    RowState rowState(int row) const;
    /// The value before the pending update (the current value otherwise).
    Variant originalValue(int row, int col) const;

    /// Every row, pending deletes included, in storage order: the order in
    /// which a saved document lists them (rows read from a document keep
    /// its order; appended rows come last). For applying a change document.
    int allRowCount() const;
    RowState allRowState(int row) const;
    /// Current value; a pending delete holds its values from before any edit.
    Variant allValue(int row, int col) const;
    /// The value before the pending update (the current value otherwise).
    Variant allOriginalValue(int row, int col) const;
    /// True when the column was assigned in a pending update or insert: an
    /// attribute of the changed or inserted row, or a forced NULL.
    bool allAssigned(int row, int col) const;

    /// Assigns a value: an unchanged row becomes a pending update (its
    /// original values kept), an inserted row stays inserted.
    void setValue(int row, int col, Variant v);
    /// Appends a pending insert with these values (Null where fewer given);
    /// returns its visible row number. An explicit Variant::null() counts as
    /// assigned (saved as rs:forcenull); an unassigned Variant() is left out.
    /// setValue and appendRow convert values to the column's type (numbers
    /// to numbers, texts parsed as the format would) and throw vv::Error when
    /// that is impossible.
    int appendRow(std::vector<Variant> values);
    /// Deletes a row locally: a pending insert disappears, any other row
    /// becomes a pending delete (kept, and saved, with its values from
    /// before any pending update).
    void deleteRow(int row);

    /// Makes every pending change current (deleted rows go away).
    void acceptChanges();
    /// Drops every pending change (updates reverted, inserts removed, deletes restored).
    void cancelChanges();
    /// Drops the pending change of one visible row.
    void cancelRowChange(int row);
    bool hasChanges() const;

    /// Key column names joined by ";" (empty when none).
    std::string keyColumns() const;

    /// The change document: the saved rowset with every unchanged row
    /// removed. kinds receives one digit per change element in document
    /// order: "2" insert, "1" update, "3" delete.
    std::string buildDelta(std::string &kinds) const;
    /// Replaces the pending changes by the rows of a returned document's
    /// rs:data (appended after the unchanged rows). Returns an error text.
    /// The returned document may be a bare rs:data fragment; its rows are
    /// read with this rowset's schema. On success the rowset stops sharing
    /// its rows with earlier clones (as a reload would); on failure nothing
    /// changes.
    std::string mergeReturnedRows(std::string_view returnedDocument);

    /// The change document of any saved rowset document, made on its DOM:
    /// every z:row directly under rs:data is removed, and kinds receives one
    /// digit per remaining rs:insert ("2"), rs:update ("1") or rs:delete
    /// ("3") in document order. buildDelta gives the same result without the
    /// detour through a DOM. Returns an error text.
    static std::string reduceToChanges(std::string_view document, std::string &delta, std::string &kinds);

private:
    friend class RowsetLoader;
    std::shared_ptr<RowsetData> d_;
};

/// Reads a rowset document that arrives piece by piece (as a reply is
/// inflated), row by row, without keeping the document: between pieces only
/// the unfinished part of a row is held. Rows in the usual layout are read
/// straight from the text; any other element among the rows goes through
/// the XML parser on its own.
///
/// A document it cannot read this way (UTF-16, a declaration, comments
/// among the rows, unusual layout, and every error) makes it stop; the
/// caller then loads the whole document with Rowset::load, which reads
/// everything and gives the error texts. A stopped loader leaves no rows
/// behind.
class RowsetLoader {
public:
    explicit RowsetLoader(const RowsetLimits &limits = {});
    ~RowsetLoader();
    RowsetLoader(const RowsetLoader &) = delete;
    RowsetLoader &operator=(const RowsetLoader &) = delete;

    /// The document's whole size when known, to reserve room for its rows.
    void expectSize(std::size_t bytes);
    /// Takes the next piece of the document; false once the loader has stopped.
    bool feed(std::string_view piece);
    /// After the last piece: true with out holding the rows when the whole
    /// document was read; false when the loader stopped or the document is
    /// incomplete (out is then left alone).
    bool finish(Rowset &out);
    bool stopped() const;

private:
    struct State;
    std::unique_ptr<State> s_;
};

/// Formats a value the way the format writes it for a column of that type
/// (the attribute text before XML escaping; empty for Null). Values of
/// another kind are converted to the column's type first.
std::string formatRowsetValue(const Column &c, const Variant &v);
/// Parses an attribute text into a value of the column's type; returns false
/// (and sets error) when the text does not fit the type. Besides the forms
/// the format writes it accepts "+1", ".5", exponents for decimals, any
/// letter case for booleans and 1/0/-1, GUIDs without braces, and blanks
/// inside bin.hex.
bool parseRowsetValue(const Column &c, std::string_view text, Variant &out, std::string &error);

/// Rowset writer for producers that stream rows (the server): writes the
/// header and schema, then rows one by one, then the end. The output is
/// appended to out; columns must stay alive until end().
///
/// Two ways to write rows:
///   row(values)                      formats Variants by the column types;
///   beginRow(); cell(c, text)...; endRow();
///                                    takes texts already in the format's
///                                    value form (see formatRowsetValue) and
///                                    only escapes them; columns without a
///                                    cell are NULL. This is the fast path.
class RowsetWriter {
public:
    explicit RowsetWriter(std::string &out) : out_(out) {}
    void begin(const std::vector<Column> &columns, bool updatable = true);
    /// values.size() must equal the column count; Null values are left out.
    void row(const std::vector<Variant> &values);
    void beginRow();
    /// One non-NULL value of the current row, cells in any order (column
    /// order gives the usual layout).
    void cell(int col, std::string_view text);
    /// One value of the current row formatted by the column's type (Null is left out).
    void cellValue(int col, const Variant &v);
    void endRow();
    void end();

private:
    std::string &out_;
    const std::vector<Column> *cols_ = nullptr;
    std::vector<std::string> attrOpen_; // " name='" per column
};

} // namespace vv
