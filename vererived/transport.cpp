/*
 * Client side of a framed TCP protocol. Connect resolves the host to IPv4 text, connects within a
 * timeout, then exchanges one admission frame before the connection counts as open. SendStream and
 * RecvStream each move one frame, a 4-byte big-endian length then the payload, through chunk
 * buffers allocated with the client, and report progress through OnProgress. connected_ is shared
 * state: each transfer sets it from its own outcome, while the socket stays open until Disconnect.
 */
#include "vererived/transport.h"

#include "common/format.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vv {

bool isDottedQuad(std::string_view t)
{
    int parts = 0;
    size_t pos = 0;
    while (true) {
        size_t dot = t.find('.', pos);
        std::string_view part = t.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        if (part.empty() || part.size() > 3)
            return false;
        int v = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + (c - '0');
        }
        if (v > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    return parts == 4;
}

// The lookup asks only for IPv4 stream addresses; the first IPv4 result is written out byte by
// byte in network order.
std::string ResolveHost(std::string_view name)
{
    if (common::equalsIgnoreCase(name, "LOCALHOST"))
        return "127.0.0.1";
    if (isDottedQuad(name))
        return std::string(name);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    std::string host(name);
    // A failed lookup returns an empty string, which makes inet_pton fail in Connect, so no
    // connect is attempted.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return {};
    std::string out;
    for (addrinfo *p = res; p; p = p->ai_next)
        if (p->ai_family == AF_INET) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(p->ai_addr);
            const auto *b = reinterpret_cast<const unsigned char *>(&a->sin_addr.s_addr);
            out = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "."
                  + std::to_string(b[3]);
            break;
        }
    freeaddrinfo(res);
    return out;
}

// Big-endian: 300 becomes 00 00 01 2C.
std::string encodeFrameLength(std::uint32_t n)
{
    std::string s(4, '\0');
    s[0] = static_cast<char>(n >> 24);
    s[1] = static_cast<char>(n >> 16);
    s[2] = static_cast<char>(n >> 8);
    s[3] = static_cast<char>(n);
    return s;
}

