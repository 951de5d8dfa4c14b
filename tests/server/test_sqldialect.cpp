/*
 * Checks how the clinic client's SQL Server statements are translated for SQLite and, in one test,
 * for PostgreSQL. Translated statements run on SchemeDb, an in-memory SQLite database with the
 * dialect functions registered and a few rows in each table. Its run method translates the text,
 * prepares the first statement, binds each marker to the client parameter whose canonical name
 * matches, steps it and returns every cell as text through cellText. Parameterized suites built
 * from RunCase, ValueCase and TextCase compare rows, single values or the exact translated text.
 * Other tests cover parameter naming, DialectError messages, and limits on nesting, length and
 * growth.
 */
#include "server/sqldialect.h"
#include "server/limits.h"

#include "server/dialectfunctions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <variant>
#include <vector>

using vvs::canonicalParamName;
using vvs::DialectError;
using vvs::translateToSqlite;

namespace {

using Value = std::variant<std::monostate, long long, double, std::string>;

// One value the client binds; run finds it by comparing canonicalParamName of this name, prefixed
// with ':', to each marker in the prepared statement.
struct Param {
    std::string name; // as the client names it
    Value value;
};

using Row = std::vector<std::string>;

// Rows hold cells as cellText renders them. changes is read from sqlite3_changes after stepping,
// so after a SELECT it still holds the count of the last write on the connection; only the write
// tests read it.
struct Result {
    std::vector<std::string> columns;
    std::vector<Row> rows;
    int changes = 0;
};

// The client's query text: every line followed by CR LF.
std::string lines(std::initializer_list<const char *> ls)
{
    // Every line ends in CR LF, so the translator sees the same line breaks the client sends,
    // including a comment that ends at CR.
    std::string s;
    for (const char *l : ls)
        s += std::string(l) + "\r\n";
    return s;
}

// Renders a cell so that rows compare as plain strings. SQL NULL becomes the text "NULL". Floats
// use %.15g, so 12.5 stays "12.5" and 25.0 becomes "25", which is why sums are written without
// decimals in the expected rows. Text and other storage classes go through sqlite3_column_text.
std::string cellText(sqlite3_stmt *st, int i)
{
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
        return "NULL";
    case SQLITE_INTEGER:
        return std::to_string(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.15g", sqlite3_column_double(st, i));
        return buf;
    }
    default:
        return reinterpret_cast<const char *>(sqlite3_column_text(st, i));
    }
}

// A scheme database with a few rows in every table the client's statements
// name (region code 3701).
class SchemeDb {
public:
    // The dialect functions are registered before any statement runs, because translated
    // statements call them. The rows are chosen for the cases below. ypml holds A001 twice, so the
    // GROUP BY in the catalogue searches must fold it into one row. ypps splits request
    // 201001040001 into 10 and 5, so sum(ypsl) gives 15. mzhzxx2009 copies mzhzxx's columns
    // through a WHERE 0 select and is then filled with one row.
    SchemeDb()
    {
        sqlite3_open(":memory:", &db_);
        vvs::registerDialectFunctions(db_);
        exec(R"(
CREATE TABLE xtsz (sfid INTEGER, psdh TEXT, qt9 TEXT, qt11 TEXT, qt6 TEXT, sygb TEXT, gbnr TEXT, jtndfdbl REAL);
INSERT INTO xtsz VALUES (122, '201001040003', '4.3', '4142', '0', '1', '通知', 20);

CREATE TABLE czyxx (czybm TEXT, dlmm TEXT, ddmc TEXT, ssc TEXT, qt1 INTEGER, qt4 TEXT, qt5 TEXT,
                    ddlx TEXT, kyxbj TEXT, czypym TEXT);
INSERT INTO czyxx VALUES ('0101', 'pw1', '东岗卫生院', '010101', 1, '1', '6222001', '1', '1', 'dgwsy'),
                         ('0102', 'pw2', '西村卫生室', '010102', 0, '1', '6222002', '2', '1', 'xcwss'),
                         ('0201', 'pw3', '南山卫生室', '020101', 0, '0', '6222003', '2', '1', 'nswss'),
                         ('9000', 'adm', '合管办', '', 0, '1', NULL, '0', '1', 'hgb');

CREATE TABLE qhcun (qhdm TEXT, ssz TEXT);
INSERT INTO qhcun VALUES ('010101', '01'), ('010102', '01'), ('020101', '02');
CREATE TABLE qhzhen (dm TEXT, mc TEXT, py TEXT);
INSERT INTO qhzhen VALUES ('01', '东岗镇', 'dgz'), ('02', '南山镇', 'nsz');

CREATE TABLE chgrxx (nhzh TEXT, grbh TEXT, xm TEXT, xb TEXT, jtgx TEXT, jtbh TEXT, kyxbj TEXT);
INSERT INTO chgrxx VALUES ('370100000101', '370100000101', '张三', '男', '本人或户主', '37010000000001', '0'),
                          ('370100000102', '370100000102', '李梅', '女', '配偶', '37010000000001', NULL),
                          ('370100000201', '370100000201', '王五', '男', '本人或户主', '37010000000002', '1');
CREATE TABLE chfyjzxx (jtbh TEXT, jzzfy REAL, bndzfy REAL);
INSERT INTO chfyjzxx VALUES ('37010000000001', 15, 30), ('37010000000002', 50, NULL);
CREATE TABLE ckdzxx (ckbh TEXT, jtxh TEXT, qt2 TEXT);
INSERT INTO ckdzxx VALUES ('12345678', '0000000001', '37010000000001'), ('0', '0000000002', '37010000000002');

CREATE TABLE ypml (bm TEXT, mc1 TEXT, gg TEXT, dw TEXT, jx TEXT, py TEXT, xj REAL, djbm INTEGER);
INSERT INTO ypml VALUES ('A001', '阿莫西林胶囊', '0.25g*24', '盒', '胶囊剂', 'amxljn', 12, 1),
                        ('A001', '阿莫西林胶囊', '0.25g*24', '盒', '胶囊剂', 'amxljn', 12, 1),
                        ('A002', '阿司匹林片', '25mg*100', '瓶', '片剂', 'asplp', 0, 1),
                        ('B001', '布洛芬缓释胶囊', NULL, NULL, '胶囊剂', 'blfhsjn', 30, 0),
                        ('C001', '10%葡萄糖注射液', '250ml', '瓶', '注射剂', 'pttzsy', 5, 0);

CREATE TABLE mzsfxx (sfid TEXT, nhzh TEXT, jtxh TEXT, grxh TEXT, xm TEXT, xb TEXT, ypbm TEXT, ypmc TEXT,
                     ypgg TEXT, ypdw TEXT, ypsl INTEGER, ypdj REAL, ypzje REAL, ypbcje REAL, sfrq TEXT,
                     sfnd TEXT, czybm TEXT, tfbj INTEGER, sscbm TEXT, sszbm TEXT, grndlj TEXT, jtndlj TEXT,
                     qt1 INTEGER, qt3 TEXT, ypjl TEXT);
INSERT INTO mzsfxx (sfid, nhzh, ypbm, ypmc, ypgg, ypdw, ypsl, ypdj, ypzje, ypbcje, sfrq, czybm, tfbj, ypjl) VALUES
  ('01010000121', '370100000101', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 1, 12.5, 12.5, 5, '2010-01-05', '0101', 0, '每日三次'),
  ('01010000122', '370100000102', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 2, 12.5, 25, 15, '2010-01-05', '0101', 0, NULL),
  ('01010000122', '370100000102', 'A002', '阿司匹林片', '25mg*100', '瓶', 1, 5, 5, 5, '2010-01-05', '0101', 0, NULL),
  ('01020000123', '370100000101', 'A002', '阿司匹林片', '25mg*100', '瓶', 1, 8, 8, 5, '2010-01-06', '0102', 0, NULL);

CREATE TABLE mzhzxx (sfid TEXT, nhzh TEXT, jtxh TEXT, grxh TEXT, xm TEXT, xb TEXT, sfrq TEXT, czybm TEXT,
                     sscbm TEXT, sszbm TEXT, qt1 INTEGER, qt3 TEXT, grndlj TEXT, jtndlj TEXT, ypzje REAL,
                     ypbcje REAL, tfbj INTEGER);
INSERT INTO mzhzxx VALUES
  ('01010000121', '370100000101', '37010000000001', '370100000101', '张三', '男', '2010-01-05', '0101', '010101', '01', 1, '010101010000121', '25', '35', 12.5, 5, 0),
  ('01010000122', '370100000102', '37010000000001', '370100000102', '李梅', '女', '2010-01-05', '0101', '010101', '01', 1, '010101010000122', '5', '55', 30, 20, 0),
  ('01020000123', '370100000101', '37010000000001', '370100000101', '张三', '男', '2010-01-06', '0102', '010102', '01', 0, '010201020000123', '0', '60', 8, 5, 0),
  ('01010000124', '370100000201', '37010000000002', '370100000201', '王五', '男', '2010-01-06', '0101', '010101', '01', 1, '010101010000124', '40', '10', 10, 10, 1),
  ('02010000125', '370100000201', '37010000000002', '370100000201', '王五', '男', '2010-02-01', '0201', '020101', '02', 0, '020102010000125', '30', '20', 20, 10, 0);
CREATE TABLE mzhzxx2009 AS SELECT * FROM mzhzxx WHERE 0;
INSERT INTO mzhzxx2009 VALUES
  ('01010000001', '370100000101', '37010000000001', '370100000101', '张三', '男', '2009-12-30', '0101', '010101', '01', 1, '010101010000001', '10', '40', 40, 40, 0);

CREATE TABLE ypps (psdh TEXT, ypbm TEXT, ypmc TEXT, ypgg TEXT, ypdw TEXT, yppym TEXT, ypsl INTEGER, ypje REAL,
                   ypdj REAL, sqrq TEXT, sqsj TEXT, jgdm TEXT, shbj INTEGER, shrq TEXT, shsj TEXT, qt1 TEXT);
INSERT INTO ypps VALUES
  ('201001040001', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 'amxljn', 10, 0, 0, '2010-01-04', '09:00:00', '0101', 1, '2010-01-05', '10:00:00', '胶囊剂'),
  ('201001040001', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 'amxljn', 5, 0, 0, '2010-01-04', '09:00:00', '0101', 1, '2010-01-05', '10:00:00', '胶囊剂'),
  ('201001040002', 'A002', '阿司匹林片', '25mg*100', '瓶', 'asplp', 3, 0, 0, '2010-01-04', '11:00:00', '0102', 0, NULL, NULL, '片剂'),
  ('201001040003', 'A001', '阿莫西林胶囊', '0.25g*24', '盒', 'amxljn', 2, 0, 0, '2010-01-04', '15:00:00', '0102', 0, NULL, NULL, '胶囊剂');
)");
    }
    // The database handle is owned by this object and closed once; copying is deleted so that two
    // objects never close the same handle.
    ~SchemeDb() { sqlite3_close(db_); }
    SchemeDb(const SchemeDb &) = delete;
    SchemeDb &operator=(const SchemeDb &) = delete;

