#pragma once
// The connection component: the one way a client reaches the server. It
// admits itself with the authentication string, exchanges one request and
// one reply per command (with one retry after a dropped link), keeps the
// server-side transaction level and turns every failure into one exception
// with a composed message.

#include "vererived/dataset.h"
#include "vererived/protocol.h"
#include "vererived/transport.h"

#include <functional>
#include <memory>
#include <string>

namespace vv {

enum class TVereriVedErrorMsgType : std::uint8_t { emtCode = 0, emtMsg = 1, emtCodeAndMsg = 2 };

/// Result codes of the layer.
enum : std::int32_t {
    kErrNone = -1,
    kErrMissingConnection = 10001,
    kErrCannotConnect = 10002,
    kErrTransactionLost = 10004,
    kErrVersionMismatch = 10008,
    kErrRefused = 100021,
    kErrConnectionLimit = 100022,
};

/// The one exception class of the data-access layer.
class EVereriVedException : public Error {
public:
    EVereriVedException(const std::string &message, std::int32_t code, std::string text)
        : Error(message), ErrorCode(code), ErrorText(std::move(text))
    {
    }
    std::int32_t ErrorCode;
    std::string ErrorText; // the raw text before composition
};

/// The permanent hardware address of the first non-loopback network adapter
/// that reports one, as 12 upper-case hex digits, or "".
std::string GetAdapterAddress();
/// The address as six hyphen-joined pairs ("00-1A-2B-3C-4D-5E"), or "".
std::string GetAuthString();

class TVereriVedConnection {
public:
    explicit TVereriVedConnection(std::string name = "ADOConnection1");
    ~TVereriVedConnection();
    TVereriVedConnection(const TVereriVedConnection &) = delete;
    TVereriVedConnection &operator=(const TVereriVedConnection &) = delete;

    const std::string &Name() const { return name_; }

    // Properties
    const char *Version() const { return kProtocolVersion; }
    TVereriVedErrorMsgType ErrorMsgType = TVereriVedErrorMsgType::emtMsg;
    std::string NetErrorInfo;
    std::string LoginPassword;  // UTF-8; GBK on the wire
    std::string ConnectionName; // UTF-8; GBK on the wire
    int RemotePort = 8008;
    TOnTransProgressEvent OnProgress;

    const std::string &RemoteIP() const { return remoteIP_; }
    /// An empty text keeps the old address.
    void setRemoteIP(std::string ip)
    {
        if (!ip.empty())
            remoteIP_ = std::move(ip);
    }

    bool Connected() const { return transport_.Connected(); }
    /// Connects or disconnects; never raises for a refused or failed
    /// connection (read ErrorCode afterwards).
    void setConnected(bool value);

    std::int32_t ErrorCode() const { return errorCode_; }
    const std::string &LastErrorText() const { return lastError_; }
    const std::string &ResolvedHost() const { return resolvedHost_; }

    /// Composes the message for code and text and raises it, naming the
    /// dataset (or this connection when datasetName is empty).
    [[noreturn]] void RaiseRemoteError(std::int32_t code, const std::string &text,
                                       const std::string &datasetName = {}) const;
    /// The message RaiseRemoteError would raise.
    std::string ComposeError(std::int32_t code, const std::string &text, const std::string &datasetName = {}) const;

    /// Sends a request and returns the reply (valid until the next exchange).
    /// A busy connection sends nothing and returns a failed reply without
    /// message. Decompression errors of the reply pass through.
    TRemoteCommand &ExchangeCommand(TRemoteCommand &request);
    /// The same, handing the reply's data block to sink as it is
    /// decompressed. When the sink did not take the whole block (see
    /// TRemoteCommand::LoadFromStreamInto) the reply holds it in Data.
    TRemoteCommand &ExchangeCommand(TRemoteCommand &request, DataSink *sink);
    bool IsBusy() const { return requestState_ != 0; }
    int RequestState() const { return requestState_; }

    int BeginTrans();
    void CommitTrans();
    void RollbackTrans();
    bool InTransaction() const { return transactionLevel_ > 0; }
    int TransactionLevel() const { return transactionLevel_; }

    TRemoteCommand &ReplyCommand() { return reply_; }

    /// The text of a network code filled with address and port.
    std::string NetworkErrorText(std::int32_t code) const;

    /// Replaces how the authentication string is found (tests, or a site
    /// that pins it).
    std::function<std::string()> AuthStringProvider = GetAuthString;

    /// Seconds allowed for connecting and for the admission reply.
    std::uint16_t ConnectTimeout = 6;

    /// Called when a connection that was lost is made again, before the
    /// request that found it lost, to restore what the server keeps per
    /// connection (the login). Its own requests go through as usual; what
    /// it throws is ignored (the request then meets the server as it is).
    std::function<void(TVereriVedConnection &)> AfterReconnect;

private:
    void attempt(TRemoteCommand &request, DataSink *sink);
    /// Commit or roll back one level; nothing is sent at level 0.
    void endTransaction(std::int16_t code);

    std::string name_;
    std::string remoteIP_ = "127.0.0.1";
    std::string resolvedHost_;
    std::int32_t errorCode_ = kErrNone;
    std::string lastError_;
    int requestState_ = 0;
    int transactionLevel_ = 0;
    bool everConnected_ = false; // a connection was made once: a new one is a reconnection
    bool reconnecting_ = false;  // AfterReconnect is running
    bool relogin_ = false;       // made again: AfterReconnect is due before the next request outside a transaction
    TRemoteCommand reply_;
    TRemoteCommand busyReply_;
    TSuperTcpClient transport_;
    std::string buffer_;
};

} // namespace vv
