#pragma once
// Fixtures of the client tests: a real vvserver on loopback over a scheme
// database made the way vvadmin makes one, with a small set of
// institutions, and a started main window that records its message boxes.

#include "admin/db.h"
#include "admin/schema.h"
#include "client/shell/loginpage.h"
#include "client/shell/mainwindow.h"
#include "client/statements/statements.h"
#include "client/ui/dialogs.h"
#include "common/passwordhash.h"
#include "common/regioncode.h"
#include "report/output.h"
#include "tests/support/pgcluster.h"
#include "server/server_fixture.h"
#include "vererived/protocol.h"
#include "vererived/transport.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>
#include <memory>
#include <stdexcept>

#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <string>

namespace clienttest {

/// Region code of the test database.
inline constexpr const char *kRegion = "439901";

struct Institution {
    const char *code, *password, *name, *role, *usable;
    bool clearText = false; ///< stored as typed, from before passwords were hashed
};

/// Institutions of the test database; every password differs.
inline const Institution kInstitutions[] = {
    {"0001", "admin1", "县合管办", "0", "1"},
    {"0002", "deliv2", "县药品配送中心", "3", "1"},
    {"0100", "town0", "城关镇卫生院", "1", "1"},
    {"0101", "clinic1", "东村卫生室", "2", "1"},
    {"0102", "clinic2", "西村卫生室", "2", "0"},
    {"0103", "plain3", "南村卫生室", "2", "1", true},
    {"0104", "odd4", "北村卫生室", "9", "1"},
};

/// The server runs only the statement shapes the clinic program sends (the
/// list kept with the server), so every page test shows that its statements
/// are on the list. With QLNB_RECORD_SHAPES=FILE it records the shapes the
/// tests send into FILE instead (the list itself is generated from the
/// client's statement module by scripts/record-shapes.sh).
inline vvs::ServerConfig clientStatementsOnly(vvs::ServerConfig cfg)
{
    // Wrong passwords are tried on purpose: answered at once here.
    cfg.failedLoginDelayMs = 0;
    if (const char *record = std::getenv("QLNB_RECORD_SHAPES"); record && *record) {
        static auto recorder = std::make_shared<vvs::ShapeRecorder>(record);
        cfg.shapeRecorder = recorder;
        return cfg;
    }
    const std::string error = vvs::loadShapes(QLNB_SOURCE_DIR "/server/qlnb-statements.txt", cfg);
    if (!error.empty())
        throw std::runtime_error(error);
    return cfg;
}

/// Logs a connection of its own in as an institution of the test database,
/// as the login page does: the server's challenge, then the proof.
inline void logInDesk(vv::TVereriVedConnection &conn, const std::string &code)
{
    std::string password;
    for (const auto &i : kInstitutions)
        if (code == i.code)
            password = i.password;
    vv::TVereriVedQuery q;
    q.Connection = &conn;
    for (const auto &line : qlnb::sql::login::institution().lines)
        q.SQL.Add(line);
    q.ParamByName("bm") = code;
    q.Open();
    const std::string proof = common::proveChallenge(q.FieldByName("dlmm").AsString(), password);
    q.Close();
    q.SQL.Clear();
    for (const auto &line : qlnb::sql::login::proof().lines)
        q.SQL.Add(line);
    q.ParamByName("bm") = code;
    q.ParamByName("proof") = proof;
    q.Open();
    if (q.RecordCount() != 1)
        throw std::runtime_error("institution " + code + " could not log in");
}

class SchemeServer {
public:
    /// clientOnly: the statement shapes of the clinic program only; a test
    /// that sends statements of its own passes false.
    explicit SchemeServer(vvs::ServerConfig cfg = {}, bool clientOnly = true)
        : fx_(clientOnly ? clientStatementsOnly(std::move(cfg)) : std::move(cfg), postgresDatabase())
    {
        vvadmin::Database db(fx_.dbPath(), vvadmin::Database::Mode::CreateIfMissing);
        // The server fixture's own tables make way for the full schema.
        db.exec("DROP TABLE IF EXISTS xtsz; DROP TABLE IF EXISTS czyxx; DROP TABLE IF EXISTS chfyjzxx;"
                " DROP TABLE IF EXISTS mzhzxx;");
        vvadmin::initDatabase(db, kRegion, common::kDefaultRegionKey);
        auto st = db.prepare("INSERT INTO czyxx (czybm, dlmm, ddmc, ssc, qt1, ddlx, kyxbj) "
                             "VALUES (?1, ?2, ?3, '439901101201', ?4, ?5, ?6)");
        for (const auto &i : kInstitutions) {
            const std::string stored = i.clearText ? std::string(i.password) : common::hashPassword(i.password, 1000);
            st.bind(1, i.code).bind(2, stored).bind(3, i.name).bind(4, std::string(i.role) == "2" ? 0 : 1);
            st.bind(5, i.role).bind(6, i.usable);
            st.run();
        }
        db.exec("UPDATE xtsz SET qt1 = 'http://support.example', qt2 = '12345', qt3 = '0745-1234567'");
    }

