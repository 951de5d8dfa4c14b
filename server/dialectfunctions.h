#pragma once
// SQL functions the dialect translation calls for the SQL Server functions
// that SQLite has no single counterpart for (DATEADD, DATEDIFF, RIGHT,
// SPACE, REPLICATE). Each takes its operands once, so a translated
// statement stays within a constant factor of what the client sent however
// deeply these functions are nested.
//
//   vv_dateadd(part, n, d)    part: 'year' 'quarter' 'month' 'day' 'week'
//                             'hour' 'minute' 'second'
//   vv_datediff(part, a, b)   boundaries of part crossed from a to b
//   vv_right(s, n)            the last n characters of s
//   vv_space(n)               n blanks
//   vv_replicate(s, n)        s n times
//
// Dates are texts "yyyy-MM-dd[ HH:mm[:ss[.fff]]]" (also with "T"), a time
// alone (on 2000-01-01) or a Julian day number, as SQLite's date functions
// read them; DATEADD keeps the form of its date (a date stays a date, a
// date and time a date and time). Anything unreadable gives NULL.

struct sqlite3;

namespace vvs {

/// Registers the functions on a connection. Returns an SQLite result code.
int registerDialectFunctions(sqlite3 *db);

} // namespace vvs
