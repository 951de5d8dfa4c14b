#pragma once
// A real vvserver on loopback over a real SQLite file, for integration tests.

#include "server/server.h"
#include "vererived/connection.h"
#include "vererived/query.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace testserver {

inline const char *kFixtureSchema = R"SQL(
CREATE TABLE xtsz (sfid INTEGER, psdh VARCHAR(12), qt9 VARCHAR(10), qt11 VARCHAR(40), qt6 VARCHAR(1),
  pic1 VARCHAR(200), pic2 VARCHAR(200), jtndfdbl FLOAT);
INSERT INTO xtsz VALUES (0, '202612130000', '4.3', '', '0', '', '', 100);
CREATE TABLE czyxx (czybm VARCHAR(4) PRIMARY KEY NOT NULL, dlmm VARCHAR(200), ddmc VARCHAR(40), ssc VARCHAR(12),
  qt1 INTEGER DEFAULT 1, ddlx VARCHAR(1), kyxbj VARCHAR(1), czypym VARCHAR(20));
INSERT INTO czyxx VALUES ('0001', 'a', '县合管办', '', 1, '0', '1', 'XHGB');
INSERT INTO czyxx VALUES ('0101', 'b', '城关镇卫生院', '3412250101', 1, '1', '1', 'CGZWSY');
INSERT INTO czyxx VALUES ('0102', 'c', '东村卫生室', '3412250102', 0, '2', '0', 'DCWSS');
CREATE TABLE chfyjzxx (jtbh VARCHAR(16) PRIMARY KEY NOT NULL, jzzfy FLOAT, bndzfy FLOAT);
INSERT INTO chfyjzxx VALUES ('3412250000000001', 50, NULL);
INSERT INTO chfyjzxx VALUES ('3412250000000002', 20.5, 10);
CREATE TABLE mzhzxx (sfid VARCHAR(11) NOT NULL, czybm VARCHAR(4) NOT NULL, nhzh VARCHAR(12), jtxh VARCHAR(16),
  xm VARCHAR(20), sfrq VARCHAR(10), ypzje FLOAT, ypbcje FLOAT, tfbj INTEGER, qt3 VARCHAR(20),
  PRIMARY KEY (sfid, czybm));
INSERT INTO mzhzxx VALUES ('01010000001', '0101', '000000000001', '3412250000000001', '张三', '2026-03-01', 12.5, 10, 0, '010101010000001');
INSERT INTO mzhzxx VALUES ('01010000002', '0101', '000000000002', '3412250000000001', '李四', '2026-03-15', 30, 20, 1, '010101010000002');
INSERT INTO mzhzxx VALUES ('01020000001', '0102', '000000000003', '3412250000000002', '王五', '2026-04-02', 8, 8, 0, '010201020000001');
)SQL";

class Fixture {
public:
    /// A server over a new SQLite file with the fixture's tables, or over
    /// the database a setting names (a PostgreSQL one) when it is given.
    explicit Fixture(vvs::ServerConfig cfg = {}, const std::string &database = {}) : log_(std::fopen("/dev/null", "w"))
    {
        char tmpl[] = "/tmp/vvserver-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        db_ = database.empty() ? dir_ + "/fixture.db" : database;
        if (database.empty()) {
            sqlite3 *db = nullptr;
            sqlite3_open(db_.c_str(), &db);
            char *err = nullptr;
            if (sqlite3_exec(db, kFixtureSchema, nullptr, nullptr, &err) != SQLITE_OK) {
                std::fprintf(stderr, "fixture: %s\n", err);
                sqlite3_free(err);
            }
            sqlite3_close(db);
        }
        cfg.port = 0;
        cfg.listenAddress = "127.0.0.1";
        cfg.databases["dori_qlnb"] = db_;
        cfg.admissionTimeoutSeconds = 2;
        server_ = std::make_unique<vvs::Server>(cfg, logger_);
        std::string e = server_->start();
        if (!e.empty())
            std::fprintf(stderr, "fixture: %s\n", e.c_str());
        thread_ = std::thread([this] { server_->run(); });
    }
    ~Fixture()
    {
        stop();
        server_.reset();
        std::filesystem::remove_all(dir_);
        if (log_)
            std::fclose(log_);
    }
    /// Stops the server as SIGTERM does and waits until it has finished.
    void stop()
    {
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }
    int port() const { return server_->port(); }
    const std::string &dbPath() const { return db_; }
    vvs::Server &server() { return *server_; }

