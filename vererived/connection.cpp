/*
 * Finds the machine's network adapter address to use as the authentication string, and runs the
 * connection's request/reply exchange. setConnected opens or closes the transport and records why
 * a connection failed in errorCode_ and lastError_. attempt makes one exchange: it restores a lost
 * connection and login through AfterReconnect, serializes the request, sends it and receives the
 * reply, and turns any transport failure into a failed reply carrying network text.
 * ExchangeCommand wraps attempt with one retry, and the transaction methods keep transactionLevel_
 * in step with the replies. requestState_, everConnected_, relogin_ and reply_ are shared by all
 * of these paths.
 */
#include "vererived/connection.h"

#include "common/codepage.h"

#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <vector>

namespace vv {

// ---- adapter address --------------------------------------------------------

namespace {

// buf holds the 12 digits plus the terminator, so bytes 00 1A 2B 3C 4D 5E give "001A2B3C4D5E".
std::string hex12(const unsigned char *b)
{
    char buf[13];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X%02X%02X", b[0], b[1], b[2], b[3], b[4], b[5]);
    return buf;
}

// An all-zero address counts as no address, so the callers move on to the next adapter.
bool allZero(const unsigned char *b)
{
    for (int i = 0; i < 6; ++i)
        if (b[i])
            return false;
    return true;
}

// Asks the driver for the permanent address through the ethtool ioctl. The buffer is the request
// header followed by 32 data bytes, and size tells the driver how much room there is. The result
// is kept only when the driver reports exactly 6 bytes that are not all zero; a failed socket or
// ioctl gives "".
std::string permanentAddress(const std::string &ifname)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    std::vector<unsigned char> buf(sizeof(ethtool_perm_addr) + 32, 0);
    auto *epa = reinterpret_cast<ethtool_perm_addr *>(buf.data());
    epa->cmd = ETHTOOL_GPERMADDR;
    epa->size = 32;
    ifreq ifr{};
    // ifr is zero-filled and at most IFNAMSIZ-1 bytes are copied, so the name always keeps a
    // terminating zero.
    std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char *>(epa);
    std::string out;
    if (ioctl(fd, SIOCETHTOOL, &ifr) == 0 && epa->size == 6 && !allZero(epa->data))
        out = hex12(epa->data);
    ::close(fd);
    return out;
}

// Reads the current address text ("aa:bb:cc:dd:ee:ff") from sysfs. A missing file, a line that
// does not parse into six hex fields, or an all-zero address gives "".
std::string sysfsAddress(const std::string &ifname)
{
    std::ifstream in("/sys/class/net/" + ifname + "/address");
    std::string line;
    if (!std::getline(in, line))
        return {};
    unsigned v[6];
    if (std::sscanf(line.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return {};
    unsigned char b[6];
    for (int i = 0; i < 6; ++i)
        b[i] = static_cast<unsigned char>(v[i]);
    return allZero(b) ? std::string() : hex12(b);
}

} // namespace

// Names are sorted so the choice does not depend on directory order. Every adapter is tried for a
// permanent address before any sysfs address, so a permanent address on a later adapter wins over
// a sysfs address on an earlier one.
std::string GetAdapterAddress()
{
    std::vector<std::string> names;
    if (DIR *d = opendir("/sys/class/net")) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == ".." || n == "lo")
                continue;
            names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const auto &n : names)
        if (auto a = permanentAddress(n); !a.empty())
            return a;
    for (const auto &n : names)
        if (auto a = sysfsAddress(n); !a.empty())
            return a;
    return {};
}

std::string GetAuthString()
{
    std::string a = GetAdapterAddress();
    // Anything but 12 digits, including "" when no adapter reports an address, gives an empty
    // authentication string.
    if (a.size() != 12)
        return {};
    // Pairs are joined with hyphens, e.g. "001A2B3C4D5E" becomes "00-1A-2B-3C-4D-5E".
    std::string out;
    for (int i = 0; i < 6; ++i) {
        if (i)
            out.push_back('-');
        out.append(a, static_cast<size_t>(i * 2), 2);
    }
    return out;
}

// ---- connection -------------------------------------------------------------

TVereriVedConnection::TVereriVedConnection(std::string name) : name_(std::move(name)) {}

TVereriVedConnection::~TVereriVedConnection() = default;

std::string TVereriVedConnection::NetworkErrorText(std::int32_t code) const
{
    const char *fmt = nullptr;
    switch (code) {
    case kErrRefused: fmt = "Connection be refused from VereriVedServer (%s:%d)."; break;
    case kErrConnectionLimit: fmt = "Connections limit from VereriVedServer (%s:%d)."; break;
    // Any code other than refused or connection limit gets the generic text.
    default: fmt = "Could not connect to VereriVedServer (%s:%d)."; break;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, remoteIP_.c_str(), RemotePort);
    return buf;
}