    // Runs raw SQLite text without translation. An error is recorded as a test failure and
    // execution goes on, and the message SQLite allocated is freed.
    void exec(const std::string &sql)
    {
        char *err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << err;
            sqlite3_free(err);
        }
    }

    // Translates a client statement, binds the client's parameters by their
    // canonical names (the first of a name wins, as on the client) and runs it.
    Result run(std::string_view tsql, const std::vector<Param> &params = {})
    {
        // A prepare error ends the run with an empty Result and a recorded failure. Only the first
        // statement of the translation is prepared, because the tail pointer is not used.
        Result r;
        const vvs::Translation t = translateToSqlite(tsql);
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db_, t.sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db_) << "\nin: " << t.sql;
            return r;
        }
        std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> st(raw, sqlite3_finalize);
        // Markers are numbered from 1. sqlite3_bind_parameter_name returns them with their ':'
        // prefix, so {"BM", "0102"} matches ":bm" after canonicalParamName lowers it. find_if
        // takes the first matching Param. A marker with no match is reported and left unbound,
        // which SQLite treats as NULL.
        for (int i = 1; i <= sqlite3_bind_parameter_count(raw); ++i) {
            const std::string marker = sqlite3_bind_parameter_name(raw, i);
            auto p = std::find_if(params.begin(), params.end(),
                                  [&](const Param &p) { return ":" + canonicalParamName(p.name) == marker; });
            if (p == params.end()) {
                ADD_FAILURE() << "no value for " << marker << " in: " << t.sql;
                continue;
            }
            // The variant's alternative chooses the bind call: long long binds as an integer,
            // double as a real, and string as text with SQLITE_TRANSIENT so SQLite copies the
            // bytes. std::monostate binds NULL.
            std::visit(
                [&](const auto &v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, long long>)
                        sqlite3_bind_int64(raw, i, v);
                    else if constexpr (std::is_same_v<V, double>)
                        sqlite3_bind_double(raw, i, v);
                    else if constexpr (std::is_same_v<V, std::string>)
                        sqlite3_bind_text(raw, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                    else
                        sqlite3_bind_null(raw, i);
                },
                p->value);
        }
        // Column names are read from the prepared statement before stepping, so a query that
        // returns no rows still reports its names.
        for (int i = 0; i < sqlite3_column_count(raw); ++i)
            r.columns.push_back(sqlite3_column_name(raw, i));
        int rc;
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(raw); ++i)
                row.push_back(cellText(raw, i));
            r.rows.push_back(std::move(row));
        }
        // Any ending other than SQLITE_DONE, such as a constraint or function error, is recorded
        // with the translated text. The rows read before the error are still returned.
        if (rc != SQLITE_DONE)
            ADD_FAILURE() << sqlite3_errmsg(db_) << "\nin: " << t.sql;
        r.changes = sqlite3_changes(db_);
        return r;
    }

    // One value of a one-row, one-column statement.
    std::string scalar(std::string_view tsql, const std::vector<Param> &params = {})
    {
        // Exactly one row with one column is required. Anything else records a failure and returns
        // "", so the caller's comparison fails as well.
        Result r = run(tsql, params);
        if (r.rows.size() != 1 || r.rows[0].size() != 1) {
            ADD_FAILURE() << "not a single value: " << tsql;
            return {};
        }
        return r.rows[0][0];
    }

private:
    sqlite3 *db_ = nullptr;
};

