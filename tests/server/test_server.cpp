/*
 * Drives a running server end to end, through its full client classes and through bare socket
 * peers: statements and their errors, the statement policy, transactions, admission, limits,
 * broken and hostile input, concurrency, log cleaning, configuration parsing and metrics. Each
 * test builds its own Fixture, which starts a server over a test database. fx.connect() gives a
 * full client, and rawConnect() gives a bare socket that writes frames by hand. fx.scalar reads
 * the database through the fixture rather than through a client, and it still works after the
 * server has stopped. Most tests end by checking that a plain select of qt9 from xtsz still
 * returns 4.3, which shows the connection is still served.
 */
#include "server_fixture.h"

#include "http_get.h"

#include "../vererived/scripted_peer.h"
#include "server/config.h"
#include "server/metrics.h"
#include "server/session.h"
#include "server/sqldialect.h"
#include "vererived/compstream.h"

#include <arpa/inet.h>
#include <ctime>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <zlib.h>
#include <set>
#include <sstream>

using namespace vv;
using testserver::Fixture;

namespace {

using testserver::exec;
using testserver::rows;
using testserver::today;

using V = std::vector<std::string>;

} // namespace

TEST(ServerStatements, ShapesTheClientSends)
{
    Fixture fx;
    auto cx = fx.connect();
    ASSERT_TRUE(cx->Connected());
    // Runs the shared table of statement cases from the fixture helpers on one connection and
    // compares each answer with its expected rows.
    const auto cases = testserver::clientStatementCases();
    testserver::expectRows(*cx, cases);
}

TEST(ServerStatements, ExecuteReportsRowsAndColumnsHaveTypes)
{
    Fixture fx;
    auto cx = fx.connect();
    // exec returns the count of affected rows; xtsz holds a single row, so the update reports 1.
    EXPECT_EQ(exec(*cx, "update xtsz set sfid=sfid+1"), 1);
    // Named parameters are bound by name without the colon; the new password is read back directly
    // from the database to show the value arrived unaltered.
    EXPECT_EQ(exec(*cx, "update czyxx set dlmm=:mm where czybm=:bm", {{"mm", Variant("新密码")}, {"bm", Variant("0101")}}),
              1);
    EXPECT_EQ(fx.scalar("select dlmm from czyxx where czybm='0101'"), "新密码");
    // Two rows of mzhzxx carry czybm 0101, so the count of 2 shows the server reports every
    // affected row, not just whether any changed.
    EXPECT_EQ(exec(*cx, "update mzhzxx set tfbj=1 where czybm=:jg", {{"jg", Variant("0101")}}), 2);

    testserver::checkOpenedColumnsAreTyped(*cx);
}

// An answer of many megabytes is compressed piece by piece while the
// statement steps; it arrives as one whole rowset.
TEST(ServerStatements, LargeAnswerArrivesWhole)
{
    Fixture fx;
    auto cx = fx.connect();
    TVereriVedQuery q;
    q.Connection = cx.get();
    q.CommandTimeout = 0;
    // A recursive CTE counts x from 1 to 200000; each row carries x, a text concatenated with x,
    // and x times 0.25.
    q.SQL.Add("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 200000) "
              "SELECT x AS n, '城关镇卫生院' || x AS mc, x * 0.25 AS je FROM c");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 200000);
    // Spot-checks rows spread through the rowset, the first and last included; row k holds k+1
    // because the CTE starts at 1, so row 199999 reads 200000.
    for (int row : {0, 65535, 131071, 199999}) {
        EXPECT_EQ(q.valueAt(row, 0).toString(), std::to_string(row + 1));
        EXPECT_EQ(q.valueAt(row, 1).toString(), "城关镇卫生院" + std::to_string(row + 1));
    }
    EXPECT_EQ(rows(*cx, "select qt9 from xtsz"), V{"4.3"});
}

TEST(ServerStatements, FailingStatementGivesCodeAndTextAndServerKeepsServing)
{
    Fixture fx;
    auto cx = fx.connect();
    try {
        // An unknown column is a database error: the server passes on a code of 30000 or more and
        // a text that names the column.
        rows(*cx, "select nosuchcolumn from xtsz");
        FAIL();
    } catch (const EVereriVedException &e) {
        EXPECT_GE(e.ErrorCode, 30000);
        EXPECT_NE(e.ErrorText.find("nosuchcolumn"), std::string::npos) << e.ErrorText;
    }
    try {
        // Inserting czybm 0101, which czyxx already holds, is expected to fail inside the database
        // with a code in the same range.
        exec(*cx, "insert into czyxx (czybm) values (:bm)", {{"bm", Variant("0101")}});
        FAIL();
    } catch (const EVereriVedException &e) {
        EXPECT_GE(e.ErrorCode, 30000);
    }
    EXPECT_EQ(rows(*cx, "select qt9 from xtsz"), V{"4.3"});
}