void TVereriVedConnection::setConnected(bool value)
{
    // Error state is cleared and the host resolved again on every call, even when the connection
    // is already in the requested state.
    errorCode_ = kErrNone;
    lastError_.clear();
    resolvedHost_ = ResolveHost(remoteIP_);
    if (!value) // closed on purpose: the next connection is a new one, not one made again
        everConnected_ = relogin_ = false;
    if (value == transport_.Connected())
        return;
    if (!value) {
        transport_.Disconnect();
        return;
    }
    std::string auth = AuthStringProvider ? AuthStringProvider() : std::string();
    transport_.OnProgress = OnProgress;
    transport_.Connect(resolvedHost_, RemotePort, auth, ConnectTimeout);
    if (transport_.Connected())
        everConnected_ = true;
    if (!transport_.Connected()) {
        // AuthStatus 0 maps to kErrCannotConnect and status 3 takes the transport's own code; any
        // other status leaves errorCode_ at kErrNone.
        if (transport_.AuthStatus() == 0)
            errorCode_ = kErrCannotConnect;
        else if (transport_.AuthStatus() == 3)
            errorCode_ = transport_.AuthCode();
        // Only the three network codes get the address text; other codes leave lastError_ empty.
        if (errorCode_ == kErrCannotConnect || errorCode_ == kErrRefused || errorCode_ == kErrConnectionLimit)
            lastError_ = NetworkErrorText(errorCode_);
    }
}

std::string TVereriVedConnection::ComposeError(std::int32_t code, const std::string &text,
                                               const std::string &datasetName) const
{
    std::string msg;
    // A non-empty NetErrorInfo replaces the text for network codes and is followed by "(ip:port)".
    // kErrNone passes the text through unchanged. Other codes follow ErrorMsgType, e.g. code 5,
    // text "bad", emtCodeAndMsg on ADOConnection1 gives "ADOConnection1:(5)bad.".
    if (!NetErrorInfo.empty() && (code == kErrCannotConnect || code == kErrRefused || code == kErrConnectionLimit)) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "(%s:%d)", remoteIP_.c_str(), RemotePort);
        msg = NetErrorInfo + buf;
    } else if (code == kErrNone) {
        msg = text;
    } else {
        switch (ErrorMsgType) {
        case TVereriVedErrorMsgType::emtCode:
            msg = std::to_string(code);
            break;
        case TVereriVedErrorMsgType::emtMsg:
            msg = text;
            break;
        case TVereriVedErrorMsgType::emtCodeAndMsg:
            msg = "(" + std::to_string(code) + ")" + text + ".";
            break;
        }
    }
    return (datasetName.empty() ? name_ : datasetName) + ":" + msg;
}

void TVereriVedConnection::RaiseRemoteError(std::int32_t code, const std::string &text,
                                            const std::string &datasetName) const
{
    throw EVereriVedException(ComposeError(code, text, datasetName), code, text);
}

namespace {
// Returns the request state to idle however the exchange ends.
struct IdleGuard {
    // Holds a reference to requestState_, and its destructor also runs when a load error
    // propagates.
    int &state;
    ~IdleGuard() { state = 0; }
};
} // namespace

