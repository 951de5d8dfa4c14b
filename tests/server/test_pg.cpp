// The server on a PostgreSQL database: a throw-away cluster on loopback
// (skipped where PostgreSQL is not installed), a fresh database with the
// fixture's tables for each test, the real server and the client's query.

#include "server_fixture.h"

#include "server/metrics.h"
#include "server/pgsession.h"
#include "server/session.h"
#include "pg_fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <chrono>

using namespace vv;
using testserver::exec;
using testserver::Fixture;
using testserver::rows;
using testserver::PgFixture;
using testserver::g_cluster;
using V = std::vector<std::string>;

namespace {

int errorCodeOf(const std::function<void()> &f, std::string *text = nullptr)
{
    try {
        f();
    } catch (const EVereriVedException &e) {
        if (text)
            *text = e.ErrorText;
        return e.ErrorCode;
    }
    return 0;
}

// Clients drawing the counter at once, each in its own transactions: every
// number is drawn once and the counter ends exact. during(client, draw)
// runs inside each transaction.
void drawCountersAtOnce(PgFixture &pg, int clients, int draws, const std::function<void(int, int)> &during = {})
{
    std::vector<std::vector<int>> drawn(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            auto cx = pg.connect();
            for (int k = 0; k < draws; ++k) {
                cx->BeginTrans();
                exec(*cx, "update xtsz set sfid=sfid+1");
                drawn[static_cast<size_t>(c)].push_back(std::stoi(rows(*cx, "select sfid from xtsz").at(0)));
                if (during)
                    during(c, k);
                cx->CommitTrans();
            }
        });
    for (auto &t : threads)
        t.join();
    std::set<int> all;
    for (const auto &d : drawn)
        all.insert(d.begin(), d.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(clients * draws));
    EXPECT_EQ(pg.scalar("select sfid from xtsz"), std::to_string(clients * draws));
}

} // namespace

TEST(PgStatements, ShapesTheClientSends)
{
    PG_OR_SKIP();
    PgFixture pg;
    auto cx = pg.connect();
    testserver::expectRows(*cx, testserver::clientStatementCases());
}

TEST(PgStatements, TheDialectMeansWhatItMeansOnSqlServer)
{
    PG_OR_SKIP();
    PgFixture pg;
    auto cx = pg.connect();
    const struct {
        const char *sql;
        testserver::Params params;
        V expected;
    } cases[] = {
        {"select top 2 czybm from czyxx order by czybm", {}, {"0001", "0101"}},
        {"select [DDMC] from [czyxx] where czybm='0101'", {}, {"城关镇卫生院"}},
        {"select ddmc + '-' + czybm as t from czyxx where czybm='0101'", {}, {"城关镇卫生院-0101"}},
        {"select DATEADD(day, 30, sfrq), DATEADD(month, 1, '2026-01-31') from mzhzxx where sfid='01010000001'",
         {},
         {"2026-03-31|2026-02-28"}},
        {"select DATEDIFF(month, '2026-01-31', sfrq), DATEDIFF(day, sfrq, '2026-03-02') from mzhzxx "
         "where sfid='01010000001'",
         {},
         {"2|1"}},
        {"select YEAR(sfrq), MONTH(sfrq), DATEPART(weekday, sfrq) from mzhzxx where sfid='01010000001'",
         {},
         {"2026|3|1"}}, // 1 March 2026 is a Sunday
        {"select CONVERT(varchar(7), sfrq, 120), CONVERT(varchar(10), sfrq, 112) from mzhzxx where sfid='01010000001'",
         {},
         {"2026-03|20260301"}},
        {"select CHARINDEX('镇', ddmc), LEN('ab  '), RIGHT(czybm, 2), SPACE(2) + 'x', REPLICATE('ab', 2) "
         "from czyxx where czybm='0101'",
         {},
         {"3|2|01|  x|abab"}},
        {"select CAST(ypzje AS int), CONVERT(decimal(10,1), ypzje) from mzhzxx where sfid='01010000001'", {}, {"12|12.5"}},
        {"select count(*) from czyxx where ddmc like '%[%]%'", {}, {"0"}},
        {"select count(*) from xtsz where 'a\\b' like 'a\\b'", {}, {"1"}}, // no escape character
        {"select count(*) from czyxx where czybm = :bm", {{"bm", Variant("0101' or '1'='1")}}, {"0"}},
        {"select count(*) from mzhzxx where tfbj = :tf and ypzje >= :je", {{"tf", Variant(0)}, {"je", Variant(8.0)}},
         {"2"}},
        // Rounding to the fen works on money columns and float parameters.
        {"select round(isnull(ypzje,0)+:je,2), round(:a,2), round(ypzje), round(ypzje,1.0) from mzhzxx "
         "where sfid='01010000001'",
         {{"je", Variant(0.1 + 0.2)}, {"a", Variant(1.005)}},
         {"12.8|1.01|13|12.5"}},
        // Doubles of ordinary size go without an exponent, so an integer
        // column takes them.
        {"select count(*) from mzhzxx where tfbj < :n", {{"n", Variant(100000.0)}}, {"3"}},
    };
    testserver::expectRows(*cx, cases);
}

