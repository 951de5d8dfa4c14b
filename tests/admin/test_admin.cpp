#include "admin/archive.h"
#include "admin/cli.h"
#include "admin/csv.h"
#include "admin/csvimport.h"
#include "admin/db.h"
#include "admin/demo.h"
#include "admin/institutions.h"
#include "admin/moneycheck.h"
#include "admin/schema.h"
#include "admin/settings.h"
#include "common/codepage.h"
#include "common/passwordhash.h"
#include "common/regioncode.h"
#include "tests/support/pgcluster.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

using namespace vvadmin;
namespace fs = std::filesystem;

namespace {

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("vvadmin_") + (info ? info->test_suite_name() : "suite") + "_"
                           + (info ? info->name() : "setup") + "_" + std::to_string(::getpid());
        for (char &c : name)
            if (c == '/')
                c = '_';
        path_ = fs::temp_directory_path() / name;
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

std::int64_t scalarInt(Database &db, const std::string &sql)
{
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.integer(0);
}

std::string scalarText(Database &db, const std::string &sql)
{
    auto st = db.prepare(sql);
    EXPECT_TRUE(st.step()) << sql;
    return st.text(0);
}

std::string writeFile(const TempDir &dir, const std::string &name, const std::string &text)
{
    std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Characters of a UTF-8 text.
std::size_t characters(const std::string &s)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); i += static_cast<std::size_t>(common::utf8SequenceLength(static_cast<unsigned char>(s[i]))))
        ++n;
    return n;
}

struct CliRun {
    int code;
    std::string out, err;
};

CliRun cli(std::vector<std::string> args, PasswordReader reader = {})
{
    std::ostringstream out, err;
    if (!reader)
        reader = [](const std::string &, bool) -> std::optional<std::string> { return std::nullopt; };
    int code = runCommandLine(args, out, err, reader);
    return {code, out.str(), err.str()};
}

// Runs a command line and checks its exit code and that its output and
// its errors hold the texts given.
void expectCli(const std::vector<std::string> &args, int code, const char *out, const char *err)
{
    CliRun r = cli(args);
    std::string joined;
    for (const auto &a : args)
        joined += a + " ";
    EXPECT_EQ(r.code, code) << joined << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(out), std::string::npos) << joined << "\n" << r.out;
    EXPECT_NE(r.err.find(err), std::string::npos) << joined << "\n" << r.err;
}

} // namespace

// ---------------------------------------------------------------- schema

TEST(Schema, InitCreatesEveryTableIndexAndTheSettingsRow)
{
    TempDir dir;
    Database db(dir.file("scheme.db"), Database::Mode::CreateIfMissing);
    InitReport r = initDatabase(db, "439901", common::kDefaultRegionKey);
    EXPECT_TRUE(r.settingsRowCreated);

    const std::set<std::string> expected = {"xtsz", "czyxx", "chgrxx", "chfyjzxx", "ckdzxx", "ypml",
                                            "mzsfxx", "mzhzxx", "ypps", "qhcun", "qhzhen"};
    std::set<std::string> tables;
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type='table'");
    while (st.step())
        tables.insert(st.text(0));
    std::set<std::string> withTrail = expected;
    withTrail.insert("vv_audit"); // the server's audit trail
    EXPECT_EQ(tables, withTrail);
    EXPECT_EQ(std::set<std::string>(r.createdTables.begin(), r.createdTables.end()), expected);

    // Every column the system reads is there with a type of its form.
    for (const auto &t : schemeTables()) {
        auto info = db.prepare("SELECT name, type FROM pragma_table_info(?1)");
        info.bind(1, t.name);
        std::map<std::string, std::string> declared;
        while (info.step())
            declared[info.text(0)] = info.text(1);
        for (const auto &c : t.columns)
            EXPECT_EQ(declared[c.name], c.declaredType()) << t.name << "." << c.name;
    }
    struct Typed {
        const char *table, *column, *type;
    } forms[] = {
        {"xtsz", "sfid", "INTEGER"},     {"xtsz", "psdh", "VARCHAR(12)"},   {"xtsz", "jtndfdbl", "FLOAT"},
        {"mzsfxx", "sfrq", "VARCHAR(10)"}, {"mzsfxx", "ypzje", "FLOAT"},      {"mzsfxx", "grndlj", "VARCHAR(30)"},
        {"mzhzxx", "tfbj", "INTEGER"},   {"chfyjzxx", "bndzfy", "FLOAT"},   {"czyxx", "qt1", "INTEGER"},
        {"ypml", "djbm", "INTEGER"},     {"ypps", "sqsj", "VARCHAR(8)"},    {"czyxx", "czybm", "VARCHAR(4)"},
    };
    for (const auto &f : forms) {
        auto info = db.prepare("SELECT type FROM pragma_table_info(?1) WHERE name = ?2");
        info.bind(1, f.table).bind(2, f.column);
        ASSERT_TRUE(info.step()) << f.table << "." << f.column;
        EXPECT_EQ(info.text(0), f.type) << f.table << "." << f.column;
    }

    EXPECT_EQ(db.count("xtsz"), 1);
    EXPECT_EQ(scalarText(db, "SELECT qt9 FROM xtsz"), "4.3");
    EXPECT_EQ(scalarInt(db, "SELECT sfid FROM xtsz"), 0);
    EXPECT_EQ(scalarText(db, "SELECT qt6 FROM xtsz"), "0");
    EXPECT_EQ(readRegionCode(db, common::kDefaultRegionKey), std::optional<std::string>("439901"));
    // A second settings row is refused.
    EXPECT_THROW(db.exec("INSERT INTO xtsz (qt9) VALUES ('x')"), AdminError);

    // Running init again changes nothing.
    InitReport again = initDatabase(db, "111111", common::kDefaultRegionKey);
    EXPECT_TRUE(again.createdTables.empty());
    EXPECT_FALSE(again.settingsRowCreated);
    EXPECT_EQ(readRegionCode(db, common::kDefaultRegionKey), std::optional<std::string>("439901"));
}

TEST(Schema, EveryLookUpOfTheClientUsesAnIndex)
{
    TempDir dir;
    Database db(dir.file("scheme.db"), Database::Mode::CreateIfMissing);
    initDatabase(db, "439901", common::kDefaultRegionKey);
    const char *lookUps[] = {
        "select dlmm,ddmc,ssc,qt1,ddlx,kyxbj from czyxx where czybm=?1",
        "select jtxh from ckdzxx where ckbh=?1",
        "update ckdzxx set ckbh=?1 where jtxh=?2",
        "select jtxh, ckbh from ckdzxx a, chgrxx b where a.qt2=b.jtbh and b.jtgx=?1 order by jtxh",
        "select nhzh,grbh,xm,xb,jtgx,jtbh,kyxbj from chgrxx where jtbh=?1",
        "select * from chfyjzxx where jtbh=?1",
        "select ssz from qhcun where qhdm=?1",
        "select * from mzhzxx where nhzh=?1 and sfid=?2 and czybm=?3 and tfbj=0",
        "select * from mzsfxx where nhzh=?1 and sfid=?2 and czybm=?3 and tfbj=0",
        "select * from mzsfxx where sfid=?1",
        "update mzhzxx set tfbj=1 where sfid=?1 and czybm=?2",
        "select * from mzhzxx where sfrq between ?1 and ?2 and czybm=?3 and tfbj=0 order by sfid",
        "select * from mzhzxx where sfrq between ?1 and ?2 and tfbj=0 and jtxh=?3",
        "select * from mzhzxx where sfrq between ?1 and ?2 and tfbj=0 and sszbm=?3",
        "select distinct qt3 from mzhzxx where sfrq between ?1 and ?2 and tfbj=0",
        "select ypbm, sum(ypsl) from mzsfxx where czybm=?1 and tfbj=0 and sfrq between ?2 and ?3 group by ypbm",
        "select * from ypml where bm like '1%' or py like 'A%' or mc1 like 'A%'",
        "select * from ypml where djbm=1 and bm like '1%' or djbm=1 and py like 'A%' or djbm=1 and mc1 like 'A%'",
        "select * from czyxx where czybm like '0%' or ddmc like 'A%' or czypym like 'A%'",
        "select * from qhzhen where dm like '4%' or mc like 'A%' or py like 'A%'",
        "select * from ypps where psdh=?1 and shbj=0",
        "select distinct psdh from ypps where shbj=0 order by psdh",
        "select psdh from ypps where jgdm=?1 and sqrq between ?2 and ?3",
        "select * from ypps where shrq between ?1 and ?2 and shbj=1",
    };
    for (const char *sql : lookUps) {
        auto st = db.prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
        std::string plan;
        while (st.step())
            plan += st.text(3) + "\n";
        std::istringstream lines(plan);
        std::string line;
        while (std::getline(lines, line))
            EXPECT_NE(line.rfind("SCAN ", 0), 0u) << sql << "\n" << plan;
    }
}

