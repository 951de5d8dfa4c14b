#include "server/pgsession.h"

#include "server/metrics.h"

#include "common/format.h"
#include "server/limits.h"
#include "server/session.h"
#include "server/sqldialect.h"
#include "server/watchdog.h"
#include "vererived/rowset.h"

#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <sys/socket.h>
#include <string_view>
#include <unordered_map>

namespace vvs {

namespace {

// The statements of a translated text, each with its parameters numbered
// from $1 again, and which of the text's parameters each number stands for.
struct Piece {
    std::string sql;
    std::vector<size_t> params; // local number - 1 -> index into the text's parameters
};

std::vector<Piece> splitStatements(const std::string &sql)
{
    std::vector<Piece> out;
    Piece cur;
    std::map<size_t, size_t> local; // the text's number -> the statement's
    auto finish = [&] {
        bool blank = std::all_of(cur.sql.begin(), cur.sql.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
        if (!blank)
            out.push_back(std::move(cur));
        cur = Piece();
        local.clear();
    };
    for (size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == '\'' || c == '"') { // literals and quoted names as they stand
            size_t e = i + 1;
            while (e < sql.size()) {
                if (sql[e] == c && (e + 1 >= sql.size() || sql[e + 1] != c))
                    break;
                e += sql[e] == c ? 2 : 1;
            }
            cur.sql.append(sql, i, e + 1 - i);
            i = e + 1;
        } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            size_t e = sql.find('\n', i);
            e = e == std::string::npos ? sql.size() : e;
            cur.sql.append(sql, i, e - i);
            i = e;
        } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
            size_t e = sql.find("*/", i + 2);
            e = e == std::string::npos ? sql.size() : e + 2;
            cur.sql.append(sql, i, e - i);
            i = e;
        } else if (c == '$' && i + 1 < sql.size() && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
            size_t e = i + 1;
            size_t n = 0;
            while (e < sql.size() && std::isdigit(static_cast<unsigned char>(sql[e])))
                n = n * 10 + static_cast<size_t>(sql[e++] - '0');
            auto [it, added] = local.emplace(n, cur.params.size() + 1);
            if (added)
                cur.params.push_back(n - 1);
            cur.sql += "$" + std::to_string(it->second);
            i = e;
        } else if (c == ';') {
            finish();
            ++i;
        } else {
            cur.sql += c;
            ++i;
        }
    }
    finish();
    return out;
}

// The first word of a statement, blanks and comments skipped, in capitals.
std::string firstWord(const std::string &sql)
{
    size_t i = 0;
    while (i < sql.size()) {
        if (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(') {
            ++i;
        } else if (sql.compare(i, 2, "--") == 0) {
            i = sql.find('\n', i);
            i = i == std::string::npos ? sql.size() : i;
        } else if (sql.compare(i, 2, "/*") == 0) {
            i = sql.find("*/", i + 2);
            i = i == std::string::npos ? sql.size() : i + 2;
        } else {
            break;
        }
    }
    std::string w;
    while (i < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[i])) || sql[i] == '_'))
        w += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
    return w;
}

// True when the word stands in the statement outside literals, quoted
// names and comments.
bool hasWord(const std::string &sql, const char *word)
{
    const size_t n = std::strlen(word);
    for (size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            size_t e = sql.find(c, i + 1);
            i = e == std::string::npos ? sql.size() : e + 1;
        } else if (sql.compare(i, 2, "--") == 0) {
            i = sql.find('\n', i);
            i = i == std::string::npos ? sql.size() : i;
        } else if (sql.compare(i, 2, "/*") == 0) {
            size_t e = sql.find("*/", i + 2);
            i = e == std::string::npos ? sql.size() : e + 2;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t e = i;
            while (e < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[e])) || sql[e] == '_'))
                ++e;
            if (e - i == n && common::equalsIgnoreCase(std::string_view(sql).substr(i, n), word))
                return true;
            i = e;
        } else {
            ++i;
        }
    }
    return false;
}

// A parameter's value as text for libpq; nothing for NULL. Its type is left
// to PostgreSQL, which reads it as the column or operand it meets needs.
std::optional<std::string> paramText(const vv::Variant &v)
{
    switch (v.type()) {
    case vv::VarType::Unassigned:
    case vv::VarType::Null: return std::nullopt;
    case vv::VarType::Bool: return std::string(v.rawInt() ? "1" : "0");
    case vv::VarType::UInt64: return std::to_string(v.rawUInt());
    case vv::VarType::Int8:
    case vv::VarType::Int16:
    case vv::VarType::Int32:
    case vv::VarType::UInt8:
    case vv::VarType::UInt16:
    case vv::VarType::UInt32:
    case vv::VarType::Int64: return std::to_string(v.rawInt());
    case vv::VarType::Single:
    case vv::VarType::Double:
    case vv::VarType::Currency:
        // 0.3 goes to a numeric column as 0.3, not 0.29999999999999999.
        return common::shortestDecimal(v.toDouble());
    case vv::VarType::Decimal:
    case vv::VarType::String:
    case vv::VarType::Guid: return v.rawString();
    case vv::VarType::DateTime: return v.toString(); // dates are texts, as on SQLite
    case vv::VarType::Bytes: {
        static const char *hex = "0123456789abcdef";
        std::string s = "\\x";
        for (unsigned char b : v.rawString()) {
            s += hex[b >> 4];
            s += hex[b & 15];
        }
        return s;
    }
    }
    return std::nullopt;
}

