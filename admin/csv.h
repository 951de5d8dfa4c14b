#pragma once
// A reader for comma-separated files as spreadsheet programs write them:
// fields in double quotes may hold commas, line breaks and doubled quotes;
// lines end in LF or CRLF; a UTF-8 byte-order mark is skipped; empty lines
// are skipped.

#include <string>
#include <string_view>
#include <vector>

namespace vvadmin {

struct CsvRecord {
    int line = 0;                       ///< line of the file where the record starts (from 1)
    std::vector<std::string> fields;
};

struct CsvProblem {
    int line = 0;
    std::string message;
};

/// Splits the text into records. Malformed records (a quote inside an
/// unquoted field, text after a closing quote, a quote left open at the end)
/// are reported in problems and left out.
std::vector<CsvRecord> parseCsv(std::string_view text, std::vector<CsvProblem> &problems);

} // namespace vvadmin