TEST(Schema, ExistingTableWithoutANeededColumnIsAnError)
{
    TempDir dir;
    Database db(dir.file("scheme.db"), Database::Mode::CreateIfMissing);
    db.exec("CREATE TABLE czyxx (czybm VARCHAR(4), ddmc VARCHAR(60))");
    try {
        initDatabase(db, "439901", common::kDefaultRegionKey);
        FAIL() << "init accepted a czyxx without dlmm";
    } catch (const AdminError &e) {
        EXPECT_NE(std::string(e.what()).find("dlmm"), std::string::npos) << e.what();
    }
    // Nothing of the failed init stays.
    EXPECT_FALSE(db.tableExists("xtsz"));
}

// ---------------------------------------------------------------- settings

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        db = std::make_unique<Database>(dir.file("scheme.db"), Database::Mode::CreateIfMissing);
        initDatabase(*db, "439901", common::kDefaultRegionKey);
    }
    TempDir dir;
    std::unique_ptr<Database> db;
};

TEST_F(SettingsTest, AssignmentsAreCheckedAndRefusedAsAWhole)
{
    struct Case {
        std::vector<std::pair<std::string, std::string>> set;
        const char *refusal; // nullptr = accepted
    } cases[] = {
        {{{"qt6", "1"}, {"jtndfdbl", "25.5"}, {"gbnr", "通知内容"}}, nullptr},
        {{{"pic1", "file:///srv/banner.html"}, {"pic2", ""}, {"qt1", "https://example.org/help"}}, nullptr},
        {{{"psdh", "202503150007"}, {"sfid", "1200"}}, nullptr},
        {{{"QT2", "123456"}}, nullptr}, // column names without regard to case
        {{{"qt6", "2"}}, "must be 0 or 1"},
        {{{"sygb", "yes"}}, "must be 0 or 1"},
        {{{"nosuch", "1"}}, "no such column"},
        {{{"jtndfdbl", "abc"}}, "must be a number"},
        {{{"jtndfdbl", "-1"}}, "must be a number"},
        {{{"wsybxbl", "1.5"}}, "ratio"},
        {{{"sfid", "1.5"}}, "whole number"},
        {{{"psdh", "20250315"}}, "12 digits"},
        {{{"psdh", "202513010001"}}, "12 digits"},
        {{{"pic1", "banner.html"}}, "web address"},
        {{{"qt9", ""}}, "must not be empty"},
        {{{"qt11", "ABCD"}}, "region=CODE"},
        {{{"region", "43a901"}}, "2 to 12 digits"},
        {{{"qt2", std::string(60, '9')}}, "too long"},
        {{{"gbnr", "\xF0\x9F\x98\x80"}}, "GBK"},
        // One bad assignment keeps the good one from being applied.
        {{{"qt3", "0745-1"}, {"qt6", "x"}}, "must be 0 or 1"},
    };
    for (const auto &c : cases) {
        std::string before = scalarText(*db, "SELECT qt3 || '|' || qt6 || '|' || jtndfdbl FROM xtsz");
        if (!c.refusal) {
            EXPECT_NO_THROW(applySettings(*db, c.set, common::kDefaultRegionKey)) << c.set[0].first;
            continue;
        }
        try {
            applySettings(*db, c.set, common::kDefaultRegionKey);
            ADD_FAILURE() << "accepted " << c.set.back().first << "=" << c.set.back().second;
        } catch (const AdminError &e) {
            EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
        }
        EXPECT_EQ(scalarText(*db, "SELECT qt3 || '|' || qt6 || '|' || jtndfdbl FROM xtsz"), before);
    }
    EXPECT_EQ(scalarText(*db, "SELECT qt2 FROM xtsz"), "123456");
    EXPECT_EQ(scalarInt(*db, "SELECT sfid FROM xtsz"), 1200);
    auto amount = db->prepare("SELECT jtndfdbl, typeof(jtndfdbl) FROM xtsz");
    ASSERT_TRUE(amount.step());
    EXPECT_DOUBLE_EQ(amount.real(0), 25.5);
    EXPECT_EQ(amount.text(1), "real");
}

TEST_F(SettingsTest, RegionIsStoredScrambledWithTheKey)
{
    applySettings(*db, {{"region", "510122"}}, "Other1");
    std::string stored = scalarText(*db, "SELECT qt11 FROM xtsz");
    EXPECT_EQ(stored.find("510122"), std::string::npos);
    EXPECT_EQ(common::descrambleRegionCode(stored, "Other1"), std::optional<std::string>("510122"));
    EXPECT_EQ(readRegionCode(*db, "Other1"), std::optional<std::string>("510122"));
    EXPECT_NE(readRegionCode(*db, common::kDefaultRegionKey), std::optional<std::string>("510122"));

    auto shown = showSettings(*db, "Other1");
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), (std::pair<std::string, std::string>("region", "510122")));
    EXPECT_EQ(showSettings(*db, common::kDefaultRegionKey).back().second.front(), '(');
}

TEST_F(SettingsTest, RiskyChangesAreAllowedWithAWarning)
{
    applySettings(*db, {{"sfid", "50"}}, common::kDefaultRegionKey);
    auto w = applySettings(*db, {{"sfid", "10"}, {"qt9", "4.4"}}, common::kDefaultRegionKey);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_NE(w[0].find("issued again"), std::string::npos);
    EXPECT_NE(w[1].find("refuse"), std::string::npos);

    db->exec("INSERT INTO chfyjzxx (jtbh, jzzfy) VALUES ('4399011012010001', 0)");
    db->exec("INSERT INTO chgrxx (nhzh, grbh, xm, xb, jtgx, jtbh) VALUES "
             "('101201000101', '439901101201000101', '王伟', '男', '本人或户主', '4399011012010001')");
    w = applySettings(*db, {{"region", "439902"}}, common::kDefaultRegionKey);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("1 participant"), std::string::npos) << w[0];
}

// ---------------------------------------------------------------- passwords

