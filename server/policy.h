#pragma once
// The statement policy above both databases: the names no client statement
// may use, and the list of statements the clinic program sends (the strict
// policy) with the bounds of their values.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vvs {

/// The longest value (a parameter's text, a literal) a listed statement
/// takes unless its entry says otherwise. The clinic program's values are
/// codes, names and search texts of a few dozen characters, and a password
/// hash of about a hundred.
constexpr std::size_t kListedValueBytes = 256;

/// What a listed statement takes: the rows of a many-row insert, and the
/// longest value.
struct ShapeBounds {
    std::size_t rows = 1;
    std::size_t valueBytes = kListedValueBytes;
};

/// The strict policy's list: statement shapes with their bounds, and the
/// tables (with their columns, upper case) that change documents may touch.
struct StatementList {
    std::unordered_map<std::string, ShapeBounds> shapes;
    std::map<std::string, std::set<std::string>> changes;
};

/// Adds one line of a list file: a shape, a shape followed by a tab and
/// "rows=N values=N" (either may be left out), or "APPLY TABLE COL,COL,..."
/// for change documents. Returns an error text, empty on success.
std::string addListLine(const std::string &line, StatementList &list);

/// The reason a statement text is refused whatever the policy, or empty:
/// names that reach the database's own make-up or a session's state
/// (sqlite_*, pragma_*, pg_* and lo_* functions and catalogues,
/// set_config, information_schema, ...). Such names are matched as plain
/// and as quoted names. Throws DialectError for text that does not tokenize.
std::string refusedName(std::string_view tsql);

} // namespace vvs
