#pragma once
// The TCP transport: one blocking connection, admitted with a handshake,
// carrying whole messages as frames.
//
// Frame:  uint32 big-endian payload length N (1 .. 2^31-1), then N bytes.
// Admission request payload: "Auth:" + authentication string.
// Admission reply payload (>= 10 bytes): 5 bytes not examined, status byte
// (1 admitted, 3 refused), int32 little-endian code, rest ignored.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vv {

enum class TTransType : std::uint8_t { tstSend = 0, tstRecv = 1 };
/// Progress of the current message: fraction transferred (0 < p <= 1).
using TOnTransProgressEvent = std::function<void(double progress, TTransType type)>;

/// Raised when no socket can be created.
class ESocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// "LOCALHOST" (any case) -> "127.0.0.1"; a dotted quad unchanged; anything
/// else through the host-name lookup (first IPv4 address), "" when it fails.
std::string ResolveHost(std::string_view name);
/// Four decimal parts 0..255 separated by dots.
bool isDottedQuad(std::string_view text);

constexpr std::size_t kSendChunk = 32768;
constexpr std::size_t kRecvChunk = 8192;

class TSuperTcpClient {
public:
    TSuperTcpClient();
    ~TSuperTcpClient();
    TSuperTcpClient(const TSuperTcpClient &) = delete;
    TSuperTcpClient &operator=(const TSuperTcpClient &) = delete;

    TOnTransProgressEvent OnProgress;

    /// Connects, runs the admission handshake and returns Connected. The
    /// TCP connect and the wait for the admission reply are each bounded by
    /// timeoutSeconds. Throws ESocketError ("套接字创建失败") when no socket
    /// can be created.
    bool Connect(std::string_view host, int port, std::string_view authStr, std::uint16_t timeoutSeconds);
    /// Sends the whole stream as one frame. An empty stream sends nothing.
    bool SendStream(std::string_view stream);
    /// Receives one frame and appends its payload to stream.
    bool RecvStream(std::string &stream);
    void Disconnect() noexcept;

    bool Connected() const { return connected_; }
    int Socket() const { return socket_; }
    std::uint8_t AuthStatus() const { return authStatus_; }
    std::int32_t AuthCode() const { return authCode_; }

private:
    bool recvAll(char *dst, std::size_t n, std::size_t &got);
    int socket_ = -1;
    bool connected_ = false;
    std::uint8_t authStatus_ = 0;
    std::int32_t authCode_ = 0;
    char *sendBuf_;
    char *recvBuf_;
};

/// Frame helpers shared with the server.
std::string encodeFrameLength(std::uint32_t n);
std::uint32_t decodeFrameLength(const unsigned char b[4]) noexcept;

} // namespace vv