TEST_F(SettingsTest, PasswordsAreStoredHashed)
{
    db->exec("INSERT INTO qhzhen (dm, mc) VALUES ('439901101', '城关镇');"
             "INSERT INTO qhcun (qhdm, ssz) VALUES ('439901101201', '439901101');"
             "INSERT INTO czyxx (czybm, dlmm, ddmc, ssc, ddlx) VALUES ('0101', 'old', '东门村卫生室', '439901101201', '2')");
    setInstitutionPassword(*db, "0101", "新密码 abc");
    std::string stored = scalarText(*db, "SELECT dlmm FROM czyxx WHERE czybm='0101'");
    EXPECT_TRUE(common::isPasswordHash(stored)) << stored;
    EXPECT_TRUE(common::verifyPassword(stored, "新密码 abc"));
    EXPECT_FALSE(common::verifyPassword(stored, "old"));

    struct Bad {
        const char *code, *password, *reason;
    } bad[] = {
        {"0102", "secret", "no institution"},
        {"01a1", "secret", "1 to 4 digits"},
        {"01011", "secret", "1 to 4 digits"},
        {"0101", "", "empty"},
        {"0101", " secret", "blank"},
        {"0101", "secret\t", "blank"},
        {"0101", "sec\x01ret", "control"},
    };
    for (const auto &b : bad) {
        try {
            setInstitutionPassword(*db, b.code, b.password);
            ADD_FAILURE() << b.code << " / " << b.password;
        } catch (const AdminError &e) {
            EXPECT_NE(std::string(e.what()).find(b.reason), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(scalarText(*db, "SELECT dlmm FROM czyxx WHERE czybm='0101'"), stored);
}

// ---------------------------------------------------------------- archive

TEST_F(SettingsTest, ArchiveCopiesExactlyTheYearsSlipSummaries)
{
    auto slip = db->prepare("INSERT INTO mzhzxx (sfid, czybm, nhzh, sfrq, ypzje, ypbcje, tfbj, qt3) "
                            "VALUES (?1, '0101', '101201000101', ?2, 10.5, 10.5, 0, '0101' || ?1)");
    const char *slips[][2] = {
        {"01010000001", "2023-12-31"}, {"01010000002", "2024-01-01"}, {"01010000003", "2024-06-15"},
        {"01010000004", "2024-12-31"}, {"01010000005", "2025-01-01"},
    };
    for (const auto &s : slips) {
        slip.bind(1, s[0]).bind(2, s[1]);
        slip.run();
    }
    ArchiveResult r = archiveYear(*db, 2024);
    EXPECT_EQ(r.table, "mzhzxx2024");
    EXPECT_TRUE(r.tableCreated);
    EXPECT_EQ(r.copied, 3);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx2024"), 3);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx2024 WHERE sfrq NOT LIKE '2024-%'"), 0);
    EXPECT_EQ(db->tableColumns("mzhzxx2024"), db->tableColumns("mzhzxx"));
    EXPECT_EQ(db->count("mzhzxx"), 5); // the summaries stay where they are

    // A refund after archiving is carried over by archiving again, without duplicates.
    db->exec("UPDATE mzhzxx SET tfbj = 1 WHERE sfid = '01010000003'");
    r = archiveYear(*db, 2024);
    EXPECT_FALSE(r.tableCreated);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx2024"), 3);
    EXPECT_EQ(scalarInt(*db, "SELECT tfbj FROM mzhzxx2024 WHERE sfid = '01010000003'"), 1);

    EXPECT_EQ(archiveYear(*db, 2022).copied, 0);
    EXPECT_TRUE(db->tableExists("mzhzxx2022"));

    for (const char *year : {"24", "02024", "abcd", "1899", "3000", ""})
        EXPECT_THROW(parseArchiveYear(year), AdminError) << year;
    EXPECT_EQ(parseArchiveYear("2024"), 2024);
}

// ---------------------------------------------------------------- CSV

TEST(Csv, ParsesQuotedFieldsLineEndsAndReportsStartLines)
{
    std::vector<CsvProblem> problems;
    auto recs = parseCsv("\xEF\xBB\xBF"
                         "a,b,c\r\n"
                         "\"x, y\",\"say \"\"hi\"\"\",\r\n"
                         "\n"
                         "\"two\nlines\",2,3\n"
                         "last,row,\"\"",
                         problems);
    EXPECT_TRUE(problems.empty());
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0].fields, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(recs[1].fields, (std::vector<std::string>{"x, y", "say \"hi\"", ""}));
    EXPECT_EQ(recs[2].line, 4);
    EXPECT_EQ(recs[2].fields[0], "two\nlines");
    EXPECT_EQ(recs[3].line, 6);
    EXPECT_EQ(recs[3].fields, (std::vector<std::string>{"last", "row", ""}));

    struct Bad {
        const char *text;
        int line;
    } bad[] = {
        {"a,b\nx\"y,z\n", 2},
        {"a,b\n\"x\"y,z\n", 2},
        {"a,b\nok,1\n\"open,2\n", 3},
    };
    for (const auto &b : bad) {
        problems.clear();
        parseCsv(b.text, problems);
        ASSERT_EQ(problems.size(), 1u) << b.text;
        EXPECT_EQ(problems[0].line, b.line) << b.text;
    }
}

class ImportTest : public SettingsTest {
protected:
    void SetUp() override
    {
        SettingsTest::SetUp();
        db->exec("INSERT INTO qhzhen (dm, mc, py) VALUES ('439901101', '城关镇', 'CGZ');"
                 "INSERT INTO qhcun (qhdm, ssz, mc) VALUES ('439901101201', '439901101', '东门村')");
    }

    ImportResult import(ImportKind kind, const std::string &text)
    {
        return importCsvText(*db, kind, text, "in.csv", common::kDefaultRegionKey);
    }

    // Expects the import to be refused; returns the problem lines.
    std::vector<std::string> refused(ImportKind kind, const std::string &text)
    {
        try {
            import(kind, text);
        } catch (const ImportError &e) {
            return e.lines();
        }
        ADD_FAILURE() << "import accepted:\n" << text;
        return {};
    }

    void families(const std::string &rows) { import(ImportKind::Families, "jtbh,jzzfy,bndzfy,ckbh\n" + rows); }
};

TEST_F(ImportTest, GoodFilesOfEveryKindAreImported)
{
    auto r = import(ImportKind::Families, "jtxh,jzzfy,bndzfy,ckbh\n"
                                          "1012010001,35.5,,30000001\n"
                                          "\"1012010002\",0,12.5,\n");
    EXPECT_EQ(r.rows, 2);
    EXPECT_EQ(r.cardRowsAdded, 2);
    EXPECT_EQ(scalarText(*db, "SELECT qt2 || '/' || ckbh FROM ckdzxx WHERE jtxh='1012010001'"), "4399011012010001/30000001");
    EXPECT_EQ(scalarText(*db, "SELECT ckbh FROM ckdzxx WHERE jtxh='1012010002'"), "0");
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM chfyjzxx WHERE bndzfy IS NULL"), 1);

    r = import(ImportKind::Participants, "NHZH, grbh, xm, xb, jtgx, jtbh\n"
                                         "101201000101,439901101201000101,王建国,男,本人或户主,4399011012010001\n"
                                         "101201000102,439901101201000102,李秀英,女,配偶,4399011012010001\n"
                                         "101201000201,439901101201000201,张芳,女,本人或户主,4399011012010002\n");
    EXPECT_EQ(r.rows, 3);
    EXPECT_EQ(scalarText(*db, "SELECT kyxbj FROM chgrxx WHERE nhzh='101201000102'"), "0");

    // Swapping two cards in one file is fine.
    import(ImportKind::Cards, "jtxh,ckbh\n1012010002,30000001\n1012010001,30000002\n");
    EXPECT_EQ(scalarText(*db, "SELECT ckbh FROM ckdzxx WHERE jtxh='1012010001'"), "30000002");
    EXPECT_EQ(scalarText(*db, "SELECT ckbh FROM ckdzxx WHERE jtxh='1012010002'"), "30000001");

    r = import(ImportKind::Catalogue, "bm,mc1,gg,dw,jx,py,xj,djbm\n"
                                      "100001,阿莫西林胶囊,0.25g*24粒,盒,胶囊剂,amxljn,6.5,1\n"
                                      "900001,一般诊疗费,,次,诊疗项目,YBZLF,,\n");
    EXPECT_EQ(r.rows, 2);
    EXPECT_EQ(scalarText(*db, "SELECT py FROM ypml WHERE bm='100001'"), "AMXLJN");
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM ypml WHERE bm='900001' AND gg IS NULL AND xj=0 AND djbm=0"), 1);

    r = import(ImportKind::Institutions, "czybm,ddmc,ssc,ddlx,dlmm,czypym\n0101,东门村卫生室,439901101201,2,pass01,DMCWSS\n");
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(scalarInt(*db, "SELECT qt1 FROM czyxx WHERE czybm='0101'"), 0);
    EXPECT_TRUE(common::verifyPassword(scalarText(*db, "SELECT dlmm FROM czyxx WHERE czybm='0101'"), "pass01"));
    EXPECT_TRUE(common::isPasswordHash(scalarText(*db, "SELECT dlmm FROM czyxx WHERE czybm='0101'")));
}

