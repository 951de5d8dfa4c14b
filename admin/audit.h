#pragma once
// Reading the server's audit trail (vv_audit) of a scheme database: every
// login, failed login and write, filtered by date, institution, slip or
// family, as a table for people or as CSV.

#include "admin/db.h"

#include <optional>
#include <ostream>
#include <string>

namespace vvadmin {

struct AuditFilter {
    std::optional<std::string> from, to; // yyyy-MM-dd, both days included
    std::optional<std::string> institution, slip, family;
};

/// Creates the trail's table if the database has none (the server does
/// the same when it first serves the database).
void ensureAuditTable(Database &db);

/// Writes the records that pass the filter, oldest first, as aligned text
/// or as CSV with a header row. Returns how many were written.
std::size_t printAudit(Database &db, const AuditFilter &filter, bool csv, std::ostream &out);

} // namespace vvadmin
