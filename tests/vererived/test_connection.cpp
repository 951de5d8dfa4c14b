/*
 * Tests TVereriVedConnection against ScriptedPeer scripts: admission outcomes, connect failures,
 * error message composition, a retry after a dropped link, transaction-level bookkeeping, refusal
 * of a reentrant call while busy, and a damaged reply. Anything a script records is read only
 * after the peer's finish or destructor has joined its threads.
 */
#include "scripted_peer.h"

#include "vererived/connection.h"

#include <gtest/gtest.h>

using namespace vv;
using testpeer::PeerConn;
using testpeer::ScriptedPeer;

namespace {

// A successful reply with CommandCode 0; the payload goes in IntValue and Data.
TRemoteCommand okReply(int intValue = 0, std::string data = {})
{
    TRemoteCommand r;
    r.CommandCode = 0;
    r.StatusFlag = 1;
    r.IntValue = intValue;
    r.Data = std::move(data);
    return r;
}

// A failed reply that carries the code in IntValue and the text converted by toWireText.
TRemoteCommand failReply(int code, const std::string &text)
{
    TRemoteCommand r;
    r.StatusFlag = 0;
    r.IntValue = code;
    r.MessageText = toWireText(text);
    return r;
}

void configure(TVereriVedConnection &cx, int port)
{
    cx.setRemoteIP("127.0.0.1");
    cx.RemotePort = port;
    cx.ConnectionName = "dori_qlnb";
    // A fixed hardware string, so a test can compare the admission request with
    // "Auth:00-11-22-33-44-55" exactly.
    cx.AuthStringProvider = [] { return std::string("00-11-22-33-44-55"); };
}

int unusedPort()
{
    // The probe's destructor closes its listener, so nothing listens on the returned port any
    // more.
    ScriptedPeer probe([](PeerConn &, int) {});
    return probe.port();
}

} // namespace

TEST(Connection, AdmissionOutcomesSetErrorCodeWithoutRaising)
{
    struct Case {
        uint8_t status;
        int32_t code;
        int32_t expected;
        const char *text;
    } cases[] = {
        {1, 0, -1, ""},
        {3, 100021, 100021, "Connection be refused from VereriVedServer (127.0.0.1:%d)."},
        {3, 100022, 100022, "Connections limit from VereriVedServer (127.0.0.1:%d)."},
        {3, 10008, 10008, ""},
        {7, 5, -1, ""}, // another status: not admitted, no code of its own
    };
    for (const auto &c : cases) {
        std::string auth;
        {
            ScriptedPeer peer([&](PeerConn &pc, int) {
                auth = pc.admit(c.status, c.code);
                // Blocks until the client sends another frame or disconnects, so the script does
                // not close the socket while the client is still handling admission.
                std::string f;
                pc.readFrame(f);
            });
            TVereriVedConnection cx;
            configure(cx, peer.port());
            EXPECT_NO_THROW(cx.setConnected(true));
            // Only status 1 leaves the connection open; statuses 3 and 7 both leave it closed, and
            // only status 3 reports the server's code.
            EXPECT_EQ(cx.Connected(), c.status == 1);
            EXPECT_EQ(cx.ErrorCode(), c.expected);
            char buf[200];
            // Some expected texts hold %d for the peer's port; an empty text formats to an empty
            // string.
            std::snprintf(buf, sizeof buf, c.text, peer.port());
            EXPECT_EQ(cx.LastErrorText(), buf);
            cx.setConnected(false);
        } // the peer's thread has finished here
        EXPECT_EQ(auth, "Auth:00-11-22-33-44-55");
    }
}

TEST(Connection, UnreachableServerGives10002)
{
    TVereriVedConnection cx;
    configure(cx, unusedPort());
    cx.setConnected(true);
    EXPECT_FALSE(cx.Connected());
    EXPECT_EQ(cx.ErrorCode(), 10002);
}