    /// A connection to this server, as the client configures it.
    std::unique_ptr<vv::TVereriVedConnection> connect()
    {
        auto cx = std::make_unique<vv::TVereriVedConnection>();
        cx->setRemoteIP("127.0.0.1");
        cx->RemotePort = port();
        cx->ConnectionName = "dori_qlnb";
        cx->ErrorMsgType = vv::TVereriVedErrorMsgType::emtCodeAndMsg;
        cx->AuthStringProvider = [] { return std::string("00-11-22-33-44-55"); };
        cx->setConnected(true);
        return cx;
    }

    /// Reads one value straight from the database file.
    std::string scalar(const std::string &sql)
    {
        sqlite3 *db = nullptr;
        sqlite3_open(db_.c_str(), &db);
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt *st = nullptr;
        std::string out = "<error>";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            out = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)
                      ? reinterpret_cast<const char *>(sqlite3_column_text(st, 0))
                      : "";
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }

private:
    std::FILE *log_;
    vvs::Logger logger_{log_ ? log_ : stderr};
    std::string dir_, db_;
    std::unique_ptr<vvs::Server> server_;
    std::thread thread_;
};

/// The error code a client call fails with (0 when it succeeds).
inline int codeOf(const std::function<void()> &f)
{
    try {
        f();
    } catch (const vv::EVereriVedException &e) {
        return e.ErrorCode;
    }
    return 0;
}

/// A plain TCP connection to the server, from a loopback address of its own
/// choosing (the whole of 127/8 is loopback), for raw peers.
inline int rawConnect(int port, const char *from = "127.0.0.1")
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    return fd;
}

inline std::string today()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

using Params = std::vector<std::pair<std::string, vv::Variant>>;

/// Opens a statement and returns its rows as "a|b|c" texts (NULL as "~").
inline std::vector<std::string> rows(vv::TVereriVedConnection &cx, const std::string &sql, const Params &params = {})
{
    vv::TVereriVedQuery q;
    q.Connection = &cx;
    q.CommandTimeout = 0;
    q.SQL.Clear();
    q.SQL.Add(sql);
    for (const auto &[name, value] : params)
        q.ParamByName(name).setValue(value);
    q.Open();
    std::vector<std::string> out;
    q.First();
    while (!q.Eof()) {
        std::string line;
        for (int i = 0; i < q.FieldCount(); ++i) {
            vv::Variant v = q.FieldValues(q.FieldAt(i).FieldName());
            line += (i ? "|" : "") + (v.isNull() ? std::string("~") : v.toString());
        }
        out.push_back(line);
        q.Next();
    }
    return out;
}

inline int exec(vv::TVereriVedConnection &cx, const std::string &sql, const Params &params = {})
{
    vv::TVereriVedQuery q("ADOQuery2");
    q.Connection = &cx;
    q.SQL.Add(sql);
    for (const auto &[name, value] : params)
        q.ParamByName(name).setValue(value);
    return q.ExecSQL();
}

/// Statements of the shapes the client sends, with what they give on the
/// fixture's tables, whatever database serves them.
struct StatementCase {
    std::string sql;
    Params params;
    std::vector<std::string> expected;
};

/// Each statement gives the rows expected; a failure names its statement.
template <class Cases> void expectRows(vv::TVereriVedConnection &cx, const Cases &cases)
{
    for (const auto &c : cases) {
        try {
            EXPECT_EQ(rows(cx, c.sql, c.params), c.expected) << c.sql;
        } catch (const std::exception &e) {
            ADD_FAILURE() << c.sql << ": " << e.what();
        }
    }
}

inline std::vector<StatementCase> clientStatementCases()
{
    using vv::Variant;
    return {
        {"select CONVERT(varchar(10), getdate(), 120) as datetime", {}, {today()}},
        {"select qt9, jtndfdbl from xtsz", {}, {"4.3|100"}},
        {"select czybm, ddmc, ssc, qt1, ddlx, kyxbj, czypym from czyxx where czybm=:bm", {{"bm", Variant("0101")}},
         {"0101|城关镇卫生院|3412250101|1|1|1|CGZWSY"}},
        {"select ddmc from czyxx where czybm=:BM and kyxbj<>'0'", {{"bm", Variant("0102")}}, {}},
        {"select ISNULL(bndzfy,0) as used, jzzfy from chfyjzxx where jtbh=:jtbh",
         {{"jtbh", Variant("3412250000000001")}}, {"0|50"}},
        {"select count(DISTINCT qt3) as 人次, sum(ypzje) as 总金额 from mzhzxx where sfrq between :date1 and :date2",
         {{"date1", Variant("2026-03-01")}, {"date2", Variant("2026-03-31")}}, {"2|42.5"}},
        {"Select DISTINCT czybm as 机构编码 from mzhzxx order by czybm", {}, {"0101", "0102"}},
        {"select xm from mzhzxx where not tfbj=:tf and czybm like :jg order by sfid",
         {{"tf", Variant(1)}, {"jg", Variant("01%")}}, {"张三", "王五"}},
        {"select ddmc from czyxx where czypym like :py", {{"py", Variant("cg%")}}, {"城关镇卫生院"}},
        {"select xm from mzhzxx where xm like :n", {{"n", Variant("%四%")}}, {"李四"}},
        {"select count(*) from mzhzxx where ypzje > :je", {{"je", Variant(10.0)}}, {"2"}},
    };
}

