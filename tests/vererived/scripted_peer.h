/*
 * Plays the server side of the wire protocol for tests. PeerConn wraps one socket with blocking
 * helpers for raw bytes, length-prefixed frames, the admission reply and whole commands.
 * ScriptedPeer listens on an ephemeral loopback port, and its acceptor thread numbers connections
 * from 1 and starts a worker for each. finish joins the acceptor before the workers, so no new
 * worker is added while they are being joined.
 */
#pragma once
// A scripted server on loopback for transport and exchange tests: each
// accepted connection runs the script on a thread of its own.

#include "vererived/protocol.h"
#include "vererived/transport.h"

#include <arpa/inet.h>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace testpeer {

struct PeerConn {
    int fd = -1;

    // Loops until all n bytes have arrived. It returns false on close or error, and any bytes
    // already read stay in dst.
    bool readExact(char *dst, size_t n)
    {
        size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(fd, dst + got, n - got, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    bool readFrame(std::string &payload)
    {
        unsigned char p[4];
        if (!readExact(reinterpret_cast<char *>(p), 4))
            return false;
        // The buffer is sized from the decoded four-byte header; a zero length reads nothing and
        // succeeds.
        payload.assign(vv::decodeFrameLength(p), '\0');
        return readExact(payload.data(), payload.size());
    }
    void writeRaw(std::string_view bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE, which would end the test process. On error the rest of the bytes are
            // dropped without notice.
            ssize_t r = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (r <= 0)
                return;
            off += static_cast<size_t>(r);
        }
    }
    void writeFrame(std::string_view payload)
    {
        writeRaw(vv::encodeFrameLength(static_cast<uint32_t>(payload.size())));
        writeRaw(payload);
    }
    /// Reads the admission request and answers with status and code.
    std::string admit(uint8_t status = 1, int32_t code = 0)
    {
        std::string req;
        if (!readFrame(req))
            return {};
        std::string reply = "Auth:";
        reply.push_back(static_cast<char>(status));
        // The code follows the status byte as four bytes, least significant first; e.g. 100021
        // (0x000186B5) is sent as B5 86 01 00. If no request frame arrives, nothing is written and
        // the function returns an empty string.
        for (int i = 0; i < 4; ++i)
            reply.push_back(static_cast<char>(static_cast<uint32_t>(code) >> (8 * i)));
        writeFrame(reply);
        return req;
    }
    /// Reads one request message.
    bool readCommand(vv::TRemoteCommand &cmd)
    {
        std::string payload;
        if (!readFrame(payload))
            return false;
        cmd.LoadFromStream(payload);
        return true;
    }
    void writeCommand(const vv::TRemoteCommand &cmd)
    {
        std::string msg;
        cmd.SaveToStream(msg);
        writeFrame(msg);
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

class ScriptedPeer {
public:
    using Script = std::function<void(PeerConn &, int connectionNumber)>;

    // sa is zeroed, so the socket binds to port 0 and the kernel picks a free port, which
    // getsockname reads back. The acceptor starts only after port_ is set.
    explicit ScriptedPeer(Script script) : script_(std::move(script))
    {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::listen(listenFd_, 16);
        socklen_t len = sizeof sa;
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        acceptor_ = std::thread([this] { run(); });
    }
    // Ending the peer's scope therefore waits for every script, so variables captured by a script
    // can be read right after the scope ends.
    ~ScriptedPeer() { finish(); }
    /// Stops accepting and waits until every connection's script has ended
    /// (a script ends when its client closes): what the scripts recorded can
    /// be read after this without a race.
    void finish()
    {
        // A second call, such as the destructor after an explicit finish, returns at once.
        if (finished_)
            return;
        finished_ = true;
        stop_ = true;
        // Once the acceptor has been joined, workers_ can no longer grow; the lock then guards the
        // vector while the workers are joined.
        acceptor_.join();
        ::close(listenFd_);
        std::lock_guard<std::mutex> lock(mu_);
        for (auto &t : workers_)
            t.join();
        workers_.clear();
    }
    int port() const { return port_; }
    int connections() const { return count_; }

private:
    void run()
    {
        while (!stop_) {
            pollfd pfd{listenFd_, POLLIN, 0};
            // The 50 ms timeout limits how long the loop can take to notice stop_ after finish
            // sets it.
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            // The count is raised before the worker starts, so connections() includes a socket
            // whose script has not begun running.
            int n = ++count_;
            std::lock_guard<std::mutex> lock(mu_);
            workers_.emplace_back([this, fd, n] {
                // The worker owns fd and closes it once the script returns, whatever the script
                // did with it.
                PeerConn c{fd};
                script_(c, n);
                c.close();
            });
        }
    }

    Script script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    bool finished_ = false;
    std::atomic<int> count_{0};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

} // namespace testpeer
