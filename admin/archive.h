#pragma once
// Yearly archive tables of slip summaries: "mzhzxx" followed by the year,
// with the columns of mzhzxx. The scheme office's queries read an earlier
// year from them.

#include "admin/db.h"

#include <cstdint>

namespace vvadmin {

struct ArchiveResult {
    std::string table;
    std::int64_t copied = 0;     ///< summaries of the year copied (new or refreshed)
    bool tableCreated = false;
};

/// Copies every slip summary dated in the year (sfrq "YYYY-..") into the
/// year's archive table, creating it when missing. A summary already in the
/// archive is refreshed (a later refund changes its flag); rows of the
/// archive that are no longer in mzhzxx stay. One transaction.
ArchiveResult archiveYear(Database &db, int year);

/// Parses a year given on the command line: four digits, 1900 to 2999.
int parseArchiveYear(std::string_view text);

} // namespace vvadmin