// The rowset column of a result column, from its PostgreSQL type.
vv::Column columnFor(PGresult *r, int i)
{
    vv::Column c;
    const char *name = PQfname(r, i);
    c.name = name && *name ? name : "COLUMN" + std::to_string(i + 1);
    c.nullable = true;
    const int mod = PQfmod(r, i);
    auto fixed = [&](vv::ColumnType t, int length, int precision) {
        c.type = t;
        c.maxLength = length;
        c.precision = precision;
        c.fixedLength = true;
    };
    switch (PQftype(r, i)) {
    case 16: fixed(vv::ColumnType::Boolean, 2, 0); break;
    case 20: fixed(vv::ColumnType::BigInt, 8, 19); break;
    case 21: fixed(vv::ColumnType::SmallInt, 2, 5); break;
    case 23: fixed(vv::ColumnType::Integer, 4, 10); break;
    case 700: fixed(vv::ColumnType::Single, 4, 7); break;
    case 701:
    case 1700: // amounts are doubles to the client, as on SQLite
        fixed(vv::ColumnType::Double, 8, 15);
        break;
    case 1082: fixed(vv::ColumnType::DBDate, 6, 0); break;
    case 1083: fixed(vv::ColumnType::DBTime, 6, 0); break;
    case 1114:
    case 1184: fixed(vv::ColumnType::DBTimeStamp, 16, 19); break;
    case 17:
        c.type = vv::ColumnType::LongVarBinary;
        c.maxLength = 2147483647;
        c.isLong = true;
        break;
    case 1042: // char(n)
        c.type = vv::ColumnType::Char;
        c.maxLength = mod > 4 ? mod - 4 : 1;
        c.fixedLength = true;
        break;
    default: // varchar(n), text and anything else: text
        c.type = vv::ColumnType::VarChar;
        c.maxLength = mod > 4 ? mod - 4 : 0; // 0: the longest value decides
        break;
    }
    return c;
}

std::int64_t codepoints(const char *p, int n)
{
    std::int64_t k = 0;
    for (int i = 0; i < n; ++i)
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80)
            ++k;
    return k;
}

// Table and column names as PostgreSQL keeps plain ones.
std::string lowerName(const std::string &name)
{
    std::string s = name;
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}


// One statement's rows turned into a rowset as libpq hands them over: one
// at a time in single-row mode, or all at once. The schema is written last,
// when the longest texts are known and the catalogue has been read.
class RowsetBuilder {
public:
    explicit RowsetBuilder(const ServerConfig &cfg) : cfg_(cfg), rows_(body_) {}
    RowsetBuilder(const RowsetBuilder &) = delete;
    RowsetBuilder &operator=(const RowsetBuilder &) = delete;

    bool started() const { return started_; }

    /// Takes a result carrying rows (or only their description); returns a
    /// failure when the answer grows past the server's limits.
    std::optional<PgError> add(PGresult *r)
    {
        if (!started_)
            start(r);
        const int n = PQntuples(r);
        for (int row = 0; row < n; ++row) {
            if (++rowCount_ > cfg_.maxReplyRows)
                return PgError{kErrLimit, "the answer has more than " + std::to_string(cfg_.maxReplyRows) +
                                              " rows; narrow the query (a shorter period, one township)"};
            // Counted per value, so that one row of long values cannot
            // take the answer past the limit either.
            std::int64_t growth = 0;
            for (int i = 0; i < PQnfields(r); ++i)
                growth += 6ll * PQgetlength(r, row, i) + 64;
            if (static_cast<std::int64_t>(body_.size()) + growth > cfg_.maxReplyBytes)
                return PgError{kErrLimit, "the answer is larger than " + std::to_string(cfg_.maxReplyBytes) +
                                              " bytes; narrow the query (a shorter period, one township)"};
            addRow(r, row);
        }
        return std::nullopt;
    }

    /// The reply's rowset; tableOf names the base table and key of a
    /// result column's origin.
    template <class TableOf> void finish(Reply &reply, TableOf tableOf)
    {
        rows_.end();
        for (size_t i = 0; i < cols_.size(); ++i) {
            const auto [tableOid, att] = origins_[i];
            if (tableOid == InvalidOid)
                continue;
            const auto &info = tableOf(tableOid);
            auto col = info.columns.find(att);
            if (col == info.columns.end())
                continue;
            vv::Column &c = cols_[i];
            c.baseTable = info.name;
            c.baseColumn = col->second;
            c.writeUnknown = true;
            c.keyColumn = std::find(info.key.begin(), info.key.end(), att) != info.key.end();
            if (info.notNull.at(att)) {
                c.nullable = false;
                c.maybeNull = false;
            }
        }
        for (size_t i = 0; i < cols_.size(); ++i)
            if (cols_[i].type == vv::ColumnType::VarChar && cols_[i].maxLength == 0)
                cols_[i].maxLength = longest_[i];
        reply.head.clear();
        vv::RowsetWriter head(reply.head);
        head.begin(cols_);
        reply.chunks.clear();
        reply.segments.clear();
        reply.body = std::move(body_);
    }

private:
    void start(PGresult *r)
    {
        started_ = true;
        const int n = PQnfields(r);
        for (int i = 0; i < n; ++i) {
            vv::Column c = columnFor(r, i);
            // Names must differ: PostgreSQL names every count(*) "count".
            for (const vv::Column &earlier : cols_)
                if (common::equalsIgnoreCase(earlier.name, c.name)) {
                    c.name += std::to_string(i + 1);
                    break;
                }
            cols_.push_back(std::move(c));
            origins_.emplace_back(PQftable(r, i), PQftablecol(r, i));
        }
        longest_.assign(cols_.size(), 1);
        rows_.begin(cols_);
        body_.clear(); // the schema is written by finish()
    }