TEST(PgStatements, ExecuteReportsRowsAndColumnsHaveTypes)
{
    PG_OR_SKIP();
    PgFixture pg;
    auto cx = pg.connect();
    EXPECT_EQ(exec(*cx, "update xtsz set sfid=sfid+1"), 1);
    EXPECT_EQ(exec(*cx, "update czyxx set dlmm=:mm where czybm=:bm", {{"mm", Variant("新密码")}, {"bm", Variant("0101")}}),
              1);
    EXPECT_EQ(pg.scalar("select dlmm from czyxx where czybm='0101'"), "新密码");
    EXPECT_EQ(exec(*cx, "update mzhzxx set tfbj=1 where czybm=:jg; update xtsz set qt6='1'", {{"jg", Variant("0101")}}), 3);
    // Parameters numbered again in each statement, one used twice.
    EXPECT_EQ(exec(*cx, "update xtsz set qt6=:f; update mzhzxx set tfbj=:t where czybm=:jg and tfbj<>:T",
                   {{"f", Variant("2")}, {"t", Variant(5)}, {"jg", Variant("0102")}}),
              2);
    EXPECT_EQ(pg.scalar("select qt6 || count(*) from xtsz, mzhzxx where tfbj=5 group by qt6"), "21");

    testserver::checkOpenedColumnsAreTyped(*cx);
    // Money kept as numeric reaches the client as the same floats.
    EXPECT_EQ(pg.scalar("ALTER TABLE mzhzxx ALTER COLUMN ypzje TYPE numeric"), "");
    testserver::checkOpenedColumnsAreTyped(*cx);
}

TEST(PgStatements, LargeAnswerArrivesWhole)
{
    PG_OR_SKIP();
    PgFixture pg;
    auto cx = pg.connect();
    TVereriVedQuery q;
    q.Connection = cx.get();
    q.CommandTimeout = 0;
    q.SQL.Add("select x as n, '城关镇卫生院' + CAST(x AS varchar(10)) as mc, x * 0.25 as je "
              "from generate_series(1, 200000) as g(x)");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 200000);
    for (int row : {0, 65535, 199999}) {
        EXPECT_EQ(q.valueAt(row, 0).toString(), std::to_string(row + 1));
        EXPECT_EQ(q.valueAt(row, 1).toString(), "城关镇卫生院" + std::to_string(row + 1));
        EXPECT_EQ(q.valueAt(row, 2).toDouble(), (row + 1) * 0.25);
    }
}

