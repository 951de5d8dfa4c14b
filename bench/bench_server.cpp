// End-to-end figures of vvserver on loopback.
//
//   bench_server open [rows]     a query of many slip-summary rows, against the
//                                sum of its parts (SQLite SELECT, writing the
//                                rowset, compressing; inflating and loading)
//   bench_server tx [seconds] [sqlite|postgresql]
//                                small transactions per second with 1, 8 and 32
//                                clients, against the same transactions on
//                                SQLite alone; then on PostgreSQL through one
//                                and two servers, against pgbench (one of the
//                                two databases when named; QLNB_BENCH_CLIENTS=8
//                                or =1,32 for other numbers of clients)
//   bench_server post [slips]    posting a 20-line slip (the settlement page's
//                                transaction), against 21 bare exchanges of
//                                the same size
//
// The server runs in a child process so that the memory of each side can be
// read separately.

#include "admin/db.h"
#include "admin/schema.h"
#include "client/settlement/posting.h"
#include "client/statements/statements.h"
#include "common/passwordhash.h"
#include "common/regioncode.h"
#include "server/server.h"
#include "server/session.h"
#include "tests/support/pgcluster.h"
#include "vererived/compstream.h"
#include "vererived/query.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <signal.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Scans /proc/PID/status for the line that starts with key. atol skips the spaces after it and
// reads the number of kB. The result is 0 when the line is missing or the file cannot be read.
// With "VmHWM:" it is the peak resident memory.
long statusKb(pid_t pid, const char *key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

void check(int rc, sqlite3 *db, const char *what)
{
    // SQLITE_OK, DONE and ROW all count as success. Any other code prints the message and ends the
    // process.
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Fourteen columns, matching the 14 binds in makeDatabase and the c < 14 loops.
const char *kSlipTable = "CREATE TABLE mzhzxx (sfid VARCHAR(11) NOT NULL, czybm VARCHAR(4) NOT NULL, nhzh VARCHAR(12), "
                         "jtxh VARCHAR(16), grxh VARCHAR(18), xm VARCHAR(20), xb VARCHAR(2), sfrq VARCHAR(10), "
                         "ypzje FLOAT, ypbcje FLOAT, tfbj INTEGER, sscbm VARCHAR(12), sszbm VARCHAR(12), qt1 INTEGER, "
                         "PRIMARY KEY (sfid, czybm))";

// Starts from a fresh file. All rows go in one transaction. xtsz holds a single counter row
// starting at 0, and mzsfxx starts empty for the transaction runs.
void makeDatabase(const std::string &path, int rows)
{
    std::remove(path.c_str());
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    check(sqlite3_exec(db, kSlipTable, nullptr, nullptr, nullptr), db, "create");
    check(sqlite3_exec(db, "CREATE TABLE xtsz (sfid INTEGER); INSERT INTO xtsz VALUES (0);"
                           "CREATE TABLE mzsfxx (sfid VARCHAR(11), ypbm VARCHAR(20), ypsl INTEGER, ypzje FLOAT)",
                       nullptr, nullptr, nullptr),
          db, "create");
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO mzhzxx VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &st, nullptr);
    static const char *names[] = {"张三丰", "李四", "王小明", "赵丽华", "陈建国"};
    char buf[64];
    for (int i = 0; i < rows; ++i) {
        // sfid is the institution (i % 300, four digits) followed by i (seven digits). i = 1234
        // gives "00340001234", eleven characters, and czybm "0034". Because i is inside sfid, the
        // key (sfid, czybm) stays unique.
        std::snprintf(buf, sizeof buf, "%04d%07d", i % 300, i);
        sqlite3_bind_text(st, 1, buf, -1, SQLITE_TRANSIENT);
        std::snprintf(buf, sizeof buf, "%04d", i % 300);
        sqlite3_bind_text(st, 2, buf, -1, SQLITE_TRANSIENT);
        std::snprintf(buf, sizeof buf, "%012d", i / 3);
        sqlite3_bind_text(st, 3, buf, -1, SQLITE_TRANSIENT);
        std::snprintf(buf, sizeof buf, "439901%010d", i / 4);
        sqlite3_bind_text(st, 4, buf, -1, SQLITE_TRANSIENT);
        std::snprintf(buf, sizeof buf, "439901%010d%02d", i / 4, i % 4);
        sqlite3_bind_text(st, 5, buf, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 6, names[i % 5], -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 7, i % 2 ? "男" : "女", -1, SQLITE_STATIC);
        std::snprintf(buf, sizeof buf, "2026-%02d-%02d", i % 12 + 1, i % 28 + 1);
        sqlite3_bind_text(st, 8, buf, -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(st, 9, (i % 1000) * 1.37);
        sqlite3_bind_double(st, 10, (i % 1000) * 0.5);
        sqlite3_bind_int(st, 11, i % 50 == 0);
        sqlite3_bind_text(st, 12, "439901010101", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 13, "439901010", -1, SQLITE_STATIC);
        sqlite3_bind_int(st, 14, i % 2);
        check(sqlite3_step(st), db, "insert");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Switched to WAL after loading, so readers do not block the writer in later runs.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// Starts vvserver in a child process; returns its pid and port.
pid_t startServer(const std::string &db, int &port, const std::function<void(vvs::ServerConfig &)> &configure = {})
{
    // The child writes its chosen port into the pipe. If it exits early, the parent's read fails
    // and reports that the server did not start.
    int fds[2];
    if (pipe(fds) != 0)
        std::exit(1);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        vvs::ServerConfig cfg;
        cfg.port = 0;
        cfg.databases["dori_qlnb"] = db;
        cfg.maxConnections = 200;
        cfg.busyTimeoutMs = 60000;
        // Runs after the defaults above, so it can override any of them.
        if (configure)
            configure(cfg);
        std::FILE *devnull = std::fopen("/dev/null", "w");
        vvs::Logger log(devnull);
        vvs::Server server(cfg, log);
        if (!server.start().empty())
            _exit(1);
        int p = server.port();
        if (write(fds[1], &p, sizeof p) != sizeof p)
            _exit(1);
        close(fds[1]);
        // A signal handler cannot capture, so the server is reached through a static pointer. The
        // non-capturing lambda converts to a plain function pointer.
        static vvs::Server *s = &server;
        signal(SIGTERM, [](int) { s->stop(); });
        server.run();
        // _exit skips the static destructors and stdio flushing the child inherited from the
        // parent.
        _exit(0);
    }
    close(fds[1]);
    if (read(fds[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "the server did not start\n");
        std::exit(1);
    }
    close(fds[0]);
    return pid;
}

void stopServer(pid_t pid)
{
    // SIGTERM makes the child stop its server; waitpid then reaps it.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

std::unique_ptr<vv::TVereriVedConnection> connectTo(int port)
{
    auto cx = std::make_unique<vv::TVereriVedConnection>();
    cx->RemotePort = port;
    // An empty authentication string is supplied.
    cx->AuthStringProvider = [] { return std::string(); };
    cx->ConnectionName = "dori_qlnb";
    cx->setConnected(true);
    if (!cx->Connected()) {
        std::fprintf(stderr, "cannot connect to the server\n");
        std::exit(1);
    }
    return cx;
}

// PostgreSQL's own figure for the same rows: a throw-away cluster on
// loopback (when its server programs are installed), loaded with the rows,
// and the wall time of psql's \copy of them to the client. Negative when
// PostgreSQL is not there or does not start.
double psqlCopySeconds(const std::string &sqliteDb)
{
    testpg::PgCluster pg;
    if (!pg.start())
        return -1;
    // The rows as CSV, straight out of the SQLite file.
    const std::string csv = pg.dir() + "/rows.csv";
    {
        sqlite3 *db = nullptr;
        sqlite3_open(sqliteDb.c_str(), &db);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(db, "select * from mzhzxx", -1, &st, nullptr);
        std::ofstream out(csv, std::ios::binary);
        std::string line;
        while (sqlite3_step(st) == SQLITE_ROW) {
            line.clear();
            for (int c = 0; c < 14; ++c) {
                if (c)
                    line += ',';
                // A NULL is written as an empty unquoted field, which COPY in CSV mode reads back
                // as NULL. Every other value is quoted, with inner quotes doubled.
                if (sqlite3_column_type(st, c) == SQLITE_NULL)
                    continue;
                line += '"';
                for (const char *p = reinterpret_cast<const char *>(sqlite3_column_text(st, c)); *p; ++p)
                    line += *p == '"' ? std::string("\"\"") : std::string(1, *p);
                line += '"';
            }
            line += '\n';
            out << line;
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    chmod(csv.c_str(), 0644);
    std::string table = kSlipTable;
    for (auto &ch : table)
        if (ch == '"')
            ch = '\'';
    if (pg.psql(table) != 0 || pg.psql("\\copy mzhzxx from '" + csv + "' csv") != 0 || pg.psql("vacuum analyze mzhzxx") != 0)
        return -1;
    double best = 1e9;
    for (int rep = 0; rep < 2; ++rep) {
        auto t0 = Clock::now();
        // Rows go to /dev/null, so only the transfer to psql is timed. The best of two runs is
        // kept.
        if (pg.psql("\\copy (select * from mzhzxx) to '/dev/null'") != 0)
            return -1;
        best = std::min(best, since(t0));
    }
    return best;
}

int benchOpen(int rows)
{
    const std::string db = "/tmp/bench-server-open.db";
    std::printf("preparing %d slip-summary rows...\n", rows);
    makeDatabase(db, rows);
    const char *sql = "select * from mzhzxx";

    // The server and the client of the end-to-end run start now, each in a
    // process of its own, before this process fills its memory with the
    // parts below: a process forked later would count that memory as its own.
    int port = 0;
    // Forked first, before this process grows, so the child does not count that memory as its own.
    pid_t pid = startServer(db, port);
    // Passed through the pipe as raw bytes. Parent and child run the same program, so both sides
    // agree on the layout.
    struct Result {
        double seconds;
        int count;
        long peakKb;
    } res{};
    // fds carries the client's result back. go holds the client until the parts below are done, so
    // the two measurements never overlap.
    int fds[2], go[2];
    if (pipe(fds) != 0 || pipe(go) != 0)
        return 1;
    pid_t client = fork();
    if (client == 0) {
        close(fds[0]);
        close(go[1]);
        char start = 0;
        if (read(go[0], &start, 1) != 1)
            _exit(1);
        auto cx = connectTo(port);
        vv::TVereriVedQuery e2e;
        e2e.Connection = cx.get();
        e2e.SQL.Add(sql);
        auto c0 = Clock::now();
        e2e.Open();
        Result r{since(c0), e2e.RecordCount(), statusKb(getpid(), "VmHWM:")};
        if (write(fds[1], &r, sizeof r) != sizeof r)
            _exit(1);
        _exit(0);
    }
    close(fds[1]);
    close(go[0]);

    // The parts. 1: the SELECT inside SQLite alone.
    sqlite3 *raw = nullptr;
    sqlite3_open(db.c_str(), &raw);
    auto t0 = Clock::now();
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
    long long bytes = 0;
    // Asking for text forces SQLite to format numbers as well. bytes sums the length of every
    // value's text.
    while (sqlite3_step(st) == SQLITE_ROW)
        for (int c = 0; c < 14; ++c) {
            sqlite3_column_text(st, c);
            bytes += sqlite3_column_bytes(st, c);
        }
    sqlite3_finalize(st);
    sqlite3_close(raw);
    const double tSelect = since(t0);

    // 2 and 3: the server's answer (SELECT + rowset) and its compression.
    vvs::ServerConfig cfg;
    cfg.databases["dori_qlnb"] = db;
    // An in-process session handles the request without any socket, giving the server's answer
    // time alone.
    vvs::DbSession session(cfg);
    vv::TVereriVedQuery q;
    q.SQL.Add(sql);
    vv::TRemoteCommand req;
    req.CommandCode = vv::cmdOpen;
    req.ConnectionName = "dori_qlnb";
    req.Data = q.WriteRequest();
    vvs::Reply reply;
    t0 = Clock::now();
    session.handle(req, reply);
    const double tAnswer = since(t0);
    // The XML size adds up the head, body and chunks, plus the plain size of each compressed
    // segment.
    size_t xmlBytes = reply.head.size() + reply.body.size();
    for (const auto &c : reply.chunks)
        xmlBytes += c.size();
    // A large answer's rows are compressed while the statement steps, so
    // most of the compression is inside the answer's time.
    for (const auto &seg : reply.segments)
        xmlBytes += seg.plainSize;
    std::string message;
    t0 = Clock::now();
    reply.save(message);
    const double tCompress = since(t0);
    const double compressedBytes = static_cast<double>(message.size());
    // The reply's buffers are freed before the load step; shrink_to_fit also asks for their
    // capacity back.
    reply.head.clear();
    reply.body.clear();
    reply.chunks.clear();
    reply.body.shrink_to_fit();
    reply.segments.clear();
    reply.segments.shrink_to_fit();

    // 4: on the client, inflate and load, the rows read as they are inflated.
    t0 = Clock::now();
    {
        vv::RowsetSink sink;
        vv::TRemoteCommand back;
        if (!back.LoadFromStreamInto(message, sink)) {
            std::fprintf(stderr, "load: the rows were not read as they came\n");
            return 1;
        }
        vv::TVereriVedQuery loaded;
        loaded.AdoptRowset(std::move(sink.rows()));
    }
    const double tLoad = since(t0);
    message.clear();
    message.shrink_to_fit();
    // tSelect is left out because the SELECT is already inside tAnswer.
    const double parts = tAnswer + tCompress + tLoad;

    // End to end through the real server, the client in its own process.
    if (write(go[1], "g", 1) != 1)
        return 1;
    close(go[1]);
    // Blocks until the client writes its Result.
    if (read(fds[0], &res, sizeof res) != sizeof res) {
        std::fprintf(stderr, "the client process failed\n");
        return 1;
    }
    close(fds[0]);
    waitpid(client, nullptr, 0);
    const double tEnd = res.seconds;
    const int count = res.count;
    const long clientPeak = res.peakKb;
    // Read after the client finishes but before stopping, while the server process still exists.
    const long serverPeak = statusKb(pid, "VmHWM:");
    stopServer(pid);

    std::printf("open of %d rows (%.0f MB of rowset XML, %.0f MB of column data)\n", count, xmlBytes / 1e6, bytes / 1e6);
    std::printf("  SQLite SELECT alone          %7.3f s\n", tSelect);
    std::printf("  server answer (SELECT + XML) %7.3f s\n", tAnswer);
    std::printf("  zlib level 1 (what is left)  %7.3f s   compressed %.0f MB\n", tCompress, compressedBytes / 1e6);
    std::printf("  client inflate + load        %7.3f s\n", tLoad);
    std::printf("  sum of the parts             %7.3f s\n", parts);
    std::printf("  end to end on loopback       %7.3f s   ratio %.2fx\n", tEnd, tEnd / parts);
    // Each peak is also given as a multiple of the XML size: peakKb × 1024 / xmlBytes.
    std::printf("  peak memory: server %ld MB (%.2fx the XML), client %ld MB (%.2fx; rowset XML %.0f MB)\n",
                serverPeak / 1024, serverPeak * 1024.0 / xmlBytes, clientPeak / 1024, clientPeak * 1024.0 / xmlBytes,
                xmlBytes / 1e6);
    const double tPg = psqlCopySeconds(db);
    if (tPg > 0)
        std::printf("  PostgreSQL psql \\copy of the same rows on loopback %7.3f s; end to end is %.2fx that\n", tPg,
                    tEnd / tPg);
    else
        std::printf("  (PostgreSQL's server programs are not installed: no psql \\copy comparison)\n");
    std::remove(db.c_str());
    return 0;
}

// The numbers of clients the transaction runs use: 1, 8 and 32, or those
// listed in QLNB_BENCH_CLIENTS ("8" or "1,32"), to look at one of them.
std::vector<int> clientCounts()
{
    // "1,32" gives {1, 32} and "0,8" gives {8}, because counts outside 1 to 1000 are dropped.
    // Parsing stops at the first non-number, and an empty result falls back to 1, 8, 32.
    std::vector<int> out;
    if (const char *list = std::getenv("QLNB_BENCH_CLIENTS"))
        for (const char *p = list; *p;) {
            char *end = nullptr;
            const long n = std::strtol(p, &end, 10);
            if (end == p)
                break;
            if (n > 0 && n <= 1000)
                out.push_back(static_cast<int>(n));
            p = *end == ',' ? end + 1 : end;
        }
    if (out.empty())
        out = {1, 8, 32};
    return out;
}

// One small transaction: begin, 3 inserts, 1 update, commit.
void clientTransactions(int port, double seconds, std::atomic<long> &done, int id)
{
    // Each transaction inserts three lines and raises the one xtsz counter, so all clients write
    // the same row.
    auto cx = connectTo(port);
    vv::TVereriVedQuery ins, upd;
    ins.Connection = upd.Connection = cx.get();
    ins.SQL.Add("insert into mzsfxx (sfid, ypbm, ypsl, ypzje) values (:sfid, :bm, :sl, :je)");
    upd.SQL.Add("update xtsz set sfid=sfid+1");
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    long n = 0;
    while (Clock::now() < end) {
        cx->BeginTrans();
        for (int k = 0; k < 3; ++k) {
            // sfid is id × 10000000 + n, so each client's keys form their own range: id 3 and n 42
            // give "30000042". The callers pass different ids for each run: c, 100 + c and 1000 +
            // c.
            ins.ParamByName("sfid").setValue(vv::Variant(std::to_string(id * 10000000 + n)));
            ins.ParamByName("bm").setValue(vv::Variant("Y" + std::to_string(k)));
            ins.ParamByName("sl").setValue(vv::Variant(k + 1));
            ins.ParamByName("je").setValue(vv::Variant(12.5 * (k + 1)));
            ins.ExecSQL();
        }
        upd.ExecSQL();
        cx->CommitTrans();
        ++n;
    }
    // Added once at the end, into the atomic total shared by all threads.
    done += n;
}

void directTransactions(const std::string &db, double seconds, std::atomic<long> &done, int id,
                        std::mutex &writers)
{
    sqlite3 *h = nullptr;
    sqlite3_open(db.c_str(), &h);
    // A busy timeout, plus synchronous=FULL to match the figure printed in the heading.
    sqlite3_busy_timeout(h, 60000);
    sqlite3_exec(h, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    sqlite3_stmt *ins = nullptr, *upd = nullptr;
    sqlite3_prepare_v2(h, "insert into mzsfxx (sfid, ypbm, ypsl, ypzje) values (?,?,?,?)", -1, &ins, nullptr);
    sqlite3_prepare_v2(h, "update xtsz set sfid=sfid+1", -1, &upd, nullptr);
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    long n = 0;
    while (Clock::now() < end) {
        // Writers of one file queue on a lock, as they would in any
        // well-behaved program that shares a SQLite file between threads.
        std::lock_guard<std::mutex> lock(writers);
        // BEGIN IMMEDIATE takes the write lock at the start rather than at the first insert.
        check(sqlite3_exec(h, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), h, "begin");
        for (int k = 0; k < 3; ++k) {
            std::string sfid = std::to_string(id * 10000000 + n), bm = "Y" + std::to_string(k);
            sqlite3_bind_text(ins, 1, sfid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, bm.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(ins, 3, k + 1);
            sqlite3_bind_double(ins, 4, 12.5 * (k + 1));
            check(sqlite3_step(ins), h, "insert");
            sqlite3_reset(ins);
        }
        check(sqlite3_step(upd), h, "update");
        sqlite3_reset(upd);
        check(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), h, "commit");
        ++n;
    }
    sqlite3_finalize(ins);
    sqlite3_finalize(upd);
    sqlite3_close(h);
    done += n;
}

// The same transactions on PostgreSQL (a throw-away cluster on loopback,
// fsync off for vvserver and pgbench alike): through one vvserver, through
// two vvserver processes on the one database, and pgbench running a script
// of the same transaction.
int benchTransactionsOnPostgres(double seconds)
{
    testpg::PgCluster pg;
    if (!pg.start()) {
        std::printf("(PostgreSQL's server programs are not installed: no PostgreSQL figures)\n");
        return 0;
    }
    if (pg.psql("CREATE DATABASE tx") != 0 ||
        pg.psql("CREATE TABLE xtsz (sfid INTEGER); INSERT INTO xtsz VALUES (0);"
                "CREATE TABLE mzsfxx (sfid VARCHAR(11), ypbm VARCHAR(20), ypsl INTEGER, ypzje FLOAT)",
                "tx") != 0) {
        std::fprintf(stderr, "the PostgreSQL tables could not be made\n");
        return 1;
    }
    const std::string script = pg.dir() + "/tx.sql";
    {
        std::ofstream out(script);
        // One script run is one transaction: a random n, three inserts and the counter update.
        // pgbench's tps therefore counts the same unit as the vvserver runs.
        out << "\\set n random(1, 999999999)\nBEGIN;\n";
        for (int k = 0; k < 3; ++k)
            out << "INSERT INTO mzsfxx (sfid, ypbm, ypsl, ypzje) VALUES (:n, 'Y" << k << "', " << k + 1 << ", "
                << 12.5 * (k + 1) << ");\n";
        out << "UPDATE xtsz SET sfid = sfid + 1;\nEND;\n";
    }
    chmod(script.c_str(), 0644);
    int port1 = 0, port2 = 0;
    // Both servers are started on the same database.
    pid_t one = startServer(pg.url("tx"), port1), two = startServer(pg.url("tx"), port2);
    std::printf("the same on PostgreSQL (throw-away cluster, fsync off), %.0f s per run\n", seconds);
    std::printf("  clients   one vvserver   two vvservers   pgbench    one/pgbench  two/pgbench\n");
    for (int clients : clientCounts()) {
        std::atomic<long> viaOne{0}, viaTwo{0};
        std::vector<std::thread> threads;
        // The first run goes entirely through one server. The second alternates ports by client
        // index, so the clients are split across both servers.
        for (int c = 0; c < clients; ++c)
            threads.emplace_back(clientTransactions, port1, seconds, std::ref(viaOne), c);
        for (auto &t : threads)
            t.join();
        threads.clear();
        for (int c = 0; c < clients; ++c)
            threads.emplace_back(clientTransactions, c % 2 ? port2 : port1, seconds, std::ref(viaTwo), 100 + c);
        for (auto &t : threads)
            t.join();
        std::string out;
        const std::string n = std::to_string(clients);
        double bench = 0;
        // -n skips pgbench's vacuum. -j uses at most four threads. -T takes whole seconds, so 2.5
        // becomes 2.
        if (pg.tool("pgbench", "-n -c " + n + " -j " + std::to_string(std::min(clients, 4)) + " -T " +
                                   std::to_string(static_cast<int>(seconds)) + " -f " + script + " tx",
                    out) == 0) {
            // bench stays 0 when pgbench fails or prints no tps, and the ratios then print 0.
            const size_t at = out.find("tps = ");
            if (at != std::string::npos)
                bench = std::strtod(out.c_str() + at + 6, nullptr);
        }
        // Rates divide by the nominal seconds, not the measured duration.
        const double a = viaOne / seconds, b = viaTwo / seconds;
        std::printf("  %7d   %9.0f/s    %9.0f/s    %7.0f/s    %.2fx        %.2fx\n", clients, a, b, bench,
                    bench > 0 ? a / bench : 0.0, bench > 0 ? b / bench : 0.0);
    }
    stopServer(one);
    stopServer(two);
    return 0;
}

int benchTransactions(double seconds, const std::string &only)
{
    // "postgresql" runs only the PostgreSQL part and "sqlite" only the SQLite part. Any other
    // value runs both.
    if (only == "postgresql")
        return benchTransactionsOnPostgres(seconds);
    const std::string db = "/tmp/bench-server-tx.db";
    makeDatabase(db, 0);
    int port = 0;
    pid_t pid = startServer(db, port);
    std::printf("small transactions (begin, 3 inserts, 1 update, commit), %.0f s per run, synchronous=FULL\n", seconds);
    std::printf("  clients   via vvserver   SQLite alone   ratio\n");
    for (int clients : clientCounts()) {
        std::atomic<long> viaServer{0}, direct{0};
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back(clientTransactions, port, seconds, std::ref(viaServer), c);
        for (auto &t : threads)
            t.join();
        threads.clear();
        // A fresh lock for each client count; it is shared only by that round's direct writers.
        std::mutex writers;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back(directTransactions, db, seconds, std::ref(direct), 1000 + c, std::ref(writers));
        for (auto &t : threads)
            t.join();
        const double a = viaServer / seconds, b = direct / seconds;
        std::printf("  %7d   %9.0f/s    %9.0f/s    %.2fx\n", clients, a, b, a / b);
    }
    stopServer(pid);
    std::remove(db.c_str());
    return only == "sqlite" ? 0 : benchTransactionsOnPostgres(seconds);
}

// Round trips of the smallest commands, to see what one exchange costs.
int benchRoundTrips(int n)
{
    const std::string db = "/tmp/bench-server-rtt.db";
    makeDatabase(db, 0);
    int port = 0;
    pid_t pid = startServer(db, port);
    auto cx = connectTo(port);
    vv::TVereriVedQuery sel, upd;
    sel.Connection = upd.Connection = cx.get();
    sel.SQL.Add("select sfid from xtsz");
    upd.SQL.Add("update xtsz set sfid=sfid+1");
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        // Close before Open, so each Open makes a fresh exchange with the server.
        sel.Close();
        sel.Open();
    }
    const double tOpen = since(t0) / n;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i)
        upd.ExecSQL();
    const double tExec = since(t0) / n;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        cx->BeginTrans();
        cx->CommitTrans();
    }
    // Each iteration makes two exchanges, begin and commit. 2000 iterations in 1.2 s give 600 us
    // per pair, or 300 us per exchange.
    const double tTx = since(t0) / n / 2;
    std::printf("one exchange: open %.0f us, execute (autocommit write) %.0f us, begin/commit %.0f us\n", tOpen * 1e6,
                tExec * 1e6, tTx * 1e6);
    cx->setConnected(false);
    stopServer(pid);
    std::remove(db.c_str());
    return 0;
}

// A slip of 20 lines of institution 0101 for family 4399010000000005.
qlnb::settlement::PostingInput twentyLineSlip()
{
    qlnb::settlement::PostingInput in;
    in.institutionCode = "0101";
    in.serverDate = "2026-12-13";
    in.family = "4399010000000005";
    in.certificate = "439901000501";
    in.person = "P501";
    in.name = "孙七";
    in.sex = "男";
    in.villageCode = "439901101201";
    in.townshipCode = "439901101";
    in.balanceLeft = "99999000";
    in.yearPaidText = "1000";
    // Each line is 2 × 4.5 with an amount of 900 fen, so the 20 lines total 18000 fen, which is
    // the slip total and payment set below.
    for (int i = 0; i < 20; ++i)
        in.lines.push_back({"A" + std::to_string(i), "阿莫西林胶囊 0.25g*24粒", "0.25g*24", "盒", 2, 4.5,
                            common::Money::fromFen(900), common::Money::fromFen(900)});
    in.slipTotal = in.slipPayment = common::Money::fromFen(18000);
    return in;
}

// Posting a slip of 20 lines as the settlement page does, from the press to
// the committed transaction, against 21 exchanges of one line's insert.
int benchPosting(int slips)
{
    const std::string db = "/tmp/bench-server-post.db";
    std::remove(db.c_str());
    {
        vvadmin::Database d(db, vvadmin::Database::Mode::CreateIfMissing);
        // A full scheme database. The chfyjzxx row gives the family an account for postSlip to
        // charge.
        vvadmin::initDatabase(d, "439901", common::kDefaultRegionKey);
        d.exec("INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES ('4399010000000005', 100000000, 0)");
    }
    int port = 0;
    pid_t pid = startServer(db, port);
    auto cx = connectTo(port);
    const qlnb::settlement::PostingInput in = twentyLineSlip();
    // Three untimed posts first, so the first timed post does not carry start-up costs.
    for (int i = 0; i < 3; ++i) // warm-up
        qlnb::settlement::postSlip(*cx, in);
    auto t0 = Clock::now();
    for (int i = 0; i < slips; ++i)
        qlnb::settlement::postSlip(*cx, in);
    const double tPost = since(t0) / slips;

    // The bare exchanges: the same insert of one line, 21 times, in a
    // transaction that is rolled back.
    vv::TVereriVedQuery ins;
    ins.Connection = cx.get();
    ins.SQL.Add("insert into mzsfxx (sfid,nhzh,jtxh,ypmc,ypbm,ypgg,ypsl,ypdw,ypzje,ypbcje,ypdj,sfrq,czybm,sfnd,tfbj,grxh,"
                "sscbm,sszbm,xm,xb,grndlj,jtndlj,qt1,qt3)");
    ins.SQL.Add("values('01010000001','439901000501','4399010000000005','阿莫西林胶囊 0.25g*24粒','A1','0.25g*24',2,'盒',9,"
                "9,4.5,'2026-12-13','0101','2026',0,'P501','439901101201','439901101','孙七','男','99999000','1000',0,"
                "'010101010000001')");
    // Only the 21 inserts are timed. Begin and rollback fall outside, and rolling back keeps
    // mzsfxx the same size every round.
    double tBare = 0;
    for (int i = 0; i < slips; ++i) {
        cx->BeginTrans();
        auto t1 = Clock::now();
        for (int k = 0; k < 21; ++k)
            ins.ExecSQL();
        tBare += since(t1);
        cx->RollbackTrans();
    }
    tBare /= slips;
    std::printf("posting a 20-line slip: %.2f ms in 7 exchanges (begin, counter raised and read, the lines in one statement, summary, account, commit)\n",
                tPost * 1e3);
    std::printf("21 bare exchanges of one line's insert: %.2f ms\n", tBare * 1e3);
    std::printf("ratio: %.2fx (aim: within 1.5x)\n", tPost / tBare);
    cx->setConnected(false);
    stopServer(pid);
    std::remove(db.c_str());
    return 0;
}

// A login as the workstation does it now (the row's challenge, the key of
// the typed password, the proof) against the way it was (the row's stored
// hash read and checked on the workstation); and a posting under the
// clinic program's list with its audit records against one without.
int benchAudit(int slips)
{
    // Two databases alike, one served with the trail and one without.
    const std::string dbs[2] = {"/tmp/bench-server-audit-off.db", "/tmp/bench-server-audit-on.db"};
    // Both files get the same scheme, account row and czyxx row, whose dlmm holds a hash of "pw".
    for (const std::string &db : dbs) {
        std::remove(db.c_str());
        vvadmin::Database d(db, vvadmin::Database::Mode::CreateIfMissing);
        vvadmin::initDatabase(d, "439901", common::kDefaultRegionKey);
        d.exec("INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES ('4399010000000005', 100000000, 0)");
        d.prepare("INSERT INTO czyxx (czybm, dlmm, ddmc, ssc, qt1, ddlx, kyxbj) VALUES ('0101', ?1, '城关镇卫生院', "
                  "'439901101201', 1, '1', '1')")
            .bind(1, common::hashPassword("pw"))
            .run();
    }
    // Runs a statement's lines with text parameters and returns the named column of the first row,
    // or an empty string when no row comes back.
    auto valueOf = [](vv::TVereriVedConnection &cx, const qlnb::sql::Statement &s,
                      const std::vector<std::pair<std::string, std::string>> &params, const char *column) {
        vv::TVereriVedQuery q;
        q.Connection = &cx;
        for (const auto &line : s.lines)
            q.SQL.Add(line);
        for (const auto &[name, value] : params)
            q.ParamByName(name).setValue(vv::Variant(value));
        q.Open();
        return q.RecordCount() > 0 ? q.FieldByName(column).AsString() : std::string();
    };
    pid_t pids[2];
    std::unique_ptr<vv::TVereriVedConnection> cxs[2];
    for (int k = 0; k < 2; ++k) {
        int port = 0;
        // The callback runs in the forked child. Only the second server keeps an audit trail, both
        // load the statement shapes, and failed logins are not delayed.
        pids[k] = startServer(dbs[k], port, [&](vvs::ServerConfig &cfg) {
            cfg.failedLoginDelayMs = 0;
            cfg.auditTrail = k == 1;
            if (const std::string e = vvs::loadShapes(QLNB_SOURCE_DIR "/server/qlnb-statements.txt", cfg); !e.empty())
                std::fprintf(stderr, "%s\n", e.c_str());
        });
        cxs[k] = connectTo(port);
    }
    // The login as it is now, and as it was: the stored hash read and
    // checked on the workstation.
    const int logins = 20;
    auto t0 = Clock::now();
    for (int i = 0; i < logins; ++i) {
        // The challenge comes from dlmm, and the proof is computed here from it and the password.
        // The login counts only if the server answers with the row's czybm.
        const std::string challenge = valueOf(*cxs[1], qlnb::sql::login::institution(), {{"bm", "0101"}}, "dlmm");
        if (valueOf(*cxs[1], qlnb::sql::login::proof(),
                    {{"bm", "0101"}, {"proof", common::proveChallenge(challenge, "pw")}}, "czybm") != "0101") {
            std::fprintf(stderr, "the login failed\n");
            return 1;
        }
    }
    const double tLogin = since(t0) / logins;
    // The server without a trail is checked once, untimed, to show it accepts the same login.
    if (valueOf(*cxs[0], qlnb::sql::login::institution(), {{"bm", "0101"}}, "dlmm").empty() ||
        valueOf(*cxs[0], qlnb::sql::login::proof(),
                {{"bm", "0101"}, {"proof", common::proveChallenge(valueOf(*cxs[0], qlnb::sql::login::institution(),
                                                                          {{"bm", "0101"}}, "dlmm"),
                                                                  "pw")}},
                "czybm") != "0101") {
        std::fprintf(stderr, "the login failed\n");
        return 1;
    }
    std::string stored;
    {
        // The stored hash is read straight from the file, standing for the workstation's copy in
        // the older way of logging in.
        vvadmin::Database d(dbs[0], vvadmin::Database::Mode::MustExist);
        auto st = d.prepare("SELECT dlmm FROM czyxx WHERE czybm='0101'");
        st.step();
        stored = st.text(0);
    }
    t0 = Clock::now();
    for (int i = 0; i < logins; ++i) {
        // The same exchange with the row, then the hash checked here.
        valueOf(*cxs[0], qlnb::sql::login::institution(), {{"bm", "0101"}}, "dlmm");
        if (!common::verifyPassword(stored, "pw"))
            return 1;
    }
    const double tOld = since(t0) / logins;

    const qlnb::settlement::PostingInput in = twentyLineSlip();
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 3; ++i) // warm-up
            qlnb::settlement::postSlip(*cxs[k], in);
    // In turns, so that the machine's moods fall on both alike; medians.
    std::vector<double> times[2];
    // Posts alternate between the two servers one slip at a time, so passing load on the machine
    // falls on both alike.
    for (int i = 0; i < slips; ++i)
        for (int k = 0; k < 2; ++k) {
            const auto t1 = Clock::now();
            qlnb::settlement::postSlip(*cxs[k], in);
            times[k].push_back(since(t1));
        }
    double median[2];
    for (int k = 0; k < 2; ++k) {
        std::sort(times[k].begin(), times[k].end());
        // For an even count this takes the upper middle: 100 times give index 50.
        median[k] = times[k][times[k].size() / 2];
        cxs[k]->setConnected(false);
        stopServer(pids[k]);
        std::remove(dbs[k].c_str());
    }
    std::printf("login (the exchanges and the password's key, without the window): %.1f ms proved to the server, "
                "%.1f ms as it was (hash read and checked on the workstation)\n",
                tLogin * 1e3, tOld * 1e3);
    std::printf("posting a 20-line slip under the clinic program's list (median of %d): %.2f ms with its audit "
                "records, %.2f ms without\n",
                slips, median[1] * 1e3, median[0] * 1e3);
    std::printf("ratio: %.2fx (aim: within 1.1x)\n", median[1] / median[0]);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Defaults: 1000000 rows for open, 100 slips for post and audit, 2000 round trips, and 3
    // seconds per transaction run.
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "open")
        return benchOpen(argc > 2 ? std::atoi(argv[2]) : 1000000);
    if (mode == "post")
        return benchPosting(argc > 2 ? std::atoi(argv[2]) : 100);
    if (mode == "audit")
        return benchAudit(argc > 2 ? std::atoi(argv[2]) : 100);
    if (mode == "rtt")
        return benchRoundTrips(argc > 2 ? std::atoi(argv[2]) : 2000);
    if (mode == "tx")
        return benchTransactions(argc > 2 ? std::atof(argv[2]) : 3.0, argc > 3 ? argv[3] : "");
    std::fprintf(stderr, "usage: bench_server open [rows] | tx [seconds] [sqlite|postgresql] | rtt | post [slips] | audit [slips]\n");
    return 2;
}
