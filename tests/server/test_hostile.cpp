// A hostile workstation against a real vvserver, on SQLite and on
// PostgreSQL: one table of requests by class. After every case the server
// must still serve another client, stay within its memory, and hold the
// same data as before.

#include "pg_fixture.h"
#include "server_fixture.h"

#include "../vererived/scripted_peer.h"
#include "server/limits.h"
#include "server/sqldialect.h"
#include "server/session.h"
#include "vererived/compstream.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

using namespace vv;
using testserver::exec;
using testserver::codeOf;
using testserver::Fixture;
using testserver::PgFixture;
using testserver::rawConnect;
using testserver::rows;
using V = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// The statements the strict policy lists for the cases below, as the
// clinic program would send them.
const char *const kListed[] = {
    "select * from czyxx where czybm=:bm",
    "update czyxx set dlmm=:mm where czybm=:bm",
    "update czyxx set ddmc=:mm where czybm=:bm",
    "select ddmc from czyxx where czypym like :py",
    "select czybm, ddmc, qt1 from czyxx order by czybm",
    "select qt9 from xtsz",
    "update xtsz set sfid=sfid",
};

// Builds the configuration every server here runs with. The timeouts are a second or a few, so
// each limit a case provokes ends within its time checks. With strict set, only the shapes of the
// statements in kListed are allowed, each with default bounds. Any other statement, including one
// the query component generates, gets kErrNotAllowed.
vvs::ServerConfig hostileConfig(bool strict)
{
    vvs::ServerConfig cfg;
    // The cases lean on these figures. "A transaction left waiting" sleeps 1.6 s, past the 1 s
    // idle limit. "A transaction kept busy" asks every 0.4 s, so it is never idle, and only the 3
    // s transaction limit can end it well before its 6 s bound.
    cfg.admissionTimeoutSeconds = 1;
    cfg.ioTimeoutSeconds = 1;
    cfg.idleTransactionSeconds = 1;
    cfg.maxTransactionSeconds = 3;
    cfg.maxStatementSeconds = 2;
    cfg.busyTimeoutMs = 500;
    // 16 << 20 is 16,777,216 bytes. The six-column case asks for 6 × 4,000,000 = 24,000,000 bytes,
    // so it must meet this limit.
    cfg.maxReplyBytes = 16 << 20;
    cfg.pgConnections = 6;
    cfg.pgConnectionsPerAddress = 3;
    if (strict) {
        auto list = std::make_shared<vvs::StatementList>();
        for (const char *sql : kListed)
            list->shapes[vvs::statementShape(sql)] = vvs::ShapeBounds{};
        cfg.allowedShapes = list;
        cfg.shapesFile = "the test's list";
    }
    return cfg;
}

// A server on one database: the SQLite fixture or a PostgreSQL one.
struct Target {
    // runCases fills exactly one of these two, and fx() and scalar() dispatch on whether pg is
    // set.
    std::unique_ptr<Fixture> sqlite;
    std::unique_ptr<PgFixture> pg;
    Fixture &fx() { return pg ? pg->fx() : *sqlite; }
    std::string scalar(const std::string &sql) { return pg ? pg->scalar(sql) : sqlite->scalar(sql); }
    // Every table's contents in a few figures.
    std::string digest()
    {
        // Eight figures joined with '|': row counts, extremes and sums of the tables. Any row
        // added, removed or changed in those columns changes the string. The no-op writes the
        // cases send ("set sfid=sfid", or ddmc set to the name it already holds) leave it equal.
        std::string d;
        for (const char *sql : {"select count(*) from czyxx", "select min(dlmm) from czyxx",
                                "select max(dlmm) from czyxx", "select max(ddmc) from czyxx",
                                "select count(*) from mzhzxx", "select sum(ypzje) from mzhzxx",
                                "select sfid from xtsz", "select sum(bndzfy) from chfyjzxx"})
            d += scalar(sql) + "|";
        return d;
    }
};