    void addRow(PGresult *r, int row)
    {
        rows_.beginRow();
        for (int i = 0; i < static_cast<int>(cols_.size()); ++i) {
            if (PQgetisnull(r, row, i))
                continue;
            const char *v = PQgetvalue(r, row, i);
            const int len = PQgetlength(r, row, i);
            const vv::Column &c = cols_[static_cast<size_t>(i)];
            switch (c.type) {
            case vv::ColumnType::Boolean: rows_.cellValue(i, vv::Variant(v[0] == 't')); break;
            case vv::ColumnType::Double:
            case vv::ColumnType::Single: rows_.cellValue(i, vv::Variant(std::strtod(v, nullptr))); break;
            case vv::ColumnType::DBDate:
            case vv::ColumnType::DBTime:
            case vv::ColumnType::DBTimeStamp: {
                std::string text(v, static_cast<size_t>(len));
                std::replace(text.begin(), text.end(), ' ', 'T');
                vv::Variant value;
                std::string ignored;
                if (vv::parseRowsetValue(c, text, value, ignored))
                    rows_.cellValue(i, value);
                break;
            }
            case vv::ColumnType::LongVarBinary:
                rows_.cell(i, std::string_view(v, static_cast<size_t>(len)).substr(len >= 2 ? 2 : 0));
                break;
            default:
                rows_.cell(i, std::string_view(v, static_cast<size_t>(len)));
                longest_[static_cast<size_t>(i)] = std::max(longest_[static_cast<size_t>(i)], codepoints(v, len));
                break;
            }
        }
        rows_.endRow();
    }

    const ServerConfig &cfg_;
    std::vector<vv::Column> cols_;
    std::vector<std::pair<Oid, int>> origins_; // base table and column of each, read after the rows
    std::vector<std::int64_t> longest_;
    std::string body_;
    vv::RowsetWriter rows_;
    bool started_ = false;
    std::int64_t rowCount_ = 0;
};

// Asks the database to stop the statement it is running.
void cancelRunning(PGconn *conn)
{
    if (PGcancel *c = PQgetCancel(conn)) {
        char err[256];
        PQcancel(c, err, sizeof err);
        PQfreeCancel(c);
    }
}

// Reads the results of the statement libpq is on, up to their end: for an
// open, its rows go to a builder that becomes the last rowset when the
// statement returned rows; rows changed are counted. The first failure is
// kept and everything after it read and dropped.
void readStatement(PGconn *conn, const ServerConfig &cfg, bool open, std::unique_ptr<RowsetBuilder> &last,
                   long long &affected, std::optional<PgError> &failure)
{
    std::unique_ptr<RowsetBuilder> rows;
    while (PGresult *raw = PQgetResult(conn)) {
        PgResult r(raw);
        if (failure)
            continue;
        switch (PQresultStatus(r.r)) {
        case PGRES_SINGLE_TUPLE:
        case PGRES_TUPLES_OK:
            if (!open)
                break;
            if (!rows)
                rows = std::make_unique<RowsetBuilder>(cfg);
            if (auto e = rows->add(r.r)) {
                failure = std::move(e);
                cancelRunning(conn);
            }
            break;
        case PGRES_COMMAND_OK: affected += std::atoll(PQcmdTuples(r.r)); break;
        case PGRES_PIPELINE_ABORTED:
            failure = PgError{kErrSqliteBase + 1, "the statement was not run: an earlier one failed"};
            break;
        default: failure = pgErrorOf(conn, r.r); break;
        }
    }
    if (rows && !failure)
        last = std::move(rows);
}

// One statement of a pipeline: a text without parameters, or a piece of a
// command with the command's parameter values.
struct Step {
    std::string_view sql;
    const std::vector<size_t> *params = nullptr;
    const std::vector<std::optional<std::string>> *values = nullptr;
    bool open = false;
};

struct StepResult {
    long long affected = 0;
    std::unique_ptr<RowsetBuilder> rows; // the statement's rows, for an open
};

struct PipelineOutcome {
    std::optional<PgError> failure; // the first one; the steps after it did not run
    bool lost = false;              // the connection is out of step and must go
};