TEST(Connection, ConnectWhenConnectedSendsNothingButResets)
{
    ScriptedPeer peer([](PeerConn &pc, int) {
        pc.admit();
        std::string f;
        pc.readFrame(f);
    });
    TVereriVedConnection cx;
    configure(cx, peer.port());
    cx.setConnected(true);
    ASSERT_TRUE(cx.Connected());
    // Switching the address while connected and connecting again must not open a second
    // connection, and ResolvedHost must still report the first address.
    cx.setRemoteIP("localhost");
    cx.setConnected(true);
    EXPECT_EQ(cx.ErrorCode(), -1);
    EXPECT_EQ(cx.ResolvedHost(), "127.0.0.1");
    EXPECT_EQ(peer.connections(), 1);
}

TEST(Connection, ErrorComposition)
{
    TVereriVedConnection cx("ADOConnection1");
    cx.RemotePort = 8008;
    // The prefix is the dataset name, or the connection's own name when no dataset is given.
    // emtCode shows the code alone, emtMsg the text alone, and emtCodeAndMsg "(code)text.". When
    // NetErrorInfo is set, codes 10002 and 100022 become that info plus host:port, while 547 keeps
    // its usual form. Code -1 always shows the text alone.
    struct Case {
        TVereriVedErrorMsgType type;
        std::string netInfo;
        int code;
        std::string text;
        std::string dataset;
        std::string expected;
    } cases[] = {
        {TVereriVedErrorMsgType::emtCodeAndMsg, "", 10002, cx.NetworkErrorText(10002), "ADOQuery1",
         "ADOQuery1:(10002)Could not connect to VereriVedServer (127.0.0.1:8008).."},
        {TVereriVedErrorMsgType::emtCode, "", 547, "constraint", "ADOQuery1", "ADOQuery1:547"},
        {TVereriVedErrorMsgType::emtMsg, "", 547, "constraint", "", "ADOConnection1:constraint"},
        {TVereriVedErrorMsgType::emtCode, "网络故障", 10002, "x", "ADOQuery1", "ADOQuery1:网络故障(127.0.0.1:8008)"},
        {TVereriVedErrorMsgType::emtCodeAndMsg, "T", 100022, "x", "Q", "Q:T(127.0.0.1:8008)"},
        {TVereriVedErrorMsgType::emtCodeAndMsg, "T", 547, "y", "Q", "Q:(547)y."},
        {TVereriVedErrorMsgType::emtCode, "", -1, "local text", "Q", "Q:local text"},
    };
    for (const auto &c : cases) {
        cx.ErrorMsgType = c.type;
        cx.NetErrorInfo = c.netInfo;
        try {
            cx.RaiseRemoteError(c.code, c.text, c.dataset);
            FAIL();
        } catch (const EVereriVedException &e) {
            EXPECT_EQ(std::string(e.what()), c.expected);
            // Besides the composed what(), the exception keeps the raw code and the text it was
            // given.
            EXPECT_EQ(e.ErrorCode, c.code);
            EXPECT_EQ(e.ErrorText, c.text);
        }
    }
}

TEST(Exchange, DroppedLinkIsRetriedOnce)
{
    ScriptedPeer peer([](PeerConn &pc, int n) {
        pc.admit();
        TRemoteCommand req;
        if (!pc.readCommand(req))
            return;
        // The first connection reads the request and closes without answering; the retry on
        // connection 2 is answered with 42.
        if (n == 1)
            return; // drop the link without answering
        pc.writeCommand(okReply(42));
    });
    TVereriVedConnection cx;
    configure(cx, peer.port());
    cx.setConnected(true);
    TRemoteCommand req;
    req.CommandCode = cmdExecute;
    TRemoteCommand &r = cx.ExchangeCommand(req);
    EXPECT_EQ(r.StatusFlag, 1);
    EXPECT_EQ(r.IntValue, 42);
    // The peer sends CommandCode 0, yet the reply is expected to read cmdDone.
    EXPECT_EQ(r.CommandCode, cmdDone);
    EXPECT_EQ(cx.ErrorCode(), -1);
    EXPECT_EQ(peer.connections(), 2);
}

