/*
 * Tests the vv client transport against ScriptedPeer, a loopback server that runs the given script
 * for each connection, and tests the free helpers for host resolution and frame lengths. A frame
 * is a four-byte big-endian length followed by the payload. The client first sends an "Auth:"
 * frame carrying its identifier, then reads a reply whose byte after "Auth:" becomes AuthStatus.
 * The cases cover admission, refusal, connect timeouts, chunked sending with progress reports, and
 * the failure paths of receiving one frame.
 */
#include "scripted_peer.h"

#include "vererived/transport.h"

#include <chrono>
#include <gtest/gtest.h>

using namespace vv;
using testpeer::PeerConn;
using testpeer::ScriptedPeer;

// Host names match without regard to case and dotted quads pass through unchanged. A name that
// cannot be resolved yields an empty string. isDottedQuad needs exactly four non-empty parts, each
// at most 255.
TEST(ResolveHost, Cases)
{
    EXPECT_EQ(ResolveHost("localhost"), "127.0.0.1");
    EXPECT_EQ(ResolveHost("LocalHost"), "127.0.0.1");
    EXPECT_EQ(ResolveHost("10.0.0.7"), "10.0.0.7");
    EXPECT_FALSE(isDottedQuad("192.168.1.256"));
    EXPECT_FALSE(isDottedQuad("1.2.3"));
    EXPECT_FALSE(isDottedQuad("1.2.3.4.5"));
    EXPECT_FALSE(isDottedQuad("1..3.4"));
    EXPECT_TRUE(isDottedQuad("0.0.0.0"));
    EXPECT_EQ(ResolveHost("no-such-host.invalid"), "");
}

TEST(Frame, LengthPrefixIsBigEndian)
{
    // 300 is 0x012C, so the prefix is two zero bytes followed by 0x01 and 0x2C, most significant
    // byte first.
    EXPECT_EQ(encodeFrameLength(300), std::string("\x00\x00\x01\x2C", 4));
}

TEST(Transport, AdmissionRequestAndAcceptance)
{
    std::string seen;
    // The script reads the prefix and payload by hand rather than through readFrame, so the
    // declared length itself is checked. It replies with status 1, then reads once more so the
    // peer stays on the connection while the client is checked.
    ScriptedPeer peer([&](PeerConn &c, int) {
        unsigned char p[4];
        c.readExact(reinterpret_cast<char *>(p), 4);
        EXPECT_EQ(decodeFrameLength(p), 22u); // "Auth:" + 17 characters
        seen.assign(22, '\0');
        c.readExact(seen.data(), 22);
        c.writeFrame(std::string("Auth:\x01\x00\x00\x00\x00", 10));
        std::string req;
        c.readFrame(req);
    });
    TSuperTcpClient client;
    EXPECT_TRUE(client.Connect("127.0.0.1", peer.port(), "00-1A-2B-3C-4D-5E", 6));
    EXPECT_EQ(client.AuthStatus(), 1);
    EXPECT_TRUE(client.Connected());
    // Connecting again sends nothing.
    EXPECT_TRUE(client.Connect("127.0.0.1", peer.port(), "x", 6));
    client.Disconnect();
    EXPECT_EQ(seen, "Auth:00-1A-2B-3C-4D-5E");
    // A single accepted connection shows that the second Connect reused the open socket instead of
    // dialling again.
    EXPECT_EQ(peer.connections(), 1);
}

// Each reply follows the client's request. Only status 1 admits. A reply of just "Auth:" has no
// status byte and leaves AuthStatus at 0.
TEST(Transport, AdmissionOutcomes)
{
    struct Case {
        std::string reply;
        bool connected;
        int status;
        int code;
    } cases[] = {
        {std::string("Auth:\x03\xB5\x86\x01\x00", 10), false, 3, 100021},
        {std::string("Auth:\x03\xB6\x86\x01\x00", 10), false, 3, 100022},
        {std::string("Auth:\x03\x18\x27\x00\x00", 10), false, 3, 10008},
        {std::string("Auth:", 5), false, 0, -1},          // too short: no status
        {std::string("Auth:\x02\x00\x00\x00\x00", 10), false, 2, -1},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer([&](PeerConn &pc, int) {
            std::string req;
            pc.readFrame(req);
            pc.writeFrame(c.reply);
        });
        TSuperTcpClient client;
        EXPECT_EQ(client.Connect("127.0.0.1", peer.port(), "", 6), c.connected);
        EXPECT_EQ(client.AuthStatus(), c.status);
        if (c.code >= 0) {
            EXPECT_EQ(client.AuthCode(), c.code);
        }
        EXPECT_EQ(client.Socket(), -1); // closed after a refusal
    }
}

