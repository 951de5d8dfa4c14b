#pragma once
// What a report's data bands print: named datasets ("frxDBDataset1") that
// the report reads row by row and field by field, with the field names the
// templates use (which may differ from the dataset's own field names).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv {
class Dataset;
}

namespace report {

class DataSource {
public:
    virtual ~DataSource() = default;
    virtual int rowCount() const = 0;
    /// The text of a field in a row (0-based); nothing when the dataset
    /// offers no field of that name (letter case ignored).
    virtual std::optional<std::string> value(int row, std::string_view field) const = 0;
};

/// Rows of texts held by the source itself (a CSV file, values a page
/// computed).
class TableSource : public DataSource {
public:
    explicit TableSource(std::vector<std::string> fields) : fields_(std::move(fields)) {}
    /// Adds a row; missing trailing values are empty, extra ones ignored.
    void addRow(std::vector<std::string> values);
    int rowCount() const override { return static_cast<int>(rows_.size()); }
    std::optional<std::string> value(int row, std::string_view field) const override;
    const std::vector<std::string> &fields() const { return fields_; }
    /// A cell by position (columns of the same title stay apart).
    const std::string &cell(int row, std::size_t column) const { return rows_.at(static_cast<std::size_t>(row)).at(column); }

private:
    std::vector<std::string> fields_;
    std::vector<std::vector<std::string>> rows_;
};

/// A dataset of the data-access layer (a query result or an in-memory
/// table), read where it stands when the report is prepared. Only the
/// offered fields are visible: each maps the name templates use to the
/// dataset's field name.
class DatasetSource : public DataSource {
public:
    struct Offer {
        std::string reportName;
        std::string fieldName;
    };
    DatasetSource(const vv::Dataset &dataset, std::vector<Offer> offered);
    int rowCount() const override;
    std::optional<std::string> value(int row, std::string_view field) const override;

private:
    const vv::Dataset &dataset_;
    std::vector<Offer> offered_;
};

/// The datasets of one report by name ("frxDBDataset1"), letter case ignored.
class Bindings {
public:
    void bind(std::string name, std::shared_ptr<const DataSource> source);
    const DataSource *find(std::string_view name) const;
    bool empty() const { return sources_.empty(); }

private:
    std::vector<std::pair<std::string, std::shared_ptr<const DataSource>>> sources_;
};

/// Reads a UTF-8 CSV file (the first line names the fields; quotes as in
/// RFC 4180; a byte-order mark is skipped). Throws ReportError naming the
/// file and line for a missing file, text that is not UTF-8 or an
/// unterminated quote.
std::shared_ptr<TableSource> readCsv(const std::string &path);
/// The same from text; fileName names it in messages.
std::shared_ptr<TableSource> parseCsv(std::string_view text, const std::string &fileName);

} // namespace report

namespace report {

/// Whether a column of texts from a file is numeric: every non-empty value
/// is a plain decimal number ("12", "-3.5") without a leading zero and with
/// at most nine digits before the point. Longer digit strings and those with
/// leading zeros are codes (certificate, card, phone numbers) and stay text.
bool looksNumericColumn(const TableSource &table, std::size_t column);

/// Writes a table as a .xls workbook (its fields as titles, numeric columns
/// as numbers); throws ReportError.
void writeTableAsXls(const TableSource &table, const std::string &path);

} // namespace report