TEST_F(ImportTest, ABadLineRefusesTheWholeFileWithItsLineNumber)
{
    families("4399011012010001,10,,\n4399011012010002,10,,\n");
    db->exec("INSERT INTO chgrxx (nhzh, grbh, xm, xb, jtgx, jtbh) VALUES "
             "('101201000201', '439901101201000201', '张芳', '女', '本人或户主', '4399011012010002')");
    const std::string head = "nhzh,grbh,xm,xb,jtgx,jtbh\n";
    const std::string good = "101201000101,439901101201000101,王建国,男,本人或户主,4399011012010001\n";
    std::vector<std::string> lines;
    struct Case {
        std::string rows; // after the header and the good line (which is line 2)
        int line;
        const char *reason;
    } cases[] = {
        {"10120100010,439901101201000102,李秀英,女,配偶,4399011012010001\n", 3, "12 digits"},
        {"101201000101,439901101201000199,李秀英,女,配偶,4399011012010001\n", 3, "appears already on line 2"},
        {"101201000201,439901101201000199,李秀英,女,配偶,4399011012010002\n", 3, "already in the database"},
        {"101201000102,439901101201000201,李秀英,女,配偶,4399011012010001\n", 3, "already in the database"},
        {"101201000102,439901101201000102,李秀英,F,配偶,4399011012010001\n", 3, "男 or 女"},
        {"101201000102,439901101201000102,,女,配偶,4399011012010001\n", 3, "xm is empty"},
        {"101201000102,439901101201000102,李秀英,女,配偶,4399021012010001\n", 3, "not the region code"},
        {"101201000102,439901101201000102,李秀英,女,配偶,4399011012010009\n", 3, "import the families first"},
        {"101201000102,439901101201000102,李秀英,女,本人或户主,4399011012010001\n", 3, "household head already on line 2"},
        {"101201000202,439901101201000202,张强,男,本人或户主,4399011012010002\n", 3, "already has a household head"},
        {"101201000102,439901101201000102,李秀英,女,配偶,4399011012010001,extra\n", 3, "fields"},
        {"\n\n101201000102,439901101201000102,\"李秀英,女,配偶,4399011012010001\n", 5, "not closed"},
        {"101201000102,439901101201000102,李秀英,女,配偶,4399011012010001,\n", 3, "fields"},
        {"101201000102,439901101201000102,李\xF0\x9F\x98\x80,女,配偶,4399011012010001\n", 3, "GBK"},
    };
    for (const auto &c : cases) {
        lines = refused(ImportKind::Participants, head + good + c.rows);
        std::string prefix = "in.csv:" + std::to_string(c.line) + ": ";
        bool found = false;
        for (const auto &l : lines)
            found = found || (l.rfind(prefix, 0) == 0 && l.find(c.reason) != std::string::npos);
        EXPECT_TRUE(found) << "expected " << prefix << "..." << c.reason << " for\n" << c.rows << "got:\n"
                           << [&] {
                                  std::string s;
                                  for (const auto &l : lines)
                                      s += l + "\n";
                                  return s;
                              }();
        // The good line was not imported either.
        EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM chgrxx"), 1);
    }

    // A file saved in GBK is recognised as such, at its first non-UTF-8 line.
    lines = refused(ImportKind::Participants, common::utf8ToGbk(head + good));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("in.csv:2: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("GBK"), std::string::npos) << lines[0];

    // A family whose only member is not the head: reported at its first line.
    lines = refused(ImportKind::Participants, head + "101201000102,439901101201000102,李秀英,女,配偶,4399011012010001\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("in.csv:2: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("no household head"), std::string::npos) << lines[0];
}

TEST_F(ImportTest, HeaderProblemsAndCrossChecksOfTheOtherKinds)
{
    families("4399011012010001,10,,30000001\n4399011012010002,10,,\n");
    struct Case {
        ImportKind kind;
        std::string text;
        const char *reason;
    } cases[] = {
        {ImportKind::Participants, "nhzh,grbh,xm,xb,jtbh\n", "lacks the required column jtgx"},
        {ImportKind::Participants, "nhzh,grbh,xm,xb,jtgx,jtbh,age\n", "unknown column \"age\""},
        {ImportKind::Families, "jtbh,jtxh,jzzfy\n", "either as jtbh or as jtxh"},
        {ImportKind::Families, "jtbh,jzzfy,jzzfy\n", "appears twice"},
        {ImportKind::Families, "jtbh,jzzfy\n", "no data lines"},
        {ImportKind::Families, "", "no header"},
        {ImportKind::Families, "jtbh,jzzfy\n4399011012010001,5\n", "already has an account row"},
        {ImportKind::Families, "jtbh,jzzfy\n4399011012010003,-5\n", "amount of 0 or more"},
        {ImportKind::Families, "jtbh,jzzfy\n4399011012010003,abc\n", "amount of 0 or more"},
        {ImportKind::Families, "jtbh,jzzfy\n4399011012010003,12.345\n", "at most two decimals"},
        {ImportKind::Families, "jtbh,jzzfy,ckbh\n4399011012010003,5,30000001\n", "belongs to another family"},
        {ImportKind::Families, "jtbh,jzzfy,ckbh\n4399011012010003,5,12345\n", "6 to 20 digits"},
        {ImportKind::Families, "jtbh,jzzfy\n4399011012010003,5\n4399011012010003,6\n", "appears already on line 2"},
        {ImportKind::Cards, "jtxh,ckbh\n1012010002,30000001\n", "would also belong to family 1012010001"},
        {ImportKind::Cards, "jtxh,ckbh\n1012010009,30000009\n", "no card-mapping row"},
        {ImportKind::Cards, "jtxh,ckbh\n101201000,30000009\n", "10 digits"},
        {ImportKind::Cards, "jtxh,ckbh\n1012010002,3000000A\n", "6 to 20 digits"},
        {ImportKind::Cards, "jtxh,ckbh\n1012010002,30000005\n1012010001,30000005\n", "would also belong"},
        {ImportKind::Catalogue, "bm,mc1,xj\n100001,阿莫西林胶囊,-1\n", "amount of 0 or more"},
        {ImportKind::Catalogue, "bm,mc1,djbm\n100001,阿莫西林胶囊,2\n", "djbm must be 0 or 1"},
        {ImportKind::Catalogue, "bm,mc1,py\n100001,阿莫西林胶囊,AM-X\n", "letters and digits"},
        {ImportKind::Catalogue, "bm,mc1\n10 01,阿莫西林胶囊\n", "must not hold blanks"},
        {ImportKind::Catalogue, "bm,mc1\n100001,\n", "mc1 is empty"},
        {ImportKind::Institutions, "czybm,ddmc,ssc,ddlx,dlmm\n0101,卫生室,439901101299,2,pw\n", "import the villages first"},
        {ImportKind::Institutions, "czybm,ddmc,ssc,ddlx,dlmm\n0101,卫生室,439901101201,5,pw\n", "role ddlx"},
        {ImportKind::Institutions, "czybm,ddmc,ssc,ddlx,dlmm\n0101,卫生室,439901101201,2,\n", "password dlmm"},
        {ImportKind::Villages, "qhdm,ssz\n439901101202,439901199\n", "import the townships first"},
        {ImportKind::Townships, "dm,mc\n439901101,城关镇\n", "already in the database"},
    };
    std::int64_t families = db->count("chfyjzxx"), cards = db->count("ckdzxx");
    for (const auto &c : cases) {
        auto lines = refused(c.kind, c.text);
        bool found = false;
        for (const auto &l : lines)
            found = found || l.find(c.reason) != std::string::npos;
        EXPECT_TRUE(found) << c.text << "\nwanted: " << c.reason << "\ngot: " << (lines.empty() ? "" : lines[0]);
    }
    EXPECT_EQ(db->count("chfyjzxx"), families);
    EXPECT_EQ(db->count("ckdzxx"), cards);
    EXPECT_EQ(scalarText(*db, "SELECT ckbh FROM ckdzxx WHERE jtxh='1012010002'"), "0");
}

// ---------------------------------------------------------------- demo

class DemoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        db = new Database(dir->file("demo.db"), Database::Mode::CreateIfMissing);
        DemoOptions o;
        o.seed = 7;
        o.today = common::Date{2025, 3, 15};
        summary = new DemoSummary(fillDemo(*db, o));
    }
    static void TearDownTestSuite()
    {
        delete summary;
        delete db;
        delete dir;
    }
    static TempDir *dir;
    static Database *db;
    static DemoSummary *summary;
};
TempDir *DemoTest::dir = nullptr;
Database *DemoTest::db = nullptr;
DemoSummary *DemoTest::summary = nullptr;

