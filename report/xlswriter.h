#pragma once
// Export of a table (a header row and rows of texts) as a legacy Excel
// workbook, .xls: BIFF8 records in a "Workbook" stream inside an OLE2
// compound file, written byte by byte. The scheme offices still open these
// exports in old spreadsheet programs, so the file keeps to the records
// every reader knows: one font family, the standard cell format, a shared
// string table, text and number cells, optional column widths.
//
// Cells are kept compactly while rows are added (a text cell is an index
// into the de-duplicated string table, a number an index into a table of
// doubles), so tens of thousands of rows of a query export stay small; the
// file itself is assembled in one buffer when it is asked for.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace report {

struct XlsColumn {
    std::string title;       // UTF-8
    bool numeric = false;    // values are written as numbers where they parse as finite numbers
    double widthChars = 0;   // column width in characters of "0"; 0 = the program's default (no COLINFO)
};

class XlsWriter {
public:
    static constexpr int kRowsPerSheet = 65536; // the header row + 65,535 data rows
    static constexpr int kMaxColumns = 256;

    /// Throws ReportError for more than 256 columns, or for a title or sheet
    /// name that is not valid UTF-8. The sheet name is made acceptable to
    /// Excel: the characters : \ / ? * [ ] become "_", apostrophes at either
    /// end are dropped, it is cut to 31 UTF-16 units, and an empty name
    /// becomes "Sheet1".
    explicit XlsWriter(std::vector<XlsColumn> columns, std::string sheetName = "Sheet1");

    // The string table's index refers into its own storage, so a copy would
    // point into the original; moving keeps the storage where it is.
    XlsWriter(const XlsWriter &) = delete;
    XlsWriter &operator=(const XlsWriter &) = delete;
    XlsWriter(XlsWriter &&) = default;
    XlsWriter &operator=(XlsWriter &&) = default;

    /// Adds a data row of UTF-8 texts (missing trailing values are empty, extra ones ignored). An empty text is an
    /// empty cell (no record). In a numeric column a text that parses as a finite number (common::parseNumber) is a
    /// NUMBER record (-0 written as 0); anything else, and every value of a text column, is text (so "00123" stays
    /// text). Texts longer than 32,767 UTF-16 units are cut (never inside a surrogate pair). Invalid UTF-8 throws
    /// ReportError, and the row is then not added.
    void addRow(const std::vector<std::string> &values);
    std::size_t rowCount() const;

    /// The whole file. Rows beyond one sheet go on further sheets named sheetName + "2", "3", ... (cut so the name
    /// stays ≤ 31 units). Throws ReportError when the workbook would exceed the 2 GB a .xls file can hold.
    std::string fileBytes() const;

    /// Writes the file: to a temporary file beside the target, then renamed over it, so a failed write leaves an
    /// existing file untouched and no half-written file behind. Throws ReportError ("无法导出到“PATH”：reason。").
    void save(const std::string &path) const;

private:
    enum class CellKind : std::uint8_t { Text, Number };
    struct Cell {
        std::uint32_t value;    // index into strings_ (Text) or numbers_ (Number)
        std::uint16_t column;
        CellKind kind;
    };
    static constexpr std::uint32_t kNoString = 0xFFFFFFFFu;

    std::uint32_t internString(std::u16string text);
    std::uint64_t estimatedStreamBytes(std::size_t sheets) const;
    std::size_t sheetCount() const;
    std::vector<std::u16string> sheetNames(std::size_t count) const;
    void appendGlobals(std::string &out, const std::vector<std::u16string> &names, std::uint32_t cstTotal,
                       std::vector<std::size_t> &plyPosFields) const;
    void appendStringTable(std::string &out, std::uint32_t cstTotal) const;
    void appendSheet(std::string &out, std::size_t sheet) const;
    void appendColumnWidths(std::string &out) const;

    std::vector<XlsColumn> columns_;
    std::u16string sheetName_;                 // already made acceptable
    std::vector<std::uint32_t> headerStrings_; // per column: SST index of its title, or kNoString
    std::size_t headerTextCells_ = 0;

    // The shared string table in first-seen order, and its index by content.
    std::deque<std::u16string> strings_;
    std::unordered_map<std::u16string_view, std::uint32_t> stringIndex_;
    std::uint64_t stringBytes_ = 0; // the SST's string bytes, headers included, before splitting

    std::vector<Cell> cells_;            // the data rows' cells, row by row, columns ascending
    std::vector<std::size_t> rowEnds_;   // rowEnds_[r]: one past row r's last cell in cells_
    std::vector<double> numbers_;
    std::uint64_t textCells_ = 0;        // data cells written as text
};

} // namespace report
