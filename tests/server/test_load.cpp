// Many clinics posting at once, and a server killed in the middle of it.
// Every client posts realistic slips (counter draw, charge lines, summary,
// family account) on one pool of families; afterwards the database must be
// exact: no slip number twice, every family's yearly usage equal to its
// unrefunded slips to the fen, no charge line without its slip summary and
// no summary without its lines, and every slip a client was told is posted
// is there.
//
// The short form runs in the test command; QLNB_LOAD_FULL=1 runs the full
// size (32 clients x 300 slips).

#include "admin/backup.h"
#include "admin/db.h"
#include "admin/moneycheck.h"
#include "admin/schema.h"
#include "client/settlement/posting.h"
#include "client/settlement/slipstate.h"
#include "client/ui/query.h"
#include "common/format.h"
#include "common/money.h"
#include "common/regioncode.h"
#include "server/server.h"
#include "tests/server/server_process.h"
#include "tests/support/pgcluster.h"
#include "vererived/connection.h"
#include "vererived/query.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using qlnb::settlement::CommitUnconfirmed;
using qlnb::settlement::PostingInput;
using qlnb::settlement::PostingLine;
using testserver::freePort;
using testserver::ServerProcess;

constexpr int kFamilies = 12;
constexpr int kLinesPerSlip = 5;

bool fullSize()
{
    const char *v = std::getenv("QLNB_LOAD_FULL");
    return v && *v && std::string(v) != "0";
}

std::string familyCode(int i)
{
    char buf[20];
    std::snprintf(buf, sizeof buf, "34122500%08d", i + 1);
    return buf;
}

// A scheme database as vvadmin makes one, with the family pool's accounts:
// a new SQLite file, or the PostgreSQL database a setting names.
class LoadDatabase {
public:
    explicit LoadDatabase(const std::string &url = {})
    {
        char tmpl[] = "/tmp/vvserver-load-XXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = url.empty() ? dir_ + "/county.db" : url;
        vvadmin::Database db(path_, vvadmin::Database::Mode::CreateIfMissing);
        vvadmin::initDatabase(db, "341225", common::kDefaultRegionKey);
        for (int i = 0; i < kFamilies; ++i)
            db.exec("INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES ('" + familyCode(i) + "', 200, NULL)");
    }
    ~LoadDatabase() { fs::remove_all(dir_); }
    const std::string &path() const { return path_; }

    /// One value of a statement, as text ("" for NULL).
    std::string scalar(const std::string &sql) const
    {
        try {
            vvadmin::Database db(path_, vvadmin::Database::Mode::MustExist);
            auto st = db.prepare(sql);
            return st.step() ? st.text(0) : "?";
        } catch (const vvadmin::AdminError &e) {
            return std::string("? ") + e.what();
        }
    }

private:
    std::string dir_, path_;
};

PostingInput slipFor(int client, int family, std::mt19937 &rng)
{
    PostingInput in;
    // Clinics 0101 ... 0606: two digits of township, two of the clinic.
    in.institutionCode = std::string(1, '0') + static_cast<char>('1' + client % 6) + '0' +
                         static_cast<char>('1' + client / 6 % 9);
    in.institutionLevel = client % 2;
    in.villageCode = "3412250101";
    in.townshipCode = "01";
    in.serverDate = "2026-12-13";
    in.family = familyCode(family);
    in.certificate = in.family.substr(6) + "01"; // twelve characters, as the column holds
    in.person = in.certificate;
    in.name = "张三";
    in.sex = "男";
    std::uniform_int_distribution<int> cents(50, 5000);
    for (int l = 0; l < kLinesPerSlip; ++l) {
        PostingLine line;
        line.code = "A00" + std::to_string(l);
        line.name = "阿莫西林胶囊";
        line.unit = "盒";
        line.quantity = 1 + l;
        const int fen = cents(rng);
        line.amount = common::Money::fromFen(fen);
        line.payment = common::Money::fromFen(fen * 4 / 5);
        line.price = fen / 100.0 / line.quantity;
        in.slipTotal += line.amount;
        in.slipPayment += line.payment;
        in.lines.push_back(line);
    }
    in.balanceLeft = "100.00";
    in.yearPaidText = "0.00";
    return in;
}

