#include "server/server.h"

#include "common/codepage.h"

#include "server/metrics.h"
#include "server/pgsession.h"
#include "server/session.h"
#include "server/watchdog.h"
#include "vererived/transport.h"

#include <sqlite3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vvs {

std::string Logger::printable(const std::string &text, std::size_t maxBytes)
{
    // Whatever a client sent (an admission string, a statement's error)
    // becomes one short line: control characters are shown as '?', and a
    // long text is cut at a character boundary.
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 3);
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t len = c < 0x80 ? 1 : static_cast<std::size_t>(common::utf8SequenceLength(c));
        if (out.size() + len > maxBytes) {
            out += "...";
            break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += '?';
            ++i;
        } else if (len == 1 || i + len > text.size() || !common::isValidUtf8(std::string_view(text).substr(i, len))) {
            out += c < 0x80 ? static_cast<char>(c) : '?';
            ++i;
        } else {
            out.append(text, i, len);
            i += len;
        }
    }
    return out;
}

void Logger::line(const std::string &raw)
{
    const std::string text = printable(raw);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(out_, "%s %s\n", stamp, text.c_str());
    std::fflush(out_);
}

Server::Server(ServerConfig cfg, Logger &log) : cfg_(std::move(cfg)), log_(log)
{
    admission_ = std::make_shared<const Admission>(Admission{cfg_.admitAll, cfg_.allowedAuth});
}

void Server::reload(const ServerConfig &fresh)
{
    cfg_.allowedShapes = fresh.allowedShapes;
    admission_ = std::make_shared<const Admission>(Admission{fresh.admitAll, fresh.allowedAuth});
}

void Server::requestReload() noexcept
{
    reloadRequested_.store(true);
    if (wakeFds_[1] >= 0) {
        char c = 2;
        [[maybe_unused]] ssize_t r = ::write(wakeFds_[1], &c, 1);
    }
}

Server::~Server()
{
    stop();
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return threads_.load() == 0; });
    if (listenFd_ >= 0)
        ::close(listenFd_);
    for (int fd : wakeFds_)
        if (fd >= 0)
            ::close(fd);
}

std::string Server::start()
{
    for (const auto &[name, file] : cfg_.databases) {
        if (isPostgresUrl(file))
            continue;
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK) {
            // In WAL mode an open connection keeps a lock on the shared
            // memory, which is what shows that the file is in use.
            sqlite3_exec(db, "PRAGMA journal_mode=WAL; SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
            holding_.emplace_back(db, [](void *p) { sqlite3_close_v2(static_cast<sqlite3 *>(p)); });
        } else {
            sqlite3_close_v2(db);
        }
    }
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::string("cannot create a pipe: ") + std::strerror(errno);
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return std::string("cannot create a socket: ") + std::strerror(errno);
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(cfg_.port));
    std::string addr = vv::ResolveHost(cfg_.listenAddress);
    if (addr.empty() || inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) != 1)
        return "cannot listen on '" + cfg_.listenAddress + "': not an IPv4 address or known host";
    if (::bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return "cannot listen on " + addr + ":" + std::to_string(cfg_.port) + ": " + std::strerror(errno);
    // A thousand clients need a descriptor each: take what the system allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (::listen(listenFd_, 512) != 0)
        return std::string("cannot listen: ") + std::strerror(errno);
    socklen_t len = sizeof sa;
    getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    return {};
}

void Server::stop() noexcept
{
    stopping_.store(true);
    if (wakeFds_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFds_[1], &c, 1);
    }
}

namespace {
bool writeFrame(int fd, std::string_view payload);
class Pace;
std::string admissionReply(std::uint8_t status, std::int32_t code);
constexpr int kSpareHandshakes = 16;

// The message of a failed reply to a request beyond the server's limits.
void limitReply(std::int16_t commandCode, const std::string &text, std::string &out)
{
    Reply refused;
    refused.cmd.CommandCode = commandCode;
    DbSession::fail(refused, kErrLimit, text);
    refused.save(out);
}

// Refuses a connection before reading anything from it. The refusal goes
// out ahead of an orderly end; what the client already sent is read away
// first, because closing over unread data would reset the connection and
// could throw the refusal away before the client reads it.
void refuseAtOnce(int fd)
{
    writeFrame(fd, admissionReply(3, 100022));
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}
} // namespace