TEST(ServerStatements, PolicyRefusesWhatAClientMustNotRunAndKeepsServing)
{
    Fixture fx;
    auto cx = fx.connect();
    const std::string copy = fx.dbPath() + ".copy";
    const char *refused[] = {
        "VACUUM INTO '/tmp/qlnb-policy-copy.db'",
        "vacuum",
        "ATTACH DATABASE '/tmp/other.db' AS other",
        "PRAGMA writable_schema=1",
        "PRAGMA journal_mode=OFF",
        "BEGIN",
        "COMMIT",
        "SAVEPOINT s1",
        "create table evil (x integer)",
        "drop table xtsz",
        "alter table xtsz add column x integer",
        "create trigger t after insert on xtsz begin delete from xtsz; end",
        "/* hidden */ vacuum into '/tmp/qlnb-policy-copy2.db'",
    };
    for (const char *sql : refused) {
        // SCOPED_TRACE tags any failure below with the statement that caused it.
        SCOPED_TRACE(sql);
        try {
            exec(*cx, sql);
            ADD_FAILURE() << "ran";
        } catch (const EVereriVedException &e) {
            // A refusal carries kErrNotAllowed and the words not allowed, which sets it apart from
            // an error raised by the database.
            EXPECT_EQ(e.ErrorCode, vvs::kErrNotAllowed) << e.ErrorText;
            EXPECT_NE(e.ErrorText.find("not allowed"), std::string::npos) << e.ErrorText;
        }
        // The connection stays open and served.
        EXPECT_EQ(rows(*cx, "select qt9 from xtsz"), V{"4.3"});
    }
    // Extensions cannot be loaded at all.
    EXPECT_THROW(rows(*cx, "select load_extension('/tmp/x.so')"), EVereriVedException);
    // The refused VACUUM INTO wrote no file and no table evil appeared, so each refusal happened
    // before the statement ran.
    EXPECT_FALSE(std::filesystem::exists("/tmp/qlnb-policy-copy.db"));
    EXPECT_EQ(fx.scalar("select count(*) from sqlite_master where name='evil'"), "0");
    // Transactions through their commands still work.
    cx->BeginTrans();
    exec(*cx, "update xtsz set sfid=sfid+1");
    cx->CommitTrans();
}

TEST(ServerTransactions, CommitAndRollback)
{
    Fixture fx;
    auto cx = fx.connect();
    // BeginTrans returns the new nesting level.
    EXPECT_EQ(cx->BeginTrans(), 1);
    exec(*cx, "update xtsz set sfid=sfid+1");
    EXPECT_EQ(cx->BeginTrans(), 2); // nested level: a savepoint
    exec(*cx, "update xtsz set sfid=sfid+10");
    // Rolling back the inner level undoes only the +10 and leaves level 1 open; after the commit
    // sfid is 1, counting up from the fixture's 0.
    cx->RollbackTrans();
    EXPECT_EQ(cx->TransactionLevel(), 1);
    cx->CommitTrans();
    EXPECT_EQ(fx.scalar("select sfid from xtsz"), "1");

    cx->BeginTrans();
    exec(*cx, "delete from mzhzxx");
    // Inside the transaction the same connection sees the empty table, while the direct read after
    // the rollback still finds all 3 rows.
    EXPECT_EQ(rows(*cx, "select count(*) from mzhzxx"), V{"0"}); // seen inside the transaction
    cx->RollbackTrans();
    EXPECT_EQ(fx.scalar("select count(*) from mzhzxx"), "3");
}

TEST(ServerTransactions, AStatementThatEndsTheTransactionReleasesTheLockAndSays10004)
{
    // A trigger that rolls the whole transaction back, as SQLite itself
    // does after some errors.
    Fixture fx;
    // The trigger fires only when sfid is set to 7 and rolls back the whole transaction, including
    // the earlier sfid=1.
    fx.scalar("create trigger undo before update on xtsz when new.sfid = 7 begin select raise(rollback, 'undone'); end");
    auto cx = fx.connect();
    auto other = fx.connect();
    cx->BeginTrans();
    exec(*cx, "update xtsz set sfid=1");
    try {
        exec(*cx, "update xtsz set sfid=7");
        ADD_FAILURE() << "no error";
    } catch (const EVereriVedException &e) {
        // 10004 tells the client that its whole transaction is gone, not merely that one statement
        // failed.
        EXPECT_EQ(e.ErrorCode, 10004) << e.ErrorText;
    }
    // The write lock is free at once: another client writes without waiting.
    const auto t0 = std::chrono::steady_clock::now();
    exec(*other, "update xtsz set psdh='000000000001'");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    // sfid is back to 0, so the first update inside the transaction was undone as well.
    EXPECT_EQ(fx.scalar("select sfid from xtsz"), "0");
}

