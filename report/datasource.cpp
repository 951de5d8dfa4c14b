/*
 * Implements the data sources that reports read from. TableSource keeps rows of texts in memory,
 * DatasetSource reads a live vv::Dataset through a list of name mappings, and Bindings looks
 * sources up by name. parseCsv turns UTF-8 CSV text into a TableSource whose first record supplies
 * the field names, and readCsv loads a file's bytes and hands them to parseCsv. looksNumericColumn
 * and writeTableAsXls export a TableSource as a one-sheet workbook, choosing for each column
 * whether its values go out as numbers. Names match either exactly or with letter case ignored.
 */
#include "report/datasource.h"

#include "common/codepage.h"
#include "common/format.h"
#include "report/fr3document.h"
#include "report/xlswriter.h"
#include "vererived/dataset.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace report {

void TableSource::addRow(std::vector<std::string> values)
{
    // Padding or cutting the row to the field count keeps every row as wide as fields_, because
    // value() and cell() index into rows without checking their length.
    values.resize(fields_.size());
    rows_.push_back(std::move(values));
}

std::optional<std::string> TableSource::value(int row, std::string_view field) const
{
    // The first matching field wins. For a known field, an out-of-range row gives empty text
    // rather than nothing, so callers can tell "no such field" apart from "no such row".
    for (std::size_t i = 0; i < fields_.size(); ++i)
        if (common::equalsIgnoreCase(fields_[i], field) || fields_[i] == field)
            return row >= 0 && row < rowCount() ? rows_[static_cast<std::size_t>(row)][i] : std::string();
    return std::nullopt;
}

DatasetSource::DatasetSource(const vv::Dataset &dataset, std::vector<Offer> offered)
    : dataset_(dataset), offered_(std::move(offered))
{
}

int DatasetSource::rowCount() const
{
    return dataset_.Active() ? dataset_.RecordCount() : 0;
}

std::optional<std::string> DatasetSource::value(int row, std::string_view field) const
{
    // Only offered names are visible. The first offer whose report name matches decides the
    // result: if its dataset field does not exist, nothing is returned and later offers are not
    // tried.
    for (const auto &o : offered_) {
        if (!(o.reportName == field || common::equalsIgnoreCase(o.reportName, field)))
            continue;
        for (int c = 0; c < dataset_.FieldCount(); ++c) {
            const std::string &name = dataset_.FieldAt(c).FieldName();
            if (name == o.fieldName || common::equalsIgnoreCase(name, o.fieldName)) {
                if (row < 0 || row >= rowCount())
                    return std::string();
                auto v = dataset_.valueAt(row, c);
                // A null value prints as empty text, the same as a row that is out of range.
                return v.isNull() ? std::string() : v.toString();
            }
        }
        return std::nullopt;
    }
    return std::nullopt;
}

void Bindings::bind(std::string name, std::shared_ptr<const DataSource> source)
{
    // Rebinding a name that is already present (case ignored) replaces its source in place, so
    // each name appears once and keeps its first position.
    for (auto &[n, s] : sources_)
        if (common::equalsIgnoreCase(n, name)) {
            s = std::move(source);
            return;
        }
    sources_.emplace_back(std::move(name), std::move(source));
}

const DataSource *Bindings::find(std::string_view name) const
{
    for (const auto &[n, s] : sources_)
        if (n == name || common::equalsIgnoreCase(n, name))
            return s.get();
    return nullptr;
}