// Today's local date as YYYY-MM-DD, the same form CONVERT style 120 gives. localtime_r fills a
// local tm and shares no static buffer.
std::string localDate()
{
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// ---------------------------------------------------------------------------
// Statements of the shapes the client sends, run on the scheme database.

struct RunCase {
    // what names the case in failure output and in PrintTo.
    const char *what;
    std::string sql;
    std::vector<Param> params;
    std::vector<std::string> columns; // empty: not checked
    std::vector<Row> rows;
    // When false, the expected and returned rows are both sorted before they are compared, because
    // without ORDER BY SQLite may return rows in any order.
    bool ordered = true; // false: the statement has no ORDER BY
};

// Shown by the test runner for each instance.
void PrintTo(const RunCase &c, std::ostream *os)
{
    *os << c.what;
}

const std::vector<Param> kJanuary0101 = {
    {"date1", "2010-01-01"}, {"date2", "2010-01-31"}, {"czybm", "0101"}, {"tfbj", 0LL}};
// All of 2010 for every institution, without refunds.
const std::vector<Param> kYear2010 = {{"date1", "2010-01-01"}, {"date2", "2010-12-31"}, {"tfbj", 0LL}};

// Expected rows follow from the SchemeDb data. For "per township", 东岗镇 collects slips 121, 122 and
// 123: 12.5 + 30 + 8 = 50.5 and 5 + 20 + 5 = 30, over three distinct qt3 values. Slip 124 is
// refunded. 南山镇 has only slip 125, giving 20 and 10.
std::vector<RunCase> clientStatements()
{
    // The lowercase prefix 'a%' finds A001 and A002 because SQLite's LIKE ignores ASCII case, and
    // B001 drops out through djbm=0. In the TOP case all three names have LEN 2. Descending nhzh
    // gives 王五 and then 李梅, and 李梅's NULL kyxbj turns into '?'. The pattern '10[%]%' matches only
    // C001, whose name starts with the literal "10%"; '1[%]%' matches nothing.
    return {
        {"login", "select dlmm,ddmc,ssc,qt1,ddlx,kyxbj from czyxx where czybm=:bm", {{"bm", "0101"}},
         {"dlmm", "ddmc", "ssc", "qt1", "ddlx", "kyxbj"}, {{"pw1", "东岗卫生院", "010101", "1", "1", "1"}}},
        {"parameter named in another case by the client", lines({"select ddmc from czyxx where czybm=:Bm"}),
         {{"BM", "0102"}}, {}, {{"西村卫生室"}}},
        {"settings row", "select * from xtsz", {}, {},
         {{"122", "201001040003", "4.3", "4142", "0", "1", "通知", "20"}}},
        {"family members with Chinese aliases",
         lines({"select nhzh as 农合证号,grbh as 个人编号,xm as 姓名,xb as 性别,jtgx as 家庭关系,jtbh as 家庭编号,kyxbj from chgrxx",
                "where jtbh=:jtdm"}),
         {{"jtdm", "37010000000001"}},
         {"农合证号", "个人编号", "姓名", "性别", "家庭关系", "家庭编号", "kyxbj"},
         {{"370100000101", "370100000101", "张三", "男", "本人或户主", "37010000000001", "0"},
          {"370100000102", "370100000102", "李梅", "女", "配偶", "37010000000001", "NULL"}},
         false},
        {"card to family", "select jtxh from ckdzxx where ckbh=:ckbh", {{"ckbh", "12345678"}}, {}, {{"0000000001"}}},
        {"family account", lines({"select * from chfyjzxx", "where jtbh=:jtbh"}), {{"jtbh", "37010000000002"}}, {},
         {{"37010000000002", "50", "NULL"}}},
        {"village clinic catalogue search, grouped and by prefix of any case",
         lines({"select bm as  药品编码,mc1 as 药品名称,gg as 药品规格,dw as 药品单位,jx as 药品剂型,py as 药品拼音码,xj as 价格 from ypml",
                "where djbm=1 and bm like 'a%'  or djbm=1 and py like 'a%'  or  djbm=1  and mc1 like 'a%' group by bm,py,mc1,gg,dw,xj,jx",
                "order by bm"}),
         {},
         {"药品编码", "药品名称", "药品规格", "药品单位", "药品剂型", "药品拼音码", "价格"},
         {{"A001", "阿莫西林胶囊", "0.25g*24", "盒", "胶囊剂", "amxljn", "12"},
          {"A002", "阿司匹林片", "25mg*100", "瓶", "片剂", "asplp", "0"}}},
        {"township catalogue search by a Chinese prefix",
         lines({"select bm as  药品编码,mc1 as 药品名称,gg as 药品规格,dw as 药品单位 from ypml",
                "where bm like '布%' or py like '布%' or mc1 like '布%'  group by bm,py,mc1,gg,dw,xj,jx", "order by bm"}),
         {}, {}, {{"B001", "布洛芬缓释胶囊", "NULL", "NULL"}}},
        {"township of a village", lines({"select ssz from qhcun", "where qhdm=:dm"}), {{"dm", "010102"}}, {}, {{"01"}}},
        {"refund lookup with the server date pasted in",
         lines({"select sfid,nhzh,sfrq,czybm,grxh,xm,xb,grndlj,jtndlj,ypzje,ypbcje from mzhzxx",
                "where nhzh=:nhzh  and sfid=:sfid and czybm=:czybm and tfbj=:tfbj", "and sfrq ='2010-01-05'",
                "group by sfid,nhzh,sfrq,czybm,grxh,xm,xb,grndlj,jtndlj,ypzje,ypbcje"}),
         {{"nhzh", "370100000101"}, {"sfid", "01010000121"}, {"czybm", "0101"}, {"tfbj", 0LL}}, {},
         {{"01010000121", "370100000101", "2010-01-05", "0101", "370100000101", "张三", "男", "25", "35", "12.5", "5"}}},
        {"slip lines",
         lines({"select ypbm as 编码,ypmc as 名称,ypsl as 数量,ypdj as 单价,ypzje as 金额,ypbcje as 补偿金额,ypgg as 规格,ypjl as 剂量,ypdw as 单位 from mzsfxx",
                "where nhzh=:nhzh and sfid=:sfid and czybm=:czybm and tfbj=:tfbj"}),
         {{"nhzh", "370100000102"}, {"sfid", "01010000122"}, {"czybm", "0101"}, {"tfbj", 0LL}},
         {"编码", "名称", "数量", "单价", "金额", "补偿金额", "规格", "剂量", "单位"},
         {{"A001", "阿莫西林胶囊", "2", "12.5", "25", "15", "0.25g*24", "NULL", "盒"},
          {"A002", "阿司匹林片", "1", "5", "5", "5", "25mg*100", "NULL", "瓶"}},
         false},
        {"household heads with their cards",
         lines({"select jtxh as 家庭编号,ckbh as 磁卡编号,xm as 姓名 from ckdzxx a , chgrxx b ",
                "where a.qt2=b.jtbh and b.jtgx=:jtgx order by jtxh"}),
         {{"jtgx", "本人或户主"}}, {}, {{"0000000001", "12345678", "张三"}, {"0000000002", "0", "王五"}}},
        {"mapped families: not col=:p",
         lines({"select jtxh as 家庭编号,ckbh as 磁卡编号 from ckdzxx", "where not ckbh=:bh order by jtxh"}),
         {{"bh", "0"}}, {}, {{"0000000001", "12345678"}}},
        {"institution fee list between two date texts",
         lines({"select nhzh as 农合证号,xm as 姓名,xb as 性别,sfid as 收据号,sfrq as 收费日期,ypzje as 药品金额,ypbcje as 药品补偿金额 from mzhzxx ",
                "where sfrq between :date1 and :date2 and czybm=:czybm and tfbj=:tfbj order by sfid"}),
         kJanuary0101, {},
         {{"370100000101", "张三", "男", "01010000121", "2010-01-05", "12.5", "5"},
          {"370100000102", "李梅", "女", "01010000122", "2010-01-05", "30", "20"}}},
        {"institution visits: Select DISTINCT",
         lines({"Select DISTINCT qt3 from mzhzxx ", "where sfrq between :date1 and :date2 and czybm=:czybm and tfbj=:tfbj"}),
         kJanuary0101, {}, {{"010101010000121"}, {"010101010000122"}}, false},
        {"institution sums",
         lines({"select sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额 from mzhzxx ",
                "where sfrq between :date1 and :date2 and czybm=:czybm and tfbj=:tfbj"}),
         kJanuary0101, {"药品金额", "药品补偿金额"}, {{"42.5", "25"}}},
        {"township totals per institution with count(DISTINCT)",
         lines({"select ddmc as 机构名称,czyxx.qt5 as 银行卡号,sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额, count(DISTINCT mzhzxx.qt3) as 补偿人次 from mzhzxx,czyxx",
                "where sfrq between :date1 and :date2 and tfbj=:tfbj and sszbm=:sszbm and mzhzxx.czybm=czyxx.czybm",
                "group by ddmc,czyxx.qt5"}),
         {{"date1", "2010-01-01"}, {"date2", "2010-12-31"}, {"tfbj", 0LL}, {"sszbm", "01"}},
         {"机构名称", "银行卡号", "药品金额", "药品补偿金额", "补偿人次"},
         {{"东岗卫生院", "6222001", "42.5", "25", "2"}, {"西村卫生室", "6222002", "8", "5", "1"}},
         false},
        {"scheme office: one row per slip",
         lines({"select a.czybm as 机构代码,ddmc as 机构名称,nhzh as 农合证号,sfid as 收据号,sfrq as 收费日期,sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额 ",
                "from mzhzxx a,czyxx b", "where  sfrq between :date1 and :date2 and tfbj=:tfbj and a.czybm=b.czybm",
                "group by ddmc,a.czybm,nhzh,sfid,sfrq"}),
         kYear2010, {},
         {{"0101", "东岗卫生院", "370100000101", "01010000121", "2010-01-05", "12.5", "5"},
          {"0101", "东岗卫生院", "370100000102", "01010000122", "2010-01-05", "30", "20"},
          {"0102", "西村卫生室", "370100000101", "01020000123", "2010-01-06", "8", "5"},
          {"0201", "南山卫生室", "370100000201", "02010000125", "2010-02-01", "20", "10"}},
         false},
        {"scheme office: township-level institutions",
         lines({"select ddmc as 机构名称,b.qt5 as 银行卡号,sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额, count(DISTINCT a.qt3) as 补偿人次 ",
                "from mzhzxx a,czyxx b",
                "where  sfrq between :date1 and :date2 and tfbj=:tfbj and a.czybm=b.czybm and b.qt1=1",
                "group by ddmc,b.qt5"}),
         kYear2010, {}, {{"东岗卫生院", "6222001", "42.5", "25", "2"}}},
        {"scheme office: per township",
         lines({"select mc as 卫生院名称,sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额, count(DISTINCT a.qt3) as 补偿人次 ",
                "from mzhzxx a,qhzhen b", "where  sfrq between :date1 and :date2 and tfbj=:tfbj and a.sszbm=b.dm",
                "group by mc"}),
         kYear2010, {"卫生院名称", "药品金额", "药品补偿金额", "补偿人次"},
         {{"东岗镇", "50.5", "30", "3"}, {"南山镇", "20", "10", "1"}}, false},
        {"scheme office: an earlier year's table",
         lines({"Select distinct nhzh ", "from mzhzxx2009", " where sfrq between :date1 and :date2 and tfbj=:tfbj"}),
         {{"date1", "2009-01-01"}, {"date2", "2009-12-31"}, {"tfbj", 0LL}}, {}, {{"370100000101"}}},
        {"township lookup by a typed prefix",
         lines({"select * from qhzhen", "where dm like '东%' or mc like '东%' or py like '东%'", "order by dm"}), {},
         {}, {{"01", "东岗镇", "dgz"}}},
        {"items dispensed by an institution",
         lines({"select ypbm as 编码,ypmc as 名称,ypgg as 规格,sum(ypsl) as 使用数量 from mzsfxx ",
                "where czybm=:czybm and tfbj=:tfbj and sfrq between :date1 and :date2",
                "group by ypbm,ypmc,ypgg order by ypbm"}),
         kJanuary0101, {},
         {{"A001", "阿莫西林胶囊", "0.25g*24", "3"}, {"A002", "阿司匹林片", "25mg*100", "1"}}},
        {"delivery requests of an institution",
         lines({"select psdh as 配送单号,sqrq as 申请日期,shbj as 是否审核 from ypps ",
                "where jgdm=:czybm  and sqrq between :date1 and :date2", "group by psdh,sqrq,shbj order by psdh"}),
         {{"czybm", "0102"}, {"date1", "2010-01-01"}, {"date2", "2010-01-31"}}, {},
         {{"201001040002", "2010-01-04", "0"}, {"201001040003", "2010-01-04", "0"}}},
        {"open requests: select distinct",
         lines({"select distinct psdh as 配送单号,jgdm as 机构代码,ddmc as 定点机构名称 from ypps,czyxx ",
                "where ypps.jgdm=czyxx.czybm and shbj=0 order by psdh"}),
         {}, {}, {{"201001040002", "0102", "西村卫生室"}, {"201001040003", "0102", "西村卫生室"}}},
        {"items of a request: sum(...)as",
         lines({"select ypbm as 药品编码,ypmc as 药品名称,ypgg as 药品规格,ypdw as 药品单位,sum(ypsl)as 申请数量 from ypps",
                "where psdh=:psdh and shbj=1 group by ypbm,ypmc,ypgg,ypdw"}),
         {{"psdh", "201001040001"}}, {}, {{"A001", "阿莫西林胶囊", "0.25g*24", "盒", "15"}}},
        {"delivery list built from pieces without separators",
         lines({"select psdh as 配送单号,ddmc as 机构名称,ypbm as 药品编码,ypmc as 药品名称,ypsl as 药品数量,ypgg as 药品规格,ypdw as 药品单位 from ypps,czyxx ",
                " where shbj=0 and sqrq >='1900-01-01'and ypps.jgdm=czyxx.czybm", "and jgdm='0102'", " order by psdh"}),
         {}, {},
         {{"201001040002", "西村卫生室", "A002", "阿司匹林片", "3", "25mg*100", "瓶"},
          {"201001040003", "西村卫生室", "A001", "阿莫西林胶囊", "2", "0.25g*24", "盒"}}},
        {"delivered quantities by approval date",
         lines({"select jgdm as 机构编码,ddmc as 机构名称,ypbm as 药品编码,ypmc as 药品名称,sum(ypsl) as 药品数量,ypgg as 药品规格,ypdw as 药品单位 from ypps,czyxx ",
                " where shrq between :date1 and :date2 and ypps.jgdm=czyxx.czybm and shbj=1",
                "group by jgdm,ddmc,ypbm,ypmc,ypgg,ypdw order by jgdm"}),
         {{"date1", "2010-01-05"}, {"date2", "2010-01-05"}}, {},
         {{"0101", "东岗卫生院", "A001", "阿莫西林胶囊", "15", "0.25g*24", "盒"}}},
        {"dispensed quantities of one drug",
         lines({"select mzsfxx.czybm as 机构编码,ddmc as 机构名称,ypbm as 药品编码,ypmc as 药品名称,sum(ypsl) as 药品数量,ypgg as 药品规格,ypdw as 药品单位 from mzsfxx,czyxx ",
                " where sfrq between :date1 and :date2 and mzsfxx.czybm=czyxx.czybm and tfbj=0", "and ypbm='A002'",
                "group by mzsfxx.czybm,ddmc,ypbm,ypmc,ypgg,ypdw order by mzsfxx.czybm"}),
         {{"date1", "2010-01-01"}, {"date2", "2010-01-31"}}, {},
         {{"0101", "东岗卫生院", "A002", "阿司匹林片", "1", "25mg*100", "瓶"},
          {"0102", "西村卫生室", "A002", "阿司匹林片", "1", "25mg*100", "瓶"}}},
        {"approved deliveries of a drug to an institution",
         lines({"select ypmc as 名称,ypgg as 规格,ypdw as 单位,sum(ypsl) as 配送数量 from ypps",
                "where ypbm=:bm and shbj=:bj and jgdm=:jgdm ", "group by ypmc,ypgg,ypdw order by ypmc"}),
         {{"bm", "A001"}, {"bj", 1LL}, {"jgdm", "0101"}}, {}, {{"阿莫西林胶囊", "0.25g*24", "盒", "15"}}},
        {"items and sums of a slip",
         lines({"select ypmc as 药品名称,ypsl as 药品数量,ypdj as 药品单价,ypzje as 药品金额,ypbcje as 药品补偿金额,ypgg as 药品规格,ypjl as 药品剂量,ypdw as 药品单位 from mzsfxx",
                "where sfid=:sfid"}),
         {{"sfid", "01010000121"}}, {},
         {{"阿莫西林胶囊", "1", "12.5", "12.5", "5", "0.25g*24", "每日三次", "盒"}}},
        {"sums of a slip",
         lines({"select sum(ypzje) as 药品金额,sum(ypbcje) as 药品补偿金额 from mzsfxx", "where sfid=:sfid"}),
         {{"sfid", "01010000122"}}, {}, {{"30", "20"}}},
        {"institution lookup by a typed prefix",
         lines({"select * from czyxx", "where czybm like '01%' or ddmc like '01%' or czypym like '01%'", "order by czybm"}),
         {}, {},
         {{"0101", "pw1", "东岗卫生院", "010101", "1", "1", "6222001", "1", "1", "dgwsy"},
          {"0102", "pw2", "西村卫生室", "010102", "0", "1", "6222002", "2", "1", "xcwss"}}},
        // SQL Server spellings that the statements above do not use
        {"TOP, [names], N'...', ISNULL, LEN and + between texts",
         lines({"select top 2 [xm], N'参合:' + xm + '(' + isnull(kyxbj, '?') + ')' as 说明 from chgrxx",
                "where len(xm) = 2 order by nhzh desc"}),
         {}, {"xm", "说明"}, {{"王五", "参合:王五(1)"}, {"李梅", "参合:李梅(?)"}}},
        {"alias = expression in the select list",
         lines({"select 姓名 = xm, '性别' = xb from chgrxx where nhzh = :nhzh"}), {{"nhzh", "370100000201"}},
         {"姓名", "性别"}, {{"王五", "男"}}},
        {"comments and literals are left alone",
         lines({"select xm -- :ignored getdate() top 1", "from chgrxx /* where :x [y] */",
                "where jtgx = '本人或户主' and xm <> ':nhzh -- getdate()' order by nhzh"}),
         {}, {}, {{"张三"}, {"王五"}}},
        {"TOP in a subquery", lines({"select xm from chgrxx where nhzh = (select top 1 nhzh from mzhzxx order by ypzje desc)"}),
         {}, {}, {{"李梅"}}},
        {"typed text with an escaped wildcard, bound as a parameter",
         lines({"select bm from ypml where bm like :t or py like :t or mc1 like :t order by bm"}), {{"t", "10[%]%"}},
         {}, {{"C001"}}},
        {"an escaped wildcard matches only itself",
         lines({"select bm from ypml where bm like :t or py like :t or mc1 like :t order by bm"}), {{"t", "1[%]%"}}, {},
         {}},
        {"an escaped underscore matches only itself",
         lines({"select bm from ypml where mc1 like :t order by bm"}), {{"t", "10[_]%"}}, {}, {}},
    };
}

// Parameterized over RunCase, so every client statement becomes its own instance.
class ClientStatements : public ::testing::TestWithParam<RunCase> {};

TEST_P(ClientStatements, ReturnTheRowsOnSqlite)
{
    const RunCase &c = GetParam();
    SCOPED_TRACE(c.what);
    // Each case gets a fresh database, so no case depends on what another one did.
    SchemeDb db;
    Result r = db.run(c.sql, c.params);
    if (!c.columns.empty()) {
        // When the check fails, the translated text is printed next to it, which shows whether the
        // translation or the data is at fault.
        EXPECT_EQ(r.columns, c.columns) << translateToSqlite(c.sql).sql;
    }
    // The expected rows are copied, because the parameter is const and may be sorted below.
    std::vector<Row> want = c.rows;
    if (!c.ordered) {
        std::sort(want.begin(), want.end());
        std::sort(r.rows.begin(), r.rows.end());
    }
    EXPECT_EQ(r.rows, want) << translateToSqlite(c.sql).sql;
}

// Case descriptions hold spaces and Chinese, which googletest does not accept in test names, so
// each instance is named after its index.
INSTANTIATE_TEST_SUITE_P(SchemeDb, ClientStatements, ::testing::ValuesIn(clientStatements()),
                         [](const auto &info) { return "case" + std::to_string(info.index); });

TEST(ClientStatements, ServerDateIsTheLocalDate)
{
    SchemeDb db;
    // The date is read before and after the statement, so the test passes even if midnight falls
    // between them.
    const std::string before = localDate();
    Result r = db.run("select CONVERT(varchar(10), getdate(), 120) as datetime");
    const std::string after = localDate();
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.columns, std::vector<std::string>{"datetime"});
    EXPECT_TRUE(r.rows[0][0] == before || r.rows[0][0] == after) << r.rows[0][0];

    // A bare getdate() must give the 19-character form YYYY-MM-DD HH:MM:SS, with a space at
    // position 10.
    const std::string now = db.scalar("select getdate()");
    ASSERT_EQ(now.size(), 19u) << now;
    EXPECT_TRUE(now.substr(0, 10) == before || now.substr(0, 10) == after) << now;
    EXPECT_EQ(now[10], ' ');
}