    int port() const { return fx_.port(); }

    /// Runs statements on the database file directly.
    void exec(const std::string &sql)
    {
        vvadmin::Database db(fx_.dbPath(), vvadmin::Database::Mode::MustExist);
        try {
            db.exec(sql);
        } catch (const vvadmin::AdminError &e) {
            throw vvadmin::AdminError(std::string(e.what()) + " in: " + sql.substr(0, 300));
        }
    }
    std::string scalar(const std::string &sql)
    {
        try {
            vvadmin::Database db(fx_.dbPath(), vvadmin::Database::Mode::MustExist);
            auto st = db.prepare(sql);
            return st.step() && !st.isNull(0) ? st.text(0) : std::string();
        } catch (const vvadmin::AdminError &e) {
            throw vvadmin::AdminError(std::string(e.what()) + " in: " + sql);
        }
    }

    bool postgres() const { return fx_.dbPath().rfind("postgresql://", 0) == 0; }

    /// Stops the server, as a server machine gone away.
    void stop() { fx_.stop(); }

    /// Makes the database refuse inserts into a table with this message,
    /// as a full disk would; allowInserts takes it back.
    void refuseInserts(const std::string &table, const std::string &message)
    {
        if (postgres())
            exec("CREATE OR REPLACE FUNCTION refuse_insert() RETURNS trigger LANGUAGE plpgsql AS $f$ BEGIN "
                 "RAISE EXCEPTION '" + message + "'; END $f$; CREATE TRIGGER refuse BEFORE INSERT ON " + table +
                 " FOR EACH ROW EXECUTE FUNCTION refuse_insert();");
        else
            exec("CREATE TRIGGER refuse BEFORE INSERT ON " + table + " BEGIN SELECT RAISE(ABORT, '" + message + "'); END;");
    }
    void allowInserts(const std::string &table)
    {
        exec(postgres() ? "DROP TRIGGER refuse ON " + table : std::string("DROP TRIGGER refuse"));
    }

    /// The first column of every row of a statement, joined by sep (the
    /// portable form of group_concat).
    std::string joined(const std::string &sql, const std::string &sep)
    {
        vvadmin::Database db(fx_.dbPath(), vvadmin::Database::Mode::MustExist);
        auto st = db.prepare(sql);
        std::string out;
        for (bool first = true; st.step(); first = false)
            out += (first ? "" : sep) + (st.isNull(0) ? std::string() : st.text(0));
        return out;
    }

    /// An amount as the pages show it: two decimals ("" for NULL).
    std::string money(const std::string &sql)
    {
        const std::string v = scalar(sql);
        if (v.empty())
            return v;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f", std::strtod(v.c_str(), nullptr));
        return buf;
    }