TEST(Transport, NoServerFailsWithinTimeout)
{
    // A port with nothing listening on loopback is refused at once.
    int port;
    {
        // The peer is destroyed when this block ends, which leaves its port with no listener.
        ScriptedPeer probe([](PeerConn &, int) {});
        port = probe.port();
    }
    TSuperTcpClient client;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect("127.0.0.1", port, "", 2));
    // Connect was given 2 as its timeout; the 3 s bound leaves slack while still catching a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    EXPECT_EQ(client.AuthStatus(), 0);
}

TEST(Transport, SilentServerDoesNotHoldTheClient)
{
    // The peer reads the request and then stays silent for 1500 ms, longer than the timeout of 1
    // given to Connect. The 1400 ms bound shows that the client gave up on its own rather than
    // waiting for the peer to close.
    ScriptedPeer peer([](PeerConn &c, int) {
        std::string req;
        c.readFrame(req);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    });
    TSuperTcpClient client;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Connect("127.0.0.1", peer.port(), "", 1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
    EXPECT_EQ(client.AuthStatus(), 0);
}

TEST(Transport, ChunksAndProgress)
{
    std::vector<size_t> received;
    ScriptedPeer peer([&](PeerConn &c, int) {
        // The script records the payload size of each frame until readFrame returns false once the
        // client disconnects.
        c.admit();
        std::string f;
        while (c.readFrame(f))
            received.push_back(f.size());
    });
    TSuperTcpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.port(), "", 6));
    std::vector<double> progress;
    client.OnProgress = [&](double p, TTransType t) {
        EXPECT_EQ(t, TTransType::tstSend);
        progress.push_back(p);
    };
    // 40000 bytes go out as one frame in pieces of 32768. Progress is reported after each piece:
    // 32768 / 40000 = 0.8192, then 1.0.
    EXPECT_TRUE(client.SendStream(std::string(40000, 'x')));
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_DOUBLE_EQ(progress[0], 0.8192);
    EXPECT_DOUBLE_EQ(progress[1], 1.0);
    progress.clear();
    // Exactly one piece fills the stream, so progress is reported once.
    EXPECT_TRUE(client.SendStream(std::string(32768, 'y')));
    EXPECT_EQ(progress.size(), 1u);
    // An empty stream sends nothing and keeps the state.
    EXPECT_TRUE(client.SendStream(""));
    client.Disconnect();
    peer.finish();
    // The peer sees whole frames, so splitting into pieces does not split the frame.
    EXPECT_EQ(received, (std::vector<size_t>{40000, 32768}));
}

TEST(Transport, ReceiveCases)
{
    enum Kind { Whole, SplitPrefix, ZeroLength, HalfThenClose, ExtraBytes };
    struct Case {
        Kind kind;
        bool ok;
        // This is the number of bytes RecvStream adds after the "pre" already in the buffer. A
        // failed receive can still leave the bytes it read.
        size_t appended;
    } cases[] = {
        {Whole, true, 20000},
        {SplitPrefix, true, 300},
        {ZeroLength, false, 0},
        {HalfThenClose, false, 500},
        {ExtraBytes, false, 103},
    };
    for (const auto &c : cases) {
        ScriptedPeer peer([&](PeerConn &pc, int) {
            pc.admit();
            std::string request; // the server speaks only when asked
            pc.readFrame(request);
            switch (c.kind) {
            case Whole:
                pc.writeFrame(std::string(20000, 'r'));
                break;
            // The length prefix arrives in two writes 50 ms apart. The client must join them into
            // 300.
            case SplitPrefix:
                pc.writeRaw(std::string("\x00\x00", 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                pc.writeRaw(std::string("\x01\x2C", 2));
                pc.writeRaw(std::string(300, 's'));
                break;
            // A zero-length frame counts as a failure and appends nothing.
            case ZeroLength:
                pc.writeRaw(std::string(4, '\0'));
                break;
            // The peer declares 1000 bytes but sends only 500 before the script ends. The 500 stay
            // appended.
            case HalfThenClose:
                pc.writeRaw(encodeFrameLength(1000));
                pc.writeRaw(std::string(500, 'h'));
                break;
            // Three bytes beyond the declared 100 come in the same write. The receive fails and
            // all 103 are appended.
            case ExtraBytes:
                pc.writeRaw(encodeFrameLength(100) + std::string(103, 'e'));
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        });
        TSuperTcpClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", peer.port(), "", 6));
        ASSERT_TRUE(client.SendStream("ask"));
        std::string got = "pre";
        EXPECT_EQ(client.RecvStream(got), c.ok) << c.kind;
        EXPECT_EQ(got.size(), 3 + c.appended) << c.kind;
        // Every failed receive leaves the client disconnected.
        EXPECT_EQ(client.Connected(), c.ok);
        client.Disconnect();
    }
}