TEST_F(DemoTest, EveryRoleHasInstitutionsThatLogInWithThePrintedPassword)
{
    ASSERT_EQ(summary->logins.size(), 4u);
    const char *roles[] = {"0", "1", "2", "3"};
    for (std::size_t i = 0; i < 4; ++i) {
        const DemoLogin &l = summary->logins[i];
        EXPECT_EQ(l.roleType, roles[i]);
        ASSERT_FALSE(l.codes.empty()) << l.roleName;
        EXPECT_GE(l.password.size(), 8u);
        for (const auto &code : l.codes) {
            auto st = db->prepare("SELECT dlmm, ddlx, kyxbj, qt4, qt1 FROM czyxx WHERE czybm = ?1");
            st.bind(1, code);
            ASSERT_TRUE(st.step()) << code;
            EXPECT_TRUE(common::isPasswordHash(st.text(0))) << code;
            EXPECT_TRUE(common::verifyPassword(st.text(0), l.password)) << code;
            EXPECT_EQ(st.text(1), l.roleType) << code;
            EXPECT_EQ(st.text(2), "1");
            EXPECT_EQ(st.text(3), "1");
            EXPECT_EQ(st.integer(4), l.roleType == "2" ? 0 : 1) << code;
            EXPECT_EQ(code.size(), 4u);
        }
        std::string printed = describeDemo(*summary);
        EXPECT_NE(printed.find("role " + l.roleType), std::string::npos);
        EXPECT_NE(printed.find(l.password), std::string::npos);
    }
    EXPECT_GE(summary->logins[2].codes.size(), 20u); // a clinic per village
    // Every institution's village and township exist.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM czyxx LEFT JOIN qhcun ON ssc = qhdm "
                             "LEFT JOIN qhzhen ON ssz = dm WHERE dm IS NULL"),
              0);
}

TEST_F(DemoTest, FamiliesMembersCardsAndAccountsAreConsistent)
{
    EXPECT_GE(summary->families, 200);
    EXPECT_EQ(readRegionCode(*db, common::kDefaultRegionKey), std::optional<std::string>(summary->regionCode));
    const std::string region = summary->regionCode;
    // Exactly one household head per family.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM (SELECT jtbh FROM chgrxx GROUP BY jtbh "
                             "HAVING sum(jtgx = '本人或户主') <> 1)"),
              0);
    EXPECT_EQ(scalarInt(*db, "SELECT count(DISTINCT jtbh) FROM chgrxx"), summary->families);
    // Every family has its account row and its card row, keyed alike.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM (SELECT DISTINCT jtbh FROM chgrxx) p "
                             "LEFT JOIN chfyjzxx a USING (jtbh) LEFT JOIN ckdzxx c ON c.qt2 = p.jtbh "
                             "WHERE a.jtbh IS NULL OR c.jtxh IS NULL"),
              0);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM ckdzxx WHERE qt2 <> '" + region + "' || jtxh OR length(jtxh) <> 10"), 0);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM chgrxx WHERE substr(jtbh, 1, " + std::to_string(region.size())
                                 + ") <> '" + region + "' OR length(nhzh) <> 12 OR xb NOT IN ('男', '女')"),
              0);
    // Cards: mostly mapped, the rest "0", each at least 6 digits.
    std::int64_t unmapped = scalarInt(*db, "SELECT count(*) FROM ckdzxx WHERE ckbh = '0'");
    EXPECT_GT(unmapped, 0);
    EXPECT_EQ(db->count("ckdzxx") - unmapped, summary->mappedCards);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM ckdzxx WHERE ckbh <> '0' AND length(ckbh) < 6"), 0);
    // Carry-over everywhere, some use this year, and NULL for some families without use.
    EXPECT_GT(scalarInt(*db, "SELECT count(*) FROM chfyjzxx WHERE jzzfy > 0"), 0);
    EXPECT_GT(scalarInt(*db, "SELECT count(*) FROM chfyjzxx WHERE bndzfy > 0"), 0);
    EXPECT_GT(scalarInt(*db, "SELECT count(*) FROM chfyjzxx WHERE bndzfy IS NULL"), 0);
}

