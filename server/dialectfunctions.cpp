/*
 * Provides SQL Server's DATEADD, DATEDIFF, RIGHT, SPACE and REPLICATE as SQLite scalar functions,
 * plus a PostgreSQL script that defines the two date functions in each session's temporary schema.
 * readDate turns a value into milliseconds since 1970 on the proleptic Gregorian calendar. The
 * date functions do integer arithmetic on that count, using daysFromCivil and civilFromDays with
 * floorDiv so moments before 1970 land on the right day, and print the result with formatDate or
 * formatDateTime. The text functions work on UTF-8 bytes and check the connection's length limit
 * before building a result. registerDialectFunctions binds the five functions to one connection
 * and keeps no state between calls.
 */
#include "server/dialectfunctions.h"

#include "server/sqldialect.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace vvs {

namespace {

using i64 = std::int64_t;

// Milliseconds in a day (86400 seconds times 1000); every date is a whole number of these plus the
// milliseconds into its day.
constexpr i64 kMsPerDay = 86400000;

// Rounds toward negative infinity rather than toward zero: floorDiv(-1, 86400000) is -1, so one
// millisecond before 1970 falls on 1969-12-31, where plain division would give day 0.
i64 floorDiv(i64 a, i64 b)
{
    i64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 of a civil date; months and days past their end
// roll over as SQLite's date functions do ("2010-02-31" is 3 March).
i64 daysFromCivil(i64 y, i64 m, i64 d)
{
    // Counts years from March so the leap day is the last day of its year; January and February
    // belong to the year before. Traced for 1970-01-01: y=1969, era=4, yoe=369, mp=10, doy=306,
    // doe=135080, and 4*146097+135080-719468 gives 0.
    y -= m <= 2;
    const i64 era = floorDiv(y, 400);
    const i64 yoe = y - era * 400;
    const i64 mp = (m + 9) % 12;
    const i64 doy = (153 * mp + 2) / 5 + d - 1;
    const i64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// A calendar date; months run 1 to 12.
struct Civil {
    i64 y, m, d;
};

// Inverse of daysFromCivil: doe is the day within a 400-year era of 146097 days, the three
// divisions remove the era's leap days to find the year, and January or February adds one back to
// the March-based year. Day 0 gives 1970-01-01.
Civil civilFromDays(i64 z)
{
    z += 719468;
    const i64 era = floorDiv(z, 146097);
    const i64 doe = z - era * 146097;
    const i64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const i64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const i64 mp = (5 * doy + 2) / 153;
    const i64 d = doy - (153 * mp + 2) / 5 + 1;
    const i64 m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2), m, d};
}

// Gregorian rule: 2000 is leap, 1900 is not.
bool isLeap(i64 y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12; callers pass months computed from an index modulo 12.
i64 daysInMonth(i64 y, i64 m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Milliseconds since 1970-01-01 00:00:00 of the years SQLite prints.
constexpr i64 kMinMs = -62167219200000LL;  // 0000-01-01
// Bounds that keep every result printable with a four-digit year; a result outside them becomes
// NULL.
constexpr i64 kMaxMs = 253402300799999LL;  // 9999-12-31 23:59:59.999

bool inRange(i64 ms)
{
    return ms >= kMinMs && ms <= kMaxMs;
}

// A cursor over a text that never reads past its end; a failed digits() leaves the cursor after
// the digits it did read, so a caller that wants to try another form needs a fresh Reader.
class Reader {
public:
    explicit Reader(std::string_view t) : t_(t) {}
    bool digits(int n, int &out)
    {
        out = 0;
        for (int k = 0; k < n; ++k) {
            if (i_ >= t_.size() || t_[i_] < '0' || t_[i_] > '9')
                return false;
            out = out * 10 + (t_[i_++] - '0');
        }
        return true;
    }
    bool take(char c)
    {
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void blanks()
    {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t'))
            ++i_;
    }
    bool atEnd() const { return i_ >= t_.size(); }
    char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
    std::size_t pos() const { return i_; }

private:
    std::string_view t_;
    std::size_t i_ = 0;
};

// "HH:MM[:SS[.fff]]" as milliseconds of the day.
bool readTime(Reader &r, i64 &ms)
{
    // Hour 24 is accepted and adds a full day, so "2020-01-01 24:00" is midnight of 2 January.
    int h, mi, s = 0;
    if (!r.digits(2, h) || !r.take(':') || !r.digits(2, mi) || h > 24 || mi > 59)
        return false;
    i64 frac = 0;
    if (r.take(':')) {
        if (!r.digits(2, s) || s > 59)
            return false;
        if (r.take('.')) {
            // Milliseconds from the first three digits; further ones dropped.
            int n = 0;
            while (r.peek() >= '0' && r.peek() <= '9') {
                int digit;
                r.digits(1, digit);
                if (n < 3)
                    frac = frac * 10 + digit;
                ++n;
            }
            if (n == 0)
                return false;
            // Pads a short fraction to milliseconds: ".5" reads 5 with n=1, then becomes 500.
            for (; n < 3; ++n)
                frac *= 10;
        }
    }
    // Example: 13:45:30.250 gives ((13*60+45)*60+30)*1000+250 = 49530250.
    ms = ((h * 60LL + mi) * 60 + s) * 1000 + frac;
    return true;
}

// A date or date and time as SQLite reads one, as milliseconds since 1970.
std::optional<i64> readDate(sqlite3_value *v)
{
    // NULL and binary values have no date; numbers are Julian day numbers, and text is parsed
    // below.
    switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
    case SQLITE_BLOB:
        return std::nullopt;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: {
        // A Julian day number.
        const double jd = sqlite3_value_double(v);
        if (!std::isfinite(jd))
            return std::nullopt;
        // Julian day 2440587.5 is 1970-01-01 00:00; adding 0.5 before the floor rounds to the
        // nearest millisecond, so 2440588.0 gives 43200000, noon on 1 January 1970.
        const double ms = std::floor((jd - 2440587.5) * 86400000.0 + 0.5);
        if (ms < static_cast<double>(kMinMs) || ms > static_cast<double>(kMaxMs))
            return std::nullopt;
        return static_cast<i64>(ms);
    }
    default:
        break;
    }
    const char *text = reinterpret_cast<const char *>(sqlite3_value_text(v));
    if (!text)
        return std::nullopt;
    Reader r{std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(v)))};
    r.blanks();
    const std::size_t start = r.pos();
    int y, m, d;
    i64 dayMs = 0;
    i64 days;
    // A year must have four digits; day 31 is allowed in every month and rolls over in
    // daysFromCivil.
    if (r.digits(4, y) && r.take('-') && r.digits(2, m) && r.take('-') && r.digits(2, d)) {
        if (m < 1 || m > 12 || d < 1 || d > 31)
            return std::nullopt;
        days = daysFromCivil(y, m, d);
        // A 'T' or a blank may introduce the time; a date followed only by blanks keeps midnight.
        if (r.take('T') || r.peek() == ' ') {
            r.blanks();
            if (!r.atEnd() && !readTime(r, dayMs))
                return std::nullopt;
        }
    } else {
        // A time alone is on 2000-01-01.
        Reader t{std::string_view(text + start, static_cast<std::size_t>(sqlite3_value_bytes(v)) - start)};
        // Reads from a fresh Reader because the failed date attempt may already have consumed
        // digits, as "12:30" loses "12" to digits(4).
        if (!readTime(t, dayMs))
            return std::nullopt;
        t.blanks();
        if (!t.atEnd())
            return std::nullopt;
        return daysFromCivil(2000, 1, 1) * kMsPerDay + dayMs;
    }
    // Only trailing blanks may follow, so "2020-01-01x" gives NULL.
    r.blanks();
    if (!r.atEnd())
        return std::nullopt;
    return days * kMsPerDay + dayMs;
}

std::string formatDate(i64 ms)
{
    // floorDiv puts negative counts on the day before; inRange keeps the year within four digits,
    // so the buffer holds "yyyy-mm-dd".
    const Civil c = civilFromDays(floorDiv(ms, kMsPerDay));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", static_cast<int>(c.y), static_cast<int>(c.m),
                  static_cast<int>(c.d));
    return buf;
}