    /// With QLNB_TEST_POSTGRES=1 the pages run against a PostgreSQL database
    /// of a throw-away cluster instead of an SQLite file.
    static std::string postgresDatabase()
    {
        const char *v = std::getenv("QLNB_TEST_POSTGRES");
        if (!v || std::string(v) != "1")
            return {};
        std::string why;
        testpg::PgCluster *pg = testpg::sharedCluster(&why);
        if (!pg)
            throw std::runtime_error("QLNB_TEST_POSTGRES=1 but PostgreSQL is not available: " + why);
        return testpg::newDatabase(*pg, "pages");
    }

private:
    testserver::Fixture fx_;
};

/// Writes QVCONFIG.ini into a temporary folder; "%1" in body becomes port.
class ConfigFile {
public:
    explicit ConfigFile(const QString &body, int port = 0)
    {
        path_ = dir_.filePath(QStringLiteral("QVCONFIG.ini"));
        QFile f(path_);
        if (f.open(QIODevice::WriteOnly))
            f.write((body.contains(QLatin1String("%1")) ? body.arg(port) : body).toUtf8());
    }
    /// A path where no file is.
    static ConfigFile missing() { return ConfigFile(); }
    const QString &path() const { return path_; }

private:
    ConfigFile() { path_ = dir_.filePath(QStringLiteral("QVCONFIG.ini")); }
    QTemporaryDir dir_;
    QString path_;
};

inline QString standardConfig()
{
    return QStringLiteral("[Database]\nServerName=127.0.0.1\nPassword=%1\nDatabaseName=dori_qlnb\n");
}

inline qlnb::shell::MainWindow::Options options(const ConfigFile &config, report::ReportOutput *output = nullptr)
{
    return {config.path(), [] { return std::string("00-11-22-33-44-55"); }, output};
}

/// A main window connected to the server and shown: logged out, on the
/// login page.
/// A relay between clients and the server on loopback that can lose the
/// answer to a commit: once armed, the next commit goes through to the
/// server and the connection is then cut before its answer comes back, as
/// a network fault between the two would. Later connections pass.
class CommitLosingRelay {
public:
    explicit CommitLosingRelay(int serverPort) : serverPort_(serverPort)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t len = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~CommitLosingRelay()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        for (auto &t : relays_)
            t.join();
    }
    int port() const { return port_; }
    void loseNextCommitAnswer() { armed_ = true; }
    bool lostOne() const { return lost_; }

private:
    static bool readAll(int fd, std::string &out, std::size_t n)
    {
        out.resize(n);
        for (std::size_t got = 0; got < n;) {
            const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    // One frame: four bytes of length, then the message.
    static bool readFrame(int fd, std::string &frame)
    {
        std::string head;
        if (!readAll(fd, head, 4))
            return false;
        const std::uint32_t n = vv::decodeFrameLength(reinterpret_cast<const unsigned char *>(head.data()));
        std::string body;
        if (!readAll(fd, body, n))
            return false;
        frame = head + body;
        return true;
    }
    static bool sendAll(int fd, const std::string &data)
    {
        for (std::size_t sent = 0; sent < data.size();) {
            const ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            sent += static_cast<std::size_t>(w);
        }
        return true;
    }
    void acceptLoop()
    {
        while (!stopping_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0)
                return;
            relays_.emplace_back([this, client] { relay(client); });
        }
    }
    // Requests and answers alternate: one frame each way at a time.
    void relay(int client)
    {
        const int server = testserver::rawConnect(serverPort_);
        std::string frame;
        while (readFrame(client, frame) && sendAll(server, frame)) {
            bool commit = false;
            try {
                vv::TRemoteCommand cmd;
                cmd.LoadFromStream(std::string_view(frame).substr(4));
                commit = cmd.CommandCode == vv::cmdCommitTrans;
            } catch (const std::exception &) {
                // the admission request is not a command
            }
            if (!readFrame(server, frame))
                break;
            if (commit && armed_.exchange(false)) {
                lost_ = true;
                break;
            }
            if (!sendAll(client, frame))
                break;
        }
        ::close(server);
        ::close(client);
    }

    int serverPort_, port_ = 0, listener_ = -1;
    std::atomic<bool> stopping_{false}, armed_{false}, lost_{false};
    std::thread acceptor_;
    std::vector<std::thread> relays_;
};

class Client {
public:
    explicit Client(const SchemeServer &server, const QString &configBody = standardConfig())
        : Client(server.port(), configBody)
    {
    }
    /// A client of the server on another port (a relay in front of it).
    explicit Client(int port, const QString &configBody = standardConfig())
        : config_(configBody, port),
          prints(printDir_.path()),
          window_(std::make_unique<qlnb::shell::MainWindow>(dialogs, options(config_, &prints)))
    {
        created = window_->FormCreate();
        if (created) {
            window_->show();
            if (!QTest::qWaitFor([this] { return window_->firstShowDone(); }))
                qWarning("the main window's first show did not run");
        }
    }
    ~Client()
    {
        window_.reset(); // closes the connection before the server goes
    }

    qlnb::shell::MainWindow &window() { return *window_; }
    qlnb::shell::MainWindow *operator->() { return window_.get(); }

    /// Types code and password into the login page and presses "登录".
    void login(const QString &code, const QString &password);

    qlnb::ui::RecordingDialogs dialogs;
    bool created = false;

private:
    ConfigFile config_;
    QTemporaryDir printDir_;

public:
    /// Every print of the client, as PDFs in a temporary folder.
    report::RecordingOutput prints;

private:
    std::unique_ptr<qlnb::shell::MainWindow> window_;
};

inline void Client::login(const QString &code, const QString &password)
{
    qlnb::shell::LoginPage *page = window_->cxTabSheet4;
    page->Edit1->setText(code);
    page->Edit2->setText(password);
    page->Button1->click();
}

} // namespace clienttest