TEST_F(DemoTest, SlipsAddUpAndRefundsAreFlaggedOnTheSummaryOnly)
{
    EXPECT_GT(summary->slips, 300);
    EXPECT_GT(summary->refundedSlips, 0);
    EXPECT_LT(summary->refundedSlips, summary->slips / 5);
    EXPECT_EQ(db->count("mzhzxx"), summary->slips);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx WHERE tfbj = 1"), summary->refundedSlips);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzsfxx WHERE tfbj <> 0"), 0);

    // Each summary equals the sum of its lines; the lines repeat the summary's values.
    auto st = db->prepare(
        "SELECT h.sfid, h.ypzje, h.ypbcje, sum(l.ypzje), sum(l.ypbcje), count(l.sfid), "
        "sum(l.nhzh <> h.nhzh OR l.jtxh <> h.jtxh OR l.sfrq <> h.sfrq OR l.qt3 <> h.qt3 OR l.grndlj <> h.grndlj "
        "    OR l.jtndlj <> h.jtndlj OR l.sfnd <> substr(h.sfrq, 1, 4) OR l.qt1 <> h.qt1), "
        "sum(abs(l.ypzje - round(l.ypdj * l.ypsl, 2)) > 0.001), sum(l.ypbcje > l.ypzje + 0.001) "
        "FROM mzhzxx h LEFT JOIN mzsfxx l ON l.sfid = h.sfid AND l.czybm = h.czybm GROUP BY h.sfid, h.czybm");
    int n = 0;
    while (st.step()) {
        ++n;
        std::string sfid = st.text(0);
        EXPECT_GT(st.integer(5), 0) << sfid;
        EXPECT_NEAR(st.real(1), st.real(3), 0.005) << sfid;
        EXPECT_NEAR(st.real(2), st.real(4), 0.005) << sfid;
        EXPECT_EQ(st.integer(6), 0) << sfid;
        EXPECT_EQ(st.integer(7), 0) << sfid;
        EXPECT_EQ(st.integer(8), 0) << sfid;
    }
    EXPECT_EQ(n, summary->slips);

    // Slip numbers: institution code and a 7-digit sequence, the counter at the last one issued.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx WHERE substr(sfid, 1, 4) <> czybm OR length(sfid) <> 11 "
                             "OR qt3 <> czybm || sfid"),
              0);
    EXPECT_EQ(scalarInt(*db, "SELECT max(CAST(substr(sfid, 5) AS INTEGER)) FROM mzhzxx"),
              scalarInt(*db, "SELECT sfid FROM xtsz"));
    // Village and township codes and the level copy the settling institution's.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx h JOIN czyxx c ON c.czybm = h.czybm "
                             "JOIN qhcun v ON v.qhdm = c.ssc WHERE h.sscbm <> c.ssc OR h.sszbm <> v.ssz OR h.qt1 <> c.qt1"),
              0);
    // Village clinics dispense only their items, within the price limits.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzsfxx l JOIN czyxx c ON c.czybm = l.czybm "
                             "JOIN ypml m ON m.bm = l.ypbm WHERE c.ddlx = '2' AND (m.djbm <> 1 OR (m.xj > 0 AND l.ypdj > m.xj))"),
              0);
    // Only institutions that settle have slips.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx h JOIN czyxx c ON c.czybm = h.czybm WHERE c.ddlx NOT IN ('1', '2')"), 0);
}

TEST_F(DemoTest, FamilyAccountsAgreeWithTheSlipsOfThisYear)
{
    // bndzfy is what the unrefunded slips of this year paid, and never more than the account held.
    auto st = db->prepare(
        "SELECT a.jtbh, ifnull(a.bndzfy, 0), a.jzzfy, "
        "  (SELECT ifnull(sum(ypbcje), 0) FROM mzhzxx h WHERE h.jtxh = a.jtbh AND h.tfbj = 0 AND h.sfrq >= '2025-01-01'), "
        "  (SELECT count(*) FROM chgrxx p WHERE p.jtbh = a.jtbh) "
        "FROM chfyjzxx a");
    int families = 0;
    while (st.step()) {
        ++families;
        EXPECT_NEAR(st.real(1), st.real(3), 0.005) << st.text(0);
        EXPECT_LE(st.real(1), st.real(2) + 20.0 * static_cast<double>(st.integer(4)) + 0.005) << st.text(0);
        EXPECT_GE(st.real(2), 0.0) << st.text(0);
    }
    EXPECT_EQ(families, summary->families);
    // The balance text written with a slip is what was left after it.
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx WHERE CAST(grndlj AS REAL) < -1000 OR CAST(jtndlj AS REAL) < ypbcje - 0.005"), 0);
}

TEST_F(DemoTest, CatalogueDeliveriesAndArchive)
{
    EXPECT_GE(summary->catalogueRows, 200);
    // Pinyin initials: one letter or digit per character of the name.
    auto st = db->prepare("SELECT mc1, py FROM ypml UNION ALL SELECT ddmc, czypym FROM czyxx "
                          "UNION ALL SELECT mc, py FROM qhzhen UNION ALL SELECT mc, py FROM qhcun");
    while (st.step()) {
        std::string name = st.text(0), py = st.text(1);
        EXPECT_EQ(characters(name), py.size()) << name << " " << py;
        for (char c : py)
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << name << " " << py;
        EXPECT_NO_THROW(common::utf8ToGbk(name)) << name;
    }
    EXPECT_GT(scalarInt(*db, "SELECT count(*) FROM ypml WHERE djbm = 1"), 0);
    EXPECT_GT(scalarInt(*db, "SELECT count(*) FROM ypml WHERE djbm = 0"), 0);
    EXPECT_GT(scalarInt(*db, "SELECT count(*) FROM ypml WHERE xj = 0"), 0);
    EXPECT_EQ(scalarInt(*db, "SELECT count(DISTINCT bm)"
                             " FROM ypml"),
              db->count("ypml"));

    // Delivery requests: numbered by date and serial, approved after they were made.
    EXPECT_GT(summary->deliveryRequests, 0);
    EXPECT_EQ(scalarInt(*db, "SELECT count(DISTINCT psdh) FROM ypps"), summary->deliveryRequests);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM ypps WHERE length(psdh) <> 12 "
                             "OR substr(psdh, 1, 8) <> replace(sqrq, '-', '') OR ypje <> 0 OR ypdj <> 0"),
              0);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM ypps WHERE shbj = 1 AND (shrq < sqrq OR shrq >= '2025-03-15' OR shsj IS NULL)"), 0);
    EXPECT_GT(scalarInt(*db, "SELECT count(*) FROM ypps WHERE shbj = 0"), 0);
    EXPECT_EQ(scalarText(*db, "SELECT max(psdh) FROM ypps"), scalarText(*db, "SELECT psdh FROM xtsz"));
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM ypps p JOIN czyxx c ON c.czybm = p.jgdm WHERE c.ddlx NOT IN ('1', '2')"), 0);

    // Slips span last year and this one; last year's are archived.
    EXPECT_EQ(summary->archiveTable, "mzhzxx2024");
    EXPECT_GT(summary->archivedSlips, 0);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx2024"), scalarInt(*db, "SELECT count(*) FROM mzhzxx WHERE sfrq < '2025-01-01'"));
    EXPECT_GT(scalarInt(*db, "SELECT count(*) FROM mzhzxx WHERE sfrq >= '2025-01-01'"), 0);
    EXPECT_EQ(scalarInt(*db, "SELECT count(*) FROM mzhzxx WHERE sfrq >= '2025-03-15'"), 0);
}

TEST_F(DemoTest, RefusesADatabaseWithDataAndRepeatsForTheSameSeed)
{
    DemoOptions o;
    o.seed = 7;
    o.today = common::Date{2025, 3, 15};
    EXPECT_THROW(fillDemo(*db, o), AdminError);

    TempDir other;
    Database db2(other.file("again.db"), Database::Mode::CreateIfMissing);
    DemoSummary s2 = fillDemo(db2, o);
    EXPECT_EQ(s2.slips, summary->slips);
    const char *digest = "SELECT group_concat(nhzh || xm || jtgx, ',') FROM (SELECT * FROM chgrxx ORDER BY nhzh)";
    EXPECT_EQ(scalarText(db2, digest), scalarText(*db, digest));
    const char *slips = "SELECT group_concat(sfid || ypzje || ypbcje, ',') FROM (SELECT * FROM mzhzxx ORDER BY sfid)";
    EXPECT_EQ(scalarText(db2, slips), scalarText(*db, slips));
}

// ---------------------------------------------------------------- command line