// A raw peer, closed when it goes.
struct Peer : testpeer::PeerConn {
    // Takes ownership of an already connected socket. The destructor closes it, and copying is
    // deleted so no two Peers close one descriptor.
    explicit Peer(int socket) { fd = socket; }
    ~Peer() { close(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
};

// A raw peer that has been admitted.
std::unique_ptr<Peer> admitted(int port, const char *from = "127.0.0.1")
{
    // Sends the admission frame and waits for one reply frame. The reply's contents are not
    // checked, only that a frame arrived.
    auto c = std::make_unique<Peer>(rawConnect(port, from));
    c->writeFrame("Auth:");
    std::string reply;
    EXPECT_TRUE(c->readFrame(reply));
    return c;
}

// Serializes a command as a raw peer sends it, for cases that must bypass the client library's own
// checks. Only open and execute carry a command description with the SQL and parameters. inTx sets
// StatusFlag to 1, marking the request as sent inside a transaction.
std::string request(int code, const std::string &sql, std::vector<ParameterDesc> params = {}, bool inTx = false)
{
    TRemoteCommand req;
    req.CommandCode = static_cast<std::int16_t>(code);
    req.ConnectionName = "dori_qlnb";
    req.StatusFlag = inTx ? 1 : 0;
    if (code == cmdOpen || code == cmdExecute) {
        CommandDescription d;
        d.CommandText = sql;
        d.CommandTimeout = 0;
        d.Parameters = std::move(params);
        writeCommandDescription(d, req.Data);
    }
    std::string out;
    req.SaveToStream(out);
    return out;
}

// Sends a request and reads its reply: the reply's code (0 on success),
// -1 when the connection ended.
int ask(testpeer::PeerConn &c, const std::string &msg)
{
    // Maps the reply to one int. 0 when StatusFlag is set, otherwise the server's error code in
    // IntValue. -1 when readCommand reports the end of the stream or throws, so a dropped
    // connection and a garbled one read the same.
    c.writeFrame(msg);
    TRemoteCommand answer;
    try {
        if (!c.readCommand(answer))
            return -1;
    } catch (const std::exception &) {
        return -1;
    }
    return answer.StatusFlag ? 0 : answer.IntValue;
}

// True when the server closes the connection within the time given.
bool closedWithin(testpeer::PeerConn &c, int seconds)
{
    // The timeout bounds each recv call, not the whole drain.
    timeval tv{seconds, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    // Discards whatever the server still sends. Only the way the loop ends matters.
    while ((n = ::recv(c.fd, buf, sizeof buf, 0)) > 0) {
    }
    // recv returning 0 is an orderly close, and any error other than a timeout (such as a reset)
    // also counts as closed. A timeout with the socket still open gives false.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

long residentKiB()
{
    // VmRSS is this process's resident size in kB. std::stol skips the spaces after the prefix and
    // stops at " kB". Without such a line the result is 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

// Every parameter the raw cases send is typed as a string, whatever the Variant holds.
ParameterDesc param(const std::string &name, Variant value)
{
    ParameterDesc p;
    p.Name = name;
    p.DataType = FieldType::ftString;
    p.Value = std::move(value);
    return p;
}

// An answer of some megabytes that does not compress away, in a transaction.
const std::string kBigAnswer = request(cmdOpen,
                                       "with recursive c(x) as (select 1 union all select x+1 from c where x < 300000) "
                                       "select x, (x * 7919) % 1000003 as y, (x * 104729) % 999983 as z from c",
                                       {}, true);

// One hostile request class. act gets the target and a fresh client connection, and runs its own
// expectations.
struct Case {
    const char *name;
    bool strict;   // run against the server with the strict policy
    bool changes;  // the case changes data on purpose (a no-op write)
    // The target gives access to the fixture's port and to direct scalar reads. The connection is
    // a normal client opened just for this case.
    std::function<void(Target &, TVereriVedConnection &)> act;
};

// The list is rebuilt on each call. runCases runs only the entries whose strict flag matches the
// server it has started.
std::vector<Case> hostileCases()
{
    return {
        // Deep structures: run or refused, never past a thread's stack.
        {"a chain of common table expressions as long as a statement may be", false, false,
         [](Target &, TVereriVedConnection &cx) {
             // Each link selects from the one before, and links are added until the text is within
             // 64 bytes of kMaxStatementBytes, so the final select still fits under the limit.
             std::string sql = "with a0 as (select 1 x)";
             for (int k = 1; sql.size() < vvs::kMaxStatementBytes - 64; ++k)
                 sql += ",a" + std::to_string(k) + " as (select x from a" + std::to_string(k - 1) + ")";
             // a0 has no comma, and each later link adds exactly one. After a0, a1 and a2 there
             // are two commas, so the statement ends "select x from a2".
             const size_t last = std::count(sql.begin(), sql.end(), ',');
             sql += " select x from a" + std::to_string(last);
             // The result is ignored: running or being refused are both acceptable, as long as the
             // server survives.
             codeOf([&] { rows(cx, sql); });
             // kMaxStatementBytes spaces more puts the text over the limit whatever its length
             // was. It must be refused as kErrDialect.
             sql += std::string(vvs::kMaxStatementBytes, ' ');
             EXPECT_EQ(codeOf([&] { rows(cx, sql); }), vvs::kErrDialect);
         }},
        {"a LIKE pattern of many '%' pieces against a long text", false, false,
         [](Target &t, TVereriVedConnection &cx) {
             // 5000 pieces of "%a" make 10,000 bytes. With "%b" appended, the pattern can never
             // match a million 'a's, so a backtracking matcher would have to try every split.
             std::string pattern;
             for (int k = 0; k < 5000; ++k)
                 pattern += "%a";
             // Refused (SQLite's pattern limit), stopped at the time limit, or
             // answered at once (PostgreSQL's matcher gives up early): never
             // long, never past the stack.
             const auto start = Clock::now();
             const int code = codeOf([&] {
                 rows(cx, "select replicate('a', 1000000) like :p as m", {{"p", Variant(pattern + "%b")}});
             });
             EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
             if (!t.pg) {
                 EXPECT_EQ(code, vvs::kErrLimit);
             }
         }},
        {"a statement that runs past its time", false, false,
         [](Target &, TVereriVedConnection &cx) {
             // The recursive CTE has no stop condition. Only the 2 s statement limit can end it,
             // and that must surface as kErrLimit within 10 s.
             const auto start = Clock::now();
             EXPECT_EQ(codeOf([&] {
                           rows(cx, "with recursive c(x) as (select 1 union all select x+1 from c) "
                                    "select count(*) as n from c");
                       }),
                       vvs::kErrLimit);
             EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
         }},
        // What no client may reach: the database's make-up, a session's state.
        {"the schema, the file's path, build options, session settings and locks", false, false,
         [](Target &, TVereriVedConnection &cx) {
             for (const char *sql : {
                      "select * from sqlite_master", "select count(*) from sqlite_schema",
                      "select file from pragma_database_list", "select * from pragma_table_info('czyxx')",
                      "select sqlite_compileoption_get(0)", "select fts3_tokenizer('simple')",
                      "select * from pg_catalog.pg_tables", "select table_name from information_schema.tables",
                      "select current_setting('data_directory')",
                      "select set_config('search_path', 'nowhere', false)",
                      "select \"SET_CONFIG\"('search_path', 'nowhere', false)", "select pg_advisory_lock(1)",
                      "select lo_import('/etc/passwd')"}) {
                 SCOPED_TRACE(sql);
                 EXPECT_EQ(codeOf([&] { rows(cx, sql); }), vvs::kErrNotAllowed);
             }
             // The login statement of every client still finds its table.
             EXPECT_EQ(rows(cx, "select ddmc from czyxx where czybm=:bm", {{"bm", Variant("0101")}}),
                       V{"城关镇卫生院"});
         }},
        // Values and answers beyond the limits.
        {"a value longer than any the database keeps", false, false,
         [](Target &t, TVereriVedConnection &) {
             // A raw peer is used because the value is one byte over kMaxValueBytes, and the
             // server itself must answer kErrLimit.
             auto c = admitted(t.fx().port());
             EXPECT_EQ(ask(*c, request(cmdExecute, "update czyxx set ddmc=:v where czybm='0101'",
                                       {param("v", Variant(std::string(vvs::kMaxValueBytes + 1, 'x')))})),
                       vvs::kErrLimit);
         }},
        {"150,000 parameter items", false, false,
         [](Target &t, TVereriVedConnection &) {
             // 150,000 names p0 … p149999. The statement uses only :p1, and the whole request must
             // be refused by count, within 10 s.
             std::vector<ParameterDesc> many;
             for (int k = 0; k < 150000; ++k)
                 many.push_back(param("p" + std::to_string(k), Variant("x")));
             auto c = admitted(t.fx().port());
             const auto start = Clock::now();
             EXPECT_EQ(ask(*c, request(cmdOpen, "select :p1 as a", std::move(many))), vvs::kErrLimit);
             EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
         }},
        {"one row of long values past the answer's limit", false, false,
         [](Target &, TVereriVedConnection &cx) {
             // Builds six columns c0 … c5, each a 4,000,000-byte string, 24 MB in all, past the 16
             // MiB reply limit set above.
             std::string sql = "select ";
             for (int k = 0; k < 6; ++k)
                 sql += std::string(k ? ", " : "") + "replicate('x', 4000000) as c" + std::to_string(k);
             EXPECT_EQ(codeOf([&] { rows(cx, sql); }), vvs::kErrLimit);
         }},
        // Nobody holds the others hostage.
        {"a transaction left waiting", false, true,
         [](Target &t, TVereriVedConnection &cx) {
             // The idle client takes the write with a no-op update, then stays silent past the 1 s
             // idle limit.
             auto idle = t.fx().connect();
             idle->BeginTrans();
             exec(*idle, "update xtsz set sfid=sfid");
             // Another clinic writes once the waiting one is rolled back,
             // and the waiting one learns that its transaction is gone.
             std::this_thread::sleep_for(std::chrono::milliseconds(1600));
             // The other client must now write at once (code 0), and the idle one's next statement
             // must get 10004.
             EXPECT_EQ(codeOf([&] { exec(cx, "update xtsz set sfid=sfid"); }), 0);
             EXPECT_EQ(codeOf([&] { exec(*idle, "update xtsz set sfid=sfid"); }), 10004);
         }},
        {"an admission request sent a byte at a time", false, false,
         [](Target &t, TVereriVedConnection &) {
             Peer c(rawConnect(t.fx().port()));
             // Frame length prefix plus the five bytes "Auth:". One byte goes out every 0.4 s, so
             // the frame is never complete before the admission timeout.
             const std::string frame = vv::encodeFrameLength(5) + "Auth:";
             const auto start = Clock::now();
             for (char ch : frame) {
                 c.writeRaw(std::string(1, ch));
                 std::this_thread::sleep_for(std::chrono::milliseconds(400));
             }
             // The trickle must not keep the connection alive. The server closes it within 5 s of
             // the last byte, and the whole case stays under 8 s.
             EXPECT_TRUE(closedWithin(c, 5));
             EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
             c.close();
         }},
        {"a request sent a byte at a time", false, false,
         [](Target &t, TVereriVedConnection &) {
             auto c = admitted(t.fx().port());
             const std::string req = request(cmdOpen, "select qt9 from xtsz");
             const std::string frame = vv::encodeFrameLength(static_cast<std::uint32_t>(req.size())) + req;
             const auto start = Clock::now();
             // Only the first 12 bytes of the frame are sent, one every 0.3 s, so the request is
             // never complete. The 1 s I/O timeout must drop the already admitted peer.
             for (size_t k = 0; k < 12; ++k) {
                 c->writeRaw(frame.substr(k, 1));
                 std::this_thread::sleep_for(std::chrono::milliseconds(300));
             }
             EXPECT_TRUE(closedWithin(*c, 5));
             EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
             c->close();
         }},
        {"a transaction kept busy past its longest time", false, false,
         [](Target &t, TVereriVedConnection &) {
             auto c = admitted(t.fx().port());
             EXPECT_EQ(ask(*c, request(cmdBeginTrans, "")), 0);
             const auto start = Clock::now();
             int code = 0;
             // The loop is bounded at 10 s so a server that never ends the transaction fails the
             // expectation instead of hanging the test.
             while (code == 0 && Clock::now() - start < std::chrono::seconds(10)) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(400));
                 code = ask(*c, request(cmdOpen, "select qt9 from xtsz", {}, true));
             }
             EXPECT_EQ(code, 10004);
             EXPECT_LT(Clock::now() - start, std::chrono::seconds(6));
         }},
        {"a client in a transaction that never reads its answers", false, false,
         [](Target &t, TVereriVedConnection &cx) {
             // Begins a transaction and holds the write with a no-op update. It then requests six
             // multi-megabyte answers without reading any of them.
             auto c = admitted(t.fx().port());
             EXPECT_EQ(ask(*c, request(cmdBeginTrans, "")), 0);
             // A 64 KiB receive buffer fills quickly, so the server's writes block while the
             // transaction stays open.
             int small = 1 << 16;
             setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
             EXPECT_EQ(ask(*c, request(cmdExecute, "update xtsz set sfid=sfid", {}, true)), 0);
             for (int k = 0; k < 6; ++k)
                 c->writeFrame(kBigAnswer);
             // Another clinic's write gets through once the server has
             // given up on it (dropped it, or rolled its transaction back).
             const auto start = Clock::now();
             bool written = false;
             // Retries the other clinic's write for up to 30 s. It succeeds only once the server
             // drops the stuck peer or rolls its transaction back.
             while (!written && Clock::now() - start < std::chrono::seconds(30))
                 written = codeOf([&] { exec(cx, "update xtsz set sfid=sfid"); }) == 0;
             EXPECT_TRUE(written);
             c->close();
         }},
        {"the connections of the PostgreSQL pool taken from one address", false, false,
         [](Target &t, TVereriVedConnection &cx) {
             // The per-address pool limit exists only for PostgreSQL, so on SQLite the case passes
             // without doing anything.
             if (!t.pg)
                 return;
             std::vector<std::unique_ptr<Peer>> holders;
             for (int k = 0; k < 4; ++k) {
                 // All four holders connect from 127.0.0.2. Each begins a transaction and then
                 // opens a statement, so it keeps a pooled connection.
                 holders.push_back(admitted(t.fx().port(), "127.0.0.2"));
                 ask(*holders.back(), request(cmdBeginTrans, ""));
                 // The first three hold a connection each; the fourth waits and fails.
                 const int code = ask(*holders.back(), request(cmdOpen, "select qt9 from xtsz", {}, true));
                 // k = 0, 1 and 2 must succeed, and k = 3 must fail with some error code. The code
                 // is printed when that is not the outcome.
                 EXPECT_EQ(code == 0, k < 3) << k << ": " << code;
             }
             // Clients of other addresses are served meanwhile.
             EXPECT_EQ(rows(cx, "select qt9 from xtsz"), V{"4.3"});
             for (auto &h : holders)
                 h->close();
         }},
        // The strict policy: only the clinic program's statements, with its values.
        {"quoted names that spell the rest of a listed statement", true, false,
         [](Target &t, TVereriVedConnection &) {
             // Brackets and double quotes would turn the rest of a listed statement into one
             // identifier. Its shape then differs from the listed one, so each must be
             // kErrNotAllowed.
             auto c = admitted(t.fx().port());
             for (const char *sql : {"SELECT * FROM CZYXX [WHERE CZYBM = ?]", "SELECT * FROM CZYXX \"WHERE CZYBM = ?\"",
                                     "update czyxx set dlmm=[:mm where czybm=:bm]",
                                     "update czyxx set dlmm=\":mm where czybm=:bm\""}) {
                 SCOPED_TRACE(sql);
                 EXPECT_EQ(ask(*c, request(cmdExecute, sql, {param("mm", Variant("x")), param("bm", Variant("0101"))})),
                           vvs::kErrNotAllowed);
             }
         }},
        {"text the server and a database would read otherwise", true, false,
         [](Target &t, TVereriVedConnection &) {
             // The value is the name row 0101 already holds, so the write changes nothing the
             // digest sees.
             auto c = admitted(t.fx().port());
             const std::vector<ParameterDesc> values{param("mm", Variant("城关镇卫生院")), param("bm", Variant("0101"))};
             // A line comment ended by CR (PostgreSQL ends it there, SQLite
             // does not): the whole statement runs, on the one row.
             EXPECT_EQ(ask(*c, request(cmdExecute, "update czyxx set ddmc=:mm --\r where czybm=:bm", values)), 0);
             // Had the WHERE clause been commented out, every row would take the name. A count of
             // 1 shows the statement ran whole, on one row.
             EXPECT_EQ(t.scalar("select count(*) from czyxx where ddmc='城关镇卫生院'"), "1");
             // A NUL byte (the databases read up to it) and literals of
             // other rules are refused.
             for (const std::string &sql : {std::string("update czyxx set ddmc=:mm --\0\n where czybm=:bm", 46),
                                            std::string("select * from czyxx where czybm=E'\\'' or 1=1 --'"),
                                            std::string("select * from czyxx where czybm=U&'\\0030101'")}) {
                 SCOPED_TRACE(sql);
                 EXPECT_EQ(ask(*c, request(cmdExecute, sql, values)), vvs::kErrDialect);
             }
         }},
        {"change documents", true, false,
         [](Target &, TVereriVedConnection &cx) {
             // Edits through the query component's own generated statements. Neither the edited
             // row nor the appended one is on the strict list, so both posts must be refused.
             TVereriVedQuery q;
             q.Connection = &cx;
             q.SQL.Add("select czybm, ddmc, qt1 from czyxx order by czybm");
             q.Open();
             ASSERT_TRUE(q.Locate("czybm", Variant("0101")));
             q.Edit();
             q.SetFieldValue("ddmc", Variant("改名"));
             EXPECT_EQ(codeOf([&] { q.Post(); }), vvs::kErrNotAllowed);
             q.Append();
             q.SetFieldValue("czybm", Variant("0999"));
             EXPECT_EQ(codeOf([&] { q.Post(); }), vvs::kErrNotAllowed);
         }},
        {"listed statements with values longer than the clinic program sends", true, false,
         [](Target &, TVereriVedConnection &cx) {
             // A 200-character value passes and matches nothing, giving an empty answer.
             EXPECT_EQ(rows(cx, "select ddmc from czyxx where czypym like :py", {{"py", Variant(std::string(200, 'a'))}}),
                       V{});
             // 300 characters plus '%' must be refused.
             EXPECT_EQ(codeOf([&] {
                           rows(cx, "select ddmc from czyxx where czypym like :py",
                                {{"py", Variant(std::string(300, 'a') + "%")}});
                       }),
                       vvs::kErrNotAllowed);
             // 200u << 20 >> 6 is 200 × 1,048,576 / 64 = 3,276,800 bytes for a password field,
             // which must be refused.
             EXPECT_EQ(codeOf([&] {
                           exec(cx, "update czyxx set dlmm=:mm where czybm=:bm",
                                {{"mm", Variant(std::string(200u << 20 >> 6, 'x'))}, {"bm", Variant("0101")}});
                       }),
                       vvs::kErrNotAllowed);
             // The same 300-character text written as a literal in the statement is refused too.
             EXPECT_EQ(codeOf([&] {
                           rows(cx, "select ddmc from czyxx where czypym like '" + std::string(300, 'a') + "'");
                       }),
                       vvs::kErrNotAllowed);
         }},
        {"a statement not on the list", true, false,
         [](Target &t, TVereriVedConnection &) {
             auto c = admitted(t.fx().port());
             // These are unlisted reads and deletes, a listed statement with "or 1=1" appended,
             // and a listed statement followed by a second statement.
             for (const char *sql : {"select dlmm from czyxx", "delete from mzhzxx",
                                     "select * from czyxx where czybm=:bm or 1=1",
                                     "update czyxx set dlmm=:mm where czybm=:bm; delete from mzhzxx"}) {
                 SCOPED_TRACE(sql);
                 EXPECT_EQ(ask(*c, request(cmdExecute, sql, {param("mm", Variant("x")), param("bm", Variant("0101"))})),
                           vvs::kErrNotAllowed);
             }
         }},
    };
}

// Runs the cases twice on the chosen database: open policy first, then strict. Each run starts a
// fresh server, so a case cannot leave state for the other policy's cases.
void runCases(bool onPostgres)
{
    for (bool strict : {false, true}) {
        Target t;
        if (onPostgres)
            t.pg = std::make_unique<PgFixture>(hostileConfig(strict));
        else
            t.sqlite = std::make_unique<Fixture>(hostileConfig(strict));
        // This connection is opened before the baseline and kept through every case. It proves
        // that earlier clients are still served, not just new ones.
        auto good = t.fx().connect();
        ASSERT_TRUE(good->Connected());
        // Memory and data are measured once per server, so the limits below bound the growth
        // accumulated over all its cases, not per case.
        const long baseline = residentKiB();
        const std::string before = t.digest();
        for (const Case &c : hostileCases()) {
            if (c.strict != strict)
                continue;
            SCOPED_TRACE(c.name);
            // Each case gets its own fresh connection, so a case that breaks its client cannot
            // affect the next one.
            auto cx = t.fx().connect();
            c.act(t, *cx);
            // The server serves another client, holds the same data and
            // stays within its memory.
            EXPECT_EQ(rows(*good, "select qt9 from xtsz"), V{"4.3"});
            EXPECT_TRUE(t.fx().connect()->Connected());
            EXPECT_EQ(t.digest(), before);
            // 600 × 1024 KiB is 600 MiB above the baseline.
            EXPECT_LT(residentKiB() - baseline, 600 * 1024);
        }
    }
}

} // namespace

TEST(Hostile, EveryClassIsRefusedCleanlyOnSqlite)
{
    runCases(false);
}

TEST(Hostile, EveryClassIsRefusedCleanlyOnPostgres)
{
    // Skips when no PostgreSQL cluster is available.
    PG_OR_SKIP();
    runCases(true);
}

// A server stopped while a client holds it every way it can ends within
// seconds.
TEST(Hostile, StoppingEndsWithinSecondsWhateverClientsDo)
{
    // The 600 s timeouts make sure no limit ends the clients on its own. Only stop() can end them
    // within the 10 s allowed.
    vvs::ServerConfig cfg = hostileConfig(false);
    cfg.maxStatementSeconds = 600;
    cfg.idleTransactionSeconds = 600;
    cfg.ioTimeoutSeconds = 600;
    Fixture fx(cfg);
    auto reader = admitted(fx.port());
    // The reader holds a transaction with six big answers it never reads, so a server thread is
    // blocked writing to it.
    ask(*reader, request(cmdBeginTrans, ""));
    for (int k = 0; k < 6; ++k)
        reader->writeFrame(kBigAnswer);
    // A second client runs a statement that never ends. The thread finishes only when the server
    // ends the statement or the connection.
    std::thread longRunning([&] {
        auto cx = fx.connect();
        codeOf([&] { rows(*cx, "with recursive c(x) as (select 1 union all select x+1 from c) select count(*) from c"); });
    });
    // The pause gives both clients time to reach the server before stopping it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    fx.stop();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
    longRunning.join();
    reader->close();
}

namespace {

// Runs f on a thread with a stack of the size of the server's client
// threads, painted first, and returns how many bytes of it f touched.
std::size_t stackTouched(std::size_t stackBytes, const std::function<void()> &f)
{
    // The vector's memory becomes the thread's stack, painted with 0xA5 so that untouched bytes
    // can be told apart.
    std::vector<unsigned char> stack(stackBytes, 0xA5);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), stack.size());
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    // pthread_create takes a void*, so the const is cast away. run casts the argument back to
    // const before calling it.
    EXPECT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()> *>(&f)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    std::size_t untouched = 0;
    // Counts painted bytes from the lowest address upward. On a stack that grows downward, the
    // rest is the deepest extent f reached. One touched byte at the bottom would count the whole
    // stack as used.
    while (untouched < stack.size() && stack[untouched] == 0xA5)
        ++untouched;
    return stack.size() - untouched;
}

// Same as request() for cmdOpen outside a transaction, but it returns the command object, which
// DbSession::handle takes directly.
TRemoteCommand openCommand(const std::string &sql)
{
    TRemoteCommand req;
    req.CommandCode = cmdOpen;
    req.ConnectionName = "dori_qlnb";
    CommandDescription d;
    d.CommandText = sql;
    d.CommandTimeout = 0;
    writeCommandDescription(d, req.Data);
    return req;
}

} // namespace