// vvserver in this process on a free port of loopback, logging nowhere;
// stopped (as SIGTERM stops it) when it goes.
class LocalServer {
public:
    explicit LocalServer(const std::string &database) : quiet_(std::fopen("/dev/null", "w")), log_(quiet_)
    {
        vvs::ServerConfig cfg;
        cfg.port = 0;
        cfg.databases["dori_qlnb"] = database;
        server_ = std::make_unique<vvs::Server>(cfg, log_);
        error_ = server_->start();
        if (error_.empty())
            thread_ = std::thread([this] { server_->run(); });
    }
    ~LocalServer()
    {
        stop();
        server_.reset();
        std::fclose(quiet_);
    }
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;
    /// Why it could not start; empty when it serves.
    const std::string &error() const { return error_; }
    int port() const { return server_->port(); }
    void stop()
    {
        server_->stop();
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::FILE *quiet_;
    vvs::Logger log_;
    std::unique_ptr<vvs::Server> server_;
    std::string error_;
    std::thread thread_;
};

/// What the clients were told.
struct Outcome {
    std::mutex mu;
    std::vector<std::string> posted;      // numbers postSlip returned
    std::vector<std::string> unconfirmed; // commit sent, answer lost
    std::atomic<int> failed{0};           // refused or cut off before the commit
};

// Client c posts through the server at ports[c % ports.size()].
// With giveUp, a clinic whose server cannot be reached stops posting (its
// remaining slips count as failed) instead of waiting for it to come back.
void runClients(const std::vector<int> &ports, int clients, int slipsEach, Outcome &out,
                const std::function<void()> &afterEach = {}, bool giveUp = false,
                const std::atomic<bool> *until = nullptr)
{
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            vv::TVereriVedConnection cx;
            cx.RemotePort = ports[static_cast<size_t>(c) % ports.size()];
            cx.ConnectionName = "dori_qlnb";
            cx.AuthStringProvider = [] { return std::string(); };
            cx.ConnectTimeout = 3;
            std::mt19937 rng(static_cast<unsigned>(c + 1));
            for (int i = 0; i < slipsEach && !(until && until->load()); ++i) {
                const PostingInput in = slipFor(c, static_cast<int>(rng() % kFamilies), rng);
                try {
                    const std::string number = qlnb::settlement::postSlip(cx, in);
                    std::lock_guard<std::mutex> lock(out.mu);
                    out.posted.push_back(number);
                } catch (const CommitUnconfirmed &e) {
                    std::lock_guard<std::mutex> lock(out.mu);
                    out.unconfirmed.push_back(e.slipNumber);
                } catch (const std::exception &e) {
                    if (++out.failed <= 12 && std::getenv("QLNB_LOAD_VERBOSE"))
                        std::fprintf(stderr, "client %d slip %d: %s\n", c, i, e.what());
                    if (giveUp && cx.ErrorCode() == vv::kErrCannotConnect) {
                        out.failed += slipsEach - i - 1;
                        break;
                    }
                    // The person reads the message before trying the next slip.
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                if (afterEach)
                    afterEach();
            }
        });
    for (auto &t : threads)
        t.join();
}

/// The invariants of a scheme database after posting.
void expectConsistent(const LoadDatabase &db, const Outcome &out)
{
    // No slip number twice, and every slip the clients were told of is there.
    EXPECT_EQ(db.scalar("SELECT count(*) - count(DISTINCT sfid) FROM mzhzxx"), "0");
    std::set<std::string> told(out.posted.begin(), out.posted.end());
    EXPECT_EQ(told.size(), out.posted.size()) << "a number was handed out twice";
    for (const std::string &n : out.posted)
        EXPECT_EQ(db.scalar("SELECT count(*) FROM mzhzxx WHERE sfid='" + n + "'"), "1") << n;
    const long long stored = std::stoll(db.scalar("SELECT count(*) FROM mzhzxx"));
    EXPECT_GE(stored, static_cast<long long>(out.posted.size()));
    EXPECT_LE(stored, static_cast<long long>(out.posted.size() + out.unconfirmed.size()));
    // Whole slips only: lines and summary together.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mzsfxx l WHERE NOT EXISTS (SELECT 1 FROM mzhzxx h WHERE h.sfid=l.sfid)"),
              "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM (SELECT h.sfid FROM mzhzxx h LEFT JOIN mzsfxx l ON l.sfid=h.sfid "
                        "GROUP BY h.sfid HAVING count(l.sfid) <> " +
                        std::to_string(kLinesPerSlip) + ") AS short_slips"),
              "0");
    // The audit trail holds exactly the slips stored, even across a killed
    // server: each summary's record was committed with it.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mzhzxx h WHERE NOT EXISTS (SELECT 1 FROM vv_audit a WHERE "
                        "a.slip=h.sfid AND a.entry LIKE 'insert into mzhzxx%')"),
              "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM vv_audit a WHERE a.entry LIKE 'insert into mzhzxx%' AND NOT EXISTS "
                        "(SELECT 1 FROM mzhzxx h WHERE h.sfid=a.slip)"),
              "0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM vv_audit WHERE entry LIKE 'insert into mzhzxx%'"),
              db.scalar("SELECT count(*) FROM mzhzxx"));
    // Every family's yearly usage is the sum of its unrefunded slips, to the fen.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM chfyjzxx a WHERE round(coalesce(a.bndzfy,0)*100) <> "
                        "(SELECT round(coalesce(sum(h.ypbcje),0)*100) FROM mzhzxx h WHERE h.jtxh=a.jtbh AND h.tfbj=0)"),
              "0");
}

} // namespace