TEST(PgStatements, FailuresGiveStableCodesAndTheClientStays)
{
    PG_OR_SKIP();
    PgFixture pg;
    auto cx = pg.connect();
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { rows(*cx, "select nosuchcolumn from xtsz"); }, &text), vvs::kErrSqliteBase + 1);
    EXPECT_NE(text.find("nosuchcolumn"), std::string::npos) << text;
    EXPECT_EQ(errorCodeOf([&] { exec(*cx, "insert into czyxx (czybm) values (:bm)", {{"bm", Variant("0101")}}); }),
              vvs::kErrSqliteBase + 19); // a constraint, as SQLite numbers it
    EXPECT_EQ(errorCodeOf([&] { rows(*cx, "select CAST('x' AS int)"); }), vvs::kErrSqliteBase + 20);
    const char *refused[] = {
        "drop table xtsz", "create table evil (x integer)", "BEGIN", "COMMIT", "SAVEPOINT s1", "set statement_timeout=0",
        "select * into evil from xtsz", "copy xtsz to '/tmp/x'", "truncate xtsz", "/* hidden */ vacuum",
    };
    for (const char *sql : refused) {
        SCOPED_TRACE(sql);
        EXPECT_EQ(errorCodeOf([&] { exec(*cx, sql); }, &text), vvs::kErrNotAllowed) << text;
        EXPECT_EQ(rows(*cx, "select qt9 from xtsz"), V{"4.3"});
    }
    EXPECT_EQ(pg.scalar("select count(*) from pg_tables where tablename='evil'"), "0");

    // A statement that runs past its time is stopped, and the client stays.
    TVereriVedQuery slow;
    slow.Connection = cx.get();
    slow.CommandTimeout = 1;
    slow.SQL.Add("select pg_sleep(5)");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(errorCodeOf([&] { slow.Open(); }), vvs::kErrLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    EXPECT_EQ(rows(*cx, "select qt9 from xtsz"), V{"4.3"});
}

TEST(PgTransactions, CommitRollbackSavepointsAndAFailedStatementInside)
{
    PG_OR_SKIP();
    PgFixture pg;
    auto cx = pg.connect();
    EXPECT_EQ(cx->BeginTrans(), 1);
    exec(*cx, "update xtsz set sfid=sfid+1");
    EXPECT_EQ(cx->BeginTrans(), 2); // nested level: a savepoint
    exec(*cx, "update xtsz set sfid=sfid+10");
    cx->RollbackTrans();
    EXPECT_EQ(cx->TransactionLevel(), 1);
    // A failed statement undoes itself alone; the transaction goes on.
    EXPECT_NE(errorCodeOf([&] { exec(*cx, "insert into czyxx (czybm) values ('0101')"); }), 0);
    exec(*cx, "update xtsz set psdh='000000000009'");
    cx->CommitTrans();
    EXPECT_EQ(pg.scalar("select sfid || ' ' || psdh from xtsz"), "1 000000000009");

    cx->BeginTrans();
    exec(*cx, "delete from mzhzxx");
    EXPECT_EQ(rows(*cx, "select count(*) from mzhzxx"), V{"0"}); // seen inside the transaction
    EXPECT_EQ(pg.scalar("select count(*) from mzhzxx"), "3");    // and not outside
    cx->RollbackTrans();
    EXPECT_EQ(pg.scalar("select count(*) from mzhzxx"), "3");
}