std::string formatDateTime(i64 ms)
{
    // Seconds into the day, milliseconds dropped: for ms = -1 this is -1 + 86400 = 86399, printed
    // as 23:59:59 on 1969-12-31.
    const i64 s = floorDiv(ms, 1000) - floorDiv(ms, kMsPerDay) * 86400;
    char buf[16];
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60),
                  static_cast<int>(s % 60));
    return formatDate(ms) + buf;
}

void resultText(sqlite3_context *ctx, const std::string &s)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, because s is gone once the function returns.
    sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// A NULL part gives an empty view, which matches no part name and so reaches the unknown-part
// error.
std::string_view part(sqlite3_value *v)
{
    const char *p = reinterpret_cast<const char *>(sqlite3_value_text(v));
    return p ? std::string_view(p) : std::string_view();
}

// DATEADD(part, n, d)
void dateAdd(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const std::string_view what = part(argv[0]);
    if (sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const i64 n = sqlite3_value_int64(argv[1]);
    const std::optional<i64> d = readDate(argv[2]);
    if (!d)
        return sqlite3_result_null(ctx);
    // A date text stays a date; a date and time stays one.
    const bool withTime = sqlite3_value_bytes(argv[2]) > 10;
    // Counts beyond ten thousand years land outside every printable date.
    auto within = [&](i64 limit) { return n >= -limit && n <= limit; };
    i64 result;
    // Day-like parts all add days. A count past 4000000 days is beyond every printable date, and
    // the bound keeps n*days*kMsPerDay within 64 bits before inRange is checked.
    if (what == "day" || what == "dayofyear" || what == "weekday" || what == "week") {
        const i64 days = what == "week" ? 7 : 1;
        if (!within(4000000 / days))
            return sqlite3_result_null(ctx);
        result = *d + n * days * kMsPerDay;
        if (!inRange(result))
            return sqlite3_result_null(ctx);
        return resultText(ctx, withTime ? formatDateTime(result) : formatDate(result));
    }
    // The bound of 400000000000 seconds, scaled to the unit, keeps n*unit near 4e14 milliseconds.
    // These parts always print a time, even for a date-only input.
    if (what == "hour" || what == "minute" || what == "second") {
        const i64 unit = what == "hour" ? 3600000 : what == "minute" ? 60000 : 1000;
        if (!within(400000000000LL / (unit / 1000)))
            return sqlite3_result_null(ctx);
        result = *d + n * unit;
        if (!inRange(result))
            return sqlite3_result_null(ctx);
        return resultText(ctx, formatDateTime(result));
    }
    const i64 monthsPer = what == "month" ? 1 : what == "quarter" ? 3 : what == "year" ? 12 : 0;
    if (monthsPer == 0) {
        sqlite3_result_error(ctx, "vv_dateadd: unknown date part", -1);
        return;
    }
    // Bounds the month count before it is multiplied so index cannot overflow; the year check
    // below catches what the bound lets through.
    if (!within(200000 / monthsPer))
        return sqlite3_result_null(ctx);
    // Adding months ends on the last day of a shorter month.
    const Civil c = civilFromDays(floorDiv(*d, kMsPerDay));
    // Months since year 0: 2020-01-31 plus one month gives index 24241, so y=2020 and m=2, and the
    // day is clamped to 29, giving 2020-02-29.
    const i64 index = c.y * 12 + (c.m - 1) + n * monthsPer;
    const i64 y = floorDiv(index, 12), m = index - y * 12 + 1;
    if (y < 0 || y > 9999)
        return sqlite3_result_null(ctx);
    const i64 day = std::min(c.d, daysInMonth(y, m));
    // The time of day is kept to the second.
    const i64 seconds = floorDiv(*d - floorDiv(*d, kMsPerDay) * kMsPerDay, 1000) * 1000;
    result = daysFromCivil(y, m, day) * kMsPerDay + seconds;
    resultText(ctx, withTime ? formatDateTime(result) : formatDate(result));
}

// DATEDIFF(part, a, b)
void dateDiff(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    const std::string_view what = part(argv[0]);
    const std::optional<i64> a = readDate(argv[1]);
    const std::optional<i64> b = readDate(argv[2]);
    if (!a || !b)
        return sqlite3_result_null(ctx);
    // DATEDIFF counts boundaries crossed, not whole units elapsed: year from 2020-12-31 to
    // 2021-01-01 gives 1, and b before a gives a negative count.
    const Civil ca = civilFromDays(floorDiv(*a, kMsPerDay));
    const Civil cb = civilFromDays(floorDiv(*b, kMsPerDay));
    i64 r;
    if (what == "year")
        r = cb.y - ca.y;
    else if (what == "quarter")
        r = (cb.y * 4 + (cb.m - 1) / 3) - (ca.y * 4 + (ca.m - 1) / 3);
    else if (what == "month")
        r = (cb.y * 12 + cb.m) - (ca.y * 12 + ca.m);
    else if (what == "day" || what == "dayofyear")
        r = floorDiv(*b, kMsPerDay) - floorDiv(*a, kMsPerDay);
    else if (what == "hour")
        r = floorDiv(*b, 3600000) - floorDiv(*a, 3600000);
    else if (what == "minute")
        r = floorDiv(*b, 60000) - floorDiv(*a, 60000);
    else if (what == "second")
        r = floorDiv(*b, 1000) - floorDiv(*a, 1000);
    else {
        sqlite3_result_error(ctx, "vv_datediff: unknown date part", -1);
        return;
    }
    sqlite3_result_int64(ctx, r);
}

// The longest text a result may have on this connection.
i64 lengthLimit(sqlite3_context *ctx)
{
    return sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
}

// UTF-8 continuation bytes have the form 10xxxxxx and never start a character.
bool continuation(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// RIGHT(s, n): the last n characters.
void right(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    // Steps back from the end one character at a time, skipping continuation bytes, so the cut
    // never splits a character: "héllo" with n=4 gives "éllo". n of 0 gives empty text, and n past
    // the length gives the whole text.
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const i64 n = sqlite3_value_int64(argv[1]);
    if (n < 0)
        return sqlite3_result_null(ctx);
    const unsigned char *s = sqlite3_value_text(argv[0]);
    const int bytes = sqlite3_value_bytes(argv[0]);
    int start = bytes;
    for (i64 chars = 0; chars < n && start > 0; ++chars) {
        --start;
        while (start > 0 && continuation(s[start]))
            --start;
    }
    sqlite3_result_text(ctx, reinterpret_cast<const char *>(s) + start, bytes - start, SQLITE_TRANSIENT);
}

// SPACE(n)
void space(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const i64 n = sqlite3_value_int64(argv[0]);
    if (n < 0)
        return sqlite3_result_null(ctx);
    // Checked before allocating, so an oversized count gets SQLite's too-big error instead of a
    // huge string.
    if (n > lengthLimit(ctx))
        return sqlite3_result_error_toobig(ctx);
    resultText(ctx, std::string(static_cast<std::size_t>(n), ' '));
}

// REPLICATE(s, n); a count below one gives the empty text.
void replicate(sqlite3_context *ctx, int, sqlite3_value **argv)
{
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const i64 n = sqlite3_value_int64(argv[1]);
    const char *s = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
    const i64 bytes = sqlite3_value_bytes(argv[0]);
    // An empty text repeated any number of times is empty, and this also avoids dividing by zero
    // below.
    if (n <= 0 || bytes == 0)
        return resultText(ctx, std::string());
    // Division keeps n*bytes from overflowing: with a 3-byte text and a limit of 4194304, n may be
    // at most 1398101.
    if (n > lengthLimit(ctx) / bytes)
        return sqlite3_result_error_toobig(ctx);
    std::string out;
    out.reserve(static_cast<std::size_t>(n * bytes));
    for (i64 k = 0; k < n; ++k)
        out.append(s, static_cast<std::size_t>(bytes));
    resultText(ctx, out);
}

} // namespace

int registerDialectFunctions(sqlite3 *db)
{
    struct Fn {
        const char *name;
        int args;
        void (*fn)(sqlite3_context *, int, sqlite3_value **);
    };
    static const Fn fns[] = {
        {"vv_dateadd", 3, dateAdd}, {"vv_datediff", 3, dateDiff}, {"vv_right", 2, right},
        {"vv_space", 1, space},     {"vv_replicate", 2, replicate},
    };
    for (const Fn &f : fns) {
        // SQLITE_DETERMINISTIC lets SQLite treat equal arguments as giving equal results;
        // SQLITE_INNOCUOUS allows the functions in views and triggers when the schema is not
        // trusted.
        const int rc = sqlite3_create_function_v2(db, f.name, f.args,
                                                  SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                                  f.fn, nullptr, nullptr, nullptr);
        // Returns at the first failure; functions already registered stay on the connection.
        if (rc != SQLITE_OK)
            return rc;
    }
    return SQLITE_OK;
}

// DATEADD and DATEDIFF on PostgreSQL, made in each session's temporary
// schema when the server connects.
const char *const kPostgresSessionFunctions = R"SQL(
CREATE FUNCTION pg_temp.vv_dateadd(part text, n numeric, d text) RETURNS text
LANGUAGE plpgsql IMMUTABLE AS $f$
DECLARE
    t timestamp;
    r timestamp;
    k integer;
BEGIN
    IF part IS NULL OR n IS NULL OR d IS NULL THEN
        RETURN NULL;
    END IF;
    BEGIN
        t := CAST(d AS timestamp);
    EXCEPTION WHEN others THEN
        RETURN NULL;
    END;
    k := CAST(trunc(n) AS integer);
    r := CASE part
        WHEN 'year' THEN t + make_interval(years => k)
        WHEN 'quarter' THEN t + make_interval(months => 3 * k)
        WHEN 'month' THEN t + make_interval(months => k)
        WHEN 'week' THEN t + make_interval(weeks => k)
        WHEN 'hour' THEN t + make_interval(hours => k)
        WHEN 'minute' THEN t + make_interval(mins => k)
        WHEN 'second' THEN t + make_interval(secs => k)
        ELSE t + make_interval(days => k)
    END;
    -- The result keeps the form of the date it was given.
    IF length(trim(d)) <= 10 AND part NOT IN ('hour', 'minute', 'second') THEN
        RETURN to_char(r, 'YYYY-MM-DD');
    END IF;
    RETURN to_char(r, 'YYYY-MM-DD HH24:MI:SS');
END
$f$;
CREATE FUNCTION pg_temp.vv_datediff(part text, a text, b text) RETURNS bigint
LANGUAGE plpgsql IMMUTABLE AS $f$
DECLARE
    x timestamp;
    y timestamp;
BEGIN
    IF part IS NULL OR a IS NULL OR b IS NULL THEN
        RETURN NULL;
    END IF;
    BEGIN
        x := CAST(a AS timestamp);
        y := CAST(b AS timestamp);
    EXCEPTION WHEN others THEN
        RETURN NULL;
    END;
    -- The boundaries of the part crossed between the two.
    RETURN CASE part
        WHEN 'year' THEN extract(year FROM y) - extract(year FROM x)
        WHEN 'quarter' THEN (extract(year FROM y) * 4 + extract(quarter FROM y))
                          - (extract(year FROM x) * 4 + extract(quarter FROM x))
        WHEN 'month' THEN (extract(year FROM y) * 12 + extract(month FROM y))
                        - (extract(year FROM x) * 12 + extract(month FROM x))
        WHEN 'hour' THEN floor(extract(epoch FROM date_trunc('hour', y)) / 3600)
                       - floor(extract(epoch FROM date_trunc('hour', x)) / 3600)
        WHEN 'minute' THEN floor(extract(epoch FROM date_trunc('minute', y)) / 60)
                         - floor(extract(epoch FROM date_trunc('minute', x)) / 60)
        WHEN 'second' THEN floor(extract(epoch FROM date_trunc('second', y)))
                         - floor(extract(epoch FROM date_trunc('second', x)))
        ELSE CAST(y AS date) - CAST(x AS date)
    END;
END
$f$;
)SQL";

} // namespace vvs