std::uint32_t decodeFrameLength(const unsigned char b[4]) noexcept
{
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

// The send buffer holds a full chunk plus the 4-byte prefix that rides with the first chunk.
TSuperTcpClient::TSuperTcpClient() : sendBuf_(new char[kSendChunk + 4]), recvBuf_(new char[kRecvChunk]) {}

TSuperTcpClient::~TSuperTcpClient()
{
    Disconnect();
    delete[] sendBuf_;
    delete[] recvBuf_;
}

void TSuperTcpClient::Disconnect() noexcept
{
    if (socket_ != -1)
        ::close(socket_);
    socket_ = -1;
    connected_ = false;
}

// Returns true at once if already connected, and closes any earlier socket first. The socket is
// non-blocking only during connect, so poll can bound the wait, then blocking again for the
// handshake.
bool TSuperTcpClient::Connect(std::string_view host, int port, std::string_view authStr, std::uint16_t timeoutSeconds)
{
    if (connected_)
        return true;
    if (socket_ != -1)
        Disconnect();
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket_ == -1)
        throw ESocketError("套接字创建失败");
    std::string addr = ResolveHost(host);
    connected_ = false;
    authStatus_ = 0;

    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    bool established = false;
    // An address that does not parse or a port outside 1..65535 leaves established false, and the
    // socket is closed below.
    if (inet_pton(AF_INET, addr.c_str(), &sa.sin_addr) == 1 && port > 0 && port < 65536) {
        int flags = fcntl(socket_, F_GETFL, 0);
        fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
        int rc = ::connect(socket_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        if (rc == 0) {
            established = true;
        } else if (errno == EINPROGRESS) {
            pollfd pfd{socket_, POLLOUT, 0};
            int pr;
            do {
                // The timeout is in milliseconds; a poll interrupted by a signal restarts with the
                // full timeout.
                pr = ::poll(&pfd, 1, static_cast<int>(timeoutSeconds) * 1000);
            } while (pr < 0 && errno == EINTR);
            if (pr > 0) {
                int err = 0;
                socklen_t len = sizeof err;
                // Writability only says the attempt ended; SO_ERROR tells whether it succeeded.
                getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len);
                established = err == 0;
            }
        }
        fcntl(socket_, F_SETFL, flags & ~O_NONBLOCK);
    }

    if (established) {
        // A server that accepts but never answers must not hold the client
        // forever: the admission reply is awaited at most timeoutSeconds.
        timeval tv{static_cast<time_t>(timeoutSeconds), 0};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string req = "Auth:";
        req.append(authStr);
        int nodelay = 1;
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
        connected_ = true; // SendStream/RecvStream report through it
        std::string reply;
        authStatus_ = 0;
        // A server that refuses at once may close before the request is
        // through: its answer can still be waiting, so it is read either way.
        SendStream(req);
        // Status is byte 5 and the little-endian code bytes 6..9. A shorter reply keeps the
        // earlier code, and one of five bytes or fewer leaves status 0.
        if (RecvStream(reply)) {
            if (reply.size() > 5)
                authStatus_ = static_cast<std::uint8_t>(reply[5]);
            if (reply.size() >= 10) {
                const auto *p = reinterpret_cast<const unsigned char *>(reply.data() + 6);
                authCode_ = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24));
            }
        }
        // Only status 1 admits; any other value, including 3, leads to Disconnect below.
        connected_ = authStatus_ == 1;
        // Clears the receive timeout, so later RecvStream calls wait without limit.
        timeval none{0, 0};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    }

    if (connected_) {
        int on = 1;
        setsockopt(socket_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        // Small messages go out at once, without waiting to be joined.
        setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Keepalive probes start after 15 idle seconds and repeat every 3 seconds.
        int idle = 15, intvl = 3;
        setsockopt(socket_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        setsockopt(socket_, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    } else {
        Disconnect();
    }
    return connected_;
}

// Payloads above 2^31-1 are refused before anything is sent. Each chunk is sent whole, retrying
// partial sends and EINTR. Example: 70,000 bytes go out as 4+32,768, then 32,768, then 4,464.
bool TSuperTcpClient::SendStream(std::string_view stream)
{
    const std::size_t size = stream.size();
    if (size == 0)
        return connected_;
    if (size > 0x7FFFFFFF) {
        connected_ = false;
        return false;
    }
    // The length prefix travels with the first chunk of the body (the buffer
    // has room for both): a small message is one segment, and the peer
    // wakes once for it.
    const std::string prefix = encodeFrameLength(static_cast<std::uint32_t>(size));
    std::memcpy(sendBuf_, prefix.data(), 4);
    std::size_t fill = 4, sent = 0;
    bool ok = true;
    while (ok && sent < size) {
        const std::size_t n = std::min(kSendChunk, size - sent);
        std::memcpy(sendBuf_ + fill, stream.data() + sent, n);
        const std::size_t total = fill + n;
        // One chunk may need several send calls when the socket buffer is full.
        std::size_t off = 0;
        while (off < total) {
            ssize_t r = ::send(socket_, sendBuf_ + off, total - off, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                ok = false;
                break;
            }
            off += static_cast<std::size_t>(r);
        }
        if (!ok)
            break;
        sent += n;
        // After the first chunk the prefix has gone out, so later chunks start at offset 0.
        fill = 0;
        if (OnProgress)
            OnProgress(static_cast<double>(sent) / static_cast<double>(size), TTransType::tstSend);
    }
    connected_ = ok && sent == size;
    return connected_;
}

// got reports how many bytes arrived; a peer close (recv returning 0) counts as failure.
bool TSuperTcpClient::recvAll(char *dst, std::size_t n, std::size_t &got)
{
    got = 0;
    while (got < n) {
        ssize_t r = ::recv(socket_, dst + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// A failed prefix leaves length -1, and a prefix with its top bit set turns negative through the
// int32 cast. Either case, or a zero length, reads no payload and returns false.
bool TSuperTcpClient::RecvStream(std::string &stream)
{
    unsigned char prefix[4];
    std::size_t got = 0;
    std::int64_t length = -1;
    // The prefix may arrive in pieces; complete it.
    if (recvAll(reinterpret_cast<char *>(prefix), 4, got))
        length = static_cast<std::int32_t>(decodeFrameLength(prefix));
    std::int64_t received = 0;
    if (length > 0) {
        // Memory follows what arrives (the string grows by doubling); a length
        // read off the wire reserves no more than a first step.
        stream.reserve(stream.size() + static_cast<std::size_t>(std::min<std::int64_t>(length, 1 << 20)));
        while (received < length) {
            ssize_t r = ::recv(socket_, recvBuf_, kRecvChunk, 0);
            if (r < 0 && errno == EINTR)
                continue;
            // A peer close or error before length bytes arrive ends the loop with received short,
            // so the call returns false.
            if (r <= 0)
                break;
            stream.append(recvBuf_, static_cast<std::size_t>(r));
            received += r;
            if (OnProgress)
                OnProgress(static_cast<double>(received) / static_cast<double>(length), TTransType::tstRecv);
        }
    }
    // Bytes already appended stay in stream even when false is returned.
    connected_ = received > 0 && received == length;
    return connected_;
}

} // namespace vv