// Runs the steps in one pipeline, one round trip for all of them.
PipelineOutcome runPipeline(PGconn *conn, const ServerConfig &cfg, const std::vector<Step> &steps,
                            std::vector<StepResult> &results)
{
    PipelineOutcome out;
    results.clear();
    results.resize(steps.size());
    if (!PQenterPipelineMode(conn)) {
        out.failure = pgErrorOf(conn, nullptr);
        return out;
    }
    bool sent = true;
    for (const Step &st : steps) {
        const std::string sql(st.sql);
        std::vector<const char *> vals;
        if (st.params)
            for (size_t idx : *st.params)
                vals.push_back(idx < st.values->size() && (*st.values)[idx] ? (*st.values)[idx]->c_str() : nullptr);
        if (!PQsendQueryParams(conn, sql.c_str(), static_cast<int>(vals.size()), nullptr, vals.data(), nullptr,
                               nullptr, 0)) {
            sent = false;
            break;
        }
    }
    if (!sent)
        out.failure = pgErrorOf(conn, nullptr);
    if (PQpipelineSync(conn) == 1) {
        if (sent)
            for (size_t k = 0; k < steps.size(); ++k) {
                if (steps[k].open && !out.failure)
                    PQsetSingleRowMode(conn);
                std::unique_ptr<RowsetBuilder> rows;
                readStatement(conn, cfg, steps[k].open, rows, results[k].affected, out.failure);
                results[k].rows = std::move(rows);
            }
        // Up to the end of the pipeline; a connection that broke ends it too.
        const int ends = static_cast<int>(steps.size()) + 2;
        for (int nothing = 0; nothing < ends && PQstatus(conn) == CONNECTION_OK;) {
            PGresult *raw = PQgetResult(conn);
            if (!raw) {
                ++nothing;
                continue;
            }
            PgResult r(raw);
            if (PQresultStatus(r.r) == PGRES_PIPELINE_SYNC)
                break;
        }
    } else if (!out.failure) {
        out.failure = pgErrorOf(conn, nullptr);
    }
    if (!PQexitPipelineMode(conn)) {
        out.lost = true;
        if (!out.failure)
            out.failure = PgError{kErrNoDatabase, "the connection to the PostgreSQL database was lost: " +
                                                      pgTrimmed(PQerrorMessage(conn))};
    }
    return out;
}

// What a command's answer was, to compare with the answer of its redoing.
std::size_t digestOf(const Reply &reply)
{
    const std::hash<std::string_view> h;
    return h(reply.head) * 31 + h(reply.body);
}

} // namespace

// What the open transaction did, in order: commands with their parameter
// values and answers, and the savepoints of nested levels. Too long a
// transaction, or one that applied a change document, is not kept.
struct PgSession::TxLog {
    struct Entry {
        int savepoint = 0; // > 0: the savepoint of that level was made here
        std::vector<Piece> pieces;
        std::vector<std::optional<std::string>> values;
        bool open = false;
        long long affected = 0;
        std::size_t digest = 0;
    };
    static constexpr std::size_t kMaxBytes = 8u << 20, kMaxEntries = 20000;
    std::vector<Entry> entries;
    std::size_t bytes = 0;
    bool usable = true;

    void clear()
    {
        entries.clear();
        bytes = 0;
        usable = true;
    }
    void giveUp()
    {
        entries.clear();
        bytes = 0;
        usable = false;
    }
    void add(Entry e)
    {
        if (!usable)
            return;
        for (const Piece &p : e.pieces)
            bytes += p.sql.size() + 16 * p.params.size() + 64;
        for (const auto &v : e.values)
            bytes += v ? v->size() + 32 : 32;
        if (bytes > kMaxBytes || entries.size() >= kMaxEntries) {
            giveUp();
            return;
        }
        entries.push_back(std::move(e));
    }
};

// A command text translated, cut into statements and checked, kept for
// the next time the client sends it (clients send the same few texts).
struct PgSession::Prepared {
    std::vector<Piece> pieces;
    std::vector<std::string> parameters; // canonical names
};