TEST(ServerLoad, ClinicsPostingAtOnceLeaveTheAccountsExact)
{
    const int clients = fullSize() ? 32 : 8;
    const int slips = fullSize() ? 300 : 25;
    LoadDatabase db;
    LocalServer server(db.path());
    ASSERT_EQ(server.error(), "");
    Outcome out;
    runClients({server.port()}, clients, slips, out);
    server.stop();
    EXPECT_EQ(out.failed.load(), 0);
    EXPECT_TRUE(out.unconfirmed.empty());
    EXPECT_EQ(out.posted.size(), static_cast<size_t>(clients * slips));
    expectConsistent(db, out);
}

TEST(ServerLoad, AServerKilledMidwayLosesNothingItConfirmed)
{
    const int clients = fullSize() ? 32 : 8;
    const int slips = fullSize() ? 300 : 30;
    LoadDatabase db;
    const int port = freePort();
    ServerProcess server(db.path(), port);
    // The server dies once a third of the slips are through, at a moment
    // inside some clients' transactions, and comes back at once.
    std::atomic<int> done{0};
    std::atomic<bool> killed{false};
    std::mutex killing;
    const int killAt = clients * slips / 3 + static_cast<int>(std::random_device{}() % 7);
    Outcome out;
    runClients({port}, clients, slips, out, [&] {
        if (++done >= killAt && !killed.exchange(true)) {
            std::lock_guard<std::mutex> lock(killing);
            server.kill(SIGKILL);
            server.start();
        }
    });
    EXPECT_TRUE(killed.load());
    // The restarted server serves: one more clinic posts its slip.
    Outcome after;
    runClients({port}, 1, 1, after);
    EXPECT_EQ(after.posted.size(), 1u);
    server.kill(SIGTERM);
    out.posted.insert(out.posted.end(), after.posted.begin(), after.posted.end());
    std::printf("posted %zu, commit unconfirmed %zu, failed %d of %d\n", out.posted.size(), out.unconfirmed.size(),
                out.failed.load(), clients * slips + 1);
    // Every posting ended in a number or in an error the clinic saw.
    EXPECT_EQ(out.posted.size() + out.unconfirmed.size() + static_cast<size_t>(out.failed.load()),
              static_cast<size_t>(clients * slips + 1));
    expectConsistent(db, out);
}

// Several servers on one PostgreSQL database: the counter draws and the
// family accounts hold across servers, not through a lock of one process.
TEST(ServerLoadPostgres, TwoServersOnOneDatabaseKeepNumbersUniqueAndAccountsExact)
{
    std::string why;
    testpg::PgCluster *pg = testpg::sharedCluster(&why);
    if (!pg)
        GTEST_SKIP() << "PostgreSQL: " << why;
    const int clients = fullSize() ? 32 : 8;
    const int slips = fullSize() ? 300 : 25;
    LoadDatabase db(testpg::newDatabase(*pg, "load"));
    LocalServer first(db.path()), second(db.path());
    ASSERT_EQ(first.error(), "");
    ASSERT_EQ(second.error(), "");
    Outcome out;
    runClients({first.port(), second.port()}, clients, slips, out);
    first.stop();
    second.stop();
    EXPECT_EQ(out.failed.load(), 0);
    EXPECT_TRUE(out.unconfirmed.empty());
    EXPECT_EQ(out.posted.size(), static_cast<size_t>(clients * slips));
    expectConsistent(db, out);
}