TEST(ServerTransactions, DroppedClientIsRolledBack)
{
    Fixture fx;
    {
        auto cx = fx.connect();
        cx->BeginTrans();
        exec(*cx, "update xtsz set sfid=99");
        // The link drops without a commit; leaving the block then destroys the connection object.
        cx->setConnected(false); // the link drops inside the transaction
    }
    // The rollback happens on the server's side, so the test waits, up to 30 seconds, until the
    // server has ended the session.
    ASSERT_TRUE(fx.server().waitForConnections([](int n) { return n == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(fx.scalar("select sfid from xtsz"), "0");
    // The write lock is free again.
    auto other = fx.connect();
    // Another client updates at once, which shows the dropped session no longer holds the lock.
    EXPECT_EQ(exec(*other, "update xtsz set sfid=5"), 1);
}

TEST(ServerTransactions, StoppingRollsBackOpenTransactionsAndFinishesReplies)
{
    Fixture fx;
    auto cx = fx.connect();
    cx->BeginTrans();
    // cx holds an uncommitted write while other is served, so stop meets an open transaction and a
    // live connection together.
    exec(*cx, "update xtsz set sfid=42");
    auto other = fx.connect();
    EXPECT_EQ(rows(*other, "select qt9 from xtsz"), V{"4.3"});
    // The direct read shows sfid 0 after the stop, so cx's uncommitted 42 was rolled back, not
    // committed.
    fx.stop();
    EXPECT_EQ(fx.scalar("select sfid from xtsz"), "0");
    // The stopped server no longer answers.
    TVereriVedQuery q;
    q.Connection = other.get();
    q.SQL.Add("select qt9 from xtsz");
    EXPECT_THROW(q.Open(), EVereriVedException);
}

TEST(ServerTransactions, CommandForALostTransactionAnswers10004)
{
    Fixture fx;
    auto cx = fx.connect();
    cx->BeginTrans();
    // The server rolls the transaction back when the link drops, while the connection object still
    // counts itself inside one.
    cx->setConnected(false); // server rolls back, client still believes
    TVereriVedQuery q;
    q.Connection = cx.get();
    q.SQL.Add("update xtsz set sfid=7");
    try {
        // The statement sent for the lost transaction gets 10004, and afterwards the client
        // reports no transaction, so the client clears its own state on that code.
        q.ExecSQL();
        FAIL();
    } catch (const EVereriVedException &e) {
        EXPECT_EQ(e.ErrorCode, 10004);
    }
    EXPECT_FALSE(cx->InTransaction());
    EXPECT_EQ(fx.scalar("select sfid from xtsz"), "0");
}

TEST(ServerAdmission, RefusalsCarryTheirCodes)
{
    {
        vvs::ServerConfig cfg;
        // With admitAll off, only listed auth strings are admitted; the fixture's default client
        // is not listed, so its first connect fails with 100021.
        cfg.admitAll = false;
        cfg.allowedAuth = {"AA-BB-CC-DD-EE-FF"};
        Fixture fx(cfg);
        auto cx = fx.connect();
        EXPECT_FALSE(cx->Connected());
        EXPECT_EQ(cx->ErrorCode(), 100021);
        // A lower-case form of the listed string is admitted, so matching ignores letter case.
        cx->AuthStringProvider = [] { return std::string("aa-bb-cc-dd-ee-ff"); };
        cx->setConnected(true);
        EXPECT_TRUE(cx->Connected());
    }
    {
        vvs::ServerConfig cfg;
        // With a limit of one connection, the second client is refused with 100022 until the first
        // is gone and the server's count has fallen to zero.
        cfg.maxConnections = 1;
        Fixture fx(cfg);
        auto first = fx.connect();
        EXPECT_TRUE(first->Connected());
        auto second = fx.connect();
        EXPECT_FALSE(second->Connected());
        EXPECT_EQ(second->ErrorCode(), 100022);
        first->setConnected(false);
        ASSERT_TRUE(fx.server().waitForConnections([](int n) { return n == 0; }, std::chrono::seconds(30)));
        second->setConnected(true);
        EXPECT_TRUE(second->Connected());
    }
}

using testserver::rawConnect;

TEST(ServerRobustness, BrokenFramesCloseOnlyThatClientAndBrokenRequestsGetAReply)
{
    Fixture fx;
    auto good = fx.connect();
    ASSERT_TRUE(good->Connected());
    const std::vector<std::string> bad = {
        std::string("\x7F\xFF\xFF\xFF", 4),                    // frame far above the cap
        std::string("\x00\x00\x00\x00", 4),                    // zero length
        vv::encodeFrameLength(10) + "0123456789",              // not a message
        vv::encodeFrameLength(6) + std::string("\x05\x00\x00\x00\x78\x9C", 6), // truncated zlib
    };
    for (const auto &bytes : bad) {
        // Each bad input gets its own raw peer, admitted first with an Auth: frame, so the bad
        // bytes arrive after admission.
        testpeer::PeerConn c{rawConnect(fx.port())};
        c.writeFrame("Auth:");
        std::string reply;
        ASSERT_TRUE(c.readFrame(reply));
        c.writeRaw(bytes);
        char buf[16];
        // The server closes this connection.
        EXPECT_LE(::recv(c.fd, buf, sizeof buf, 0), 0);
        c.close();
        // The full client on its own connection is unaffected by each broken peer.
        EXPECT_EQ(rows(*good, "select qt9 from xtsz"), V{"4.3"});
    }
    // A broken command description or change document inside a good
    // message: a failed reply, and the connection serves on.
    testpeer::PeerConn c{rawConnect(fx.port())};
    c.writeFrame("Auth:");
    std::string reply;
    ASSERT_TRUE(c.readFrame(reply));
    for (int code : {cmdOpen, cmdApplyUpdates}) {
        TRemoteCommand req;
        req.CommandCode = code;
        req.ConnectionName = "dori_qlnb";
        // Data is deliberately not a valid command description or change document, though the
        // message around it is correctly framed and encoded.
        req.Data = "TPF0garbage";
        c.writeCommand(req);
        TRemoteCommand answer;
        ASSERT_TRUE(c.readCommand(answer));
        // StatusFlag 0 marks a failed reply; the loop's second pass shows the same peer is
        // answered again after the first failure.
        EXPECT_EQ(answer.StatusFlag, 0);
        EXPECT_EQ(answer.IntValue, vvs::kErrBadRequest);
        EXPECT_NE(vv::fromWireText(answer.MessageText).find("malformed"), std::string::npos);
    }
    c.close();
    char buf[16];
    // A client that never introduces itself is dropped after the admission time-out.
    testpeer::PeerConn silent{rawConnect(fx.port())};
    // This peer writes no Auth: frame, so recv blocks until the server gives up on it.
    EXPECT_LE(::recv(silent.fd, buf, sizeof buf, 0), 0);
    silent.close();
    EXPECT_EQ(rows(*good, "select qt9 from xtsz"), V{"4.3"});
}

TEST(ServerRobustness, SilentConnectionsBeyondTheLimitAreRefusedAtOnce)
{
    vvs::ServerConfig cfg;
    // With maxConnections at 2, the test opens sixteen silent sockets beyond it and waits until
    // the server counts all 18 as held.
    cfg.maxConnections = 2;
    Fixture fx(cfg);
    std::vector<testpeer::PeerConn> silent;
    for (int i = 0; i < 2 + 16; ++i)
        silent.push_back(testpeer::PeerConn{rawConnect(fx.port())});
    ASSERT_TRUE(fx.server().waitForConnections([](int n) { return n == 18; }, std::chrono::seconds(30)));
    // The next socket writes nothing and still receives a refusal frame at once, without waiting
    // for an admission time-out.
    testpeer::PeerConn extra{rawConnect(fx.port())};
    std::string reply;
    ASSERT_TRUE(extra.readFrame(reply));
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[5], 3);
    EXPECT_EQ(reply.substr(6), std::string("\xB6\x86\x01\x00", 4)); // 100022
    extra.close();
    for (auto &c : silent)
        c.close();
}

// Every limit gives the client a failed reply in the server's words, and
// the same connection serves on.
TEST(ServerLimits, EachLimitRefusesWithItsReplyAndTheClientStays)
{
    // The CTE has no LIMIT, so only a time limit can stop this statement.
    const std::string forever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";
    // Each case names a config change, the client action that breaks that limit, and the code and
    // text fragment expected back.
    struct Case {
        const char *name;
        std::function<void(vvs::ServerConfig &)> configure;
        std::function<void(TVereriVedConnection &)> act;
        std::int32_t code;
        const char *says;
    };
    const Case cases[] = {
        {"server's statement time", [](vvs::ServerConfig &c) { c.maxStatementSeconds = 1; },
         [&](TVereriVedConnection &cx) { rows(cx, forever); }, vvs::kErrLimit, "longer than 1 seconds"},
        {"client's CommandTimeout", [](vvs::ServerConfig &) {},
         [&](TVereriVedConnection &cx) {
             TVereriVedQuery q;
             q.Connection = &cx;
             // The server sets no statement limit here; the client's CommandTimeout of 1 second
             // brings the same refusal and wording.
             q.CommandTimeout = 1;
             q.SQL.Add(forever);
             q.Open();
         },
         vvs::kErrLimit, "longer than 1 seconds"},
        {"rows of an answer", [](vvs::ServerConfig &c) { c.maxReplyRows = 100; },
         [](TVereriVedConnection &cx) {
             // 1000 rows against a limit of 100.
             rows(cx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000) SELECT x FROM c");
         },
         vvs::kErrLimit, "more than 100 rows"},
        {"bytes of an answer", [](vvs::ServerConfig &c) { c.maxReplyBytes = 4096; },
         [](TVereriVedConnection &cx) {
             // 1000 rows of a number plus a fixed text exceed 4096 bytes well before any row limit
             // applies.
             rows(cx, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000) "
                      "SELECT x, 'some text to make the answer long' FROM c");
         },
         vvs::kErrLimit, "larger than 4096 bytes"},
        {"size of a request", [](vvs::ServerConfig &c) { c.maxRequestBytes = 4096; },
         [](TVereriVedConnection &cx) { rows(cx, "select '" + std::string(10000, 'x') + "'"); }, vvs::kErrLimit,
         "too large"},
        {"columns of a change document", [](vvs::ServerConfig &c) { c.maxChangeColumns = 2; },
         [](TVereriVedConnection &cx) {
             // The select returns three columns, so the record posted after Append carries three
             // against a limit of 2, and the reply names the count.
             TVereriVedQuery q;
             q.Connection = &cx;
             q.SQL.Add("select czybm, ddmc, qt1 from czyxx");
             q.Open();
             q.Append();
             q.SetFieldValue("czybm", Variant("0200"));
             q.Post();
         },
         vvs::kErrBadRequest, "3 columns"},
        {"rows of a change document", [](vvs::ServerConfig &c) { c.maxChangeRows = 1; },
         [](TVereriVedConnection &cx) {
             TVereriVedQuery q;
             q.Connection = &cx;
             q.SQL.Add("select czybm, ddmc from czyxx");
             // Batch-optimistic locking keeps both appended rows on the client until SendUpdates
             // sends them as one document: two rows against a limit of one.
             q.LockType = vv::TADOLockType::ltBatchOptimistic;
             q.Open();
             for (const char *code : {"0200", "0201"}) {
                 q.Append();
                 q.SetFieldValue("czybm", Variant(code));
                 q.Post();
             }
             q.SendUpdates();
         },
         vvs::kErrBadRequest, "rows"},
    };
    // Each case gets a fresh server with only its own setting changed, so one limit cannot
    // interfere with the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vvs::ServerConfig cfg;
        c.configure(cfg);
        Fixture fx(cfg);
        auto cx = fx.connect();
        ASSERT_TRUE(cx->Connected());
        try {
            c.act(*cx);
            ADD_FAILURE() << "not refused";
        } catch (const EVereriVedException &e) {
            EXPECT_EQ(e.ErrorCode, c.code) << e.ErrorText;
            EXPECT_NE(e.ErrorText.find(c.says), std::string::npos) << e.ErrorText;
        }
        // The same connection that hit the limit must still be served.
        EXPECT_EQ(rows(*cx, "select qt9 from xtsz"), V{"4.3"});
    }
}