/// An open's columns come back typed as the client expects: texts with
/// their length, amounts as floats, flags as integers, the key marked,
/// named and computed columns alike.
inline void checkOpenedColumnsAreTyped(vv::TVereriVedConnection &cx)
{
    vv::TVereriVedQuery q;
    q.Connection = &cx;
    q.SQL.Add("select sfid, ypzje, tfbj, xm as 姓名, ypzje*2 as 双倍 from mzhzxx where czybm=:jg");
    q.ParamByName("jg").setValue(vv::Variant("0101"));
    q.Open();
    EXPECT_EQ(q.RecordCount(), 2);
    EXPECT_EQ(q.FieldByName("sfid").DataType(), vv::FieldType::ftString);
    EXPECT_EQ(q.FieldByName("sfid").Size(), 11);
    EXPECT_EQ(q.FieldByName("ypzje").DataType(), vv::FieldType::ftFloat);
    EXPECT_EQ(q.FieldByName("tfbj").DataType(), vv::FieldType::ftInteger);
    EXPECT_EQ(q.FieldByName("姓名").DataType(), vv::FieldType::ftString);
    EXPECT_EQ(q.FieldByName("双倍").DataType(), vv::FieldType::ftFloat);
    EXPECT_EQ(q.GetKeyColumns(), "sfid");
    EXPECT_EQ(q.FieldValues("双倍").toDouble(), 25.0);
}

/// Records posted through a query's dataset reach the table: an insert
/// (taking the table's defaults), an edit, deletes, and a refused change.
template <class Fx>
void checkPostedRecordsReachTheTable(Fx &fx)
{
    auto cx = fx.connect();
    vv::TVereriVedQuery q;
    q.Connection = cx.get();
    q.SQL.Add("select czybm, ddmc, qt1 from czyxx order by czybm");
    q.Open();
    ASSERT_EQ(q.RecordCount(), 3);
    q.Append();
    q.SetFieldValue("czybm", vv::Variant("0200"));
    q.SetFieldValue("ddmc", vv::Variant("新卫生室"));
    q.Post();
    EXPECT_EQ(fx.scalar("select ddmc from czyxx where czybm='0200'"), "新卫生室");
    // A field left unassigned takes the table's default, not a forced NULL.
    EXPECT_EQ(fx.scalar("select qt1 from czyxx where czybm='0200'"), "1");
    EXPECT_EQ(q.RecordCount(), 4);
    ASSERT_TRUE(q.Locate("czybm", vv::Variant("0101")));
    q.Edit();
    q.SetFieldValue("ddmc", vv::Variant("城关中心卫生院"));
    q.Post();
    EXPECT_EQ(fx.scalar("select ddmc from czyxx where czybm='0101'"), "城关中心卫生院");
    ASSERT_TRUE(q.Locate("czybm", vv::Variant("0102")));
    q.Delete();
    EXPECT_EQ(fx.scalar("select count(*) from czyxx where czybm='0102'"), "0");
    EXPECT_EQ(q.RecordCount(), 3);
    // Deleting a record that is being inserted only drops the new record.
    q.Append();
    q.SetFieldValue("czybm", vv::Variant("0300"));
    q.Delete();
    EXPECT_EQ(q.RecordCount(), 3);
    EXPECT_EQ(fx.scalar("select count(*) from czyxx"), "3");
    // A change the database refuses is cancelled locally and raised.
    ASSERT_TRUE(q.Locate("czybm", vv::Variant("0200")));
    q.Edit();
    q.SetFieldValue("czybm", vv::Variant("0001")); // duplicate key
    EXPECT_THROW(q.Post(), vv::EVereriVedException);
    EXPECT_EQ(q.FieldValues("czybm").toString(), "0200");
}

} // namespace testserver