// One of two servers is killed under load: nothing it confirmed is lost,
// its open transactions are undone by the database, and the other server
// goes on serving.
TEST(ServerLoadPostgres, AKilledServerLosesNothingAndTheOtherServes)
{
    std::string why;
    testpg::PgCluster *pg = testpg::sharedCluster(&why);
    if (!pg)
        GTEST_SKIP() << "PostgreSQL: " << why;
    const int clients = fullSize() ? 32 : 8;
    const int slips = fullSize() ? 300 : 30;
    LoadDatabase db(testpg::newDatabase(*pg, "kill"));
    const int port1 = freePort();
    int port2 = freePort();
    while (port2 == port1)
        port2 = freePort();
    ServerProcess killedOne(db.path(), port1), survivor(db.path(), port2);
    std::atomic<int> done{0};
    std::atomic<bool> killed{false};
    const int killAt = clients * slips / 3 + static_cast<int>(std::random_device{}() % 7);
    Outcome out;
    runClients(
        {port1, port2}, clients, slips, out,
        [&] {
            if (++done >= killAt && !killed.exchange(true))
                killedOne.kill(SIGKILL);
        },
        true);
    EXPECT_TRUE(killed.load());
    Outcome after;
    runClients({port2}, 2, 3, after);
    EXPECT_EQ(after.posted.size(), 6u) << "the other server stopped serving";
    survivor.kill(SIGTERM);
    out.posted.insert(out.posted.end(), after.posted.begin(), after.posted.end());
    std::printf("posted %zu, commit unconfirmed %zu, failed %d of %d\n", out.posted.size(), out.unconfirmed.size(),
                out.failed.load(), clients * slips + 6);
    EXPECT_EQ(out.posted.size() + out.unconfirmed.size() + static_cast<size_t>(out.failed.load()),
              static_cast<size_t>(clients * slips + 6));
    // The survivor's clients (every second one) were never refused.
    EXPECT_GE(out.posted.size(), static_cast<size_t>(clients / 2 * slips));
    expectConsistent(db, out);
}

// --- A year of money -----------------------------------------------------------

namespace {

constexpr int kMoneyFamilies = 20;

// Prices as a clinic types them, among them those binary fractions get
// wrong (0.1 + 0.2, 1.005, 33.33 × 3) and some below the fen.
const char *const kTypedPrices[] = {"0.1", "0.2", "0.3", "1.005", "1.004", "33.33", "0.333", "12.345", "9.99", "2.5"};

struct MoneyOutcome {
    std::atomic<int> posted{0}, refunded{0}, usedUp{0}, alreadyRefunded{0}, failed{0};
    std::mutex mu;
    std::string serverDate;
};

// One clinic's day: it looks up a family's account, pays the lines from it
// as the settlement page does, posts; now and then it refunds one of its
// own slips of the day.
void clinicDay(int port, int clinic, int operations, MoneyOutcome &out)
{
    using namespace qlnb::settlement;
    namespace ui = qlnb::ui;
    namespace sql = qlnb::sql;
    vv::TVereriVedConnection cx;
    cx.RemotePort = port;
    cx.ConnectionName = "dori_qlnb";
    cx.AuthStringProvider = [] { return std::string(); };
    cx.ConnectTimeout = 3;
    const std::string institution = std::string("0") + static_cast<char>('1' + clinic % 6) + "0" +
                                    static_cast<char>('1' + clinic / 6 % 9);
    std::mt19937 rng(static_cast<unsigned>(1000 + clinic));
    std::vector<std::pair<std::string, std::string>> mine; // slip number, certificate
    try {
        ui::Query q("q");
        q.Connection = &cx;
        ui::setStatement(q, sql::serverDate());
        q.Open();
        const std::string today = q.FieldByName("datetime").AsString().substr(0, 10);
        {
            std::lock_guard<std::mutex> lock(out.mu);
            out.serverDate = today;
        }
        for (int op = 0; op < operations; ++op) {
            if (!mine.empty() && rng() % 10 < 3) {
                // Sometimes a slip refunded before is tried again.
                const std::size_t pick = rng() % mine.size();
                RefundInput r{institution, mine[pick].second, mine[pick].first, today};
                switch (refundSlip(cx, r)) {
                case RefundResult::Refunded: ++out.refunded; break;
                case RefundResult::AlreadyRefunded:
                case RefundResult::NoSuchSlip: ++out.alreadyRefunded; break;
                default: ADD_FAILURE() << "refund of " << r.slipNumber << " refused";
                }
                if (rng() % 2)
                    mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(pick));
                continue;
            }
            const std::string family = familyCode(static_cast<int>(rng() % kMoneyFamilies));
            q.Close();
            ui::setStatement(q, sql::settlement::familyAccount());
            q.ParamByName("jtbh").setValue(vv::Variant(family));
            q.Open();
            const Money carried = ui::storedMoney(q.FieldByName("jzzfy"));
            const Money yearPaid = ui::storedMoney(q.FieldByName("bndzfy"));
            if (carried - yearPaid <= Money{}) {
                ++out.usedUp; // "该参合人员账户金额已用完！"
                continue;
            }
            SlipState slip;
            slip.start(carried - yearPaid, yearPaid);
            PostingInput in;
            in.institutionCode = institution;
            in.serverDate = today;
            in.family = family;
            in.certificate = family.substr(4);
            in.person = in.certificate;
            in.name = "张三";
            in.sex = "男";
            const int lines = 1 + static_cast<int>(rng() % 4);
            for (int l = 0; l < lines; ++l) {
                const char *price = kTypedPrices[rng() % std::size(kTypedPrices)];
                const int quantity = 1 + static_cast<int>(rng() % 5);
                const Money amount = *common::lineAmount(price, std::to_string(quantity));
                PostingLine line;
                line.code = "A00" + std::to_string(l);
                line.name = "阿莫西林胶囊";
                line.quantity = quantity;
                line.price = *common::parseNumber(price);
                line.amount = amount;
                line.payment = slip.addLine(amount);
                in.lines.push_back(line);
            }
            in.balanceLeft = slip.AccountBalance.general();
            in.yearPaidText = (slip.SlipAccountPayment + slip.YearAccountPaid).general();
            in.slipTotal = slip.SlipTotal;
            in.slipPayment = slip.SlipAccountPayment;
            mine.emplace_back(postSlip(cx, in), in.certificate);
            ++out.posted;
        }
    } catch (const std::exception &e) {
        ++out.failed;
        ADD_FAILURE() << "clinic " << institution << ": " << e.what();
    }
}

