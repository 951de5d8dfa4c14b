/*
 * Splits comma-separated text into records in one pass over the characters, tracking whether the
 * scan is inside a quoted field and whether a closing quote was just seen. A malformed record is
 * still read to its end so the scan resumes at the next record, and only its first problem is
 * reported, at the line where the record began.
 */
#include "admin/csv.h"

namespace vvadmin {

std::vector<CsvRecord> parseCsv(std::string_view text, std::vector<CsvProblem> &problems)
{
    // The byte-order mark is dropped here so that it does not end up inside the first header name.
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);

    std::vector<CsvRecord> records;
    std::size_t pos = 0;
    // Counts physical lines, including breaks inside quoted fields, so each record keeps the line
    // it started on.
    int line = 1;
    while (pos < text.size()) {
        CsvRecord rec;
        rec.line = line;
        std::string field;
        std::string problem;
        bool quoted = false, afterQuote = false, endOfRecord = false;
        while (pos < text.size() && !endOfRecord) {
            char c = text[pos];
            if (quoted) {
                if (c == '"') {
                    // Inside quotes a doubled quote stands for one literal quote: "a""b" gives
                    // a"b.
                    if (pos + 1 < text.size() && text[pos + 1] == '"') {
                        field.push_back('"');
                        pos += 2;
                        continue;
                    }
                    quoted = false;
                    afterQuote = true;
                    ++pos;
                    continue;
                }
                if (c == '\n')
                    ++line;
                field.push_back(c);
                ++pos;
                continue;
            }
            switch (c) {
            case ',':
                rec.fields.push_back(std::move(field));
                field.clear();
                afterQuote = false;
                ++pos;
                break;
            case '\r':
                // For CRLF the CR is skipped here and the fall-through consumes the LF, so the
                // pair ends one line.
                if (pos + 1 < text.size() && text[pos + 1] == '\n')
                    ++pos;
                [[fallthrough]];
            case '\n':
                ++pos;
                ++line;
                endOfRecord = true;
                break;
            case '"':
                // A quote opens a field only as its first character; afterQuote stops "" from
                // being reopened by another quote.
                if (field.empty() && !afterQuote) {
                    quoted = true;
                } else if (problem.empty()) {
                    problem = "a double quote inside a field that does not start with one";
                }
                ++pos;
                break;
            default:
                // Blanks after a closing quote are tolerated and dropped; other characters are
                // reported, and none are added to the field.
                if (afterQuote && problem.empty() && c != ' ' && c != '\t')
                    problem = "text after the closing quote of a field";
                if (!afterQuote)
                    field.push_back(c);
                ++pos;
                break;
            }
        }
        if (quoted && problem.empty())
            problem = "a quoted field is not closed before the end of the file";
        // The last field is always pushed, so "a,b," gives three fields and a blank line gives one
        // empty field.
        rec.fields.push_back(std::move(field));
        if (!problem.empty()) {
            problems.push_back({rec.line, problem});
            continue;
        }
        // A record made of one empty field (a blank line, or a lone "") is skipped.
        bool empty = rec.fields.size() == 1 && rec.fields[0].empty();
        if (!empty)
            records.push_back(std::move(rec));
    }
    return records;
}

} // namespace vvadmin