std::uint64_t nextSessionId()
{
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

// A transaction whose connection broke cannot go on on another.
constexpr const char *kLinkLost = "the connection to the PostgreSQL database was lost, and the transaction with it";

PgSession::PgSession(const ServerConfig &cfg, std::string url, std::string peer)
    : cfg_(cfg), peer_(std::move(peer)), id_(nextSessionId()),
      pool_(PgPool::forDatabase(url, cfg.pgConnections, cfg.pgConnectionsPerAddress)),
      log_(std::make_unique<TxLog>())
{
}

PgSession::~PgSession()
{
    rollbackAll();
    releaseIfIdle();
    loseLink();
}

void PgSession::forgetTimeout() noexcept
{
    if (link_)
        link_->timeout = -1;
}

void PgSession::hold()
{
    if (link_)
        return;
    link_ = pool_->take(cfg_.busyTimeoutMs, peer_, id_);
    conn_ = link_->conn;
    if (cfg_.metrics)
        cfg_.metrics->poolTaken(1);
}

void PgSession::loseLink() noexcept
{
    if (link_ && cfg_.metrics)
        cfg_.metrics->poolTaken(-1);
    pool_->discard(std::move(link_));
    conn_ = nullptr;
}

void PgSession::releaseIfIdle() noexcept
{
    if (!link_ || failed_)
        return;
    if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
        return; // a transaction holds it
    if (cfg_.metrics)
        cfg_.metrics->poolTaken(-1);
    pool_->give(std::move(link_));
    conn_ = nullptr;
}

void PgSession::connect()
{
    hold();
}

void PgSession::exec(const std::string &sql)
{
    hold();
    PgResult r(PQexec(conn_, sql.c_str()));
    const auto st = PQresultStatus(r.r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK)
        throw pgErrorOf(conn_, r.r);
}

void PgSession::ensureAuditTable()
{
    hold();
    PgResult r(PQexec(conn_, "SELECT to_regclass('vv_audit') IS NOT NULL"));
    if (PQresultStatus(r.r) != PGRES_TUPLES_OK)
        throw pgErrorOf(conn_, r.r);
    if (PQntuples(r.r) == 1 && std::string_view(PQgetvalue(r.r, 0, 0)) == "t")
        return;
    // Clients of several servers may be first at once: one makes it, under
    // a lock of the transaction, and the others find it made.
    try {
        exec(std::string("BEGIN; SELECT pg_advisory_xact_lock(hashtext('vv_audit')); ") +
             common::audit::createStatements(true) + "; COMMIT");
    } catch (...) {
        PQclear(PQexec(conn_, "ROLLBACK"));
        throw;
    }
}

void PgSession::setTimeout(int seconds)
{
    const int allowed = seconds > 0 ? std::min(seconds, cfg_.maxStatementSeconds) : cfg_.maxStatementSeconds;
    hold();
    if (allowed == link_->timeout)
        return;
    exec("SET statement_timeout = " + std::to_string(static_cast<long long>(allowed) * 1000));
    link_->timeout = allowed;
}

bool PgSession::idle() const
{
    return !pendingBegin_ && (!conn_ || PQtransactionStatus(conn_) == PQTRANS_IDLE);
}

// The BEGIN of a transaction goes to the database with its first command;
// one that ends before any is never sent.
void PgSession::startIfPending(std::string &sql)
{
    if (pendingBegin_)
        sql = "BEGIN; " + sql;
    pendingBegin_ = false;
}

void PgSession::begin(int newLevel)
{
    if (newLevel == 1) {
        pendingBegin_ = true;
        failed_ = false;
        log_->clear();
        return;
    }
    if (failed_)
        restore();
    std::string sql = "SAVEPOINT lv" + std::to_string(newLevel);
    startIfPending(sql);
    exec(sql);
    TxLog::Entry mark;
    mark.savepoint = newLevel;
    log_->add(std::move(mark));
}

void PgSession::commit(int level)
{
    if (pendingBegin_) { // nothing was done
        pendingBegin_ = false;
        log_->clear();
        return;
    }
    if (failed_)
        restore();
    if (level > 1) {
        exec("RELEASE SAVEPOINT lv" + std::to_string(level));
        // What the level did now belongs to the level around it.
        auto &e = log_->entries;
        for (auto it = e.rbegin(); it != e.rend(); ++it)
            if (it->savepoint == level) {
                e.erase(std::next(it).base());
                break;
            }
        return;
    }
    log_->clear();
    if (!link_)
        throw PgError{kErrNoDatabase, kLinkLost};
    PgResult r(PQexec(conn_, "COMMIT"));
    if (PQresultStatus(r.r) != PGRES_COMMAND_OK) {
        forgetTimeout();
        throw pgErrorOf(conn_, r.r);
    }
    // A transaction PostgreSQL had already failed ends in a rollback.
    if (std::strcmp(PQcmdStatus(r.r), "ROLLBACK") == 0) {
        forgetTimeout();
        throw PgError{kErrSqliteBase + 1, "the transaction had failed and was rolled back"};
    }
}

// A rollback undoes settings made in what it rolls back, the statement
// time limit among them: it is set again before the next statement. A
// failed command is undone with its level, so nothing needs redoing.
void PgSession::rollback(int level)
{
    forgetTimeout();
    failed_ = false;
    if (level > 1) {
        const std::string sp = "lv" + std::to_string(level);
        exec("ROLLBACK TO SAVEPOINT " + sp + "; RELEASE SAVEPOINT " + sp);
        auto &e = log_->entries;
        for (size_t k = e.size(); k-- > 0;)
            if (e[k].savepoint == level) {
                e.erase(e.begin() + static_cast<std::ptrdiff_t>(k), e.end());
                break;
            }
        return;
    }
    log_->clear();
    if (pendingBegin_) {
        pendingBegin_ = false;
        return;
    }
    exec("ROLLBACK");
}

void PgSession::startRequest(bool inTransaction)
{
    if (!inTransaction)
        connect(); // again, if the database went away
}

void PgSession::rollbackAll() noexcept
{
    pendingBegin_ = failed_ = false;
    log_->clear();
    forgetTimeout();
    if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
        PQclear(PQexec(conn_, "ROLLBACK"));
}

// After a failed command: the transaction is rolled back and what it did
// before is done again in one round trip. It goes on only when every
// command answers as it did the first time; otherwise it ends here, and
// the client learns that its transaction is gone.
void PgSession::restore()
{
    hold();
    failed_ = false;
    forgetTimeout();
    auto gone = [&](const std::string &why) {
        if (conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE)
            PQclear(PQexec(conn_, "ROLLBACK"));
        log_->clear();
        pendingBegin_ = false;
        throw PgError{kErrSqliteBase + 1, "the transaction could not go on after a failed statement: " + why};
    };
    if (!log_->usable)
        gone("it was too long to do again, or it applied changes");
    static const std::string rollback = "ROLLBACK", begin = "BEGIN";
    std::vector<std::string> savepoints;
    for (const auto &e : log_->entries)
        if (e.savepoint)
            savepoints.push_back("SAVEPOINT lv" + std::to_string(e.savepoint));
    std::vector<Step> steps{{rollback}, {begin}};
    size_t sp = 0;
    for (const auto &e : log_->entries) {
        if (e.savepoint) {
            steps.push_back({savepoints[sp++]});
            continue;
        }
        for (const Piece &p : e.pieces)
            steps.push_back({p.sql, &p.params, &e.values, e.open});
    }
    std::vector<StepResult> results;
    const PipelineOutcome out = runPipeline(conn_, cfg_, steps, results);
    if (out.lost) {
        loseLink();
        log_->clear();
        pendingBegin_ = false;
        throw *out.failure;
    }
    if (out.failure)
        gone(out.failure->text);
    size_t k = 2;
    for (const auto &e : log_->entries) {
        if (e.savepoint) {
            ++k;
            continue;
        }
        long long affected = 0;
        std::unique_ptr<RowsetBuilder> rows;
        for (size_t i = 0; i < e.pieces.size(); ++i, ++k) {
            affected += results[k].affected;
            if (results[k].rows)
                rows = std::move(results[k].rows);
        }
        bool same = affected == e.affected;
        if (same && e.open) {
            Reply again;
            if (rows)
                rows->finish(again, [this](unsigned oid) -> const TableInfo & { return table(oid); });
            same = rows && digestOf(again) == e.digest;
        }
        if (!same)
            gone("what it did before now gives other results");
    }
}

const PgSession::TableInfo &PgSession::table(unsigned oid)
{
    hold();
    auto it = link_->tables.find(oid);
    if (it != link_->tables.end())
        return it->second;
    TableInfo info;
    const std::string id = std::to_string(oid);
    const char *values[] = {id.c_str()};
    PgResult r(PQexecParams(conn_,
                          "SELECT c.relname, a.attnum, a.attname, a.attnotnull,"
                          " coalesce(a.attnum = ANY (i.indkey), false)"
                          " FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0"
                          " AND NOT a.attisdropped LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary"
                          " WHERE c.oid = $1::oid",
                          1, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(r.r) == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(r.r); ++row) {
            info.name = PQgetvalue(r.r, row, 0);
            const int att = std::atoi(PQgetvalue(r.r, row, 1));
            info.columns[att] = PQgetvalue(r.r, row, 2);
            info.notNull[att] = PQgetvalue(r.r, row, 3)[0] == 't';
            if (PQgetvalue(r.r, row, 4)[0] == 't')
                info.key.push_back(att);
        }
    }
    return link_->tables.emplace(oid, std::move(info)).first->second;
}

bool PgSession::isKey(const std::string &tableName, const std::string &column)
{
    if (failed_)
        restore(); // the catalogue is not readable in a failed transaction
    hold();
    const std::string name = lowerName(tableName);
    const char *values[] = {name.c_str()};
    PgResult r(PQexecParams(conn_, "SELECT coalesce(to_regclass(quote_ident($1))::oid, 0)", 1, nullptr, values, nullptr,
                          nullptr, 0));
    if (PQresultStatus(r.r) != PGRES_TUPLES_OK || PQntuples(r.r) != 1)
        return false;
    const unsigned oid = static_cast<unsigned>(std::strtoul(PQgetvalue(r.r, 0, 0), nullptr, 10));
    if (oid == 0)
        return false;
    const TableInfo &info = table(oid);
    for (int att : info.key)
        if (common::equalsIgnoreCase(info.columns.at(att), column))
            return true;
    return false;
}

void PgSession::applyChanges(const ChangeSet &cs, bool inTransaction, Reply &reply)
{
    const vv::Rowset &delta = cs.delta;
    const auto &cols = delta.columns();
    auto quote = [](const std::string &id) { return ChangeSet::quoted(id, true); };
    // Runs one statement; returns the rows it touched, the result kept for RETURNING.
    auto run = [&](const std::string &sql, const std::vector<vv::Variant> &values, PGresult **keep = nullptr) {
        std::vector<std::optional<std::string>> texts;
        for (const auto &v : values)
            texts.push_back(paramText(v));
        std::vector<const char *> ptrs;
        for (const auto &t : texts)
            ptrs.push_back(t ? t->c_str() : nullptr);
        PGresult *r = PQexecParams(conn_, sql.c_str(), static_cast<int>(ptrs.size()), nullptr, ptrs.data(), nullptr,
                                   nullptr, 0);
        const auto st = PQresultStatus(r);
        if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            PgError e = pgErrorOf(conn_, r);
            PQclear(r);
            throw e;
        }
        const long long n = std::atoll(PQcmdTuples(r));
        if (keep)
            *keep = r;
        else
            PQclear(r);
        return n;
    };
    // All changes succeed together or not at all.
    if (inTransaction && failed_)
        restore();
    std::string start = inTransaction ? "SAVEPOINT apply301" : "BEGIN";
    if (inTransaction) {
        startIfPending(start);
        // A change document is not done again after a failure.
        log_->giveUp();
    }
    exec(start);
    std::string inserted;
    vv::RowsetWriter out(inserted);
    out.begin(cols);
    bool anyInsert = false;
    try {
        const std::vector<int> order = cs.order();
        std::string returning;
        for (size_t k = 0; k < cs.own.size(); ++k)
            returning += (k ? "," : "") + quote(cols[static_cast<size_t>(cs.own[k])].baseColumn);
        for (int r : order) {
            std::vector<vv::Variant> values;
            switch (delta.allRowState(r)) {
            case vv::RowState::Unchanged:
                break;
            case vv::RowState::Inserted: {
                const std::string sql = cs.statementFor(r, values, true, "$");
                // The row comes back as stored, with what the database assigned.
                PGresult *back = nullptr;
                run(sql + " RETURNING " + returning, values, &back);
                PgResult keep(back);
                std::vector<vv::Variant> rowValues(cols.size(), vv::Variant::null());
                for (size_t k = 0; k < cs.own.size() && PQntuples(back) == 1; ++k) {
                    const int i = static_cast<int>(k);
                    if (PQgetisnull(back, 0, i))
                        continue;
                    vv::Variant v;
                    std::string ignored;
                    const std::string text = PQgetvalue(back, 0, i);
                    const vv::Column &c = cols[static_cast<size_t>(cs.own[k])];
                    rowValues[static_cast<size_t>(cs.own[k])] =
                        vv::parseRowsetValue(c, c.type == vv::ColumnType::Boolean ? (text == "t" ? "True" : "False") : text, v, ignored)
                            ? v
                            : vv::Variant(text);
                }
                out.row(rowValues);
                anyInsert = true;
                break;
            }
            case vv::RowState::Updated:
            case vv::RowState::Deleted: {
                const std::string sql = cs.statementFor(r, values, true, "$");
                if (!sql.empty() && run(sql, values) == 0)
                    throw PgError{kErrRowNotFound, cs.notFound(r)};
                break;
            }
            }
        }
    } catch (...) {
        if (PQstatus(conn_) == CONNECTION_OK) {
            if (inTransaction) {
                PQclear(PQexec(conn_, "ROLLBACK TO SAVEPOINT apply301; RELEASE SAVEPOINT apply301"));
            } else {
                PQclear(PQexec(conn_, "ROLLBACK"));
            }
        }
        throw;
    }
    if (inTransaction)
        exec("RELEASE SAVEPOINT apply301");
    else
        commit(1);
    out.end();
    if (anyInsert)
        reply.head = std::move(inserted);
}