// A county's workstations stay logged in all day: three hundred at once
// are all admitted with the default limits.
TEST(ServerLimits, ThreeHundredWorkstationsAreAdmitted)
{
    vvs::ServerConfig cfg;
    cfg.maxPerAddress = 1000; // all of them come from loopback here
    Fixture fx(cfg);
    std::vector<testpeer::PeerConn> stations;
    int admitted = 0;
    // The stations stay open across the loop, so the 300th is admitted while 299 others are still
    // held; the default maxConnections must allow that many.
    for (int k = 0; k < 300; ++k) {
        stations.push_back(testpeer::PeerConn{rawConnect(fx.port())});
        stations.back().writeFrame("Auth:");
        std::string reply;
        if (stations.back().readFrame(reply) && reply.size() >= 6 && reply[5] == 1)
            ++admitted;
    }
    EXPECT_EQ(admitted, 300);
    // The server also counts all 300 as current clients.
    EXPECT_EQ(fx.server().clients(), 300);
    for (auto &c : stations)
        c.close();
}

TEST(ServerLimits, ConnectionsFromOneAddressAreBounded)
{
    vvs::ServerConfig cfg;
    // Three connections from loopback are allowed; the fourth is refused with 100022, the same
    // code as the overall limit.
    cfg.maxPerAddress = 3;
    Fixture fx(cfg);
    std::vector<std::unique_ptr<TVereriVedConnection>> open;
    for (int i = 0; i < 3; ++i) {
        open.push_back(fx.connect());
        ASSERT_TRUE(open.back()->Connected());
    }
    auto extra = fx.connect();
    EXPECT_FALSE(extra->Connected());
    EXPECT_EQ(extra->ErrorCode(), 100022);
    // A connection given back makes room again (the server counts it down
    // when its thread ends).
    open.pop_back();
    ASSERT_TRUE(fx.server().waitForConnections([](int n) { return n == 2; }, std::chrono::seconds(30)));
    extra->setConnected(true);
    EXPECT_TRUE(extra->Connected());
}

