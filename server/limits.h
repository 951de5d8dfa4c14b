#pragma once
// The bounds the server puts on what one client's statement may make the
// database do, written once for both databases where they meet.
//
// Each is far above what the clinic program sends (its longest statement is
// a few kilobytes, its values a few hundred bytes, its expressions a few
// levels deep), and low enough that the deepest statement each allows fits
// a client thread's stack several times over: SQLite's code generator and
// its LIKE matcher recurse once per level, and a chain of common table
// expressions costs about 16 bytes of stack per byte of statement text
// (measured by the server tests for every limit below).

#include <cstddef>
#include <cstdint>
#include <sqlite3.h>

namespace vvs {

/// The longest statement text a client may send, in bytes (both databases).
constexpr std::size_t kMaxStatementBytes = 32 * 1024;
/// Parenthesis and CASE nesting a statement may have (both databases).
constexpr std::size_t kMaxStatementNesting = 64;
/// The longest single value: a text or binary parameter, a value a
/// statement makes, a row read.
constexpr int kMaxValueBytes = 4 * 1024 * 1024;
/// The longest LIKE or GLOB pattern: the matcher recurses once per '%'
/// and its time grows with the pattern times the text.
constexpr int kMaxLikePatternBytes = 256;
/// Parameters a statement may have (a change document's update of its
/// most columns takes two per column); parameter items a request may carry.
constexpr int kMaxStatementParameters = 4096;
constexpr std::size_t kMaxRequestParameters = 4096;

/// Prepared statements a client's session keeps for the next time it sends
/// the same text, and the memory they may take.
constexpr std::size_t kMaxCachedStatements = 256;
constexpr std::size_t kMaxStatementCacheBytes = 8u << 20;

struct SqliteLimit {
    int id;
    int value;
};

/// sqlite3_limit values of every client connection.
inline constexpr SqliteLimit kClientSqliteLimits[] = {
    {SQLITE_LIMIT_LENGTH, kMaxValueBytes},
    {SQLITE_LIMIT_SQL_LENGTH, static_cast<int>(kMaxStatementBytes) * 2}, // the translation may lengthen a text
    {SQLITE_LIMIT_COLUMN, 1100}, // a change document's most columns, and more
    {SQLITE_LIMIT_EXPR_DEPTH, 250},
    {SQLITE_LIMIT_COMPOUND_SELECT, 100},
    {SQLITE_LIMIT_VDBE_OP, 250000},
    {SQLITE_LIMIT_FUNCTION_ARG, 32},
    {SQLITE_LIMIT_ATTACHED, 0},
    {SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePatternBytes},
    {SQLITE_LIMIT_VARIABLE_NUMBER, kMaxStatementParameters},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 10},
    {SQLITE_LIMIT_WORKER_THREADS, 0},
};

} // namespace vvs
