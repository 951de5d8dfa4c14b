#pragma once
// Translation of the SQL Server dialect that clients send into SQLite's.
//
// Clients write their statements for SQL Server, with named parameters
// written as a colon and a name (":bm"). The server runs them on SQLite, so
// the constructs the two dialects spell differently are rewritten here
// (getdate(), CONVERT with date styles, ISNULL, TOP, [names], N'text',
// string concatenation with "+", date functions, ...); everything else is
// passed on as written. The work is done on tokens: nothing inside a string
// literal, a quoted name or a comment is ever rewritten.
//
// Parameters stay SQLite named parameters. Clients match parameter names
// without regard to letter case, so every marker is rewritten to the
// canonical form of its name (canonicalParamName); the server binds each
// value to ":" + canonicalParamName(name as the client sent it).
//
// Thread safe: the functions keep no state between calls.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vvs {

/// A statement that cannot be translated: text that does not tokenize (an
/// unterminated literal, quoted name or comment, an unmatched parenthesis,
/// a stray character) or a construct the translation does not support. The
/// message says what and where ("line 2, column 7").
class DialectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Translation {
    /// The statement in SQLite's dialect; parameter markers are
    /// ":" + canonicalParamName(name).
    std::string sql;
    /// The distinct parameter names in order of first appearance, spelled as
    /// at their first appearance (names that differ only in letter case are
    /// one parameter).
    std::vector<std::string> parameters;
};

/// Translates one SQL Server statement (or several separated by ";").
/// Throws DialectError.
[[nodiscard]] Translation translateToSqlite(std::string_view tsql);

/// Translates one SQL Server statement for PostgreSQL: the same rewrites
/// with PostgreSQL's spellings (to_char for dates and CONVERT styles,
/// coalesce, strpos, repeat, extract, $1 ... for the parameters in the order
/// of Translation::parameters, bracketed names lower-cased as PostgreSQL
/// folds plain ones). Dates stay texts, as the scheme's tables keep them.
/// Throws DialectError.
[[nodiscard]] Translation translateToPostgres(std::string_view tsql);

/// Creates, in a PostgreSQL session's temporary schema, the functions that
/// translations call for DATEADD and DATEDIFF.
extern const char *const kPostgresSessionFunctions;

/// The shape of a statement: its tokens with every literal and parameter
/// written "?", lists of values and rows of values as one, names and
/// keywords in capitals, and the archive tables of the years (mzhzxx2025
/// ...) as one name, "MZHZXX####". Statements that differ only in their
/// values have one shape. Throws DialectError for text that does not
/// tokenize.
[[nodiscard]] std::string statementShape(std::string_view tsql);

/// A value written where a shape has "?": a parameter marker (its name as
/// written, without the colon) or a literal (a text without its quotes, or
/// a number).
struct ShapeValue {
    bool marker = false;
    std::string text;
    bool number = false; // a number literal
};

/// A statement's shape with what its values are: the rows of a many-row
/// insert, the longest literal written in the text, and for each "?" of
/// the shape, in order, the values it stands for: rows (several for the
/// rows of a many-row insert), each the values of the row in order.
struct ShapeInfo {
    std::string shape;
    std::size_t rows = 1;
    std::size_t longestLiteral = 0;
    std::vector<std::vector<std::vector<ShapeValue>>> values;
};
[[nodiscard]] ShapeInfo statementShapeInfo(std::string_view tsql);

/// The name a parameter marker carries in translated SQL (without the
/// colon): ASCII letters lower-cased; letters, digits, "_" and non-ASCII
/// characters kept; every other byte written as "$" and two hex digits, so
/// that any name the client can send makes a valid SQLite marker and two
/// different names never share one.
[[nodiscard]] std::string canonicalParamName(std::string_view name);

} // namespace vvs
