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
#include <vector>

namespace vvs {

/// The longest value (a parameter's text, a literal) a listed statement
/// takes unless its entry says otherwise. The clinic program's values are
/// codes, names and search texts of a few dozen characters, and a password
/// hash of about a hundred.
constexpr std::size_t kListedValueBytes = 256;

/// A place in a statement whose value must be the logged-in institution's
/// code: the value of the shape's slot-th "?" (from 1) and, in each of its
/// rows, the column-th value (from 1; a row of a many-row insert holds
/// one value a column).
struct OwnValue {
    std::size_t slot = 0, column = 1;
    bool operator==(const OwnValue &) const = default;
};

/// What the list says of one statement: what it takes (the rows of a
/// many-row insert, the longest value), who may send it (the role types,
/// "0" to "3"; empty: any institution) and which of its values must be the
/// sender's own institution code, and the entry's name for logs and the
/// audit trail.
struct ShapeBounds {
    std::size_t rows = 1;
    std::size_t valueBytes = kListedValueBytes;
    std::string roles;
    std::vector<OwnValue> own;
    std::string entry;
};

/// The strict policy's list: statement shapes with their bounds, and the
/// tables (with their columns, upper case) that change documents may touch.
struct StatementList {
    std::unordered_map<std::string, ShapeBounds> shapes;
    std::map<std::string, std::set<std::string>> changes;
};

/// Adds one line of a list file: a shape, or a shape followed by a tab and
/// items separated by blanks, each optional: "rows=N", "values=N",
/// "roles=0123" (the role types that may send it), "own=2,5.13" (the
/// values that must be the sender's code: the 2nd "?", the 13th column of
/// each row of the 5th) and last "entry=NAME" (the rest of the line); or
/// "APPLY TABLE COL,COL,..." for change documents. Returns an error text,
/// empty on success.
std::string addListLine(const std::string &line, StatementList &list);

/// The reason a statement text is refused whatever the policy, or empty:
/// names that reach the database's own make-up or a session's state
/// (sqlite_*, pragma_*, pg_* and lo_* functions and catalogues,
/// set_config, information_schema, ...). Such names are matched as plain
/// and as quoted names. Throws DialectError for text that does not tokenize.
std::string refusedName(std::string_view tsql);

} // namespace vvs