TEST(CommandLine, CommandsAndTheirErrors)
{
    TempDir dir;
    const std::string db = dir.file("cli.db");
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *out, *err;
    } cases[] = {
        {{}, 2, "", "no command"},
        {{"--help"}, 0, "passwd DB CODE", ""},
        {{"frobnicate", db}, 2, "", "unknown command"},
        {{"show", db}, 1, "", "does not exist"},
        {{"init"}, 2, "", "usage: vvadmin init"},
        {{"init", db, "--seed", "3"}, 2, "", "unknown option --seed"},
        {{"init", db, "--region", "12ab"}, 2, "", "2 to 12 digits"},
        {{"init", db}, 0, "created 11 table(s)", ""},
        {{"init", db}, 0, "nothing to do", ""},
        {{"show", db}, 0, "qt9=4.3\n", ""},
        {{"show", db}, 0, "region=439901\n", ""},
        {{"set", db, "region=320101", "qt6=1"}, 0, "settings changed: 2", ""},
        {{"show", db}, 0, "region=320101\n", ""},
        {{"show", db, "--key", "Another"}, 0, "region=(qt11", ""},
        {{"set", db, "--key=Another", "region=320102"}, 0, "settings changed", ""},
        {{"show", db, "--key", "Another"}, 0, "region=320102\n", ""},
        {{"set", db, "qt6"}, 2, "", "column=value"},
        {{"set", db, "qt6=5"}, 1, "", "must be 0 or 1"},
        {{"set", db, "sfid=10", "--key", ""}, 2, "", "key"},
        {{"archive", db, "24"}, 1, "", "four digits"},
        {{"archive", db, "2024"}, 0, "0 slip summaries of 2024 copied to mzhzxx2024", ""},
        {{"passwd", db, "0101", "secret"}, 1, "", "no institution"},
        {{"import", db, "people", "x.csv"}, 1, "", "unknown import kind"},
        {{"import", db, "families", dir.file("missing.csv")}, 1, "", "cannot read"},
        {{"audit", db}, 0, "0 records", ""},
        {{"audit", db, "--csv", "--slip", "01010000001"}, 0, "logged_at,institution,role_type", ""},
        {{"audit", db, "--from", "2026-13"}, 2, "", "yyyy-MM-dd"},
        {{"audit", db, "--institution", ""}, 2, "", "1 to 30 characters"},
        {{"show", db, "--csv"}, 2, "", "unknown option --csv"},
        {{"check", db, "--year", "2026"}, 0, "every account agrees with its slips", ""},
        {{"check", db, "--year", "26"}, 2, "", "four digits"},
        {{"check", db, "--repair", "--year", "2026"}, 0, "0 family accounts", ""},
        {{"show", db, "--repair"}, 2, "", "unknown option --repair"},
        {{"backup", db}, 2, "", "usage: vvadmin backup"},
        {{"backup", db, dir.file("bk"), "--keep", "0"}, 2, "", "--keep needs"},
        {{"backup", db, dir.file("bk"), "--keep", "3"}, 0, "integrity ok; xtsz 1 czyxx 0", ""},
        {{"restore", dir.file("nosuch.db"), db}, 1, "", "does not exist"},
        {{"demo", db, "--seed", "x"}, 2, "", "--seed"},
        {{"demo", db}, 1, "", "already holds data"},
    };
    // A notdb file is not a database.
    writeFile(dir, "notdb", "this is text, not SQLite\n");
    for (const auto &c : cases) {
        // the demo refusal needs data
        if (c.args.size() == 2 && c.args[0] == "demo")
            Database(db, Database::Mode::MustExist)
                .exec("INSERT OR IGNORE INTO qhzhen (dm, mc) VALUES ('320102101', 'x')");
        expectCli(c.args, c.code, c.out, c.err);
    }
    CliRun r = cli({"show", dir.file("notdb")});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not"), std::string::npos) << r.err;
}