TEST(Exchange, SecondFailureWhileStill10002IsAttemptedOnce)
{
    // A server that accepts and closes at once: every attempt is one connection.
    ScriptedPeer peer([](PeerConn &, int) {});
    // No setConnected here: ExchangeCommand opens the connection itself, which makes two
    // connections for the first attempt plus its one retry.
    TVereriVedConnection cx;
    configure(cx, peer.port());
    TRemoteCommand req;
    req.CommandCode = cmdOpen;
    TRemoteCommand &r = cx.ExchangeCommand(req);
    EXPECT_EQ(r.StatusFlag, 0);
    EXPECT_EQ(cx.ErrorCode(), 10002);
    char expected[200];
    std::snprintf(expected, sizeof expected, "Could not connect to VereriVedServer (127.0.0.1:%d).", peer.port());
    EXPECT_EQ(r.messageUtf8(), expected);
    // The peer accepted each attempt before closing it, and the client saw
    // the close: the count is final when the exchange returns.
    EXPECT_EQ(peer.connections(), 2);
    // The code is still 10002, so this call connects only once and the count rises by one.
    cx.ExchangeCommand(req);
    EXPECT_EQ(peer.connections(), 3);
}

TEST(Exchange, RequestCarriesConnectionDetailsAndTransactionFlag)
{
    // Filled on the worker thread and read only after peer.finish() has joined it.
    std::vector<TRemoteCommand> seen;
    ScriptedPeer peer([&](PeerConn &pc, int) {
        pc.admit();
        TRemoteCommand req;
        while (pc.readCommand(req)) {
            seen.push_back(req);
            if (req.CommandCode == cmdBeginTrans)
                pc.writeCommand(okReply(1));
            else
                pc.writeCommand(okReply());
        }
    });
    TVereriVedConnection cx;
    configure(cx, peer.port());
    cx.ConnectionName = "县库";
    cx.setConnected(true);
    TRemoteCommand exec;
    exec.CommandCode = cmdExecute;
    cx.ExchangeCommand(exec);
    EXPECT_EQ(cx.BeginTrans(), 1);
    EXPECT_TRUE(cx.InTransaction());
    cx.ExchangeCommand(exec);
    cx.CommitTrans();
    EXPECT_FALSE(cx.InTransaction());
    cx.CommitTrans(); // level 0: nothing sent
    cx.setConnected(false);
    peer.finish();
    // Four requests: execute, begin, execute and commit. On each request StatusFlag is 0 outside a
    // transaction and 1 from BeginTrans through CommitTrans.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].StatusFlag, 0);
    EXPECT_EQ(seen[0].ConnectionName, "\xCF\xD8\xBF\xE2"); // GBK
    EXPECT_EQ(seen[1].CommandCode, cmdBeginTrans);
    EXPECT_EQ(seen[1].StatusFlag, 1);
    EXPECT_EQ(seen[2].StatusFlag, 1);
    EXPECT_EQ(seen[3].CommandCode, cmdCommitTrans);
    EXPECT_EQ(seen[3].StatusFlag, 1);
}

TEST(Exchange, Reply10004ResetsTransactionLevelEvenOnSuccess)
{
    ScriptedPeer peer([&](PeerConn &pc, int) {
        pc.admit();
        TRemoteCommand req;
        while (pc.readCommand(req)) {
            // BeginTrans is answered with level 2. Every other request gets a success reply whose
            // IntValue is 10004, and that alone must drop the level to 0.
            if (req.CommandCode == cmdBeginTrans)
                pc.writeCommand(okReply(2));
            else
                pc.writeCommand(okReply(10004));
        }
    });
    TVereriVedConnection cx;
    configure(cx, peer.port());
    cx.setConnected(true);
    EXPECT_EQ(cx.BeginTrans(), 2);
    TRemoteCommand exec;
    exec.CommandCode = cmdExecute;
    cx.ExchangeCommand(exec);
    EXPECT_EQ(cx.TransactionLevel(), 0);
    EXPECT_FALSE(cx.InTransaction());
}