void Server::run()
{
    while (!stopping_.load()) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        int r = ::poll(fds, 2, 1000);
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (fds[1].revents & POLLIN)) {
            char sink[64];
            while (::read(wakeFds_[0], sink, sizeof sink) > 0) {
            }
        }
        if (reloadRequested_.exchange(false) && reloadHandler_ && !stopping_.load())
            reloadHandler_();
        if (r <= 0 || !(fds[0].revents & POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
        std::string who = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
        // Connections still introducing themselves count too: a flood of
        // silent connections must not make a thread each.
        if (threads_.load() >= cfg_.maxConnections + kSpareHandshakes) {
            refuseAtOnce(fd);
            tally([](Metrics &m) { m.refused("too many connections"); });
            log_.line(who + " refused: too many connections");
            continue;
        }
        const std::string address(ip);
        {
            std::lock_guard<std::mutex> lock(mu_);
            int &fromHere = perAddress_[address];
            if (fromHere >= cfg_.maxPerAddress) {
                refuseAtOnce(fd);
                tally([](Metrics &m) { m.refused("per address"); });
                log_.line(who + " refused: " + std::to_string(fromHere) + " connections from this address already");
                continue;
            }
            ++fromHere;
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            threads_.fetch_add(1);
            done_.notify_all();
        }
        if (!startClientThread(fd, who, address)) {
            ::close(fd);
            std::lock_guard<std::mutex> lock(mu_);
            if (--perAddress_[address] <= 0)
                perAddress_.erase(address);
            threads_.fetch_sub(1);
            done_.notify_all();
            log_.line(who + " refused: no thread can be started for it");
            tally([](Metrics &m) { m.refused("no thread"); });
        }
    }
    // New connections are refused at once from here on.
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
    if (stoppingHandler_)
        stoppingHandler_();
    log_.line("stopping: waiting for " + std::to_string(threads_.load()) + " client(s)");
    std::unique_lock<std::mutex> lock(mu_);
    // Replies under way get a few seconds; statements still running then
    // are stopped, so that the server ends within seconds whatever its
    // clients do.
    if (!done_.wait_for(lock, std::chrono::seconds(3), [this] { return threads_.load() == 0; })) {
        log_.line("stopping: interrupting the statements still running");
        lock.unlock();
        Watchdog::instance().fireAll();
        lock.lock();
    }
    while (!done_.wait_for(lock, std::chrono::seconds(1), [this] { return threads_.load() == 0; })) {
        lock.unlock();
        Watchdog::instance().fireAll();
        lock.lock();
    }
    log_.line("stopped");
}

bool Server::waitForConnections(const std::function<bool(int)> &ready, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    return done_.wait_for(lock, timeout, [&] { return ready(threads_.load()); });
}

bool Server::startClientThread(int fd, const std::string &who, const std::string &address)
{
    struct Job {
        Server *server;
        int fd;
        std::string who, address;
    };
    auto *job = new Job{this, fd, who, address};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, static_cast<std::size_t>(cfg_.threadStackKiB) * 1024);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void *arg) -> void * {
            std::unique_ptr<Job> j(static_cast<Job *>(arg));
            Server &s = *j->server;
            s.serveClient(j->fd, j->who);
            ::close(j->fd);
            std::lock_guard<std::mutex> lock(s.mu_);
            if (--s.perAddress_[j->address] <= 0)
                s.perAddress_.erase(j->address);
            s.threads_.fetch_sub(1);
            s.done_.notify_all();
            return nullptr;
        },
        job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete job;
        return false;
    }
    return true;
}

namespace {

enum class ReadResult { Ok, Closed, Stopped, TimedOut, Error };

// Waits until the socket is readable, the server stops or the deadline passes.
ReadResult waitReadable(int fd, const std::atomic<bool> &stopping, int timeoutMs, bool stopWhileIdle)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stopWhileIdle && stopping.load())
            return ReadResult::Stopped;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 200);
        if (r > 0)
            return ReadResult::Ok;
        if (r < 0 && errno != EINTR)
            return ReadResult::Error;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline)
            return ReadResult::TimedOut;
    }
}