// The writes of posting, refunding, card mapping, password change and
// delivery requests, with the parameter kinds the client binds.
TEST(ClientStatements, WritesChangeTheRows)
{
    SchemeDb db;
    // The single xtsz row moves its counter from 122 to 123.
    EXPECT_EQ(db.run(lines({"update xtsz", "set sfid=sfid+1"})).changes, 1);
    EXPECT_EQ(db.scalar("select sfid from xtsz"), "123");

    // Each kind of bound value appears here: text, integers and doubles. grndlj is bound as the
    // text "-7.5". Afterwards ypzje - ypbcje = 37.5 - 30 reads back as "7.5".
    Result line = db.run(
        lines({"insert into mzsfxx",
               "(sfid,nhzh,jtxh,ypmc,ypbm,ypgg,ypsl,ypdw,ypzje,ypbcje,ypdj,sfrq,czybm,sfnd,tfbj,grxh,sscbm,sszbm,xm,xb,grndlj,jtndlj,qt1,qt3)",
               "values(:sfid,:nhzh,:jtxh,:ypmc,:ypbm,:ypgg,:ypsl,:ypdw,:ypzje,:ypbcje,:ypdj,:sfrq,:czybm,:sfnd,:tfbj,:grxh,:sscbm,:sszbm,:xm,:xb,:grndlj,:jtndlj,:qt1,:qt3)"}),
        {{"sfid", "01010000123"}, {"nhzh", "370100000101"}, {"jtxh", "37010000000001"}, {"ypmc", "阿莫西林胶囊"},
         {"ypbm", "A001"}, {"ypgg", "0.25g*24"}, {"ypsl", 3LL}, {"ypdw", "盒"}, {"ypzje", 37.5}, {"ypbcje", 30.0},
         {"ypdj", 12.5}, {"sfrq", "2010-01-07"}, {"czybm", "0101"}, {"sfnd", "2010"}, {"tfbj", 0LL},
         {"grxh", "370100000101"}, {"sscbm", "010101"}, {"sszbm", "01"}, {"xm", "张三"}, {"xb", "男"},
         {"grndlj", "-7.5"}, {"jtndlj", "60"}, {"qt1", 1LL}, {"qt3", "010101010000123"}});
    EXPECT_EQ(line.changes, 1);
    EXPECT_EQ(db.scalar("select ypzje - ypbcje from mzsfxx where sfid=:sfid", {{"sfid", "01010000123"}}), "7.5");

    // A refund sets tfbj on exactly one summary row, the one matching both the slip and the
    // institution.
    EXPECT_EQ(db.run(lines({"update mzhzxx", "set tfbj=:tfbj", "where sfid=:sfid and czybm=:czybm"}),
                     {{"tfbj", 1LL}, {"sfid", "01010000121"}, {"czybm", "0101"}})
                  .changes,
              1);
    EXPECT_EQ(db.run(lines({"update chfyjzxx", "set bndzfy=:bndzfy", "where jtbh=:jtbh"}),
                     {{"bndzfy", 42.5}, {"jtbh", "37010000000001"}})
                  .changes,
              1);
    EXPECT_EQ(db.scalar("select bndzfy from chfyjzxx where jtbh='37010000000001'"), "42.5");

    EXPECT_EQ(db.run(lines({"update ckdzxx", "set ckbh=:ckbh", "where jtxh=:jtxh"}),
                     {{"ckbh", "87654321"}, {"jtxh", "0000000002"}})
                  .changes,
              1);
    // The empty password is bound as empty text, not NULL. scalar then returns "" rather than the
    // "NULL" that cellText would give for a real NULL.
    EXPECT_EQ(db.run(lines({"update czyxx ", "set dlmm=:mm where czybm=:bm"}), {{"mm", ""}, {"bm", "0101"}}).changes,
              1);
    EXPECT_EQ(db.scalar("select dlmm from czyxx where czybm=:bm", {{"bm", "0101"}}), "");

    EXPECT_EQ(db.run(lines({"insert into ypps", "(psdh,ypmc,ypbm,ypgg,ypdw,ypsl,ypje,ypdj,yppym,sqrq,sqsj,jgdm,shbj,qt1)",
                            "values(:psdh,:ypmc,:ypbm,:ypgg,:ypdw,:ypsl,:ypje,:ypdj,:yppym,:sqrq,:sqsj,:jgdm,:shbj,:qt1)"}),
                     {{"psdh", "201001050001"}, {"ypmc", "阿司匹林片"}, {"ypbm", "A002"}, {"ypgg", "25mg*100"},
                      {"ypdw", "瓶"}, {"ypsl", 4LL}, {"ypje", 0LL}, {"ypdj", 0LL}, {"yppym", "asplp"},
                      {"sqrq", "2010-01-05"}, {"sqsj", "08:30:00"}, {"jgdm", "0102"}, {"shbj", 0LL}, {"qt1", "片剂"}})
                  .changes,
              1);
    // The shbj=0 condition approves a request only once; run a second time, it would change no
    // rows.
    EXPECT_EQ(db.run(lines({"update ypps", "set shbj=1,shrq=:shrq,shsj=:shsj", "where psdh=:psdh and shbj=0"}),
                     {{"shrq", "2010-01-06"}, {"shsj", "09:00:00"}, {"psdh", "201001050001"}})
                  .changes,
              1);
    EXPECT_EQ(db.run(lines({"update xtsz", "set psdh=:psdh"}), {{"psdh", "201001050001"}}).changes, 1);

    // SQL Server's short forms of INSERT and DELETE, and its identity
    db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, txt TEXT)");
    // The short INSERT form gets its INTO. @@IDENTITY then reads the rowid of the first inserted
    // row, 1.
    EXPECT_EQ(db.run("insert notes (txt) values (N'一')").changes, 1);
    EXPECT_EQ(db.scalar("select @@IDENTITY"), "1");
    // An explicit key of 7 becomes the last insert id, and SCOPE_IDENTITY returns it.
    EXPECT_EQ(db.run("INSERT notes VALUES (7, 'x')").changes, 1);
    EXPECT_EQ(db.scalar("select SCOPE_IDENTITY()"), "7");
    // The short DELETE form gets its FROM. Removing id 1 leaves only row 7, so the count is 1.
    EXPECT_EQ(db.run("delete notes where id = 1").changes, 1);
    EXPECT_EQ(db.scalar("select count(*) from notes"), "1");
}

