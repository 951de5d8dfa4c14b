// vvserver as systemd runs it: readiness, reloading and stopping told on
// the notification socket, and SIGHUP taking a new statement list, a new
// admission list and a rotated log without dropping a client.

#include "admin/db.h"
#include "admin/schema.h"
#include "common/regioncode.h"
#include "tests/server/http_get.h"
#include "tests/server/server_process.h"
#include "vererived/connection.h"
#include "vererived/query.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The socket systemd hands a Type=notify service in NOTIFY_SOCKET.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    ~NotifySocket() { ::close(fd_); }
    /// The next message, or "" after the time-out.
    std::string next(int timeoutMs = 20000)
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return {};
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::string readFile(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path &p, const std::string &text)
{
    std::ofstream(p, std::ios::trunc) << text;
}

std::unique_ptr<vv::TVereriVedConnection> connect(int port, const std::string &auth)
{
    auto cx = std::make_unique<vv::TVereriVedConnection>();
    cx->RemotePort = port;
    cx->ConnectionName = "dori_qlnb";
    cx->AuthStringProvider = [auth] { return auth; };
    cx->ConnectTimeout = 5;
    cx->setConnected(true);
    return cx;
}

// The server's date, or the error the server gave.
std::string serverDate(vv::TVereriVedConnection &cx)
{
    try {
        vv::TVereriVedQuery q;
        q.Connection = &cx;
        q.SQL.Add("select CONVERT(varchar(10), getdate(), 120) as datetime");
        q.Open();
        return q.FieldByName("datetime").AsString().size() == 10 ? "date" : "?";
    } catch (const std::exception &e) {
        return e.what();
    }
}

bool waitForLog(const fs::path &log, const std::string &text)
{
    for (int i = 0; i < 500; ++i) {
        if (readFile(log).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace

TEST(Service, NotifiesSystemdAndReloadsListsAndLogWithoutDroppingClients)
{
    char tmpl[] = "/tmp/vvserver-service-XXXXXX";
    const fs::path dir = mkdtemp(tmpl);
    const fs::path db = dir / "county.db", config = dir / "vvserver.ini", shapes = dir / "shapes.txt",
                   log = dir / "vvserver.log";
    {
        vvadmin::Database d(db.string(), vvadmin::Database::Mode::CreateIfMissing);
        vvadmin::initDatabase(d, "341225", common::kDefaultRegionKey);
    }
    // The clinic program's list without the server's date.
    const std::string full = readFile(QLNB_SOURCE_DIR "/server/qlnb-statements.txt");
    std::string without;
    std::istringstream lines(full);
    for (std::string line; std::getline(lines, line);)
        if (line.find("entry=server date") == std::string::npos)
            without += line + "\n";
    writeFile(shapes, without);
    const int port = testserver::freePort();
    auto settings = [&](const std::string &allow) {
        writeFile(config, "[server]\nlisten=127.0.0.1\nport=" + std::to_string(port) + "\nlog=" + log.string() +
                              "\n[databases]\ndori_qlnb=" + db.string() + "\n[admission]\npolicy=list\nallow=" + allow +
                              "\n[statements]\npolicy=shapes\nshapes=" + shapes.string() + "\n");
    };
    settings("AA-AA-AA-AA-AA-AA");
    NotifySocket notify((dir / "notify").string());
    int metricsPort = testserver::freePort();
    while (metricsPort == port)
        metricsPort = testserver::freePort();
    testserver::ServerProcess server({"--config", config.string(), "--metrics", std::to_string(metricsPort)}, port,
                                     {"NOTIFY_SOCKET=" + (dir / "notify").string()});
    EXPECT_EQ(notify.next(), "READY=1\nSTATUS=listening on 127.0.0.1:" + std::to_string(port));
    // Metrics asked for by a port alone are served on loopback.
    EXPECT_NE(testserver::httpGet(metricsPort).find("vvserver_clients_connected 0"), std::string::npos);

    auto first = connect(port, "AA-AA-AA-AA-AA-AA");
    ASSERT_TRUE(first->Connected());
    EXPECT_NE(serverDate(*first).find("not allowed"), std::string::npos);
    auto second = connect(port, "BB-BB-BB-BB-BB-BB");
    EXPECT_FALSE(second->Connected());
    EXPECT_EQ(second->ErrorCode(), 100021);

    // A reload whose list cannot be read keeps what is in force.
    fs::remove(shapes);
    server.signal(SIGHUP);
    EXPECT_EQ(notify.next(), "RELOADING=1");
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_TRUE(waitForLog(log, "reload failed, the settings in force are kept"));
    EXPECT_NE(serverDate(*first).find("not allowed"), std::string::npos);

    // The new lists, and the log moved away as a rotation does.
    writeFile(shapes, full);
    settings("AA-AA-AA-AA-AA-AA,BB-BB-BB-BB-BB-BB");
    fs::rename(log, dir / "vvserver.log.1");
    server.signal(SIGHUP);
    EXPECT_EQ(notify.next(), "RELOADING=1");
    EXPECT_EQ(notify.next(), "READY=1");
    EXPECT_TRUE(waitForLog(log, "reloaded: "));
    EXPECT_EQ(serverDate(*first), "date"); // the same connection, now allowed
    second = connect(port, "BB-BB-BB-BB-BB-BB");
    EXPECT_TRUE(second->Connected());
    EXPECT_EQ(serverDate(*second), "date");
    // Nobody was dropped: the first client was admitted once in all.
    const std::string before = readFile(dir / "vvserver.log.1"), after = readFile(log);
    auto count = [](const std::string &text, const std::string &what) {
        std::size_t n = 0;
        for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count(before + after, " admitted ("), 2u) << before << after;
    EXPECT_EQ(count(after, " admitted ("), 1u) << after;
    const std::string figures = testserver::httpGet(metricsPort);
    EXPECT_NE(figures.find("vvserver_clients_refused_total{reason=\"not admitted\"} 1"), std::string::npos) << figures;
    EXPECT_NE(figures.find("vvserver_clients_connected 2"), std::string::npos) << figures;

    server.signal(SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    first.reset();
    second.reset();
    EXPECT_EQ(server.kill(SIGTERM), 0);
    fs::remove_all(dir);
}