// Every family's yearly usage is exactly the payments of its slips not
// refunded, every slip's summary is exactly the sum of its lines, and
// vvadmin's check finds nothing.
void expectMoneyExact(const LoadDatabase &ldb, const std::string &year)
{
    vvadmin::Database db(ldb.path(), vvadmin::Database::Mode::MustExist);
    auto money = [&](vvadmin::Statement &st, int c) {
        if (st.isNull(c))
            return common::Money{};
        if (db.postgres()) {
            EXPECT_TRUE(common::wholeFen(st.text(c))) << st.text(c);
            return *common::Money::parse(st.text(c));
        }
        const double v = st.real(c);
        const auto m = common::Money::fromDouble(v);
        EXPECT_EQ(m->toDouble(), v) << "not the double of a whole fen: " << v;
        return *m;
    };
    std::map<std::string, common::Money> paid;
    std::map<std::string, std::pair<common::Money, common::Money>> summaries;
    auto slips = db.prepare("SELECT sfid, jtxh, ypzje, ypbcje, tfbj FROM mzhzxx");
    while (slips.step()) {
        const common::Money fee = money(slips, 2), payment = money(slips, 3);
        summaries[slips.text(0)] = {fee, payment};
        if (slips.integer(4) == 0)
            paid[slips.text(1)] += payment;
    }
    std::map<std::string, std::pair<common::Money, common::Money>> lineSums;
    auto lines = db.prepare("SELECT sfid, ypzje, ypbcje FROM mzsfxx");
    while (lines.step()) {
        auto &s = lineSums[lines.text(0)];
        s.first += money(lines, 1);
        s.second += money(lines, 2);
    }
    EXPECT_EQ(lineSums.size(), summaries.size());
    for (const auto &[sfid, s] : summaries) {
        EXPECT_EQ(s.first, lineSums[sfid].first) << "slip " << sfid << " total";
        EXPECT_EQ(s.second, lineSums[sfid].second) << "slip " << sfid << " payment";
    }
    auto accounts = db.prepare("SELECT jtbh, bndzfy FROM chfyjzxx");
    int families = 0;
    while (accounts.step()) {
        ++families;
        EXPECT_EQ(money(accounts, 1), paid[accounts.text(0)]) << "family " << accounts.text(0);
    }
    EXPECT_EQ(families, kMoneyFamilies);
    const vvadmin::MoneyCheck check = vvadmin::checkMoney(db, std::stoi(year), false);
    EXPECT_TRUE(check.differences.empty()) << check.differences.size() << " accounts differ";
    EXPECT_TRUE(check.residues.empty()) << check.residues.size() << " residues";
}