TEST(CommandLine, PasswdAsksWhenNoPasswordIsGivenAndImportReportsLines)
{
    TempDir dir;
    const std::string db = dir.file("cli.db");
    ASSERT_EQ(cli({"init", db}).code, 0);
    {
        Database d(db, Database::Mode::MustExist);
        d.exec("INSERT INTO qhzhen (dm, mc) VALUES ('439901101', '城关镇');"
               "INSERT INTO qhcun (qhdm, ssz) VALUES ('439901101201', '439901101');"
               "INSERT INTO czyxx (czybm, dlmm, ddmc, ssc, ddlx) VALUES ('0001', '', '合管办', '439901101201', '0')");
    }
    std::string asked;
    CliRun r = cli({"passwd", db, "0001"}, [&](const std::string &prompt, bool confirm) -> std::optional<std::string> {
        asked = prompt;
        EXPECT_TRUE(confirm);
        return "typed-Secret1";
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(asked.find("0001"), std::string::npos);
    {
        Database d(db, Database::Mode::MustExist);
        EXPECT_TRUE(common::verifyPassword(scalarText(d, "SELECT dlmm FROM czyxx"), "typed-Secret1"));
    }
    r = cli({"passwd", db, "0001"}); // nothing typed
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no password"), std::string::npos);

    std::string bad = writeFile(dir, "families.csv", "jtbh,jzzfy\n4399011012010001,10\n4399011012010002,x\n");
    r = cli({"import", db, "families", bad});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(bad + ":3: column jzzfy"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << r.err;
    std::string good = writeFile(dir, "good.csv", "jtbh,jzzfy\n4399011012010001,10\n");
    r = cli({"import", db, "FAMILIES", good});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("1 families imported"), std::string::npos) << r.out;
}

// The same commands on a PostgreSQL database of a throw-away cluster.
// ---------------------------------------------------------------- money

namespace {

// A demo county checked, spoiled with a wrong account and stored residues,
// repaired: the residues are rounded, the account is only reported.
void checkAndRepair(const std::string &db)
{
    ASSERT_EQ(cli({"demo", db, "--seed", "3", "--today", "2025-03-15"}).code, 0);
    expectCli({"check", db, "--year", "2025"}, 0, "every account agrees with its slips", "");
    std::string family, slip;
    {
        Database d(db, Database::Mode::MustExist);
        family = scalarText(d, "SELECT min(jtxh) FROM mzhzxx WHERE tfbj = 0 AND sfrq LIKE '2025-%'");
        slip = scalarText(d, "SELECT min(sfid) FROM mzhzxx");
        d.exec("UPDATE chfyjzxx SET bndzfy = bndzfy + 1 WHERE jtbh = '" + family + "'");
        d.exec("UPDATE chfyjzxx SET jzzfy = 100.005 WHERE jtbh = (SELECT max(jtbh) FROM chfyjzxx)");
        d.exec("UPDATE mzhzxx SET ypzje = 12.345 WHERE sfid = '" + slip + "'");
        d.exec("UPDATE mzsfxx SET grndlj = '-9.99999999999999' WHERE sfid = '" + slip + "'");
    }
    CliRun r = cli({"check", db, "--year", "2025"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    for (const std::string &part : {"family " + family + ": the account shows ", std::string("100.005 is not whole fen (100.01)"),
                                    "mzhzxx.ypzje, slip " + slip + ": 12.345 is not whole fen (12.35)",
                                    std::string("mzsfxx.grndlj, slip line " + slip), std::string("-9.99999999999999 is not whole fen (-10)"),
                                    std::string("--repair\" rounds them")})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;

    r = cli({"check", db, "--year", "2025", "--repair"});
    EXPECT_EQ(r.code, 1) << "the account still differs\n" << r.out;
    for (const char *part : {"100.005 rounded to 100.01", "12.345 rounded to 12.35", "-9.99999999999999 rounded to -10"})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
    r = cli({"check", db, "--year", "2025"});
    EXPECT_EQ(r.out.find("is not whole fen"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 account(s) differ from their slips; 0 stored amount(s)"), std::string::npos) << r.out;
    {
        Database d(db, Database::Mode::MustExist);
        EXPECT_EQ(scalarText(d, "SELECT grndlj FROM mzsfxx WHERE sfid = '" + slip + "' LIMIT 1"), "-10");
        d.exec("UPDATE chfyjzxx SET bndzfy = bndzfy - 1 WHERE jtbh = '" + family + "'");
    }
    expectCli({"check", db, "--year", "2025"}, 0, "every account agrees with its slips", "");
}

} // namespace

TEST(MoneyCheck, FindsWrongAccountsAndResiduesAndRoundsOnlyTheResidues)
{
    TempDir dir;
    checkAndRepair(dir.file("money.db"));
    std::string why;
    testpg::PgCluster *pg = testpg::sharedCluster(&why);
    if (!pg)
        GTEST_SKIP() << "PostgreSQL: " << why;
    checkAndRepair(testpg::newDatabase(*pg, "money"));
}

TEST(MoneyCheck, PostgresMoneyColumnsAreNumericAndOlderDatabasesAreConverted)
{
    std::string why;
    testpg::PgCluster *pg = testpg::sharedCluster(&why);
    if (!pg)
        GTEST_SKIP() << "PostgreSQL: " << why;
    const std::string db = testpg::newDatabase(*pg, "numeric");
    ASSERT_EQ(cli({"init", db}).code, 0);
    auto typeOf = [&](const char *table, const char *column) {
        Database d(db, Database::Mode::MustExist);
        return scalarText(d, std::string("SELECT data_type FROM information_schema.columns WHERE table_name = '") + table +
                                 "' AND column_name = '" + column + "'");
    };
    for (const auto &[table, column] : {std::pair{"mzhzxx", "ypbcje"}, {"mzsfxx", "ypdj"}, {"chfyjzxx", "bndzfy"}})
        EXPECT_EQ(typeOf(table, column), "numeric") << table << "." << column;
    {
        // A database made before: double precision, with a sum's residue.
        Database d(db, Database::Mode::MustExist);
        d.exec("ALTER TABLE chfyjzxx ALTER COLUMN bndzfy TYPE double precision");
        d.exec("ALTER TABLE mzhzxx ALTER COLUMN ypbcje TYPE double precision");
        d.exec("INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES ('4399010000000001', 10, -9.99999999999999)");
    }
    CliRun r = cli({"init", db});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("column chfyjzxx.bndzfy turned from double precision into numeric"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("column mzhzxx.ypbcje turned"), std::string::npos) << r.out;
    EXPECT_EQ(typeOf("chfyjzxx", "bndzfy"), "numeric");
    expectCli({"init", db}, 0, "nothing to do", "");
    r = cli({"check", db, "--repair"});
    EXPECT_NE(r.out.find("-9.99999999999999 rounded to -10"), std::string::npos) << r.out;

    // A yearly archive copy made before is converted and repaired too.
    ASSERT_EQ(cli({"archive", db, "2024"}).code, 0);
    {
        Database d(db, Database::Mode::MustExist);
        d.exec("ALTER TABLE mzhzxx2024 ALTER COLUMN ypzje TYPE double precision");
        d.exec("INSERT INTO mzhzxx2024 (sfid, czybm, ypzje) VALUES ('01010000009', '0101', 12.345)");
    }
    r = cli({"init", db});
    EXPECT_NE(r.out.find("column mzhzxx2024.ypzje turned from double precision into numeric"), std::string::npos) << r.out;
    r = cli({"check", db, "--repair"});
    EXPECT_NE(r.out.find("mzhzxx2024.ypzje, slip 01010000009: 12.345 rounded to 12.35"), std::string::npos) << r.out;
}

TEST(MoneyCheck, ARepairLeavesAloneWhatAWriterChangedMeanwhile)
{
    TempDir dir;
    std::vector<std::string> databases{dir.file("cas.db")};
    std::string why;
    if (testpg::PgCluster *pg = testpg::sharedCluster(&why))
        databases.push_back(testpg::newDatabase(*pg, "cas"));
    for (const std::string &path : databases) {
        Database db(path, Database::Mode::CreateIfMissing);
        initDatabase(db, "439901", common::kDefaultRegionKey);
        db.exec("INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES ('4399010000000001', 10, 1.005), "
                "('4399010000000002', 10, 2.005)");
        // A posting lands on the first family between the check's reading
        // and its repair.
        const MoneyCheck c = checkMoney(db, 2026, true, [&] {
            Database writer(path, Database::Mode::MustExist);
            writer.exec("UPDATE chfyjzxx SET bndzfy = 7.005 WHERE jtbh = '4399010000000001'");
        });
        EXPECT_EQ(c.changedMeanwhile, 1) << path;
        EXPECT_EQ(scalarText(db, "SELECT bndzfy FROM chfyjzxx WHERE jtbh = '4399010000000001'").substr(0, 5), "7.005") << path;
        EXPECT_EQ(scalarText(db, "SELECT bndzfy FROM chfyjzxx WHERE jtbh = '4399010000000002'").substr(0, 4), "2.01") << path;
    }
}

TEST(CommandLine, OnPostgresql)
{
    std::string why;
    testpg::PgCluster *pg = testpg::sharedCluster(&why);
    if (!pg)
        GTEST_SKIP() << "PostgreSQL: " << why;
    const std::string db = testpg::newDatabase(*pg, "admin");
    TempDir dir;
    writeFile(dir, "towns.csv", "dm,mc,py\n320102101,城关镇,CGZ\n");
    const struct {
        std::vector<std::string> args;
        int code;
        const char *out, *err;
    } cases[] = {
        {{"show", db}, 1, "", "not a scheme database"},
        {{"init", db}, 0, "created 11 table(s)", ""},
        {{"init", db}, 0, "nothing to do", ""},
        {{"show", db}, 0, "region=439901\n", ""},
        {{"set", db, "region=320101", "qt6=1"}, 0, "settings changed: 2", ""},
        {{"show", db}, 0, "region=320101\n", ""},
        {{"archive", db, "2024"}, 0, "0 slip summaries of 2024 copied to mzhzxx2024", ""},
        {{"import", db, "townships", dir.file("towns.csv")}, 0, "1 townships imported", ""},
        {{"demo", db}, 1, "", "already holds data"},
        {{"show", pg->url("nosuch")}, 1, "", "does not exist"},
    };
    for (const auto &c : cases) {
        expectCli(c.args, c.code, c.out, c.err);
    }
    // A demo county in a database of its own, and its figures add up.
    const std::string demo = testpg::newDatabase(*pg, "demo");
    CliRun r = cli({"demo", demo, "--seed", "7", "--today", "2026-06-15"});
    ASSERT_EQ(r.code, 0) << r.err;
    Database d(demo, Database::Mode::MustExist);
    EXPECT_GT(scalarInt(d, "SELECT count(*) FROM mzhzxx"), 100);
    EXPECT_EQ(scalarInt(d, "SELECT count(*) FROM chfyjzxx a WHERE round(coalesce(a.bndzfy, 0) * 100) <> "
                           "(SELECT round(coalesce(sum(h.ypbcje), 0) * 100) FROM mzhzxx h "
                           "WHERE h.jtxh = a.jtbh AND h.tfbj = 0 AND h.sfrq >= '2026-01-01')"),
              0);
    expectCli({"check", demo, "--year", "2026"}, 0, "every account agrees with its slips and every amount is whole fen", "");
    // A password in the setting is never shown.
    EXPECT_EQ(shownName("postgresql://vv:secret@host/db"), "postgresql://vv:***@host/db");
    EXPECT_EQ(shownName("postgresql://vv@host/db"), "postgresql://vv@host/db");
    EXPECT_EQ(shownName("/srv/county.db"), "/srv/county.db");
}