const PgSession::Prepared &PgSession::prepared(const std::string &commandText)
{
    auto it = prepared_.find(commandText);
    if (it != prepared_.end())
        return *it->second;
    const Translation t = translateToPostgres(commandText);
    auto prep = std::make_unique<Prepared>();
    prep->pieces = splitStatements(t.sql);
    if (prep->pieces.empty())
        throw PgError{kErrBadRequest, "the command has no statement"};
    // Only what a scheme database needs: reading and changing rows. No
    // transaction control (that goes through its commands, so the server
    // always knows the state), no schema changes, no settings, no files.
    for (const Piece &piece : prep->pieces) {
        const std::string word = firstWord(piece.sql);
        const bool dml = word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" ||
                         word == "WITH" || word == "VALUES";
        if (!dml)
            throw PgError{kErrNotAllowed, "statement not allowed on this server (" + (word.empty() ? "?" : word) + ")"};
        if (word == "SELECT" && hasWord(piece.sql, "INTO"))
            throw PgError{kErrNotAllowed, "statement not allowed on this server (SELECT INTO makes a table)"};
    }
    for (const std::string &name : t.parameters)
        prep->parameters.push_back(canonicalParamName(name));
    std::size_t bytes = commandText.size();
    for (const Piece &piece : prep->pieces)
        bytes += piece.sql.size() + 8 * piece.params.size();
    if (prepared_.size() >= kMaxCachedStatements || preparedBytes_ + bytes > kMaxStatementCacheBytes) {
        prepared_.clear();
        preparedBytes_ = 0;
    }
    preparedBytes_ += bytes;
    return *prepared_.emplace(commandText, std::move(prep)).first->second;
}