TEST(Exchange, FailedReplyRaisesFromTransactions)
{
    ScriptedPeer peer([&](PeerConn &pc, int) {
        pc.admit();
        TRemoteCommand req;
        // Every request, including BeginTrans, gets a failed reply with code 10004.
        while (pc.readCommand(req))
            pc.writeCommand(failReply(10004, "事务已丢失"));
    });
    TVereriVedConnection cx;
    configure(cx, peer.port());
    cx.ErrorMsgType = TVereriVedErrorMsgType::emtCodeAndMsg;
    cx.setConnected(true);
    try {
        cx.BeginTrans();
        FAIL();
    } catch (const EVereriVedException &e) {
        EXPECT_EQ(e.ErrorCode, 10004);
        EXPECT_EQ(std::string(e.what()), "ADOConnection1:(10004)事务已丢失.");
    }
    // The busy flag must be cleared even when the call raises.
    EXPECT_FALSE(cx.IsBusy());
}

TEST(Exchange, BusyConnectionSendsNothing)
{
    int requests = 0;
    ScriptedPeer peer([&](PeerConn &pc, int) {
        pc.admit();
        TRemoteCommand req;
        while (pc.readCommand(req)) {
            ++requests;
            pc.writeCommand(okReply(1));
        }
    });
    TVereriVedConnection cx;
    configure(cx, peer.port());
    cx.setConnected(true);
    bool reentered = false;
    // OnProgress fires during the outer exchange. A nested ExchangeCommand must return a failed
    // reply with an empty message and send nothing. The reentered flag keeps the handler from
    // recursing, so the peer counts one request only.
    cx.OnProgress = [&](double, TTransType) {
        if (reentered)
            return;
        reentered = true;
        EXPECT_TRUE(cx.IsBusy());
        TRemoteCommand inner;
        inner.CommandCode = cmdExecute;
        TRemoteCommand &r = cx.ExchangeCommand(inner);
        EXPECT_EQ(r.StatusFlag, 0);
        EXPECT_TRUE(r.MessageText.empty());
    };
    TRemoteCommand outer;
    outer.CommandCode = cmdExecute;
    EXPECT_EQ(cx.ExchangeCommand(outer).IntValue, 1);
    EXPECT_TRUE(reentered);
    EXPECT_FALSE(cx.IsBusy());
    cx.setConnected(false);
    peer.finish();
    EXPECT_EQ(requests, 1);
}

TEST(Exchange, DamagedReplyRaisesZlibText)
{
    ScriptedPeer peer([&](PeerConn &pc, int) {
        pc.admit();
        std::string f;
        while (pc.readFrame(f))
            pc.writeFrame(std::string("\x10\x00\x00\x00\x12\x34\x56\x78", 8) + std::string(1492, '\0'));
    });
    TVereriVedConnection cx;
    configure(cx, peer.port());
    cx.setConnected(true);
    TRemoteCommand req;
    req.CommandCode = cmdOpen;
    try {
        cx.ExchangeCommand(req);
        FAIL();
    } catch (const EZDecompressionError &e) {
        EXPECT_STREQ(e.what(), "incorrect header check");
    }
    EXPECT_FALSE(cx.IsBusy());
}

TEST(AuthString, SixHyphenatedPairsOrEmpty)
{
    std::string a = GetAuthString();
    if (a.empty())
        GTEST_SKIP() << "no adapter with a hardware address";
    ASSERT_EQ(a.size(), 17u);
    // Expects six two-digit groups joined by hyphens, e.g. 00-11-22-33-44-55: positions 2, 5, 8,
    // 11 and 14 hold '-' and every other position holds an uppercase hex digit.
    for (size_t i = 0; i < a.size(); ++i) {
        if (i % 3 == 2)
            EXPECT_EQ(a[i], '-');
        else
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::islower(static_cast<unsigned char>(a[i])));
    }
}