// ---------------------------------------------------------------------------
// What translated expressions evaluate to on SQLite.

struct ValueCase {
    // The text of one expression, without "select". value is the expected cell as cellText renders
    // it.
    const char *tsql; // an expression
    const char *value;
};

void PrintTo(const ValueCase &c, std::ostream *os)
{
    *os << c.tsql;
}

class TranslatedValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(TranslatedValues, MatchSqlServer)
{
    SchemeDb db;
    // "select " is added in front, so each case is one expression that scalar reads as a single
    // value.
    const std::string sql = std::string("select ") + GetParam().tsql;
    EXPECT_EQ(db.scalar(sql), GetParam().value) << translateToSqlite(sql).sql;
}

// A varchar length cuts the text: 12345 in varchar(3) becomes "123". varchar with no length cuts
// at 30 characters, 26 letters plus "0123". decimal(10,2) rounds 2.375 to 2.38, numeric with no
// scale rounds 2.5 to 3, and int cuts -2.7 to -2. The CONVERT style selects the date format: 112
// is compact, 111 uses slashes and 108 gives the time only.
INSTANTIATE_TEST_SUITE_P(
    Conversions, TranslatedValues,
    ::testing::Values(ValueCase{"CONVERT(varchar(10), '2010-01-05 13:14:15', 120)", "2010-01-05"},
                      ValueCase{"CONVERT(varchar(19), '2010-01-05 13:14:15', 120)", "2010-01-05 13:14:15"},
                      ValueCase{"CONVERT(varchar, '2010-01-05 13:14:15', 120)", "2010-01-05 13:14:15"},
                      ValueCase{"CONVERT(char(7), '2010-01-05', 120)", "2010-01"},
                      ValueCase{"CONVERT(varchar(8), '2010-01-05 13:14:15', 112)", "20100105"},
                      ValueCase{"CONVERT(varchar(10), '2010-01-05 13:14:15', 111)", "2010/01/05"},
                      ValueCase{"CONVERT(varchar(8), '2010-01-05 13:14:15', 108)", "13:14:15"},
                      ValueCase{"CONVERT(nvarchar(23), '2010-01-05 13:14:15.250', 121)", "2010-01-05 13:14:15.250"},
                      ValueCase{"CONVERT(varchar(3), 12345)", "123"},
                      ValueCase{"CONVERT(varchar(max), 12345)", "12345"},
                      ValueCase{"CAST('abcdefghijklmnopqrstuvwxyz0123456789' AS varchar)",
                                "abcdefghijklmnopqrstuvwxyz0123"},
                      ValueCase{"CONVERT(int, '42')", "42"}, ValueCase{"CAST(-2.7 AS int)", "-2"},
                      ValueCase{"CAST(2.375 AS decimal(10,2))", "2.38"}, ValueCase{"CAST(2.5 AS numeric)", "3"},
                      ValueCase{"CAST('12.5' AS float) * 2", "25"}, ValueCase{"CONVERT(bit, 0.5)", "1"},
                      ValueCase{"CAST('2010-01-05' AS datetime)", "2010-01-05 00:00:00"},
                      ValueCase{"CONVERT(date, '2010-01-05 13:14:15', 120)", "2010-01-05"}));

