// What each institution may do, decided by the server, and the audit trail
// of who did what: on a scheme database as vvadmin makes it, served by a
// real server with the clinic program's list, on SQLite and PostgreSQL.

#include "server_fixture.h"

#include "admin/audit.h"
#include "admin/db.h"
#include "admin/schema.h"
#include "client/settlement/posting.h"
#include "client/statements/statements.h"
#include "common/passwordhash.h"
#include "common/regioncode.h"
#include "server/config.h"
#include "server/session.h"
#include "tests/support/pgcluster.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace vv;
using testserver::codeOf;
using testserver::Fixture;
namespace sql = qlnb::sql;

namespace {

// County writes kS1 into mzhzxx under 0101 and family 1, and kS2 under 0102 and family 2. The
// refund and reprint cases aim at one or the other to tell an institution's own slip from
// another's.
constexpr const char *kS1 = "01010000900"; // 0101's slip of family 1
constexpr const char *kS2 = "01020000900"; // 0102's slip of family 2
// Both families are inserted into chfyjzxx with 200 and 0. kFamily1 also owns the card row and
// every posting made through slipOf.
constexpr const char *kFamily1 = "3412250000000001";
constexpr const char *kFamily2 = "3412250000000002";

// A scheme database as vvadmin makes one, with an institution of each role
// (password "pw"), an unknown role, two families, a slip each of 0101 and
// 0102, a card and an open delivery request of 0102.
class County {
public:
    explicit County(const std::string &postgresUrl = {})
    {
        // mkdtemp fills in the trailing XXXXXX in place and creates the directory, so the template
        // must be a writable array. With a PostgreSQL URL the directory is still made and later
        // removed, but the database lives elsewhere.
        char tmpl[] = "/tmp/vvserver-rights-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = postgresUrl.empty() ? dir_ + "/county.db" : postgresUrl;
        // CreateIfMissing makes the database at path_. initDatabase lays down the scheme's tables,
        // and every row below goes in through this same handle before the server ever sees it.
        vvadmin::Database db(path_, vvadmin::Database::Mode::CreateIfMissing);
        vvadmin::initDatabase(db, "341225", common::kDefaultRegionKey);
        // One hash serves all five institutions, so logIn's default password "pw" proves for each
        // of them.
        const std::string pw = common::hashPassword("pw", 1000);
        struct Institution {
            const char *code, *name, *role;
        };
        // The role goes into ddlx. Going by the rights cases, 0001 is the scheme office, 0101 a
        // township hospital, 0102 a village clinic and 0301 delivery management; 0109 has role 9,
        // which the clinic list does not know.
        for (const Institution &i : {Institution{"0001", "县合管办", "0"}, Institution{"0101", "城关镇卫生院", "1"},
                                     Institution{"0102", "东村卫生室", "2"}, Institution{"0301", "药品配送中心", "3"},
                                     Institution{"0109", "试点机构", "9"}})
            db.prepare("INSERT INTO czyxx (czybm, dlmm, ddmc, ssc, qt1, ddlx, kyxbj) VALUES (?1, ?2, ?3, '3412250101', 1, ?4, '1')")
                .bind(1, i.code)
                .bind(2, pw)
                .bind(3, i.name)
                .bind(4, i.role)
                .run();
        db.exec(std::string("INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES ('") + kFamily1 + "', 200, 0), ('" +
                kFamily2 + "', 200, 0)");
        // Both slips start with tfbj 0. That is why a refused refund mark leaves the check reading
        // "0", while the allowed one on kS1 reads "1".
        db.exec(std::string("INSERT INTO mzhzxx (sfid, nhzh, jtxh, czybm, sfrq, ypzje, ypbcje, tfbj) VALUES ('") + kS1 +
                "', '000000000001', '" + kFamily1 + "', '0101', '2026-12-13', 10, 8, 0), ('" + kS2 +
                "', '000000000003', '" + kFamily2 + "', '0102', '2026-12-13', 5, 4, 0)");
        // Family 1's card row starts with ckbh '0'. The card-mapping check therefore reads "0"
        // when refused and "C0001" when allowed.
        db.exec("INSERT INTO ckdzxx (ckbh, jtxh, qt2) VALUES ('0', '1', '" + std::string(kFamily1) + "')");
        // This is the one open request of 0102, with shbj 0. The approve cases read shbj back, and
        // the request-line cases count ypps from this single row.
        db.exec("INSERT INTO ypps (psdh, ypbm, ypmc, ypsl, sqrq, jgdm, shbj) VALUES "
                "('202612130001', 'A001', '阿莫西林胶囊', 2, '2026-12-13', '0102', 0)");
    }
    // Removes the temporary directory, and with it any SQLite file inside it. A PostgreSQL
    // database made by newDatabase is not dropped here.
    ~County() { std::filesystem::remove_all(dir_); }
    const std::string &path() const { return path_; }