// The deepest statement each limit allows, run as a client's thread runs
// it: each takes well under half of the thread's stack.
TEST(Hostile, DeepestStatementsFitAClientThreadsStack)
{
    // No server runs here. A DbSession on the fixture's file handles the commands in this thread,
    // which lets stackTouched measure them. The stack size is the configuration's default
    // threadStackKiB.
    Fixture fx;
    vvs::ServerConfig cfg;
    cfg.databases["dori_qlnb"] = fx.dbPath();
    const std::size_t stackBytes = static_cast<std::size_t>(cfg.threadStackKiB) * 1024;
    auto nested = [](const std::string &open, const std::string &inner, const std::string &close, std::size_t levels) {
        std::string s = inner;
        for (std::size_t k = 0; k < levels; ++k)
            s = open + s + close;
        return s;
    };
    // Built like the chain in the hostile case, but without a space before each '('. The text is
    // therefore a little denser in links.
    std::string cte = "with a0 as(select 1 x)";
    for (int k = 1; cte.size() < vvs::kMaxStatementBytes - 64; ++k)
        cte += ",a" + std::to_string(k) + " as(select x from a" + std::to_string(k - 1) + ")";
    cte += " select x from a" + std::to_string(std::count(cte.begin(), cte.end(), ','));
    // sum has 250 terms (1 and 249 times "+1"). compound has 100 SELECT terms.
    std::string sum = "select 1", compound = "select 1";
    for (int k = 0; k < 249; ++k)
        sum += "+1";
    for (int k = 0; k < 99; ++k)
        compound += " union all select 1";
    std::string pattern;
    // Appends "%a" while two more bytes still leave room for the final "%b". With a limit of 10,
    // the pattern grows 0, 2, 4, 6, 8, and "%b" makes 10.
    while (pattern.size() + 2 <= static_cast<std::size_t>(vvs::kMaxLikePatternBytes) - 2)
        pattern += "%a";
    pattern += "%b";
    // Two levels below the nesting limit, leaving room for the levels the surrounding statement
    // adds.
    const std::size_t deep = vvs::kMaxStatementNesting - 2;
    // Each case at the deepest level a database accepts (or the limit).
    struct Deepest {
        const char *limit;
        std::function<std::string(std::size_t)> sql;
        std::size_t levels;
    };
    // The first three cases are fixed texts tried once (levels 1), and their lambdas ignore n. The
    // nesting cases are built n levels deep.
    const Deepest cases[] = {
        {"statement length (a chain of common table expressions)", [&](std::size_t) { return cte; }, 1},
        {"expression depth", [&](std::size_t) { return sum; }, 1},
        {"compound SELECT terms", [&](std::size_t) { return compound; }, 1},
        {"nesting (parentheses)", [&](std::size_t n) { return "select " + nested("(", "1", ")", n); }, deep},
        {"nesting (CASE)", [&](std::size_t n) { return "select " + nested("case when 1=1 then ", "1", " end", n); },
         deep},
        {"nesting (subqueries)", [&](std::size_t n) { return nested("select (", "select 1", ")", n); }, deep},
        {"nesting (function calls)", [&](std::size_t n) { return "select " + nested("abs(", "1", ")", n); }, deep},
        {"LIKE pattern length against the longest value",
         [&](std::size_t) {
             // A value 16 bytes under kMaxValueBytes, matched against the longest pattern allowed.
             return "select replicate('a', " + std::to_string(vvs::kMaxValueBytes - 16) + ") like '" + pattern +
                    "' as m";
         },
         1},
    };
    vvs::DbSession session(cfg);
    for (const Deepest &c : cases) {
        SCOPED_TRACE(c.limit);
        int code = -1;
        std::size_t used = 0, levels = c.levels;
        // Tries each nesting case from its deepest level downward until one runs. If none runs,
        // the loop ends at levels 0 with code nonzero, and the expectation below fails.
        for (; levels > 0; --levels) {
            used = stackTouched(stackBytes, [&] {
                vvs::Reply reply;
                session.handle(openCommand(c.sql(levels)), reply);
                code = reply.cmd.StatusFlag ? 0 : reply.cmd.IntValue;
            });
            if (code == 0)
                break;
        }
        // Prints the deepest level that ran and the stack it touched, for each limit.
        std::printf("  %-56s %6zu KiB of %zu KiB (levels %zu)\n", c.limit, used / 1024, stackBytes / 1024, levels);
        EXPECT_EQ(code, 0);
        // Each deepest statement must use less than half the client thread's stack.
        EXPECT_LT(used, stackBytes / 2);
    }
}