// LEN ignores trailing blanks and counts characters, so '中文' gives 2. A negative length makes
// SPACE and RIGHT NULL. Addition and & share one level and go left to right, so 1 & 3 + 1 is (1 &
// 3) + 1 = 2, while SQLite on its own would read it as 1 & 4. '1' + 2 is numeric, giving 3. A
// pattern built with + still works in LIKE.
INSTANTIATE_TEST_SUITE_P(
    Strings, TranslatedValues,
    ::testing::Values(ValueCase{"ISNULL(NULL, 'x')", "x"}, ValueCase{"ISNULL('a', 'x')", "a"},
                      ValueCase{"LEN('ab  ')", "2"}, ValueCase{"LEN(N'中文')", "2"},
                      ValueCase{"SUBSTRING('abcdef', 2, 3)", "bcd"}, ValueCase{"LEFT('abcdef', 2)", "ab"},
                      ValueCase{"RIGHT('abcdef', 2)", "ef"}, ValueCase{"RIGHT('ab', 5)", "ab"},
                      ValueCase{"'[' + RIGHT('ab', 0) + ']'", "[]"}, ValueCase{"CHARINDEX('c', 'abcd')", "3"},
                      ValueCase{"'[' + SPACE(3) + ']'", "[   ]"}, ValueCase{"REPLICATE('ab', 3)", "ababab"},
                      ValueCase{"RIGHT(N'卫生院', 2)", "生院"}, ValueCase{"ISNULL(SPACE(-1), 'null')", "null"},
                      ValueCase{"'[' + REPLICATE('ab', -1) + ']'", "[]"}, ValueCase{"ISNULL(RIGHT('ab', -1), 'null')", "null"},
                      ValueCase{"'A' + 'B' + 'C'", "ABC"}, ValueCase{"'No.' + CONVERT(varchar(10), 5)", "No.5"},
                      ValueCase{"'1' + 2", "3"}, ValueCase{"'a' + CONVERT(varchar(3), 2 * 3)", "a6"},
                      ValueCase{"'a' + CAST(3 AS varchar(3)) + 'b'", "a3b"},
                      ValueCase{"'a' + UPPER('b') + LTRIM('  c')", "aBc"}, ValueCase{"('a' + 'b') + 'c'", "abc"},
                      ValueCase{"1 + 2", "3"}, ValueCase{"1 - 2 + 3", "2"}, ValueCase{"(1 & 3) + 1", "2"},
                      ValueCase{"1 & 3 + 1", "2"}, ValueCase{"CASE WHEN 'a%b' LIKE 'a[%]b' THEN 1 ELSE 0 END", "1"},
                      ValueCase{"CASE WHEN 'axb' LIKE 'a[%]b' THEN 1 ELSE 0 END", "0"},
                      ValueCase{"CASE WHEN 'a_b' LIKE 'a[_]%' THEN 1 ELSE 0 END", "1"},
                      ValueCase{"CASE WHEN 'a\\b[c' LIKE 'a\\b[[]%' THEN 1 ELSE 0 END", "1"},
                      ValueCase{"CASE WHEN 'ab' LIKE 'A' + '%' THEN 1 ELSE 0 END", "1"}));

// DATEDIFF counts boundaries crossed, not time elapsed: 23:00 to 01:00 the next day is 1 day, and
// .900 to the next second's .100 is 1 second. DATEADD of months clamps to the last day of the
// month, so 2010-01-31 plus one month is 2010-02-28, and a leap day plus a year is 2009-02-28.
// Fractions of a second are dropped, a date that cannot be read gives NULL, and time-only text
// takes the base date shown.
INSTANTIATE_TEST_SUITE_P(
    Dates, TranslatedValues,
    ::testing::Values(ValueCase{"year('2010-03-05')", "2010"}, ValueCase{"month('2010-03-05')", "3"},
                      ValueCase{"day('2010-03-05 23:59:59')", "5"}, ValueCase{"DATEPART(dw, '2010-01-03')", "1"},
                      ValueCase{"DATEPART(quarter, '2010-08-01')", "3"}, ValueCase{"datepart(hh, '2010-08-01 07:30')", "7"},
                      ValueCase{"datediff(day, '2010-01-30', '2010-03-01')", "30"},
                      ValueCase{"datediff(dd, '2010-01-01 23:00:00', '2010-01-02 01:00:00')", "1"},
                      ValueCase{"datediff(day, '2010-03-01', '2010-02-27')", "-2"},
                      ValueCase{"datediff(month, '2010-01-31', '2010-02-01')", "1"},
                      ValueCase{"datediff(year, '2009-12-31', '2010-01-01')", "1"},
                      ValueCase{"datediff(hour, '2010-01-01 10:59:59', '2010-01-01 11:00:00')", "1"},
                      ValueCase{"datediff(minute, '2010-01-01 10:00:59', '2010-01-01 10:02:00')", "2"},
                      ValueCase{"dateadd(day, 1, '2010-12-31')", "2011-01-01"},
                      ValueCase{"dateadd(dd, -1, '2010-03-01 08:00:00')", "2010-02-28 08:00:00"},
                      ValueCase{"dateadd(week, 2, '2010-01-01')", "2010-01-15"},
                      ValueCase{"dateadd(month, 1, '2010-01-31')", "2010-02-28"},
                      ValueCase{"dateadd(month, -1, '2010-03-31 10:00:00')", "2010-02-28 10:00:00"},
                      ValueCase{"dateadd(month, 13, '2010-01-15')", "2011-02-15"},
                      ValueCase{"dateadd(year, 1, '2008-02-29')", "2009-02-28"},
                      ValueCase{"dateadd(hour, 3, '2010-01-01 22:00:00')", "2010-01-02 01:00:00"},
                      ValueCase{"CONVERT(varchar(10), dateadd(day, 1, '2010-01-31'), 120)", "2010-02-01"},
                      ValueCase{"datediff(day, getdate(), dateadd(day, 3, getdate()))", "3"},
                      ValueCase{"datediff(day, CURRENT_TIMESTAMP, getdate())", "0"},
                      ValueCase{"datediff(quarter, '2010-03-31', '2010-04-01')", "1"},
                      ValueCase{"datediff(second, '2010-01-01 10:00:00.900', '2010-01-01 10:00:01.100')", "1"},
                      ValueCase{"datediff(day, '1969-12-31 23:00', '1970-01-01')", "1"},
                      ValueCase{"datediff(day, 2455197.5, '2010-01-02')", "1"},
                      ValueCase{"ISNULL(datediff(day, 'not a date', '2010-01-01'), -1)", "-1"},
                      ValueCase{"ISNULL(CONVERT(varchar(10), dateadd(day, NULL, '2010-01-01'), 120), 'null')", "null"},
                      ValueCase{"dateadd(second, 1, '2010-01-01 10:00:00.700')", "2010-01-01 10:00:01"},
                      ValueCase{"dateadd(minute, 90, '2010-01-01')", "2010-01-01 01:30:00"},
                      ValueCase{"dateadd(quarter, 1, '2010-11-30 08:09:10')", "2011-02-28 08:09:10"},
                      ValueCase{"dateadd(day, 1, '2010-01-01T23:30:00')", "2010-01-02 23:30:00"},
                      ValueCase{"dateadd(year, -2011, '2010-06-01')", "NULL"},
                      ValueCase{"dateadd(day, 1, '12:00')", "2000-01-02"}));