namespace {

// A request as the client sends it, for raw peers.
std::string openRequest(const std::string &sql)
{
    vv::CommandDescription d;
    d.CommandText = sql;
    d.CommandTimeout = 0;
    TRemoteCommand req;
    req.CommandCode = cmdOpen;
    req.ConnectionName = "dori_qlnb";
    // writeCommandDescription serializes the description into req.Data; SaveToStream then gives
    // the message body without a frame length, which callers prepend with encodeFrameLength.
    vv::writeCommandDescription(d, req.Data);
    std::string out;
    req.SaveToStream(out);
    return out;
}

} // namespace

// What a hostile or broken client may do, one case each; after every case a
// well-behaved client on its own connection is still served.
TEST(ServerHostile, EveryCaseEndsWithAWellBehavedClientServed)
{
    vvs::ServerConfig cfg;
    // A one-second admission time-out drops peers that never introduce themselves quickly, which
    // keeps the silent cases short.
    cfg.admissionTimeoutSeconds = 1;
    Fixture fx(cfg);
    auto good = fx.connect();
    ASSERT_TRUE(good->Connected());
    const int port = fx.port();
    // Opens a raw peer, sends Auth: and reads the reply, returning the admitted peer for a case to
    // misbehave on.
    auto admitted = [port] {
        auto c = std::make_unique<testpeer::PeerConn>(testpeer::PeerConn{rawConnect(port)});
        c->writeFrame("Auth:");
        std::string reply;
        EXPECT_TRUE(c->readFrame(reply));
        return c;
    };
    // Drains whatever the server sends and returns true on an orderly close (recv 0) or a socket
    // error; it returns false when the 20-second receive time-out expires with the socket still
    // open.
    auto closedByServer = [](testpeer::PeerConn &c) {
        timeval tv{20, 0}; // a server that does not close fails the case, not the run
        setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[64];
        ssize_t n;
        while ((n = ::recv(c.fd, buf, sizeof buf, 0)) > 0) {
        }
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    // A fixed seed makes the random junk bytes identical on every run.
    std::mt19937 rng(7);
    struct Case {
        const char *name;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"a copy of the database through VACUUM INTO",
         [&] {
             // The copy target sits next to the database; the refusal must also leave no file
             // behind.
             EXPECT_THROW(exec(*good, "VACUUM INTO '" + fx.dbPath() + ".copy'"), EVereriVedException);
             EXPECT_FALSE(std::filesystem::exists(fx.dbPath() + ".copy"));
         }},
        {"DATEADD nested twelve deep",
         [&] {
             // Twelve nested one-month additions from 31 January: February clamps the day to 28,
             // and every later month keeps 28, ending at 2027-01-28.
             std::string e = "'2026-01-31'";
             for (int k = 0; k < 12; ++k)
                 e = "dateadd(month, 1, " + e + ")";
             EXPECT_EQ(rows(*good, "select " + e), V{"2027-01-28"});
         }},
        {"garbage instead of an admission request",
         [&] {
             testpeer::PeerConn c{rawConnect(port)};
             // 300 random bytes arrive where the admission frame should be, and the server must
             // close the socket.
             std::string junk(300, '\0');
             for (char &ch : junk)
                 ch = static_cast<char>(rng());
             c.writeRaw(junk);
             EXPECT_TRUE(closedByServer(c));
             c.close();
         }},
        {"garbage after admission",
         [&] {
             auto c = admitted();
             // A frame length of 2000 followed by exactly 2000 random bytes: the frame is
             // complete, but its content is nonsense.
             std::string junk = vv::encodeFrameLength(2000);
             for (int k = 0; k < 2000; ++k)
                 junk.push_back(static_cast<char>(rng()));
             c->writeRaw(junk);
             EXPECT_TRUE(closedByServer(*c));
             c->close();
         }},
        {"a block that claims far more than its message holds",
         [&] {
             auto c = admitted();
             std::string plain;
             // The plain message holds a count, two fixed bytes and a length far beyond what is
             // sent; it is compressed with zlib and framed behind four zero bytes.
             const std::uint32_t two = 2, huge = 0x7FFFFFF0;
             plain.append(reinterpret_cast<const char *>(&two), 4);
             plain.append("\x2C\x01", 2);
             plain.append(reinterpret_cast<const char *>(&huge), 4);
             std::string body(compressBound(plain.size()), '\0');
             uLongf len = body.size();
             compress2(reinterpret_cast<Bytef *>(body.data()), &len, reinterpret_cast<const Bytef *>(plain.data()),
                       plain.size(), 1);
             body.resize(len);
             c->writeFrame(std::string(4, '\0') + body);
             EXPECT_TRUE(closedByServer(*c));
             c->close();
         }},
        {"a large frame announced and never sent",
         [&] {
             auto c = admitted();
             // 60u << 20 announces 60 MiB, yet only three bytes follow.
             c->writeRaw(vv::encodeFrameLength(60u << 20) + "abc");
             // The server waits for the rest without holding the frame's
             // size; the good client is served meanwhile (checked below).
             EXPECT_EQ(rows(*good, "select qt9 from xtsz"), V{"4.3"});
             c->close();
         }},
        {"a request sent one byte at a time",
         [&] {
             auto c = admitted();
             const std::string req = openRequest("select qt9 from xtsz");
             const std::string frame = vv::encodeFrameLength(static_cast<std::uint32_t>(req.size())) + req;
             // Each byte goes out in its own write, so the server must assemble the length and
             // body across many reads before answering.
             for (char ch : frame)
                 c->writeRaw(std::string(1, ch));
             TRemoteCommand answer;
             ASSERT_TRUE(c->readCommand(answer));
             // StatusFlag 1: the statement ran and a normal reply came back.
             EXPECT_EQ(answer.StatusFlag, 1);
             c->close();
         }},
        {"statements as deep as the limits allow, on a client thread's own stack",
         [&] {
             const std::string parens = "select " + std::string(250, '(') + "1" + std::string(250, ')');
             // A sum as long as the server's expression depth allows runs;
             // one four times longer is refused, not run out of stack.
             std::string sum = "select 1";
             // 240 appended +1 terms plus the leading 1 give 241 terms, which sum to 241.
             for (int k = 0; k < 240; ++k)
                 sum += "+1";
             EXPECT_EQ(rows(*good, sum), V{"241"});
             std::string longer = "select 1";
             // 990 appended terms make 991, which must come back as a client error rather than
             // bring the server down.
             for (int k = 0; k < 990; ++k)
                 longer += "+1";
             EXPECT_THROW(rows(*good, longer), EVereriVedException);
             // cases nests 120 CASE expressions and calls nests 12 rounds of isnull, len and
             // ltrim; these and the 250 parentheses may either run or be refused.
             std::string cases = "select ";
             for (int k = 0; k < 120; ++k)
                 cases += "case when qt9 = 'x' then 0 else ";
             cases += "1";
             for (int k = 0; k < 120; ++k)
                 cases += " end";
             cases += " from xtsz";
             std::string calls = "select ";
             for (int k = 0; k < 12; ++k)
                 calls += "isnull(len(ltrim(";
             calls += "qt9";
             for (int k = 0; k < 12; ++k)
                 calls += ")), 0)";
             calls += " from xtsz";
             for (const std::string &sql : {parens, sum, cases, calls}) {
                 try {
                     rows(*good, sql);
                 } catch (const EVereriVedException &) {
                     // refused by a limit: fine, as long as the server lives
                 }
             }
         }},
        {"a flood of connections that introduce themselves and vanish",
         [&] {
             // Odd-numbered connections send Auth: before closing; even ones close without a word.
             for (int k = 0; k < 100; ++k) {
                 testpeer::PeerConn c{rawConnect(port)};
                 if (k % 2)
                     c.writeFrame("Auth:");
                 c.close();
             }
         }},
        {"a flood of connections that say nothing",
         [&] {
             // Forty silent sockets stay open while the good client queries, and it must still be
             // answered.
             std::vector<testpeer::PeerConn> silent;
             for (int k = 0; k < 40; ++k)
                 silent.push_back(testpeer::PeerConn{rawConnect(port)});
             EXPECT_EQ(rows(*good, "select qt9 from xtsz"), V{"4.3"});
             for (auto &c : silent)
                 c.close();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        EXPECT_EQ(rows(*good, "select qt9 from xtsz"), V{"4.3"});
        // The case's connections are gone once the server has noticed; until
        // then a flood from this one address may still fill its limit.
        ASSERT_TRUE(fx.server().waitForConnections([](int n) { return n <= 1; }, std::chrono::seconds(30)));
        // A fresh full client shows that admission itself still works after each case.
        auto fresh = fx.connect();
        EXPECT_TRUE(fresh->Connected());
    }
}

// policy=shapes: a statement runs when its shape is on the list, whatever
// its values; anything else is refused and the client stays. The recorder
// writes each new shape once.
TEST(ServerPolicy, OnlyListedStatementShapesRun)
{
    // A directory named by the process id holds the shape list and the recorder's output.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vvserver-shapes-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string list = (dir / "list.txt").string();
    {
        std::FILE *f = std::fopen(list.c_str(), "w");
        // The list holds a comment line and the shapes of two statements as statementShape derives
        // them.
        std::fprintf(f, "# test list\n%s\n%s\n", vvs::statementShape("select qt9 from xtsz where sfid = :id").c_str(),
                     vvs::statementShape("select count(*) from mzhzxx2024 where czybm in ('0101', '0102')").c_str());
        std::fclose(f);
    }
    vvs::ServerConfig cfg;
    // loadShapes returns an empty string on success and an error text otherwise.
    ASSERT_EQ(vvs::loadShapes(list, cfg), "");
    cfg.shapeRecorder = std::make_shared<vvs::ShapeRecorder>((dir / "seen.txt").string());
    Fixture fx(cfg);
    auto cx = fx.connect();
    struct Case {
        const char *sql;
        bool allowed;
    };
    const Case cases[] = {
        {"SELECT qt9\r\nFROM   xtsz WHERE sfid=:other", true},            // other spacing, case, parameter
        {"select qt9 from xtsz where sfid = 0", true},                     // a literal for the parameter
        {"select count(*) from mzhzxx2031 where czybm in ('0101')", true}, // another archive year, a shorter list
        {"select qt9 from xtsz where sfid = 0 or 1 = 1", false},
        {"select dlmm from czyxx", false},
        {"delete from xtsz", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sql);
        try {
            // Only the statement containing :other gets that parameter bound; the others are sent
            // without parameters.
            rows(*cx, c.sql, std::string(c.sql).find(":other") != std::string::npos
                                 ? std::vector<std::pair<std::string, Variant>>{{"other", Variant(0)}}
                                 : std::vector<std::pair<std::string, Variant>>{});
            EXPECT_TRUE(c.allowed);
        } catch (const EVereriVedException &e) {
            // An allowed statement may still fail in the database (the
            // archive table of 2031 does not exist); a refused one says so.
            EXPECT_EQ(e.ErrorCode == vvs::kErrNotAllowed, !c.allowed) << e.ErrorText;
        }
        EXPECT_EQ(rows(*cx, "select qt9 from xtsz where sfid = :id", {{"id", Variant(0)}}), V{"4.3"});
    }
    // Every distinct shape seen was recorded once.
    std::ifstream seen(dir / "seen.txt");
    std::vector<std::string> lines;
    for (std::string line; std::getline(seen, line);)
        lines.push_back(line);
    // Five shapes: the first three cases and the check query fall under the two listed shapes, and
    // the three refused statements add one each, so refused shapes are recorded too.
    EXPECT_EQ(lines.size(), 5u);
    // No line repeats, so a shape seen many times is written only once.
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size());
    std::filesystem::remove_all(dir);
}

TEST(ServerRobustness, UnknownCommandGetsAFailedReply)
{
    Fixture fx;
    auto cx = fx.connect();
    TRemoteCommand req;
    // 777 is not a command code the server knows.
    req.CommandCode = 777;
    TRemoteCommand &r = cx->ExchangeCommand(req);
    EXPECT_EQ(r.StatusFlag, 0);
    EXPECT_EQ(r.IntValue, vvs::kErrUnknownCommand);
    // The failure text names the unknown code.
    EXPECT_NE(r.messageUtf8().find("777"), std::string::npos);
}

TEST(ServerConcurrency, EightClientsPostingAtOnceStayConsistent)
{
    Fixture fx;
    // 8 clients each post 15 slips, 120 in all.
    constexpr int kClients = 8, kSlips = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int c = 0; c < kClients; ++c)
        threads.emplace_back([&, c] {
            auto cx = fx.connect();
            for (int i = 0; i < kSlips; ++i) {
                try {
                    cx->BeginTrans();
                    // The increment and the read of sfid share one transaction; the test expects
                    // every slip to get a number no other slip has.
                    exec(*cx, "update xtsz set sfid=sfid+1");
                    auto id = rows(*cx, "select sfid from xtsz");
                    exec(*cx,
                         "insert into mzhzxx (sfid, czybm, xm, sfrq, ypzje, ypbcje, tfbj, qt3) "
                         "values (:sfid, :jg, :xm, CONVERT(varchar(10), getdate(), 120), :je, :bc, 0, :qt3)",
                         {{"sfid", Variant(id.at(0))}, {"jg", Variant("0" + std::to_string(900 + c))},
                          {"xm", Variant("病人")}, {"je", Variant(10.0)}, {"bc", Variant(5.0)},
                          {"qt3", Variant("q" + id.at(0))}});
                    exec(*cx, "update chfyjzxx set bndzfy=ISNULL(bndzfy,0)+:bc where jtbh=:jtbh",
                         {{"bc", Variant(5.0)}, {"jtbh", Variant("3412250000000001")}});
                    cx->CommitTrans();
                } catch (const std::exception &e) {
                    // Any exception counts as a failure, and the transaction is rolled back; an
                    // error from the rollback itself is ignored.
                    ++failures;
                    try {
                        cx->RollbackTrans();
                    } catch (...) {
                    }
                }
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // sfid ends at 8 × 15 = 120, and each of the 120 inserted slips has a distinct sfid.
    EXPECT_EQ(fx.scalar("select sfid from xtsz"), std::to_string(kClients * kSlips));
    EXPECT_EQ(fx.scalar("select count(distinct sfid) from mzhzxx where xm='病人'"), std::to_string(kClients * kSlips));
    // bndzfy grows by 5 per slip: 120 × 5 = 600, written as 600.0 because the amount is a real.
    EXPECT_EQ(fx.scalar("select bndzfy from chfyjzxx where jtbh='3412250000000001'"),
              std::to_string(kClients * kSlips * 5) + ".0");
}

TEST(ServerChanges, PostedRecordsReachTheTable)
{
    Fixture fx;
    testserver::checkPostedRecordsReachTheTable(fx);
}

TEST(ServerLog, LinesArePrintableAndShort)
{
    // Control characters, tab included, and bytes that are not valid UTF-8 become '?', while
    // Chinese text passes intact; a 5000-character input is cut to 600 characters followed by ....
    const std::pair<std::string, std::string> cases[] = {
        {"00-11-22-33-44-55", "00-11-22-33-44-55"},
        {"a\nfake line\r\x1b[31m", "a?fake line??[31m"},
        {"卫生院\t", "卫生院?"},
        {std::string("\xff\xfe"), "??"},
        {std::string(5000, 'x'), std::string(600, 'x') + "..."},
    };
    for (const auto &[raw, logged] : cases)
        EXPECT_EQ(vvs::Logger::printable(raw), logged);
}

TEST(ServerConfigTest, FileAndOptions)
{
    char path[] = "/tmp/vvserver-cfg-XXXXXX";
    int fd = mkstemp(path);
    std::string text = "[Server]\nport=9001\nmax_connections=5\nmax_per_address=2\n[databases]\nother=/tmp/o.db\n"
                       "[admission]\npolicy=list\nallow=aa-bb\n[limits]\nstatement_seconds=30\nreply_rows=1000\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    vvs::ServerConfig cfg;
    std::string configPath;
    bool help = false;
    // The file sets port 9001, but the later --port argument gives 9002 and wins.
    EXPECT_EQ(vvs::applyArguments({"--config", path, "--port", "9002"}, cfg, configPath, help), "");
    EXPECT_EQ(cfg.port, 9002);
    EXPECT_EQ(cfg.maxConnections, 5);
    EXPECT_EQ(cfg.databases.at("other"), "/tmp/o.db");
    EXPECT_FALSE(cfg.admitAll);
    // allow=aa-bb is stored in upper case as AA-BB.
    EXPECT_EQ(cfg.allowedAuth.count("AA-BB"), 1u);
    EXPECT_EQ(cfg.maxPerAddress, 2);
    EXPECT_EQ(cfg.maxStatementSeconds, 30);
    EXPECT_EQ(cfg.maxReplyRows, 1000);
    EXPECT_EQ(cfg.maxChangeColumns, 1024); // untouched: the default
    vvs::ServerConfig bad;
    // Each call returns a non-empty error text: a non-numeric port, an unknown option, and a --db
    // value without name=path.
    EXPECT_NE(vvs::applyArguments({"--port", "abc"}, bad, configPath, help), "");
    EXPECT_NE(vvs::applyArguments({"--bogus"}, bad, configPath, help), "");
    EXPECT_NE(vvs::applyArguments({"--db", "noequals"}, bad, configPath, help), "");
    // A limit out of its bounds names the setting.
    {
        std::FILE *f = std::fopen(path, "w");
        // request_bytes=10 is below that setting's bound, and the error text names the setting.
        std::fputs("[limits]\nrequest_bytes=10\n", f);
        std::fclose(f);
        vvs::ServerConfig small;
        std::string cp;
        EXPECT_NE(vvs::applyArguments({"--config", path}, small, cp, help).find("request_bytes"), std::string::npos);
    }
    ::unlink(path);
}

// --- Metrics ---------------------------------------------------------------------

namespace {

// The value of one series ("name{labels}") in a scrape, or -1.
double seriesValue(const std::string &text, const std::string &series)
{
    // A line matches only when the series is followed by a space, so a name that is a prefix of a
    // longer one cannot match it; -1 tells a missing series from a zero one.
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, series.size() + 1, series + " ") == 0)
            return std::stod(line.substr(series.size() + 1));
    return -1;
}

} // namespace

TEST(ServerMetrics, TheFiguresAfterAScriptedSessionAreWhatWasSent)
{
    vvs::ServerConfig cfg;
    cfg.admitAll = false;
    cfg.allowedAuth = {"00-11-22-33-44-55"};
    // Serving on port 0 lets the system pick a free port, which is read back for the scrapes.
    cfg.metrics = vvs::Metrics::serve("127.0.0.1:0");
    const int port = cfg.metrics->port();
    ASSERT_GT(port, 0);
    Fixture fx(cfg);
    {
        // One workstation not admitted.
        auto stranger = fx.connect();
        stranger->setConnected(false);
        stranger->AuthStringProvider = [] { return std::string("AA-AA-AA-AA-AA-AA"); };
        stranger->setConnected(true);
        EXPECT_FALSE(stranger->Connected());
    }
    auto cx = fx.connect();
    ASSERT_TRUE(cx->Connected());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(rows(*cx, "select czybm from czyxx where czybm='0101'"), V{"0101"});
    // codeOf runs the action and returns the error code it raised; that code labels the failure
    // series checked below.
    const int failed = testserver::codeOf([&] { rows(*cx, "select nosuch from czyxx"); });
    EXPECT_NE(failed, 0);
    cx->BeginTrans();
    exec(*cx, "update xtsz set qt6='1'");
    cx->RollbackTrans();

    const std::string text = testserver::httpGet(port);
    const struct {
        std::string series;
        double value;
    } expected[] = {
        {"vvserver_clients_connected", 1},
        {"vvserver_clients_refused_total{reason=\"not admitted\"}", 1},
        {"vvserver_requests_total{command=\"open\"}", 4},
        {"vvserver_requests_total{command=\"execute\"}", 1},
        {"vvserver_requests_total{command=\"begin\"}", 1},
        {"vvserver_requests_total{command=\"rollback\"}", 1},
        {"vvserver_failures_total{code=\"" + std::to_string(failed) + "\"}", 1},
        {"vvserver_transactions_rolled_back_total", 1},
        {"vvserver_statement_seconds_count", 5},
        {"vvserver_write_lock_waits_total", 0},
    };
    // Four opens are the three selects plus the failing one; five timed statements are those four
    // opens and the one execute; begin and rollback count as their own commands, and one writing
    // client means no lock waits.
    for (const auto &e : expected)
        EXPECT_EQ(seriesValue(text, e.series), e.value) << e.series << "\n" << text;
    EXPECT_GT(seriesValue(text, "vvserver_received_bytes_total"), 0) << text;
    EXPECT_GT(seriesValue(text, "vvserver_sent_bytes_total"), 0) << text;

    // Once the last client leaves and the server has seen it go, the connected gauge falls to 0.
    cx->setConnected(false);
    ASSERT_TRUE(fx.server().waitForConnections([](int n) { return n == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(seriesValue(testserver::httpGet(port), "vvserver_clients_connected"), 0);
}