    // Opens a new handle on each call, apart from the server's connections, and returns the first
    // column of the first row. It gives "NULL" for a null and "<no row>" when nothing comes back;
    // the checks compare against these strings.
    std::string scalar(const std::string &query) const
    {
        vvadmin::Database db(path_, vvadmin::Database::Mode::MustExist);
        auto st = db.prepare(query);
        return st.step() ? (st.isNull(0) ? std::string("NULL") : st.text(0)) : std::string("<no row>");
    }
    /// What "vvadmin audit" prints for the filter.
    std::string audit(const vvadmin::AuditFilter &filter, bool csv = false) const
    {
        // Runs the same printing as the admin tool into a string, which the audit tests search for
        // entries and record counts.
        vvadmin::Database db(path_, vvadmin::Database::Mode::MustExist);
        std::ostringstream out;
        vvadmin::printAudit(db, filter, csv, out);
        return out.str();
    }

private:
    std::string dir_, path_;
};

// Builds a configuration with the clinic program's statement list and no delay after a failed
// login, so the refused-login steps don't wait. loadShapes returns an empty string on success, or
// a message that the EXPECT prints.
vvs::ServerConfig clinicList()
{
    vvs::ServerConfig cfg;
    cfg.failedLoginDelayMs = 0;
    EXPECT_EQ(vvs::loadShapes(QLNB_SOURCE_DIR "/server/qlnb-statements.txt", cfg), "");
    return cfg;
}

// Logs in the two-step way the client does. The institution query gives dlmm as the challenge, or
// an empty string when the code has no row. The proof query, sent with the proof of the password
// over that challenge, must then answer exactly one row. Server errors propagate as exceptions
// instead of returning false.
bool logIn(TVereriVedConnection &cx, const std::string &code, const std::string &password = "pw")
{
    TVereriVedQuery q;
    q.Connection = &cx;
    for (const auto &line : sql::login::institution().lines)
        q.SQL.Add(line);
    q.ParamByName("bm").setValue(Variant(code));
    q.Open();
    const std::string challenge = q.RecordCount() > 0 ? q.FieldByName("dlmm").AsString() : std::string();
    return testserver::rows(cx, sql::login::proof().text(),
                            {{"bm", Variant(code)}, {"proof", Variant(common::proveChallenge(challenge, password))}})
               .size() == 1;
}

// Runs a statement as the client does: an open for a query, else an execute.
int send(TVereriVedConnection &cx, const std::string &text, const testserver::Params &params)
{
    // codeOf returns 0 when the statement goes through. The prefix test is case-sensitive and
    // allows no leading space, so only texts starting with lowercase "select" are opened.
    return codeOf([&] {
        if (text.rfind("select", 0) == 0)
            testserver::rows(cx, text, params);
        else
            testserver::exec(cx, text, params);
    });
}

// Sends a text with exactly the parameters given, whatever markers it has
// (as a workstation of its own making could); returns the error code and
// the rows' first column.
std::pair<int, std::vector<std::string>> sendRaw(TVereriVedConnection &cx, const std::string &text,
                                                 const testserver::Params &params, bool open)
{
    // Only the first column of each row is kept, with an empty string for a row without columns.
    // For an execute, rows stays empty and callers read only .first.
    std::vector<std::string> rows;
    const int code = codeOf([&] {
        TVereriVedQuery q;
        q.Connection = &cx;
        q.ParamCheck = false;
        q.CommandTimeout = 0;
        q.SQL.Add(text);
        for (const auto &[name, value] : params)
            q.Parameters.Add(name).setValue(value);
        if (!open) {
            q.ExecSQL();
            return;
        }
        q.Open();
        for (q.First(); !q.Eof(); q.Next())
            rows.push_back(q.FieldCount() > 0 ? q.FieldAt(0).AsString() : std::string());
    });
    return {code, rows};
}

// Replaces the first occurrence only. If from is absent, find returns npos and
// std::string::replace throws std::out_of_range, so the test fails instead of sending the text
// unchanged.
std::string replaced(std::string text, const std::string &from, const std::string &to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

// A slip-line insert of two rows; the second row's institution is given.
std::pair<std::string, testserver::Params> twoSlipLines(const std::string &secondInstitution)
{
    // Each parameter name is the column with the row number appended, such as czybm0 and czybm1.
    // Every value is "1" except czybm (0101 in row 0, the given code in row 1) and sfid, which is
    // one slip number for both rows. With "0102", only row 1's czybm differs from the logged-in
    // institution.
    testserver::Params p;
    for (int row = 0; row < 2; ++row)
        for (const char *column : sql::settlement::kSlipLineColumns) {
            const std::string name = column + std::to_string(row);
            std::string value = "1";
            if (std::string(column) == "czybm")
                value = row == 0 ? "0101" : secondInstitution;
            else if (std::string(column) == "sfid")
                value = "01010000009";
            p.push_back({name, Variant(value)});
        }
    return {sql::settlement::insertSlipLines(2).text(), p};
}

// Each case logs in a new connection as its institution, sends the text, and expects 0 or
// kErrNotAllowed. When check is set, it then reads the value straight from the database to show
// that a refused write changed nothing. Cases share one county and run in order, so an allowed
// write stays for later checks; for example, the allowed request line takes ypps from 1 row to 2.
void rightsPerRole(const County &county, Fixture &fx)
{
    const std::string kept = "<unchanged>";
    struct Case {
        const char *what;
        const char *institution;
        std::string text;
        testserver::Params params;
        bool allowed;
        std::string check, expected; // a query and its value afterwards
    };
    // The "..." cases rewrite this text's :czybm marker into a literal or a marker of another
    // name, or leave the value out. Every variant aims at kS2 or states a code other than 0101,
    // and each must be refused with kS2's tfbj still 0.
    const std::string mark = sql::refund::markRefunded().text();
    const auto [ownLines, ownLineParams] = twoSlipLines("0101");
    const auto [mixedLines, mixedLineParams] = twoSlipLines("0102");
    const std::string slipState = std::string("select tfbj from mzhzxx where sfid='") + kS2 + "'";
    const std::string requestState = "select shbj from ypps where psdh='202612130001'";
    const Case cases[] = {
        {"a clinic marks its own slip refunded", "0101", mark,
         {{"tfbj", Variant(1)}, {"sfid", Variant(kS1)}, {"czybm", Variant("0101")}}, true,
         std::string("select tfbj from mzhzxx where sfid='") + kS1 + "'", "1"},
        {"a clinic marks another institution's slip refunded", "0101", mark,
         {{"tfbj", Variant(1)}, {"sfid", Variant(kS2)}, {"czybm", Variant("0102")}}, false, slipState, "0"},
        {"... with that code written into the text", "0101", replaced(mark, ":czybm", "'0102'"),
         {{"tfbj", Variant(1)}, {"sfid", Variant(kS2)}}, false, slipState, "0"},
        {"... with that code under another marker's name", "0101", replaced(mark, ":czybm", ":x"),
         {{"tfbj", Variant(1)}, {"sfid", Variant(kS2)}, {"x", Variant("0102")}}, false,
         slipState, "0"},
        {"... with the code as a number", "0101", mark,
         {{"tfbj", Variant(1)}, {"sfid", Variant(kS2)}, {"czybm", Variant(102)}}, false, slipState, "0"},
        {"... with the code as a number", "0101", replaced(mark, ":czybm", "0101"),
         {{"tfbj", Variant(1)}, {"sfid", Variant(kS1)}}, false, slipState, "0"},
        {"... leaving the code out", "0101", mark, {{"tfbj", Variant(1)}, {"sfid", Variant(kS2)}}, false, slipState,
         "0"},
        {"a village clinic reads another institution's slip", "0102", sql::refund::slipSummary(sql::refund::Mode::Reprint).text(),
         {{"nhzh", Variant("000000000001")}, {"sfid", Variant(kS1)}, {"czybm", Variant("0101")}, {"tfbj", Variant(0)}},
         false, "", ""},
        {"a village clinic reads its own slip", "0102", sql::refund::slipSummary(sql::refund::Mode::Reprint).text(),
         {{"nhzh", Variant("000000000003")}, {"sfid", Variant(kS2)}, {"czybm", Variant("0102")}, {"tfbj", Variant(0)}},
         true, "", ""},
        {"a village clinic maps a card", "0102", sql::cards::mapCard().text(),
         {{"ckbh", Variant("C0001")}, {"jtxh", Variant("1")}}, false, "select ckbh from ckdzxx where jtxh='1'", "0"},
        {"a township hospital maps a card", "0101", sql::cards::mapCard().text(),
         {{"ckbh", Variant("C0001")}, {"jtxh", Variant("1")}}, true, "select ckbh from ckdzxx where jtxh='1'", "C0001"},
        {"the scheme office reads a family account", "0001", sql::settlement::familyAccount().text(),
         {{"jtbh", Variant(kFamily1)}}, false, "", ""},
        {"a clinic runs the scheme office's query", "0101",
         sql::schemeQuery::list(sql::schemeQuery::Mode::All, sql::schemeQuery::kCurrentTable).text(),
         {{"date1", Variant("2026-01-01")}, {"date2", Variant("2026-12-31")}, {"tfbj", Variant(0)}}, false, "", ""},
        {"the scheme office runs its query", "0001",
         sql::schemeQuery::list(sql::schemeQuery::Mode::All, sql::schemeQuery::kCurrentTable).text(),
         {{"date1", Variant("2026-01-01")}, {"date2", Variant("2026-12-31")}, {"tfbj", Variant(0)}}, true, "", ""},
        {"a clinic approves a delivery request", "0101", sql::delivery::approve().text(),
         {{"shrq", Variant("2026-12-13")}, {"shsj", Variant("10:00:00")}, {"psdh", Variant("202612130001")}}, false,
         requestState, "0"},
        {"the scheme office approves a delivery request", "0001", sql::delivery::approve().text(),
         {{"shrq", Variant("2026-12-13")}, {"shsj", Variant("10:00:00")}, {"psdh", Variant("202612130001")}}, false,
         requestState, "0"},
        {"delivery management approves a delivery request", "0301", sql::delivery::approve().text(),
         {{"shrq", Variant("2026-12-13")}, {"shsj", Variant("10:00:00")}, {"psdh", Variant("202612130001")}}, true,
         requestState, "1"},
        {"a clinic requests drugs in another institution's name", "0101", sql::delivery::insertRequestLine().text(),
         {{"psdh", Variant("202612130002")}, {"jgdm", Variant("0102")}, {"ypsl", Variant(1)}, {"shbj", Variant(0)}},
         false, "select count(*) from ypps", "1"},
        {"a clinic requests drugs in its own name", "0101", sql::delivery::insertRequestLine().text(),
         {{"psdh", Variant("202612130002")}, {"jgdm", Variant("0101")}, {"ypsl", Variant(1)}, {"shbj", Variant(0)}},
         true, "select count(*) from ypps", "2"},
        {"a clinic posts a slip with a line in another institution's name", "0101", mixedLines, mixedLineParams, false,
         "select count(*) from mzsfxx", "0"},
        {"a clinic posts a slip of its own lines", "0101", ownLines, ownLineParams, true,
         "select count(*) from mzsfxx", "2"},
        {"a clinic lists another institution's dispensed items", "0101",
         sql::itemQuery::result(sql::itemQuery::Mode::AllItems).text(),
         {{"czybm", Variant("0102")}, {"tfbj", Variant(0)}, {"date1", Variant("2026-01-01")}, {"date2", Variant("2026-12-31")}},
         false, "", ""},
        {"delivery management reads a family account", "0301", sql::settlement::familyAccount().text(),
         {{"jtbh", Variant(kFamily1)}}, false, "", ""},
        {"an institution of an unknown role reads the settings row", "0109", sql::settingsRow().text(), {}, true, "", ""},
        {"an institution of an unknown role lists the catalogue", "0109", sql::lookup::search(sql::lookup::Kind::Drug).text(),
         {{"t1", Variant("A%")}, {"t2", Variant("A%")}, {"t3", Variant("A%")}}, false, "", ""},
        {"a clinic reads the audit trail", "0101", "select * from vv_audit", {}, false, "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh connection per case, so no login from an earlier case carries over.
        auto cx = fx.connect();
        ASSERT_TRUE(logIn(*cx, c.institution));
        EXPECT_EQ(send(*cx, c.text, c.params), c.allowed ? 0 : vvs::kErrNotAllowed);
        if (!c.check.empty()) {
            EXPECT_EQ(county.scalar(c.check), c.expected);
        }
    }
    // A failed login ends the one before it on that connection.
    auto cx = fx.connect();
    // 0101 may read a family account. After a refused login as 0102 on the same connection, the
    // same read is refused, so the failed attempt has left this connection without 0101's login.
    ASSERT_TRUE(logIn(*cx, "0101"));
    EXPECT_EQ(send(*cx, sql::settlement::familyAccount().text(), {{"jtbh", Variant(kFamily1)}}), 0);
    EXPECT_FALSE(logIn(*cx, "0102", "wrong"));
    EXPECT_EQ(send(*cx, sql::settlement::familyAccount().text(), {{"jtbh", Variant(kFamily1)}}), vvs::kErrNotAllowed);
}

// A workstation of its own making: the login's values moved where the
// server might not look, the trail named in ways the database accepts,
// values the trail's columns cannot hold.
void hostileLogins(const County &county, Fixture &fx)
{
    // 0001's stored hash, read before anything is tried and compared after the password change is
    // refused.
    const std::string victim = county.scalar("select dlmm from czyxx where czybm='0001'");
    auto cx = fx.connect();
    // Before a login: the row asked for 0101 by a marker of another name,
    // the code 0001 sent as "bm" beside it, the proof for "0001".
    auto [code, challenge] = sendRaw(*cx, replaced(sql::login::institution().text(), ":bm", ":x"),
                                     {{"x", Variant("0101")}, {"bm", Variant("0001")}}, true);
    // The renamed marker still gets 0101's row back as the challenge, even with "bm" 0001 sent
    // beside it. A proof for 0001 built on that challenge must then find no row.
    ASSERT_EQ(code, 0);
    ASSERT_EQ(challenge.size(), 1u);
    EXPECT_TRUE(sendRaw(*cx, sql::login::proof().text(),
                        {{"bm", Variant("0001")}, {"proof", Variant(common::proveChallenge(challenge[0], "pw"))}}, true)
                    .second.empty());
    // Not logged in as 0001: its own row is not this connection's to read.
    EXPECT_EQ(send(*cx, sql::password::institution().text(), {{"bm", Variant("0001")}}), vvs::kErrNotAllowed);

    // Logged in as 0101: the password window's row written for 0101 as a
    // literal with "bm" 0001 beside it, then a proof and a change for 0001.
    ASSERT_TRUE(logIn(*cx, "0101"));
    auto [rowCode, row] = sendRaw(*cx, replaced(sql::password::institution().text(), ":bm", "'0101'"),
                                  {{"bm", Variant("0001")}}, true);
    ASSERT_EQ(rowCode, 0);
    ASSERT_FALSE(row.empty());
    EXPECT_TRUE(sendRaw(*cx, sql::login::proof().text(),
                        {{"bm", Variant("0001")},
                         {"proof", Variant(common::proveChallenge(row.size() ? row[0] : std::string(), "pw"))}},
                        true)
                    .second.empty());
    EXPECT_EQ(sendRaw(*cx, sql::password::change().text(),
                      {{"mm", Variant(common::hashPassword("mine", 1000))}, {"bm", Variant("0001")}}, false)
                  .first,
              vvs::kErrNotAllowed);
    EXPECT_EQ(county.scalar("select dlmm from czyxx where czybm='0001'"), victim);

    // A fresh proof of 0101's own password, then the new password in clear
    // under a marker of another name, a hash sent as "mm" beside it.
    ASSERT_TRUE(logIn(*cx, "0101"));
    {
        // The password window's row, read the ordinary way, gives 0101's challenge; its proof must
        // answer exactly one row before the change is tried.
        TVereriVedQuery q;
        q.Connection = cx.get();
        for (const auto &line : sql::password::institution().lines)
            q.SQL.Add(line);
        q.ParamByName("bm").setValue(Variant("0101"));
        q.Open();
        const std::string c = q.FieldByName("dlmm").AsString();
        ASSERT_EQ(sendRaw(*cx, sql::login::proof().text(),
                          {{"bm", Variant("0101")}, {"proof", Variant(common::proveChallenge(c, "pw"))}}, true)
                      .second.size(),
                  1u);
    }
    // The clear text sits under :x while a proper hash rides as "mm". The server must refuse the
    // change, and isPasswordHash then shows that 0101's dlmm still holds a hash rather than
    // "clear".
    EXPECT_EQ(sendRaw(*cx, replaced(sql::password::change().text(), ":mm", ":x"),
                      {{"x", Variant("clear")}, {"mm", Variant(common::hashPassword("mine", 1000))},
                       {"bm", Variant("0101")}},
                      false)
                  .first,
              vvs::kErrNotAllowed);
    EXPECT_TRUE(common::isPasswordHash(county.scalar("select dlmm from czyxx where czybm='0101'")));

    // A login inside a transaction could be rolled back with its record.
    cx->BeginTrans();
    // The login attempt is refused inside the transaction; the rollback that follows ends the open
    // level.
    EXPECT_EQ(codeOf([&] { logIn(*cx, "0101"); }), vvs::kErrNotAllowed);
    cx->RollbackTrans();

    // Values the trail's columns could not hold (a slip number too long, a
    // NUL) are written as they can be: the write and its record go through.
    ASSERT_TRUE(logIn(*cx, "0101"));
    // "sfid" (30 nines) and "junk" (three bytes with a NUL in the middle, kept by the length
    // constructor) are extra parameters the text does not name. The insert still returns 0.
    EXPECT_EQ(sendRaw(*cx, sql::delivery::insertRequestLine().text(),
                      {{"psdh", Variant("202612130009")}, {"jgdm", Variant("0101")}, {"ypsl", Variant(1)},
                       {"shbj", Variant(0)}, {"sfid", Variant(std::string(30, '9'))},
                       {"junk", Variant(std::string("a\0b", 3))}},
                      false)
                  .first,
              0);
    // One record of this entry is expected; it belongs to this write, since the rights cases use
    // another county.
    EXPECT_EQ(county.scalar("select count(*) from vv_audit where entry='delivery request line'"), "1");
}

// The trail is out of reach of client statements under any policy, however
// its name is written.
void trailOutOfReach(Fixture &fx, bool sqlite)
{
    auto cx = fx.connect();
    // Four spellings for both databases: plain, double-quoted, upper-cased, and a query inside a
    // string that PostgreSQL's query_to_xml would run.
    std::vector<std::string> texts = {"select * from vv_audit", "select * from \"vv_audit\"",
                                      "delete from VV_AUDIT", "select query_to_xml('select * from vv_audit', true, true, '')"};
    // Spellings only SQLite accepts: single-quoted names, brackets, and the main schema prefix.
    if (sqlite) {
        texts.push_back("select * from 'vv_audit'");
        texts.push_back("delete from 'vv_audit'");
        texts.push_back("update [vv_audit] set outcome='x'");
        texts.push_back("select * from main.'vv_audit'");
    }
    for (const std::string &t : texts) {
        SCOPED_TRACE(t);
        // Selects go through Open and the rest through ExecSQL. The callers pass a default
        // configuration under which other statements run, so a refusal here comes from the trail's
        // name alone.
        EXPECT_EQ(sendRaw(*cx, t, {}, t.rfind("select", 0) == 0).first, vvs::kErrNotAllowed);
    }
}

// A slip of two lines for family 1, posted by the client's own code.
qlnb::settlement::PostingInput slipOf(const std::string &institution)
{
    qlnb::settlement::PostingInput in;
    in.institutionCode = institution;
    in.institutionLevel = 1;
    in.villageCode = "3412250101";
    in.townshipCode = "01";
    in.serverDate = "2026-12-13";
    in.family = kFamily1;
    in.certificate = "000000000001";
    in.person = in.certificate;
    in.name = "张三";
    in.sex = "男";
    for (int l = 0; l < 2; ++l) {
        qlnb::settlement::PostingLine line;
        line.code = "A00" + std::to_string(l);
        line.name = "阿莫西林胶囊";
        line.unit = "盒";
        line.quantity = 1;
        line.amount = common::Money::fromFen(500);
        line.payment = common::Money::fromFen(400);
        line.price = 5;
        in.lines.push_back(line);
    }
    // The totals are the two lines' sums: 2 × 500 fen = 1000 and 2 × 400 fen = 800. yearPaidText
    // is that 800 fen as 8.00, and balanceLeft 192.00 is family 1's 200 less it.
    in.slipTotal = common::Money::fromFen(1000);
    in.slipPayment = common::Money::fromFen(800);
    in.balanceLeft = "192.00";
    in.yearPaidText = "8.00";
    return in;
}

// A filter of the trail on one of its fields.
vvadmin::AuditFilter only(std::optional<std::string> vvadmin::AuditFilter::*field, const std::string &value)
{
    // The member pointer picks which optional field of the filter to set; all the others stay
    // empty.
    vvadmin::AuditFilter f;
    f.*field = value;
    return f;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

void auditTrail(const County &county, Fixture &fx)
{
    auto cx = fx.connect();
    // One refused and one accepted login, both found later under the 0101 filter.
    EXPECT_FALSE(logIn(*cx, "0101", "wrong"));
    ASSERT_TRUE(logIn(*cx, "0101"));

    // A posting: its lines, summary and payment, by 0101 from this workstation.
    const std::string slip = qlnb::settlement::postSlip(*cx, slipOf("0101"));
    const std::string posted = county.audit(only(&vvadmin::AuditFilter::slip, slip));
    EXPECT_TRUE(contains(posted, "posting slip lines")) << posted;
    EXPECT_TRUE(contains(posted, "posting slip summary")) << posted;
    // The record names the institution and role as 0101/1, the loopback peer, and the adapter the
    // client reports.
    EXPECT_TRUE(contains(posted, "0101/1  127.0.0.1 00-11-22-33-44-55")) << posted;
    // The slip filter finds two records, the lines and the summary. The account payment is found
    // through the family filter instead.
    EXPECT_TRUE(contains(posted, "2 records")) << posted;
    EXPECT_TRUE(contains(county.audit(only(&vvadmin::AuditFilter::family, kFamily1)), "posting account payment"));

    // A refund of it, as the refund page does it: one transaction.
    cx->BeginTrans();
    testserver::exec(*cx, sql::refund::markRefunded().text(),
                     {{"tfbj", Variant(1)}, {"sfid", Variant(slip)}, {"czybm", Variant("0101")}});
    testserver::exec(*cx, sql::refund::takeBackAccountPayment().text(),
                     {{"je", Variant(8.0)}, {"jtbh", Variant(kFamily1)}});
    cx->CommitTrans();
    const std::string refunded = county.audit(only(&vvadmin::AuditFilter::slip, slip));
    EXPECT_TRUE(contains(refunded, "refund mark")) << refunded;
    EXPECT_TRUE(contains(refunded, "3 records")) << refunded;

    // A posting rolled back leaves nothing; neither does one whose
    // workstation went away inside it.
    for (bool dropped : {false, true}) {
        auto other = fx.connect();
        ASSERT_TRUE(logIn(*other, "0101"));
        other->BeginTrans();
        testserver::exec(*other, sql::settlement::insertSlipSummary().text(),
                         {{"sfid", Variant("01019999999")}, {"czybm", Variant("0101")}, {"tfbj", Variant(0)},
                          {"jtxh", Variant(kFamily1)}});
        if (dropped)
            other.reset();
        else
            other->RollbackTrans();
    }
    // The dropped connection is undone once the server notices it, so this polls every 50 ms for
    // up to 10 s until the summary row is gone. Only then does the trail's "0 records" mean
    // something.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (county.scalar("select count(*) from mzhzxx where sfid='01019999999'") != "0" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(contains(county.audit(only(&vvadmin::AuditFilter::slip, std::string("01019999999"))), "0 records"));

    // Logins, and the failed one, with who tried.
    const std::string logins = county.audit(only(&vvadmin::AuditFilter::institution, std::string("0101")));
    // The double spaces belong to printAudit's line format, and logins change no rows.
    EXPECT_TRUE(contains(logins, "login  rows 0  logged in")) << logins;
    EXPECT_TRUE(contains(logins, "login  rows 0  refused: wrong password")) << logins;
    // The password's proof is never written down.
    EXPECT_FALSE(contains(logins, "proof=")) << logins;

    // The same as CSV, for a spreadsheet: a header and one line a record.
    const std::string csv = county.audit(only(&vvadmin::AuditFilter::slip, slip), true);
    // rfind at position 0 tests that the output starts with the header and its CRLF ending.
    EXPECT_EQ(csv.rfind("logged_at,institution,role_type,peer,adapter,entry,slip,family,rows_changed,outcome,parameters\r\n", 0),
              0u)
        << csv;
    // The leading comma closes logged_at. The family field is empty, one row changed, the outcome
    // is done, and the parameters follow.
    EXPECT_TRUE(contains(csv, ",0101,1,127.0.0.1,00-11-22-33-44-55,refund mark," + slip + ",,1,done,")) << csv;
}

// The rights and the trail on PostgreSQL; skipped where it is not installed.
testpg::PgCluster *postgres()
{
    // sharedCluster returns null and writes the reason into why. The reason is printed so a
    // skipped test says why it skipped.
    std::string why;
    testpg::PgCluster *pg = testpg::sharedCluster(&why);
    if (!pg)
        std::fprintf(stderr, "PostgreSQL: %s\n", why.c_str());
    return pg;
}

} // namespace

// On SQLite, County makes a file in its temporary directory and the fixture serves that file with
// the clinic list.
TEST(Rights, EachRoleSendsItsOwnStatementsWithItsOwnCodeOnSqlite)
{
    County county;
    Fixture fx(clinicList(), county.path());
    rightsPerRole(county, fx);
}

TEST(Rights, EachRoleSendsItsOwnStatementsWithItsOwnCodeOnPostgres)
{
    testpg::PgCluster *pg = postgres();
    if (!pg)
        GTEST_SKIP() << "PostgreSQL is not available";
    // newDatabase makes a database named per test and returns its URL. County builds the scheme
    // there, and the fixture serves it.
    County county(testpg::newDatabase(*pg, "rights"));
    Fixture fx(clinicList(), county.path());
    rightsPerRole(county, fx);
}

TEST(Rights, LoginsAndPasswordsCannotBeTakenByMovingTheirValuesOnSqlite)
{
    County county;
    Fixture fx(clinicList(), county.path());
    hostileLogins(county, fx);
}

TEST(Rights, LoginsAndPasswordsCannotBeTakenByMovingTheirValuesOnPostgres)
{
    testpg::PgCluster *pg = postgres();
    if (!pg)
        GTEST_SKIP() << "PostgreSQL is not available";
    County county(testpg::newDatabase(*pg, "hostile"));
    Fixture fx(clinicList(), county.path());
    hostileLogins(county, fx);
}

TEST(Audit, TheTrailIsOutOfReachOfClientStatementsOnSqlite)
{
    County county;
    // With a default configuration, the server refuses nothing that the clinic list would
    // otherwise refuse.
    Fixture fx({}, county.path()); // any statement runs
    trailOutOfReach(fx, true);
}

TEST(Audit, TheTrailIsOutOfReachOfClientStatementsOnPostgres)
{
    testpg::PgCluster *pg = postgres();
    if (!pg)
        GTEST_SKIP() << "PostgreSQL is not available";
    County county(testpg::newDatabase(*pg, "reach"));
    Fixture fx({}, county.path());
    trailOutOfReach(fx, false);
}

TEST(Audit, PostingsRefundsAndLoginsAreRecordedWithTheirChangeOnSqlite)
{
    County county;
    Fixture fx(clinicList(), county.path());
    auditTrail(county, fx);
}

TEST(Audit, PostingsRefundsAndLoginsAreRecordedWithTheirChangeOnPostgres)
{
    testpg::PgCluster *pg = postgres();
    if (!pg)
        GTEST_SKIP() << "PostgreSQL is not available";
    County county(testpg::newDatabase(*pg, "audit"));
    Fixture fx(clinicList(), county.path());
    auditTrail(county, fx);
}