// ---------------------------------------------------------------------------
// The text produced.

struct TextCase {
    // tsql goes in, and sqlite is the exact text the translation must produce.
    const char *tsql;
    const char *sqlite;
};

void PrintTo(const TextCase &c, std::ostream *os)
{
    *os << c.tsql;
}

class TranslatedText : public ::testing::TestWithParam<TextCase> {};

TEST_P(TranslatedText, IsAsExpected)
{
    // Only the SQL text is compared; the parameter list is checked in the Parameters tests.
    EXPECT_EQ(translateToSqlite(GetParam().tsql).sql, GetParam().sqlite);
}

// + becomes || only where an operand is known to be text: a literal, a text function, or a CASE
// with a text branch. a + b and '1' + 2 stay numeric. Since || binds tighter than - in SQLite, 'a'
// + b - 1 gets parentheses. TOP moves to a LIMIT at the end of its own SELECT, in a subquery and
// in each statement. In a pattern held by a parameter, backslashes are doubled first, so the
// backslashes added by the later replacements are not doubled as well.
INSTANTIATE_TEST_SUITE_P(
    Rewrites, TranslatedText,
    ::testing::Values(
        TextCase{"select * from czyxx where czybm=:bm", "select * from czyxx where czybm=:bm"},
        TextCase{"select CONVERT(varchar(10), getdate(), 120) as datetime",
                 "select substr(strftime('%Y-%m-%d %H:%M:%S', datetime('now','localtime')), 1, 10) as datetime"},
        TextCase{"SELECT GetDate()", "SELECT datetime('now','localtime')"},
        TextCase{"select isnull(bndzfy, 0) from chfyjzxx", "select ifnull(bndzfy, 0) from chfyjzxx"},
        TextCase{"select len(xm), substring(xm, 1, 1) from chgrxx",
                 "select length(rtrim(xm)), substr(xm, 1, 1) from chgrxx"},
        TextCase{"select [ddmc], [a ]]b], [say \"hi\"] from [czyxx]",
                 "select \"ddmc\", \"a ]b\", \"say \"\"hi\"\"\" from \"czyxx\""},
        TextCase{"select N'中文', n'it''s'", "select '中文', 'it''s'"},
        TextCase{"select a + 'x' from t", "select a || 'x' from t"},
        TextCase{"select a + b, a + 1 from t", "select a + b, a + 1 from t"},
        TextCase{"select a + b + 'x' from t", "select a || b || 'x' from t"},
        TextCase{"select 'x' + :p from t", "select 'x' || :p from t"},
        TextCase{"select '1' + 2, a * 2 + 'x', len(a) + 'x' from t",
                 "select '1' + 2, a * 2 + 'x', length(rtrim(a)) + 'x' from t"},
        TextCase{"select case when a = 1 then 'x' + b else c + 'y' end + 'z' from t",
                 "select case when a = 1 then 'x' || b else c || 'y' end || 'z' from t"},
        TextCase{"select 'a' + b - 1 from t", "select ('a' || b) - 1 from t"},
        TextCase{"select a & b + c from t", "select (a & b) + c from t"},
        TextCase{"select convert(varchar(5), a) + '元' from t", "select substr(CAST(a AS TEXT), 1, 5) || '元' from t"},
        TextCase{"SELECT TOP 5 a FROM t ORDER BY a;", "SELECT a FROM t ORDER BY a LIMIT 5;"},
        TextCase{"select distinct top (:n) a from t -- last", "select distinct a from t LIMIT (:n)  "},
        TextCase{"select x from (select top 1 y from t order by y) q", "select x from (select y from t order by y LIMIT 1) q"},
        TextCase{"select top 1 a from t; select top 2 b from u", "select a from t LIMIT 1; select b from u LIMIT 2"},
        TextCase{"select 姓名 = xm, 'a b' = 1 from chgrxx", "select xm AS 姓名, 1 AS \"a b\" from chgrxx"},
        TextCase{"insert t (a) values (1)", "insert INTO t (a) values (1)"},
        TextCase{"delete t where a = 1", "delete FROM t where a = 1"},
        TextCase{"select a from t with (nolock) where b = 1", "select a from t where b = 1"},
        TextCase{"select a from t (NOLOCK)", "select a from t"},
        TextCase{"select x as limit, y as 数量 from t", "select x as \"limit\", y as 数量 from t"},
        TextCase{"select a from t where b !< 3 and c !> 4", "select a from t where b >= 3 and c <= 4"},
        TextCase{"select a from t where b like 'x[%]%'", "select a from t where b like 'x\\%%' ESCAPE '\\'"},
        TextCase{"select a from t where b like :p",
                 "select a from t where b like replace(replace(replace(replace(:p, '\\', '\\\\'), '[%]', '\\%'), "
                 "'[_]', '\\_'), '[[]', '[') ESCAPE '\\'"},
        TextCase{"select a from t where b like 'x%'", "select a from t where b like 'x%'"},
        TextCase{"select a from t where b like :p escape '!'", "select a from t where b like :p escape '!'"},
        TextCase{"select @@identity", "select last_insert_rowid()"}));

INSTANTIATE_TEST_SUITE_P(
    Untouched, TranslatedText,
    ::testing::Values(
        TextCase{"select 'getdate() :x -- /* [y] isnull(a,b)' from t", "select 'getdate() :x -- /* [y] isnull(a,b)' from t"},
        TextCase{"select \"getdate()\", \"top 5\" from t", "select \"getdate()\", \"top 5\" from t"},
        // Comments become blanks: the databases would not agree on where
        // they end.
        TextCase{"select a -- getdate() + 'x' :p [b]\r\nfrom t /* top 5 isnull( */", "select a  \r\nfrom t  "},
        TextCase{"select 1 /* outer /* inner */ still comment */", "select 1  "},
        TextCase{"update t set a = :a --\r where b = :b", "update t set a = :a  \r where b = :b"},
        TextCase{"select a from t where b like '%' and c::d", "select a from t where b like '%' and c::d"},
        TextCase{"select count(DISTINCT a.qt3) as 补偿人次 from mzhzxx a",
                 "select count(DISTINCT a.qt3) as 补偿人次 from mzhzxx a"},
        TextCase{"Select DISTINCT qt3 from mzhzxx \r\nwhere sfrq between :date1 and :date2 and tfbj=:tfbj\r\n",
                 "Select DISTINCT qt3 from mzhzxx \r\nwhere sfrq between :date1 and :date2 and tfbj=:tfbj\r\n"},
        TextCase{"select ckbh from ckdzxx where not ckbh=:bh order by jtxh",
                 "select ckbh from ckdzxx where not ckbh=:bh order by jtxh"}));

// ---------------------------------------------------------------------------
// Parameters.

TEST(Parameters, MarkersAreCanonicalAndListedOnceInOrder)
{
    // Every marker is lowered, so :BM and :bm become one SQLite parameter. The list holds each
    // canonical name once, in order of first appearance, with the spelling it first had: "BM", not
    // "bm".
    auto t = translateToSqlite("select * from t where a=:BM and b=:bm and c=:Date1 or d=:名字");
    EXPECT_EQ(t.sql, "select * from t where a=:bm and b=:bm and c=:date1 or d=:名字");
    EXPECT_EQ(t.parameters, (std::vector<std::string>{"BM", "Date1", "名字"}));
}

// A name stops only at a blank, comma, semicolon or ')', so ":p+1" is the name "p+1". A character
// a marker cannot hold becomes '$' with two hex digits, so '+' gives $2B and a blank gives $20.
// Quotes around a name are removed. Neither "::" nor a colon inside a literal or comment starts a
// parameter.
TEST(Parameters, NamesEndWhereTheClientEndsThem)
{
    struct Case {
        const char *tsql;
        std::vector<std::string> names;
        const char *sqlite;
    } cases[] = {
        {"values(:sfid,:nhzh)\r\n", {"sfid", "nhzh"}, "values(:sfid,:nhzh)\r\n"},
        {"where a=:x;", {"x"}, "where a=:x;"},
        // the client takes everything up to a blank, comma, semicolon or ")"
        {"where a=:p+1 and b=:q", {"p+1", "q"}, "where a=:p$2B1 and b=:q"},
        {"where a=:\"a b\" and c=:'d'", {"a b", "d"}, "where a=:a$20b and c=:d"},
        {"where a::b", {}, "where a::b"},
        {"where a = ':x' and b = \":y\" -- :z", {}, "where a = ':x' and b = \":y\"  "},
    };
    for (const Case &c : cases) {
        auto t = translateToSqlite(c.tsql);
        EXPECT_EQ(t.parameters, c.names) << c.tsql;
        EXPECT_EQ(t.sql, c.sqlite) << c.tsql;
    }
}