long long PgSession::run(const vv::CommandDescription &d, bool open, bool inTransaction, Reply &reply)
{
    if (inTransaction && !pendingBegin_ && !link_)
        throw PgError{kErrNoDatabase, kLinkLost};
    hold();
    if (inTransaction && failed_)
        restore();
    setTimeout(d.CommandTimeout);
    const Prepared &prep = prepared(d.CommandText);
    // PostgreSQL's statement_timeout ends the statement at its time; should
    // it not, the server asks the database to cancel it a moment later,
    // and a few seconds after that closes the connection under it, which
    // then never serves again.
    const int allowed = d.CommandTimeout > 0 ? std::min(d.CommandTimeout, cfg_.maxStatementSeconds)
                                             : cfg_.maxStatementSeconds;
    const auto due = Watchdog::Clock::now() + std::chrono::seconds(allowed);
    // (Declared first, so that it looks after both deadlines are disarmed.)
    auto closedUnder = std::make_shared<std::atomic<bool>>(false);
    struct CheckLink {
        PgSession &s;
        const std::atomic<bool> &closed;
        ~CheckLink()
        {
            // A connection that was closed under its statement goes, even
            // when libpq has not noticed yet.
            if (s.conn_ && (closed.load() || PQstatus(s.conn_) != CONNECTION_OK))
                s.loseLink();
        }
    } checkLink{*this, *closedUnder};
    std::shared_ptr<PGcancel> cancel(PQgetCancel(conn_), [](PGcancel *c) {
        if (c)
            PQfreeCancel(c);
    });
    // A cancel is a connection of its own and may wait on a database that
    // does not answer: it goes on a thread of its own, never holding up the
    // watchdog's other deadlines.
    ArmedDeadline cancelAt(due + std::chrono::seconds(1), [cancel] {
        if (!cancel)
            return;
        std::thread([cancel] {
            char err[256];
            PQcancel(cancel.get(), err, sizeof err);
        }).detach();
    });
    const int socket = PQsocket(conn_);
    ArmedDeadline closeAt(due + std::chrono::seconds(6), [socket, closedUnder] {
        closedUnder->store(true);
        ::shutdown(socket, SHUT_RDWR);
    });
    // The socket is never touched once the connection may have closed it.
    auto disarm = [&] {
        closeAt.reset();
        cancelAt.reset();
    };
    // The values of the text's parameters, matched by name as clients match them.
    // One pass over each: the text's names are looked up in a table.
    std::vector<std::optional<std::string>> values(prep.parameters.size());
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(prep.parameters.size());
    for (size_t k = 0; k < prep.parameters.size(); ++k)
        index.emplace(prep.parameters[k], k);
    std::vector<bool> given(prep.parameters.size(), false);
    for (const auto &p : d.Parameters) {
        auto found = index.find(canonicalParamName(p.Name));
        if (found == index.end() || given[found->second])
            continue; // a name used twice travels as two items; the first holds the value
        given[found->second] = true;
        values[found->second] = paramText(p.Value);
    }
    std::vector<Piece> pieces = prep.pieces;

    std::unique_ptr<RowsetBuilder> rowset;
    std::optional<PgError> failure;
    long long affected = 0;
    if (!inTransaction) {
        for (const Piece &piece : pieces) {
            std::vector<const char *> vals;
            for (size_t idx : piece.params)
                vals.push_back(idx < values.size() && values[idx] ? values[idx]->c_str() : nullptr);
            if (!PQsendQueryParams(conn_, piece.sql.c_str(), static_cast<int>(vals.size()), nullptr, vals.data(),
                                   nullptr, nullptr, 0))
                throw pgErrorOf(conn_, nullptr);
            if (open)
                PQsetSingleRowMode(conn_);
            readStatement(conn_, cfg_, open, rowset, affected, failure);
            if (failure)
                throw *failure;
        }
    } else {
        // One round trip for the whole command, after the transaction's
        // BEGIN when it is the first.
        static const std::string begin = "BEGIN";
        const bool first = pendingBegin_;
        std::vector<Step> steps;
        if (first)
            steps.push_back({begin});
        for (const Piece &piece : pieces)
            steps.push_back({piece.sql, &piece.params, &values, open});
        std::vector<StepResult> results;
        PipelineOutcome out = runPipeline(conn_, cfg_, steps, results);
        pendingBegin_ = false;
        if (out.lost) {
            // Out of step with the database: start afresh with the next command.
            disarm();
            loseLink();
            log_->clear();
            throw *out.failure;
        }
        for (size_t k = first ? 1 : 0; k < results.size(); ++k) {
            affected += results[k].affected;
            if (results[k].rows)
                rowset = std::move(results[k].rows);
        }
        failure = std::move(out.failure);
        if (open && !rowset && !failure)
            failure = PgError{kErrBadRequest, "the statement returns no rows to open"};
        if (failure) {
            if (first) {
                // Nothing came before: the transaction is simply empty again.
                PQclear(PQexec(conn_, "ROLLBACK"));
                pendingBegin_ = true;
            } else {
                // Undone when the client goes on (restore) or rolls back.
                failed_ = true;
            }
            throw *failure;
        }
    }
    if (open) {
        if (!rowset)
            throw PgError{kErrBadRequest, "the statement returns no rows to open"};
        rowset->finish(reply, [this](unsigned oid) -> const TableInfo & { return table(oid); });
    }
    if (inTransaction) {
        TxLog::Entry e;
        e.pieces = std::move(pieces);
        e.values = std::move(values);
        e.open = open;
        e.affected = affected;
        e.digest = open ? digestOf(reply) : 0;
        log_->add(std::move(e));
    }
    return affected;
}

} // namespace vvs