// Inside a transaction each command goes to the database in one round trip
// (its BEGIN held back to the first command); whatever fails undoes that
// command alone, wherever it stands in the transaction.
TEST(PgTransactions, EachCommandStandsOrFallsAlone)
{
    PG_OR_SKIP();
    vvs::ServerConfig cfg;
    cfg.maxReplyRows = 100;
    PgFixture pg(cfg);
    auto cx = pg.connect();
    const std::string failing[] = {
        "insert into czyxx (czybm) values ('0101')",                       // a constraint
        "update xtsz set sfid=sfid+100; insert into czyxx (czybm) values ('0101')", // the second of two
        "select x from generate_series(1, 1000) as g(x)",                 // an answer past the row limit
    };
    for (const std::string &first : failing) {
        SCOPED_TRACE(first);
        pg.scalar("update xtsz set sfid=0, psdh=''");
        // The failure first in the transaction, then in its middle.
        for (bool atStart : {true, false}) {
            cx->BeginTrans();
            if (!atStart)
                exec(*cx, "update xtsz set sfid=sfid+1");
            SCOPED_TRACE(atStart);
            EXPECT_NE(errorCodeOf([&] { rows(*cx, first); }), 0);
            EXPECT_EQ(rows(*cx, "select sfid from xtsz"), V{atStart ? "0" : "1"});
            exec(*cx, "update xtsz set psdh=psdh+'x'");
            cx->CommitTrans();
        }
        EXPECT_EQ(pg.scalar("select sfid || ' ' || psdh from xtsz"), "1 xx");
    }
    // Transactions with no command in them end cleanly.
    cx->BeginTrans();
    cx->CommitTrans();
    cx->BeginTrans();
    cx->RollbackTrans();
    EXPECT_EQ(rows(*cx, "select sfid from xtsz"), V{"1"});

    // A statement time limit set inside a transaction that is rolled back
    // is set again for the next statement.
    TVereriVedQuery q;
    q.Connection = cx.get();
    q.CommandTimeout = 1;
    q.SQL.Add("select pg_sleep(0)");
    cx->BeginTrans();
    q.Open();
    cx->RollbackTrans();
    q.SQL.Clear();
    q.SQL.Add("select pg_sleep(4)");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(errorCodeOf([&] { q.Open(); }), vvs::kErrLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// After a failed command the rest of the transaction is done again; it goes
// on when everything answers as before, also across nested levels, and
// otherwise ends with the client told (10004).
TEST(PgTransactions, AFailedCommandIsUndoneByDoingTheRestAgain)
{
    PG_OR_SKIP();
    PgFixture pg;
    auto cx = pg.connect();
    const std::string failing = "insert into czyxx (czybm) values ('0101')";
    auto failInsideASecondLevel = [&] {
        cx->BeginTrans();
        exec(*cx, "update xtsz set sfid=sfid+1");
        cx->BeginTrans();
        exec(*cx, "update xtsz set qt9='5'");
        EXPECT_NE(errorCodeOf([&] { exec(*cx, failing); }), 0);
    };
    struct Case {
        const char *name;
        std::function<void()> run;
        const char *expected; // sfid and qt9 afterwards
    };
    const Case cases[] = {
        {"commit right after the failure",
         [&] {
             cx->BeginTrans();
             exec(*cx, "update xtsz set sfid=sfid+1");
             EXPECT_EQ(rows(*cx, "select sfid from xtsz"), V{"1"});
             EXPECT_NE(errorCodeOf([&] { exec(*cx, failing); }), 0);
             cx->CommitTrans();
         },
         "1 4.3"},
        {"a failure inside a nested level that is then committed",
         [&] {
             failInsideASecondLevel();
             exec(*cx, "update xtsz set sfid=sfid+10");
             cx->CommitTrans();
             cx->CommitTrans();
         },
         "11 5"},
        {"a failure inside a nested level that is then rolled back",
         [&] {
             failInsideASecondLevel();
             cx->RollbackTrans();
             exec(*cx, "update xtsz set sfid=sfid+10");
             cx->CommitTrans();
         },
         "11 4.3"},
        {"a read that answers differently the second time",
         [&] {
             cx->BeginTrans();
             exec(*cx, "update czyxx set ddmc='x' where czybm='0102'");
             EXPECT_EQ(rows(*cx, "select qt9 from xtsz"), V{"4.3"});
             pg.scalar("update xtsz set qt9='7'"); // another workstation, meanwhile
             EXPECT_NE(errorCodeOf([&] { exec(*cx, failing); }), 0);
             EXPECT_EQ(cx->TransactionLevel(), 1);
             std::string text;
             EXPECT_EQ(errorCodeOf([&] { exec(*cx, "update xtsz set sfid=99"); }, &text), 10004) << text;
             EXPECT_EQ(cx->TransactionLevel(), 0);
             EXPECT_EQ(pg.scalar("select ddmc from czyxx where czybm='0102'"), "东村卫生室");
         },
         "0 7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pg.scalar("update xtsz set sfid=0, qt9='4.3'");
        c.run();
        EXPECT_EQ(pg.scalar("select sfid || ' ' || qt9 from xtsz"), c.expected);
    }
}

TEST(PgTransactions, DroppedClientIsRolledBack)
{
    PG_OR_SKIP();
    PgFixture pg;
    {
        auto cx = pg.connect();
        cx->BeginTrans();
        exec(*cx, "update xtsz set sfid=99");
        cx->setConnected(false); // the link drops inside the transaction
    }
    ASSERT_TRUE(pg.fx().server().waitForConnections([](int n) { return n == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(pg.scalar("select sfid from xtsz"), "0");
    auto other = pg.connect();
    EXPECT_EQ(exec(*other, "update xtsz set sfid=5"), 1);
}

// Counter draws from many clients at once: the row lock of the update
// keeps every number unique, on one server or several.
TEST(PgTransactions, ConcurrentCounterDrawsStayUnique)
{
    PG_OR_SKIP();
    PgFixture pg;
    drawCountersAtOnce(pg, 8, 25);
}

// Clients share the server's connections to the database: a client holds
// one only while its transaction is open, and one that finds them all
// taken waits for one, or is told that the database is busy.
TEST(PgPool, ClientsShareTheServersConnections)
{
    PG_OR_SKIP();
    vvs::ServerConfig cfg;
    cfg.pgConnections = 2;
    cfg.busyTimeoutMs = 20000;
    PgFixture pg(cfg);
    const std::string others = "select count(*) from pg_stat_activity where datname = current_database()"
                               " and pid <> pg_backend_pid()";
    std::atomic<int> most{0};
    drawCountersAtOnce(pg, 6, 15, [&](int client, int draw) {
        if (client == 0 && draw == 7)
            most = std::max(most.load(), std::stoi(pg.scalar(others)));
    });
    EXPECT_LE(most.load(), 2);
    EXPECT_LE(std::stoi(pg.scalar(others)), 2);

    // One connection, held by an open transaction: another client waits,
    // and is told the database is busy once the wait is over.
    vvs::ServerConfig one;
    one.pgConnections = 1;
    one.busyTimeoutMs = 300;
    PgFixture small(one);
    auto holder = small.connect(), waiter = small.connect();
    holder->BeginTrans();
    EXPECT_EQ(exec(*holder, "update xtsz set sfid=1"), 1);
    std::string text;
    EXPECT_EQ(errorCodeOf([&] { rows(*waiter, "select sfid from xtsz"); }, &text), vvs::kErrSqliteBase + 5);
    EXPECT_NE(text.find("in use"), std::string::npos) << text;
    holder->CommitTrans();
    EXPECT_EQ(rows(*waiter, "select sfid from xtsz"), V{"1"});
    // A transaction begun but not used yet holds no connection.
    holder->BeginTrans();
    EXPECT_EQ(rows(*waiter, "select sfid from xtsz"), V{"1"});
    exec(*holder, "update xtsz set sfid=2");
    holder->CommitTrans();
    EXPECT_EQ(rows(*waiter, "select sfid from xtsz"), V{"2"});
}

TEST(PgChanges, PostedRecordsReachTheTable)
{
    PG_OR_SKIP();
    PgFixture pg;
    testserver::checkPostedRecordsReachTheTable(pg);
}

TEST(PgMetrics, ConnectionsHeldByTransactionsAreCounted)
{
    PG_OR_SKIP();
    vvs::ServerConfig cfg;
    cfg.metrics = vvs::Metrics::unserved();
    PgFixture pg(cfg);
    auto cx = pg.connect();
    auto inUse = [&] {
        const std::string text = cfg.metrics->text(), series = "\nvvserver_pg_connections_in_use ";
        const auto at = text.find(series);
        if (at == std::string::npos)
            return std::string("?");
        const auto from = at + series.size();
        return text.substr(from, text.find('\n', from) - from);
    };
    EXPECT_EQ(rows(*cx, "select count(*) from czyxx"), V{"3"});
    EXPECT_EQ(inUse(), "0");
    cx->BeginTrans();
    exec(*cx, "update xtsz set qt6='1'");
    EXPECT_EQ(inUse(), "1");
    cx->CommitTrans();
    EXPECT_EQ(inUse(), "0");
}