// '$' is itself encoded, so "a$20b" becomes "a$2420b" and cannot collide with the encoding of "a
// b". The '-' in "x-1" is encoded and the '_' in "x_1" is kept, so the two names stay apart.
TEST(Parameters, CanonicalNamesAreLowerCaseAndAlwaysValidMarkers)
{
    EXPECT_EQ(canonicalParamName("BM"), "bm");
    EXPECT_EQ(canonicalParamName("date_1"), "date_1");
    EXPECT_EQ(canonicalParamName("名字"), "名字");
    EXPECT_EQ(canonicalParamName("a b"), "a$20b");
    EXPECT_EQ(canonicalParamName("a$20b"), "a$2420b"); // never the same as "a b"
    EXPECT_NE(canonicalParamName("x-1"), canonicalParamName("x_1"));
}

// ---------------------------------------------------------------------------
// What cannot be translated.

TEST(Errors, ReportWhatAndWhere)
{
    // Only a part of each message is required. Positions count from 1 and point at where the
    // construct starts: the quote in "select 'abc" is column 8, and the N after two blanks on the
    // second line is column 3.
    struct Case {
        const char *tsql;
        const char *message; // a part of the message
    } cases[] = {
        {"select 'abc", "unterminated string literal (line 1, column 8)"},
        {"select 1,\r\n  N'abc", "unterminated string literal (line 2, column 3)"},
        {"select \"abc", "unterminated quoted name"},
        {"select [abc", "unterminated bracketed name"},
        {"select 1 /* a /* b */", "unterminated comment"},
        {"select (1", "unmatched '('"},
        {"select 1)", "unmatched ')'"},
        {"select ? from t", "unexpected character '?'"},
        {"select {fn now()}", "unexpected character '{'"},
        {"select @x", "variables such as @x are not supported"},
        {"select * from #tmp", "temporary tables"},
        {"select top 10 percent a from t", "PERCENT"},
        {"select top 1 with ties a from t order by a", "WITH TIES"},
        {"select top a from t", "TOP must be followed by"},
        {"select top 1 a from t union select b from u", "UNION"},
        {"update top (1) t set a = 1", "TOP is only supported in SELECT"},
        {"select convert(varchar(10), getdate(), 999)", "style 999"},
        {"select convert(varchar(10), getdate())", "needs a style"},
        {"select convert(varchar(10), getdate(), :s)", "style of CONVERT"},
        {"select convert(xml, a) from t", "conversion to xml"},
        {"select cast(a) from t", "CAST needs AS"},
        {"select getdate() + 1", "date arithmetic"},
        {"select dateadd(day, 1, getdate()) - 1", "date arithmetic"},
        {"select isnull(a) from t", "ISNULL takes 2 arguments, not 1"},
        {"select datediff(week, a, b) from t", "DATEDIFF of week"},
        {"select datediff(fortnight, a, b) from t", "needs a date part"},
        {"select charindex('a', b, 2) from t", "start position"},
        {"select a from t where b like '[a-c]%'", "character classes"},
        {"select a ^ b from t", "^ operator"},
        {"delete t from t join u on t.a = u.a", "second FROM"},
    };
    // A statement that translates without throwing is a failure. Any other exception type leaves
    // the test with an error.
    for (const Case &c : cases) {
        try {
            (void)translateToSqlite(c.tsql);
            ADD_FAILURE() << "no error for: " << c.tsql;
        } catch (const DialectError &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.tsql << "\n  " << e.what();
        }
    }
}

// isnull becomes coalesce, and the markers become positional, numbered in order: :je is $1 and
// :jtbh is $2. For PostgreSQL, round's value is cast to numeric and its digit count to integer.
// SQLite's round is left as it is. ROUND with no arguments or with three is rejected.
TEST(Translation, RoundOnPostgresWorksOnFloatsAndNumbers)
{
    // PostgreSQL rounds to decimals only a numeric, to an integer count.
    EXPECT_EQ(vvs::translateToPostgres("update chfyjzxx set bndzfy=round(isnull(bndzfy,0)+:je,2) where jtbh=:jtbh").sql,
              "update chfyjzxx set bndzfy=round(CAST(coalesce(bndzfy, 0)+$1 AS numeric), CAST(2 AS integer)) where jtbh=$2");
    EXPECT_EQ(vvs::translateToPostgres("select round(a) from t").sql, "select round(CAST(a AS numeric)) from t");
    EXPECT_EQ(translateToSqlite("select round(a, 2) from t").sql, "select round(a, 2) from t");
    for (const char *bad : {"select round() from t", "select round(a, 2, 1) from t"}) {
        try {
            (void)vvs::translateToPostgres(bad);
            ADD_FAILURE() << "no error for: " << bad;
        } catch (const DialectError &e) {
            EXPECT_NE(std::string(e.what()).find("ROUND takes"), std::string::npos) << e.what();
        }
    }
}

// One statement must not be able to exhaust the server's stack or memory.
TEST(Errors, NestingAndLengthAreBounded)
{
    // 100 nested parentheses, or 100 nested CASE expressions, must be rejected. The last line of
    // this test shows that 8 levels still translate.
    const std::string deep = "select " + std::string(100, '(') + "1" + std::string(100, ')');
    EXPECT_THROW((void)translateToSqlite(deep), DialectError);
    std::string cases = "select ";
    for (int i = 0; i < 100; ++i)
        cases += "case when a = 1 then ";
    cases += "1";
    for (int i = 0; i < 100; ++i)
        cases += " end";
    EXPECT_THROW((void)translateToSqlite(cases), DialectError);

    // The list is grown past kMaxStatementBytes by 1024 bytes and rejected. It is then cut to 1024
    // bytes under the limit and closed, and must be accepted.
    std::string many = "select a from t where a in (0";
    while (many.size() < vvs::kMaxStatementBytes + 1024)
        many += ", 123456789";
    many += ")";
    EXPECT_THROW((void)translateToSqlite(many), DialectError);
    many.resize(vvs::kMaxStatementBytes - 1024);
    many += ")";
    EXPECT_NO_THROW((void)translateToSqlite(many));

    // nesting as deep as real statements get is fine
    EXPECT_EQ(translateToSqlite("select ((((((((1))))))))").sql, "select ((((((((1))))))))");
}

// Functions that use an operand more than once in SQLite's terms would
// multiply the text at every level of nesting; the translation grows by a
// bounded factor whatever the nesting, and the nested result is right.
TEST(Errors, NestedDateAndTextFunctionsStayLinear)
{
    // (SQLite's parser takes about a dozen nested calls.)
    struct Case {
        // inner is wrapped depth times as open + inner + close. value is the result SQLite must
        // return.
        const char *open, *close, *inner;
        int depth;
        const char *value;
    };
    // Month steps from 2010-01-31 clamp to the 28th at February and stay there, giving 2011-01-28
    // after 12. Twelve day steps give 02-12. Each datediff level returns 1 plus the level inside
    // it, so six levels over "0" give 6. Each len(replicate) level likewise gives 1 plus the inner
    // value, so 1 becomes 7. Nested RIGHT keeps "def".
    const Case cases[] = {
        {"dateadd(month, 1, ", ")", "'2010-01-31'", 12, "2011-01-28"},
        {"dateadd(day, 1, ", ")", "'2010-01-31 10:00:00'", 12, "2010-02-12 10:00:00"},
        {"datediff(day, '2010-01-01', dateadd(day, 1 + ", ", '2010-01-01'))", "0", 6, "6"},
        {"right(", ", 3)", "'abcdef'", 12, "def"},
        {"len(replicate('a', 1 + ", "))", "1", 6, "7"},
    };
    SchemeDb db;
    for (const Case &c : cases) {
        std::string expr = c.inner;
        for (int depth = 0; depth < c.depth; ++depth)
            expr = c.open + expr + c.close;
        const std::string sql = "select " + expr;
        const std::string translated = translateToSqlite(sql).sql;
        // The translated text must stay under four times the length of the input, whatever the
        // depth, and the nested value must still come out right.
        EXPECT_LT(translated.size(), 4 * sql.size()) << translated;
        EXPECT_EQ(db.scalar(sql), c.value) << sql;
    }
}

} // namespace