void aYearOfMoney(const std::string &url)
{
    LoadDatabase db(url);
    {
        // Twenty families with carry-overs of awkward fen amounts.
        vvadmin::Database d(db.path(), vvadmin::Database::Mode::MustExist);
        d.exec("DELETE FROM chfyjzxx");
        std::mt19937 rng(7);
        for (int i = 0; i < kMoneyFamilies; ++i) {
            auto st = d.prepare("INSERT INTO chfyjzxx (jtbh, jzzfy, bndzfy) VALUES (?1, ?2, NULL)");
            st.bind(1, familyCode(i)).bind(2, common::Money::fromFen(5000 + static_cast<int>(rng() % 30000)).toDouble());
            st.run();
        }
    }
    LocalServer server(db.path());
    ASSERT_EQ(server.error(), "");
    constexpr int kClinics = 8, kOperations = 250; // 2,000 postings and refunds
    MoneyOutcome out;
    std::vector<std::thread> clinics;
    for (int c = 0; c < kClinics; ++c)
        clinics.emplace_back([&, c] { clinicDay(server.port(), c, kOperations, out); });
    for (auto &t : clinics)
        t.join();
    server.stop();
    std::printf("posted %d, refunded %d, refused as used up %d, refunds refused %d\n", out.posted.load(),
                out.refunded.load(), out.usedUp.load(), out.alreadyRefunded.load());
    EXPECT_EQ(out.failed.load(), 0);
    EXPECT_GT(out.posted.load(), 500);
    EXPECT_GT(out.refunded.load(), 100);
    EXPECT_GT(out.usedUp.load(), 0) << "no account was used up";
    expectMoneyExact(db, out.serverDate.substr(0, 4));
}

} // namespace

TEST(ServerLoad, AYearOfPostingsAndRefundsLeavesEveryAccountExactToTheFen)
{
    aYearOfMoney({});
}

TEST(ServerLoadPostgres, AYearOfPostingsAndRefundsLeavesEveryAccountExactToTheFen)
{
    std::string why;
    testpg::PgCluster *pg = testpg::sharedCluster(&why);
    if (!pg)
        GTEST_SKIP() << "PostgreSQL: " << why;
    aYearOfMoney(testpg::newDatabase(*pg, "money"));
}

// --- Backups ----------------------------------------------------------------------