// The time a peer has to move a frame, as a whole: a grace period and, for
// a large frame, a second more for every 8 KiB of it (a slow line). A peer that trickles
// a byte now and then is cut off however it spreads them. Inside a
// transaction only the grace period counts: its frames are small, and the
// transaction holds what other clients need.
class Pace {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kBytesPerSecond = 8 * 1024;
    Pace(std::chrono::milliseconds grace, const std::atomic<bool> *stopping = nullptr, bool strict = false)
        : due_(Clock::now() + grace), stopping_(stopping), strict_(strict)
    {
    }
    /// The frame's size, once known.
    void expect(std::size_t bytes)
    {
        if (!strict_)
            due_ += std::chrono::milliseconds(bytes * 1000 / kBytesPerSecond);
    }
    /// Milliseconds left (at most 200, so that a stop is seen), or -1 when
    /// the time is up.
    int slice()
    {
        auto due = due_;
        if (stopping_ && stopping_->load()) {
            // A stopping server gives what is under way a few seconds more.
            if (stopSeen_ == Clock::time_point())
                stopSeen_ = Clock::now();
            due = std::min(due, stopSeen_ + std::chrono::seconds(3));
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        return left <= 0 ? -1 : static_cast<int>(std::min<long long>(left, 200));
    }

private:
    Clock::time_point due_;
    const std::atomic<bool> *stopping_;
    bool strict_;
    Clock::time_point stopSeen_{};
};

bool readExact(int fd, char *dst, size_t n, Pace &pace)
{
    size_t got = 0;
    while (got < n) {
        ssize_t k = ::recv(fd, dst + got, n - got, MSG_DONTWAIT);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait = pace.slice();
            if (wait < 0)
                return false; // too slow: dropped
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, wait) < 0 && errno != EINTR)
                return false;
            continue;
        }
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// Sends one frame; false when the peer is gone or does not take it in time.
bool writeFrame(int fd, std::string_view payload, Pace &pace)
{
    // The length prefix holds at most 2^31-1; a longer payload is never sent
    // with a wrapped length.
    if (payload.size() > 0x7FFFFFFF)
        return false;
    // Prefix and payload in one call: a small reply is one segment, and the
    // client wakes once for it.
    std::string prefix = vv::encodeFrameLength(static_cast<std::uint32_t>(payload.size()));
    iovec parts[2] = {{prefix.data(), 4}, {const_cast<char *>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    pace.expect(payload.size() + 4);
    while (msg.msg_iovlen > 0) {
        ssize_t k = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A client that does not read its answer is dropped in time, and
            // with it its transaction and the locks it holds.
            const int wait = pace.slice();
            if (wait < 0)
                return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, wait) < 0 && errno != EINTR)
                return false;
            continue;
        }
        if (k <= 0)
            return false;
        auto done = static_cast<size_t>(k);
        while (msg.msg_iovlen > 0 && done >= msg.msg_iov[0].iov_len) {
            done -= msg.msg_iov[0].iov_len;
            ++msg.msg_iov;
            --msg.msg_iovlen;
        }
        if (msg.msg_iovlen > 0) {
            msg.msg_iov[0].iov_base = static_cast<char *>(msg.msg_iov[0].iov_base) + done;
            msg.msg_iov[0].iov_len -= done;
        }
    }
    return true;
}

bool writeFrame(int fd, std::string_view payload)
{
    Pace pace(std::chrono::seconds(5));
    return writeFrame(fd, payload, pace);
}

// Reads one frame of at most maxBytes within the pace; an empty text in
// error means the peer closed.
bool readFrame(int fd, std::uint32_t maxBytes, std::string &payload, std::string &error, Pace &pace)
{
    unsigned char p[4];
    ssize_t k = ::recv(fd, p, 4, MSG_DONTWAIT);
    if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        error.clear(); // the peer closed
        return false;
    }
    const size_t have = k > 0 ? static_cast<size_t>(k) : 0;
    if (have < 4 && !readExact(fd, reinterpret_cast<char *>(p) + have, 4 - have, pace)) {
        error = "the connection ended inside a frame length, or sent it too slowly";
        return false;
    }
    const auto n = static_cast<std::int32_t>(vv::decodeFrameLength(p));
    if (n <= 0 || static_cast<std::uint32_t>(n) > maxBytes) {
        error = "frame length " + std::to_string(n) + " is outside 1.." + std::to_string(maxBytes);
        return false;
    }
    pace.expect(static_cast<size_t>(n));
    // Memory is taken as the bytes arrive, not as the length promises: a
    // peer that announces a large frame and sends little holds little.
    constexpr size_t kStep = 1u << 20;
    payload.clear();
    size_t got = 0;
    while (got < static_cast<size_t>(n)) {
        const size_t step = std::min(kStep, static_cast<size_t>(n) - got);
        if (payload.capacity() < got + step)
            payload.reserve(std::min(static_cast<size_t>(n), std::max(got + step, payload.capacity() * 2)));
        payload.resize(got + step);
        if (!readExact(fd, payload.data() + got, step, pace)) {
            payload.clear();
            error = "the connection ended inside a frame, or sent it too slowly";
            return false;
        }
        got += step;
    }
    return true;
}