std::shared_ptr<TableSource> parseCsv(std::string_view text, const std::string &fileName)
{
    // The UTF-8 byte-order mark is dropped before validation, so it never becomes part of the
    // first field name.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    if (!common::isValidUtf8(text))
        throw ReportError("数据文件“" + fileName + "”不是 UTF-8 编码的文本。");
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string fieldText;
    // any records whether the current line has seen a character, so text without a final newline
    // still yields its last record. quoteLine keeps the line where the open quote began, for the
    // error message.
    bool inQuotes = false, quotedField = false, any = false;
    std::size_t line = 1, quoteLine = 0;
    auto endField = [&] {
        record.push_back(std::move(fieldText));
        fieldText.clear();
        quotedField = false;
    };
    auto endRecord = [&] {
        endField();
        // A record holding one empty field is a blank line and is dropped; for example
        // "a,b\n\nc,d" gives two records.
        if (!(record.size() == 1 && record[0].empty()))
            records.push_back(std::move(record));
        record.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        any = true;
        if (inQuotes) {
            if (c == '"') {
                // Inside quotes, a doubled quote is one literal quote and a single quote closes
                // quoting. Any characters after the closing quote join the same field as plain
                // text.
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    fieldText += '"';
                    ++i;
                } else {
                    inQuotes = false;
                }
            } else {
                if (c == '\n')
                    ++line;
                fieldText += c;
            }
            continue;
        }
        // A quote opens quoting only at the start of a field. quotedField stops a second quoted
        // part after an empty one such as "", and quotes elsewhere are kept as text.
        if (c == '"' && fieldText.empty() && !quotedField) {
            inQuotes = quotedField = true;
            quoteLine = line;
        } else if (c == ',') {
            endField();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        } else if (c == '\n' || c == '\r') {
            endRecord();
            ++line;
            any = false;
        } else {
            fieldText += c;
        }
    }
    if (inQuotes)
        throw ReportError("数据文件“" + fileName + "”第 " + std::to_string(quoteLine) + " 行的引号没有结束。");
    // The last record is flushed only if characters follow the last line break, so a trailing
    // newline adds no empty record.
    if (any)
        endRecord();
    if (records.empty())
        throw ReportError("数据文件“" + fileName + "”是空的：第一行应为字段名。");
    // The first record names the fields, and addRow fits each later record to that width.
    auto table = std::make_shared<TableSource>(records.front());
    for (std::size_t r = 1; r < records.size(); ++r)
        table->addRow(std::move(records[r]));
    return table;
}

std::shared_ptr<TableSource> readCsv(const std::string &path)
{
    // Binary mode keeps CR bytes, so parseCsv sees the line ends exactly as they were written.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ReportError("无法打开数据文件“" + path + "”：" + std::strerror(errno) + "。");
    std::ostringstream ss;
    ss << in.rdbuf();
    return parseCsv(ss.str(), path);
}

} // namespace report

namespace report {

namespace {

// Accepts an optional minus sign, then 1 to 9 integer digits with no leading zero (a lone "0" is
// fine), then optionally a point followed by at least one digit. "0.5" and "-12" pass; "007",
// "1.", ".5" and "1234567890" fail.
bool plainNumber(std::string_view t)
{
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-')
        ++i;
    const std::size_t intStart = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9')
        ++i;
    const std::size_t intDigits = i - intStart;
    if (intDigits == 0 || intDigits > 9 || (intDigits > 1 && t[intStart] == '0'))
        return false;
    if (i == t.size())
        return true;
    if (t[i] != '.' || i + 1 == t.size())
        return false;
    for (++i; i < t.size(); ++i)
        if (t[i] < '0' || t[i] > '9')
            return false;
    return true;
}

} // namespace

bool looksNumericColumn(const TableSource &table, std::size_t column)
{
    if (column >= table.fields().size())
        return false;
    bool any = false;
    for (int r = 0; r < table.rowCount(); ++r) {
        const std::string &v = table.cell(r, column);
        if (v.empty())
            continue;
        if (!plainNumber(v))
            return false;
        any = true;
    }
    // A column whose cells are all empty counts as text.
    return any;
}

void writeTableAsXls(const TableSource &table, const std::string &path)
{
    std::vector<XlsColumn> columns;
    for (std::size_t c = 0; c < table.fields().size(); ++c)
        columns.push_back({table.fields()[c], looksNumericColumn(table, c), 0});
    XlsWriter writer(std::move(columns), "数据");
    // One row buffer is refilled for every table row before it is passed to the writer.
    std::vector<std::string> row(table.fields().size());
    for (int r = 0; r < table.rowCount(); ++r) {
        for (std::size_t c = 0; c < row.size(); ++c)
            row[c] = table.cell(r, c);
        writer.addRow(row);
    }
    writer.save(path);
}

} // namespace report
