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

#include "admin/db.h"
#include "admin/schema.h"
#include "common/regioncode.h"
#include "client/settlement/posting.h"
#include "server/server.h"
#include "tests/support/pgcluster.h"
#include "vererived/connection.h"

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
                const std::function<void()> &afterEach = {}, bool giveUp = false)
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
            for (int i = 0; i < slipsEach; ++i) {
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

// A free port below the range the system hands out for outgoing
// connections: the server is restarted on the same port, and a client's
// own end of a connection must not take it while the server is down.
int freePort()
{
    int low = 32768;
    if (std::FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1)
            low = 32768;
        std::fclose(f);
    }
    static std::mt19937 rng(static_cast<unsigned>(::getpid())); // each call its own port
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + static_cast<int>(rng() % static_cast<unsigned>(std::max(low - 20000, 1000)));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok)
            return port;
    }
    return 0;
}

// vvserver as its own process, so that it can be killed outright.
class ServerProcess {
public:
    ServerProcess(const std::string &db, int port) : db_(db), port_(port) { start(); }
    ~ServerProcess() { kill(SIGTERM); }

    void start()
    {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string mapping = "dori_qlnb=" + db_;
            const std::string portText = std::to_string(port_);
            execl(VVSERVER_PATH, VVSERVER_PATH, "--listen", "127.0.0.1", "--port", portText.c_str(), "--db",
                  mapping.c_str(), "--log", "/dev/null", static_cast<char *>(nullptr));
            _exit(127);
        }
        // Ready when it accepts a connection (a sanitizer build on a busy
        // machine takes its time).
        for (int i = 0; i < 3000; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port_));
            inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
            ::close(fd);
            if (up)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "vvserver did not start";
    }
    void kill(int sig)
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    std::string db_;
    int port_;
    pid_t pid_ = -1;
};

} // namespace

TEST(ServerLoad, ClinicsPostingAtOnceLeaveTheAccountsExact)
{
    const int clients = fullSize() ? 32 : 8;
    const int slips = fullSize() ? 300 : 25;
    LoadDatabase db;
    vvs::ServerConfig cfg;
    cfg.port = 0;
    cfg.databases["dori_qlnb"] = db.path();
    std::FILE *quiet = std::fopen("/dev/null", "w");
    vvs::Logger log(quiet);
    vvs::Server server(cfg, log);
    ASSERT_EQ(server.start(), "");
    std::thread serving([&] { server.run(); });
    Outcome out;
    runClients({server.port()}, clients, slips, out);
    server.stop();
    serving.join();
    std::fclose(quiet);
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
    vvs::ServerConfig cfg;
    cfg.port = 0;
    cfg.databases["dori_qlnb"] = db.path();
    std::FILE *quiet = std::fopen("/dev/null", "w");
    vvs::Logger log(quiet);
    vvs::Server first(cfg, log), second(cfg, log);
    ASSERT_EQ(first.start(), "");
    ASSERT_EQ(second.start(), "");
    std::thread a([&] { first.run(); }), b([&] { second.run(); });
    Outcome out;
    runClients({first.port(), second.port()}, clients, slips, out);
    first.stop();
    second.stop();
    a.join();
    b.join();
    std::fclose(quiet);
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