std::string admissionReply(std::uint8_t status, std::int32_t code)
{
    std::string r = "Auth:";
    r.push_back(static_cast<char>(status));
    for (int i = 0; i < 4; ++i)
        r.push_back(static_cast<char>(static_cast<std::uint32_t>(code) >> (8 * i)));
    return r;
}

const char *commandName(int code)
{
    switch (code) {
    case 210: return "execute";
    case 220: return "begin";
    case 221: return "commit";
    case 222: return "rollback";
    case 300: return "open";
    case 301: return "apply changes";
    default: return "command";
    }
}

} // namespace

void Server::serveClient(int fd, std::string who)
{
    log_.line(who + " connected");
    // Admission: the client must introduce itself in time.
    // The whole admission request, not only its first byte, must come in time.
    std::string payload, error;
    Pace admission(std::chrono::seconds(cfg_.admissionTimeoutSeconds), &stopping_, true);
    if (waitReadable(fd, stopping_, cfg_.admissionTimeoutSeconds * 1000, true) != ReadResult::Ok
        || !readFrame(fd, 4096, payload, error, admission) || payload.compare(0, 5, "Auth:") != 0) {
        log_.line(who + " dropped: no valid admission request" + (error.empty() ? "" : " (" + error + ")"));
        tally([](Metrics &m) { m.refused("no admission request"); });
        return;
    }
    std::string auth = payload.substr(5);
    for (char &c : auth)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (const auto admitted = admission_.get(); !admitted->all && !admitted->allowed.count(auth)) {
        writeFrame(fd, admissionReply(3, 100021));
        log_.line(who + " refused: authentication string '" + auth + "' is not admitted");
        tally([](Metrics &m) { m.refused("not admitted"); });
        return;
    }
    if (clients_.fetch_add(1) >= cfg_.maxConnections) {
        clients_.fetch_sub(1);
        writeFrame(fd, admissionReply(3, 100022));
        log_.line(who + " refused: connection limit of " + std::to_string(cfg_.maxConnections) + " reached");
        tally([](Metrics &m) { m.refused("connection limit"); });
        return;
    }
    struct Release {
        std::atomic<int> &n;
        ~Release() { n.fetch_sub(1); }
    } release{clients_};
    if (!writeFrame(fd, admissionReply(1, 0))) {
        log_.line(who + " dropped during admission");
        return;
    }
    log_.line(who + " admitted" + (auth.empty() ? "" : " (" + auth + ")"));
    tally([](Metrics &m) { m.connected(); });
    struct Gone {
        Server &server;
        ~Gone() { server.tally([](Metrics &m) { m.disconnected(); }); }
    } gone{*this};
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // A workstation that vanishes (power cut, cable) is noticed within about
    // half a minute, so that its open transaction does not hold the database.
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int idle = 15, interval = 3, count = 5;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);

    DbSession session(cfg_, who.substr(0, who.rfind(':')));
    session.setAdapter(auth);
    Reply reply;
    std::string out;
    const auto ioGrace = std::chrono::seconds(cfg_.ioTimeoutSeconds);
    for (;;) {
        // Inside a transaction the client's next command must come soon: a
        // transaction left waiting holds the write lock (or a PostgreSQL
        // connection) that every other clinic needs.
        const bool inTransaction = session.transactionLevel() > 0;
        int waitMs = -1;
        if (inTransaction) {
            // Kept busy or not, a transaction ends after its longest time.
            const auto left = std::chrono::seconds(cfg_.maxTransactionSeconds) - session.transactionAge();
            const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
            if (leftMs <= 0) {
                const std::string why = "rolled back by the server: open longer than " +
                                        std::to_string(cfg_.maxTransactionSeconds) + " seconds";
                session.abandonTransaction(why);
                log_.line(who + " transaction " + why);
                tally([](Metrics &m) { m.rolledBack(); });
                continue;
            }
            waitMs = static_cast<int>(std::min<long long>(leftMs, cfg_.idleTransactionSeconds * 1000ll));
        }
        ReadResult wr = waitReadable(fd, stopping_, waitMs, true);
        if (wr == ReadResult::Stopped) {
            if (session.transactionLevel() > 0)
                log_.line(who + " transaction rolled back: server stopping");
            break;
        }
        if (wr == ReadResult::TimedOut && inTransaction) {
            if (session.transactionAge() >= std::chrono::seconds(cfg_.maxTransactionSeconds))
                continue; // said above, on the next turn
            // Its next command in the transaction is told 10004.
            const std::string why = "rolled back by the server: no command for " +
                                    std::to_string(cfg_.idleTransactionSeconds) + " seconds";
            session.abandonTransaction(why);
            log_.line(who + " transaction " + why);
            tally([](Metrics &m) { m.rolledBack(); });
            continue;
        }
        if (wr != ReadResult::Ok)
            break;
        Pace incoming(ioGrace, &stopping_, session.transactionLevel() > 0);
        if (!readFrame(fd, cfg_.maxFrameBytes, payload, error, incoming)) {
            if (!error.empty())
                log_.line(who + " closed: " + error);
            break;
        }
        const std::size_t frameBytes = payload.size() + 4;
        tally([&](Metrics &m) { m.received(frameBytes); });
        vv::TRemoteCommand req;
        try {
            req.LoadFromStream(payload, static_cast<std::size_t>(cfg_.maxRequestBytes));
        } catch (const vv::EMessageTooLarge &e) {
            // Well framed but too big: the client is told, and stays.
            payload.clear();
            payload.shrink_to_fit();
            limitReply(req.CommandCode, std::string("the request is too large: ") + e.what(), out);
            log_.line(who + " request refused: " + e.what());
            Pace outgoing(ioGrace, &stopping_);
            if (!writeFrame(fd, out, outgoing))
                break;
            continue;
        } catch (const std::exception &e) {
            log_.line(who + " closed: malformed message: " + e.what());
            break;
        }
        payload.clear();
        payload.shrink_to_fit();
        tally([&](Metrics &m) { m.request(req.CommandCode); });
        const bool statement = req.CommandCode == vv::cmdOpen || req.CommandCode == vv::cmdExecute;
        const bool wasInTransaction = session.transactionLevel() > 0;
        const auto started = std::chrono::steady_clock::now();
        try {
            session.handle(req, reply);
        } catch (const ProtocolViolation &e) {
            log_.line(who + " closed: " + e.what());
            break;
        } catch (const std::bad_alloc &) {
            log_.line(who + " closed: out of memory while answering");
            break;
        } catch (const std::exception &e) {
            log_.line(who + " closed: " + e.what());
            break;
        }
        if (std::string note = session.takeNote(); !note.empty())
            log_.line(who + " " + note);
        if (statement)
            tally([&](Metrics &m) { m.statement(std::chrono::steady_clock::now() - started); });
        if (!reply.cmd.StatusFlag) {
            log_.line(who + " " + commandName(req.CommandCode) + " failed (" + std::to_string(reply.cmd.IntValue)
                      + "): " + vv::fromWireText(reply.cmd.MessageText));
            tally([&](Metrics &m) { m.failure(reply.cmd.IntValue); });
        }
        if (wasInTransaction && session.transactionLevel() == 0 && req.CommandCode != vv::cmdCommitTrans)
            tally([](Metrics &m) { m.rolledBack(); });
        reply.save(out);
        reply.head.clear();
        reply.body.clear();
        reply.chunks.clear();
        reply.segments.clear();
        reply.segments.shrink_to_fit();
        reply.head.shrink_to_fit();
        reply.body.shrink_to_fit();
        if (out.size() > 0x7FFFFFFF) {
            // Even compressed the answer does not fit a frame: say so.
            limitReply(req.CommandCode, "the answer is too large to send; narrow the query", out);
            log_.line(who + " " + commandName(req.CommandCode) + " failed: the answer is too large to send");
        }
        Pace outgoing(ioGrace, &stopping_, session.transactionLevel() > 0);
        if (!writeFrame(fd, out, outgoing)) {
            log_.line(who + " dropped: it did not take its reply in time, or went away");
            break;
        }
        tally([&](Metrics &m) { m.sent(out.size() + 4); });
        if (out.capacity() > (8u << 20)) {
            out.clear();
            out.shrink_to_fit();
        }
    }
    if (session.transactionLevel() > 0) {
        session.rollbackAll();
        log_.line(who + " open transaction rolled back");
        tally([](Metrics &m) { m.rolledBack(); });
    }
    log_.line(who + " disconnected");
}

} // namespace vvs