TEST(Backup, TakenWhileClinicsPostIsOneMomentAndRestoresToAServerThatServes)
{
    LoadDatabase db;
    const std::string folder = fs::path(db.path()).parent_path() / "backups";
    const int port = freePort();
    auto server = std::make_unique<ServerProcess>(db.path(), port);
    // Eight clinics post for twenty seconds; the backup is taken in the middle.
    std::atomic<bool> stop{false};
    Outcome out;
    std::thread clinics([&] { runClients({port}, 8, 1000000, out, {}, false, &stop); });
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::vector<std::string> confirmedBefore;
    {
        std::lock_guard<std::mutex> lock(out.mu);
        confirmedBefore = out.posted;
    }
    const vvadmin::BackupResult backup = vvadmin::backupDatabase(db.path(), folder, 0, nullptr);
    std::set<std::string> postedByTheEnd;
    {
        std::lock_guard<std::mutex> lock(out.mu);
        postedByTheEnd.insert(out.posted.begin(), out.posted.end());
        postedByTheEnd.insert(out.unconfirmed.begin(), out.unconfirmed.end());
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    stop = true;
    clinics.join();
    EXPECT_EQ(out.failed.load(), 0);
    std::printf("backup %s: %lld pages, %d restart(s); %zu slips confirmed before it, %zu in all\n",
                backup.file.c_str(), static_cast<long long>(backup.pages), backup.restarts, confirmedBefore.size(),
                out.posted.size());

    std::size_t slipsInBackup = 0;
    // One moment of the database: every slip confirmed before the backup,
    // nothing posted after it, whole slips only, and accounts that agree.
    {
        vvadmin::Database copy(backup.file, vvadmin::Database::Mode::MustExist);
        auto slips = copy.prepare("SELECT sfid FROM mzhzxx");
        std::set<std::string> inBackup;
        while (slips.step())
            inBackup.insert(slips.text(0));
        for (const std::string &n : confirmedBefore)
            EXPECT_EQ(inBackup.count(n), 1u) << n;
        for (const std::string &n : inBackup)
            EXPECT_EQ(postedByTheEnd.count(n), 1u) << n << " is in the backup but was posted after it";
        auto scalar = [&](const std::string &sql) {
            auto st = copy.prepare(sql);
            return st.step() ? st.text(0) : std::string("?");
        };
        EXPECT_EQ(scalar("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT h.sfid FROM mzhzxx h LEFT JOIN mzsfxx l ON l.sfid=h.sfid "
                         "GROUP BY h.sfid HAVING count(l.sfid) <> " + std::to_string(kLinesPerSlip) + ")"),
                  "0");
        EXPECT_EQ(scalar("SELECT count(*) FROM chfyjzxx a WHERE round(coalesce(a.bndzfy,0)*100) <> (SELECT "
                         "round(coalesce(sum(h.ypbcje),0)*100) FROM mzhzxx h WHERE h.jtxh=a.jtbh AND h.tfbj=0)"),
                  "0");
        EXPECT_EQ(scalar("SELECT count(*) FROM mzhzxx"), std::to_string(inBackup.size()));
        slipsInBackup = inBackup.size();
    }

    // Restoring is refused while the server has the database open ...
    vv::TVereriVedConnection open;
    open.RemotePort = port;
    open.ConnectionName = "dori_qlnb";
    open.AuthStringProvider = [] { return std::string(); };
    open.setConnected(true);
    ASSERT_TRUE(open.Connected());
    {
        vv::TVereriVedQuery q;
        q.Connection = &open;
        q.SQL.Add("select count(*) as n from xtsz");
        q.Open();
    }
    try {
        vvadmin::restoreDatabase(backup.file, db.path());
        ADD_FAILURE() << "a database in use was replaced";
    } catch (const vvadmin::AdminError &e) {
        EXPECT_NE(std::string(e.what()).find("is open (a server serves it)"), std::string::npos) << e.what();
    }
    open.setConnected(false);
    // ... also when it serves nobody at the moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THROW(vvadmin::restoreDatabase(backup.file, db.path()), vvadmin::AdminError);
    server.reset();
    // ... and once it is stopped, the backup takes the database's place and
    // a server serves it: one more slip posts.
    const vvadmin::RestoreResult restored = vvadmin::restoreDatabase(backup.file, db.path());
    EXPECT_TRUE(fs::exists(restored.replacedKeptAs));
    server = std::make_unique<ServerProcess>(db.path(), port);
    Outcome after;
    runClients({port}, 1, 1, after);
    EXPECT_EQ(after.posted.size(), 1u);
    server.reset();
    EXPECT_EQ(db.scalar("SELECT count(*) FROM mzhzxx"), std::to_string(slipsInBackup + 1));
}

TEST(Backup, KeepRemovesOnlyTheOldestAndOtherFilesStay)
{
    LoadDatabase db;
    const fs::path folder = fs::path(db.path()).parent_path() / "backups";
    fs::create_directories(folder);
    std::FILE *other = std::fopen((folder / "county-notes.db").c_str(), "w"); // not a backup of ours
    std::fclose(other);
    std::vector<std::string> made;
    for (int i = 0; i < 4; ++i)
        made.push_back(vvadmin::backupDatabase(db.path(), folder, 0, nullptr).file);
    const vvadmin::BackupResult last = vvadmin::backupDatabase(db.path(), folder, 2, nullptr);
    EXPECT_EQ(last.removed, (std::vector<std::string>{made[0], made[1], made[2]}));
    EXPECT_TRUE(fs::exists(made[3]));
    EXPECT_TRUE(fs::exists(last.file));
    EXPECT_TRUE(fs::exists(folder / "county-notes.db"));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 3);
    // What is not a SQLite file of the scheme is refused, and nothing is left behind.
    EXPECT_THROW(vvadmin::backupDatabase((folder / "county-notes.db").string(), folder, 0, nullptr), vvadmin::AdminError);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 3);
    EXPECT_THROW(vvadmin::restoreDatabase((folder / "county-notes.db").string(), db.path()), vvadmin::AdminError);
}