void TVereriVedConnection::attempt(TRemoteCommand &request, DataSink *sink)
{
    reply_.Clear();
    // ExchangeCommand checks IsBusy first, so this return is reached with reply_ emptied only by a
    // direct busy call.
    if (IsBusy())
        return;
    // A connection lost since the last request is made again first, and
    // the login restored on it, outside any transaction (the server ended
    // that with the connection).
    bool triedToConnect = false;
    if (AfterReconnect && !reconnecting_ && !InTransaction()) {
        if (!Connected() && everConnected_) {
            setConnected(true);
            triedToConnect = true;
            // relogin_ is set only when the reconnection succeeded.
            relogin_ = Connected();
        }
        if (relogin_) {
            relogin_ = false;
            reconnecting_ = true;
            try {
                // AfterReconnect runs before requestState_ becomes 1, so its own requests are not
                // refused as busy. reconnecting_ stops them from starting another reconnection.
                // reply_ is cleared afterwards so the real request starts from an empty reply.
                AfterReconnect(*this);
            } catch (...) {
            }
            reconnecting_ = false;
            reply_.Clear();
        }
    }
    IdleGuard guard{requestState_};
    requestState_ = 1;
    errorCode_ = kErrNone;
    lastError_.clear();

    request.Password = toWireText(LoginPassword);
    request.ConnectionName = toWireText(ConnectionName);
    // Flag 1 for a begin-transaction request or any request made inside a transaction.
    request.StatusFlag = (request.CommandCode == cmdBeginTrans || InTransaction()) ? 1 : 0;

    buffer_.clear();
    request.SaveToStream(buffer_);
    if (!Connected() && !triedToConnect) { // one try a request: a server away costs one time-out
        // Made again inside a transaction (which the server has ended):
        // the login is restored before the next request outside one.
        const bool before = everConnected_;
        setConnected(true);
        // Only a reconnection (a connection was made before) that succeeds outside AfterReconnect
        // schedules the login restore for the next request outside a transaction.
        relogin_ = relogin_ || (before && Connected() && !reconnecting_);
    }
    if (Connected()) {
        // A failed send or receive disconnects, so the next attempt finds the link down and
        // connects again.
        if (transport_.SendStream(buffer_)) {
            buffer_.clear();
            if (transport_.RecvStream(buffer_)) {
                try {
                    // The sink gets the data block first; the whole reply is loaded into reply_
                    // when there is no sink or LoadFromStreamInto returns false.
                    if (!sink || !reply_.LoadFromStreamInto(buffer_, *sink))
                        reply_.LoadFromStream(buffer_);
                } catch (...) {
                    // On a load error the buffer is released and the reply marked done before
                    // rethrowing; the guard returns the state to idle.
                    buffer_.clear();
                    buffer_.shrink_to_fit();
                    reply_.CommandCode = cmdDone;
                    throw;
                }
                // State 2 means a reply arrived and state 3 means none did; the guard resets both
                // to 0 on return.
                requestState_ = 2;
            } else {
                transport_.Disconnect();
                requestState_ = 3;
            }
        } else {
            requestState_ = 3;
            transport_.Disconnect();
        }
    } else {
        requestState_ = 3;
    }
    buffer_.clear();
    // A buffer grown past 4 MiB gives its memory back, while smaller ones keep their capacity for
    // the next exchange.
    if (buffer_.capacity() > (4u << 20))
        buffer_.shrink_to_fit();
    reply_.CommandCode = cmdDone;

    if (requestState_ == 2 && reply_.StatusFlag == 0) {
        errorCode_ = reply_.IntValue;
    } else if (requestState_ == 3) {
        reply_.StatusFlag = 0;
        if (errorCode_ == kErrCannotConnect || errorCode_ == kErrRefused || errorCode_ == kErrConnectionLimit) {
            reply_.MessageText = toWireText(NetworkErrorText(errorCode_));
        } else {
            errorCode_ = kErrCannotConnect;
            reply_.MessageText = toWireText(NetworkErrorText(kErrCannotConnect));
        }
    }
    // The server has ended the transaction, so the level drops to 0 and InTransaction turns false
    // for the following requests.
    if (reply_.IntValue == kErrTransactionLost)
        transactionLevel_ = 0;
    lastError_ = reply_.messageUtf8();
}

TRemoteCommand &TVereriVedConnection::ExchangeCommand(TRemoteCommand &request)
{
    return ExchangeCommand(request, nullptr);
}

// Retries once, only when this exchange newly produced kErrCannotConnect. Example: previous is
// kErrNone, the send fails, errorCode_ becomes 10002, and the second attempt reconnects. When
// previous was already 10002 there is no retry, so a server that stays away costs one time-out per
// request.
TRemoteCommand &TVereriVedConnection::ExchangeCommand(TRemoteCommand &request, DataSink *sink)
{
    if (IsBusy()) {
        // Called from inside a running exchange (a progress callback):
        // nothing is sent, and nothing of the running exchange is touched,
        // neither its reply nor the callback that is running.
        busyReply_.Clear();
        return busyReply_;
    }
    transport_.OnProgress = OnProgress;
    const std::int32_t previous = errorCode_;
    attempt(request, sink);
    if (errorCode_ == kErrCannotConnect && previous != kErrCannotConnect)
        attempt(request, sink);
    return reply_;
}

// On success the level comes from the reply's IntValue. A failure raises only when the reply has a
// message; a failure without one, such as a busy connection, returns 0.
int TVereriVedConnection::BeginTrans()
{
    TRemoteCommand req;
    req.CommandCode = cmdBeginTrans;
    req.StatusFlag = 1;
    TRemoteCommand &r = ExchangeCommand(req);
    if (r.StatusFlag) {
        transactionLevel_ = r.IntValue;
        reply_.Clear();
        return transactionLevel_;
    }
    std::string msg = r.messageUtf8();
    reply_.Clear();
    if (!msg.empty())
        RaiseRemoteError(errorCode_, msg);
    return 0;
}

// The level is decremented only while it is positive. A failure without a message returns silently
// and leaves the level unchanged.
void TVereriVedConnection::endTransaction(std::int16_t code)
{
    if (transactionLevel_ == 0)
        return;
    TRemoteCommand req;
    req.CommandCode = code;
    TRemoteCommand &r = ExchangeCommand(req);
    if (r.StatusFlag) {
        if (transactionLevel_ > 0)
            --transactionLevel_;
        reply_.Clear();
        return;
    }
    std::string msg = r.messageUtf8();
    reply_.Clear();
    if (!msg.empty())
        RaiseRemoteError(errorCode_, msg);
}

void TVereriVedConnection::CommitTrans()
{
    endTransaction(cmdCommitTrans);
}

void TVereriVedConnection::RollbackTrans()
{
    endTransaction(cmdRollbackTrans);
}

} // namespace vv
