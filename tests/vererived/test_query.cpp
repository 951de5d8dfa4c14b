/*
 * Tests for TVereriVedQuery, run against a ScriptedPeer standing in for the server. The first
 * tests need no network: named parameters are parsed from the SQL, values and types carry through
 * edits of the text, question markers become named parameters, and missing connection or SQL raise
 * errors. The remaining tests connect the query to a peer that reads each TRemoteCommand and
 * writes a scripted reply. Open loads the reply into rows and fields, and ExecSQL returns the row
 * count. Server errors, broken rowsets, calls made while the connection is busy and damaged
 * replies must each raise, or return, as specified.
 */
#include "scripted_peer.h"

#include "vererived/query.h"

#include <gtest/gtest.h>

using namespace vv;
using testpeer::PeerConn;
using testpeer::ScriptedPeer;

TEST(ParameterParsing, Table)
{
    struct Case {
        const char *text;
        std::vector<std::string> names;
    } cases[] = {
        {"select * from czyxx where czybm=:bm", {"bm"}},
        {"update czyxx \r\nset dlmm=:mm where czybm=:bm", {"mm", "bm"}},
        {"where ckbh=:bh order by jtxh", {"bh"}},
        {"select * from t where a=':notparam'", {}},
        {"select a::int from t", {}},
        {"insert into t values(:a,:b);", {"a", "b"}},
        {"where x=:p)", {"p"}},
        {"where x=:p\r\n", {"p"}},
        {"where x=:p\tand y=1", {"p\tand"}},  // a tab does not end a name
        {"where x=:p=1", {"p=1"}},            // nor does "="
        {"where a=:x or b=:x", {"x", "x"}},   // each occurrence is an item
        {"where a=:'my name' and b=1", {"my name"}},
        {"where 名称=:名 and b=:b", {"名", "b"}},
        {"where a=\"x:y\" and b=`q:r` and c=:c", {"c"}},
        // A character whose second byte in the double-byte code page is a
        // quote must not switch the literal state: 乣 is 81 60, and 60 is a backquote.
        {"where a=乣 and b=:b", {"b"}},
        {"where a=: and b=1", {""}}, // a marker without a name is still an item
    };
    // Names come back in order of appearance with repeats kept, so the list can be compared as a
    // whole.
    for (const auto &c : cases)
        EXPECT_EQ(ParseParameterNames(c.text), c.names) << c.text;
}

TEST(Query, ParametersFollowTheSqlText)
{
    TVereriVedQuery q;
    q.SQL.Clear();
    q.SQL.Add("select * from czyxx where czybm=:bm");
    ASSERT_EQ(q.Parameters.Count(), 1);
    EXPECT_EQ(q.Parameters.Items(0).Name, "bm");
    // Lookup ignores case: "BM" finds the parameter parsed as "bm", and the same object is
    // returned, not a copy.
    EXPECT_EQ(&q.ParamByName("BM"), &q.Parameters.Items(0));

    // A value assigned between two Adds survives when the name is still used.
    TVereriVedQuery u;
    u.SQL.Add("update czyxx ");
    u.SQL.Add("set dlmm=:mm where czybm=:bm");
    u.ParamByName("mm").setValue(Variant("secret"));
    u.SQL.Add(" and jgbm=:bm");
    // "bm" appears twice in the text, so there are three parameters in all.
    ASSERT_EQ(u.Parameters.Count(), 3);
    EXPECT_EQ(u.Parameters.Items(0).Name, "mm");
    EXPECT_EQ(u.ParamByName("mm").Value(), Variant("secret"));
    u.SQL.Clear();
    EXPECT_EQ(u.Parameters.Count(), 0);
    try {
        u.ParamByName("mm");
        FAIL();
    } catch (const EDatabaseError &e) {
        // u was built without a name yet reports "ADOQuery1", so that is the default name used in
        // messages.
        EXPECT_STREQ(e.what(), "ADOQuery1: Parameter 'mm' not found");
    }
}

TEST(Query, ParameterTypeIsTakenFromTheFirstValue)
{
    TParameter p;
    // The first value decides DataType. A later string "12" does not change it, and a null clears
    // the value but keeps the type.
    p.setValue(Variant(5));
    EXPECT_EQ(p.DataType, FieldType::ftInteger);
    p.setValue(Variant("12"));
    EXPECT_EQ(p.DataType, FieldType::ftInteger);
    p.setValue(Variant::null());
    EXPECT_TRUE(p.Value().isNull());
    EXPECT_EQ(p.DataType, FieldType::ftInteger);

    struct Case {
        Variant v;
        FieldType t;
    } cases[] = {
        {Variant("x"), FieldType::ftString},    {Variant(std::int16_t(1)), FieldType::ftSmallint},
        {Variant(1), FieldType::ftInteger},     {Variant(1.5), FieldType::ftFloat},
        {Variant(1u), FieldType::ftFloat},      {Variant::currency(1), FieldType::ftBCD},
        {Variant::dateTime(1), FieldType::ftDateTime}, {Variant(true), FieldType::ftBoolean},
        {Variant(1LL), FieldType::ftLargeint},
    };
    for (const auto &c : cases) {
        TParameter q;
        q.setValue(c.v);
        EXPECT_EQ(q.DataType, c.t) << c.v.toString();
    }
    TParameter s;
    s.setValue(Variant("张三"));
    // Two characters of two bytes each in the double-byte code page give a Size of 4, not their
    // UTF-8 length of 6.
    EXPECT_EQ(s.Size, 4); // bytes in the double-byte code page
}

TEST(Query, QuestionMarkersBecomeNamedParameters)
{
    int n = 0;
    // Every "?" is replaced, inside quotes as well, with names numbered from 1 in order, and the
    // count is stored through the pointer.
    EXPECT_EQ(ReplaceQuestionMarkers("update t set a=? where b='?'", &n), "update t set a=:para1 where b=':para2'");
    EXPECT_EQ(n, 2);
    std::vector<std::string> names = ParseParameterNames(ReplaceQuestionMarkers("insert into t values(?, ?)"));
    EXPECT_EQ(names, (std::vector<std::string>{"para1", "para2"}));
}

TEST(Query, MissingConnectionAndMissingSql)
{
    TVereriVedQuery q;
    q.SQL.Add("select 1");
    try {
        // No Connection is set, so Open fails with code 10001 before anything is sent.
        q.Open();
        FAIL();
    } catch (const EVereriVedException &e) {
        EXPECT_EQ(e.ErrorCode, 10001);
        EXPECT_STREQ(e.what(), "ADOQuery1:Missing VereriVedConnection..");
    }
    TVereriVedConnection cx;
    TVereriVedQuery empty("ADOQuery2");
    empty.Connection = &cx;
    try {
        empty.ExecSQL();
        FAIL();
    } catch (const EDatabaseError &e) {
        EXPECT_STREQ(e.what(), "ADOQuery2: Missing SQL property");
    }
}

TEST(Query, OpenOnUnreachableServerComposesTheNetworkMessage)
{
    // The probe peer serves only to obtain a port number, and its scope ends before the connection
    // is attempted.
    int port;
    {
        ScriptedPeer probe([](PeerConn &, int) {});
        port = probe.port();
    }
    TVereriVedConnection cx;
    // emtCodeAndMsg puts the error code in parentheses in front of the message text.
    cx.ErrorMsgType = TVereriVedErrorMsgType::emtCodeAndMsg;
    cx.RemotePort = port;
    cx.AuthStringProvider = [] { return std::string(); };
    TVereriVedQuery q("ADOQuery1");
    q.Connection = &cx;
    q.SQL.Add("select * from xtsz");
    try {
        q.Open();
        FAIL();
    } catch (const EVereriVedException &e) {
        EXPECT_EQ(e.ErrorCode, 10002);
        EXPECT_EQ(std::string(e.what()), "ADOQuery1:(10002)Could not connect to VereriVedServer (127.0.0.1:"
                                             + std::to_string(port) + ")..");
    }
    // A failed Open leaves the query inactive.
    EXPECT_FALSE(q.Active());
}

namespace {

const char *kRowsetDoc =
    "<xml xmlns:s='uuid:BDC6E3F0-6DA3-11d1-A2A3-00AA00C14882'\r\n"
    "\txmlns:dt='uuid:C2F41010-65B3-11d1-A29F-00AA00C14882'\r\n"
    "\txmlns:rs='urn:schemas-microsoft-com:rowset'\r\n"
    "\txmlns:z='#RowsetSchema'>\r\n"
    "<s:Schema id='RowsetSchema'>\r\n"
    "\t<s:ElementType name='row' content='eltOnly' rs:updatable='true'>\r\n"
    "\t\t<s:AttributeType name='czybm' rs:number='1' rs:basetable='czyxx' rs:basecolumn='czybm' rs:keycolumn='true'>\r\n"
    "\t\t\t<s:datatype dt:type='string' rs:dbtype='str' dt:maxLength='4' rs:maybenull='false'/>\r\n"
    "\t\t</s:AttributeType>\r\n"
    "\t\t<s:AttributeType name='czymc' rs:number='2' rs:nullable='true'>\r\n"
    "\t\t\t<s:datatype dt:type='string' rs:dbtype='str' dt:maxLength='40'/>\r\n"
    "\t\t</s:AttributeType>\r\n"
    "\t\t<s:AttributeType name='je' rs:number='3' rs:nullable='true'>\r\n"
    "\t\t\t<s:datatype dt:type='float' dt:maxLength='8' rs:precision='15' rs:fixedlength='true'/>\r\n"
    "\t\t</s:AttributeType>\r\n"
    "\t\t<s:extends type='rs:rowbase'/>\r\n"
    "\t</s:ElementType>\r\n"
    "</s:Schema>\r\n"
    "<rs:data>\r\n"
    "\t<z:row czybm='0001' czymc='城关镇卫生院' je='12.5'/>\r\n"
    "\t<z:row czybm='0002' czymc='东村卫生室'/>\r\n"
    "\t<z:row czybm='0003' je='0'/>\r\n"
    "</rs:data>\r\n"
    "</xml>";

} // namespace

TEST(Query, OpenLoadsTheReplyRowsetAndExecReturnsRows)
{
    std::vector<CommandDescription> seen;
    // The peer decodes the Data of each request as a command description and keeps it. It answers
    // cmdOpen with the rowset document and any other command with IntValue 3.
    ScriptedPeer peer([&](PeerConn &pc, int) {
        pc.admit();
        TRemoteCommand req;
        while (pc.readCommand(req)) {
            seen.push_back(readCommandDescription(req.Data));
            TRemoteCommand r;
            r.StatusFlag = 1;
            if (req.CommandCode == cmdOpen)
                r.Data = kRowsetDoc;
            else
                r.IntValue = 3;
            pc.writeCommand(r);
        }
    });
    TVereriVedConnection cx;
    cx.RemotePort = peer.port();
    cx.AuthStringProvider = [] { return std::string(); };
    cx.setConnected(true);
    TVereriVedQuery q;
    q.Connection = &cx;
    q.CommandTimeout = 0;
    q.SQL.Add("select * from czyxx where czybm like :bm");
    q.ParamByName("bm").setValue(Variant("000%"));
    q.Open();
    ASSERT_TRUE(q.Active());
    // The document holds three rows; a missing attribute in a row reads as null, as the checks on
    // rows 2 and 3 show.
    EXPECT_EQ(q.RecordCount(), 3);
    EXPECT_EQ(q.FieldValues("czymc").toString(), "城关镇卫生院");
    // Field names are matched ignoring case, so "JE" finds je.
    EXPECT_EQ(q.FieldValues("JE").toDouble(), 12.5);
    q.Next();
    EXPECT_TRUE(q.FieldValues("je").isNull());
    q.Next();
    EXPECT_TRUE(q.FieldValues("czymc").isNull());
    q.Next();
    EXPECT_TRUE(q.Eof());
    EXPECT_EQ(q.FieldByName("czybm").DataType(), FieldType::ftString);
    EXPECT_EQ(q.FieldByName("je").DataType(), FieldType::ftFloat);
    // Key columns come from the rowset schema; only czybm is marked as a key.
    EXPECT_EQ(q.GetKeyColumns(), "czybm");
    q.FieldByName("czymc").setDisplayLabel("机构名称");
    q.FieldByName("je").setVisible(false);
    EXPECT_TRUE(q.Locate("czymc", Variant("东村卫生室"), loCaseInsensitive));
    // RecNo counts from 0, so the second row, the one for 东村卫生室, is 1.
    EXPECT_EQ(q.RecNo(), 1);
    q.Refresh(); // labels survive a new open of the same fields
    EXPECT_EQ(q.FieldByName("czymc").DisplayLabel(), "机构名称");
    EXPECT_FALSE(q.FieldByName("je").Visible());
    // Refresh sends a new open, keeps the display label and the visibility set before it, and
    // returns to the first row.
    EXPECT_EQ(q.RecNo(), 0);

    TVereriVedQuery u("ADOQuery2");
    u.Connection = &cx;
    u.SQL.Add("update czyxx set czymc=:mc");
    u.ParamByName("mc").setValue(Variant("新名称"));
    EXPECT_EQ(u.ExecSQL(), 3);
    EXPECT_FALSE(u.Active());
    cx.setConnected(false);
    peer.finish();
    // Three requests reach the peer: Open, Refresh and ExecSQL, so the update's parameter is in
    // seen[2].
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Parameters.at(0).Value, Variant("000%"));
    EXPECT_EQ(seen[2].Parameters.at(0).Value, Variant("新名称"));
}

TEST(Query, ServerErrorAndBadRowsetAreRaised)
{
    // The first reply reports a server error with code 547; every later reply claims success but
    // carries text that is not a rowset.
    ScriptedPeer peer([&](PeerConn &pc, int) {
        pc.admit();
        TRemoteCommand req;
        int n = 0;
        while (pc.readCommand(req)) {
            TRemoteCommand r;
            if (n++ == 0) {
                r.StatusFlag = 0;
                r.IntValue = 547;
                // The message text is converted with toWireText, and the query must turn it back
                // into the same text in its exception.
                r.MessageText = toWireText("违反约束");
            } else {
                r.StatusFlag = 1;
                r.Data = "<not a rowset";
            }
            pc.writeCommand(r);
        }
    });
    TVereriVedConnection cx;
    cx.RemotePort = peer.port();
    cx.ErrorMsgType = TVereriVedErrorMsgType::emtCodeAndMsg;
    cx.AuthStringProvider = [] { return std::string(); };
    TVereriVedQuery q;
    q.Connection = &cx;
    q.SQL.Add("select 1");
    try {
        q.Open();
        FAIL();
    } catch (const EVereriVedException &e) {
        EXPECT_STREQ(e.what(), "ADOQuery1:(547)违反约束.");
    }
    try {
        q.Open();
        FAIL();
    } catch (const EVereriVedException &e) {
        // A rowset that cannot be read gives error code -1, and a message that starts with the
        // query's name followed by further detail.
        EXPECT_EQ(e.ErrorCode, -1);
        EXPECT_EQ(std::string(e.what()).rfind("ADOQuery1:", 0), 0u);
        EXPECT_GT(std::string(e.what()).size(), 12u);
    }
    EXPECT_FALSE(q.Active());
}

TEST(Query, ExecOnBusyConnectionReturnsZeroWithoutSending)
{
    int requests = 0;
    ScriptedPeer peer([&](PeerConn &pc, int) {
        pc.admit();
        TRemoteCommand req;
        while (pc.readCommand(req)) {
            ++requests;
            TRemoteCommand r;
            r.StatusFlag = 1;
            r.IntValue = 1;
            pc.writeCommand(r);
        }
    });
    TVereriVedConnection cx;
    cx.RemotePort = peer.port();
    cx.AuthStringProvider = [] { return std::string(); };
    cx.setConnected(true);
    TVereriVedQuery inner("Inner");
    inner.Connection = &cx;
    inner.SQL.Add("delete from t");
    int innerResult = -1;
    // The progress callback fires while the outer request is being sent, so the inner ExecSQL runs
    // while the connection is busy; the -1 guard lets it run only once.
    cx.OnProgress = [&](double, TTransType t) {
        if (t == TTransType::tstSend && innerResult == -1)
            innerResult = inner.ExecSQL();
    };
    TVereriVedQuery outer("Outer");
    outer.Connection = &cx;
    outer.SQL.Add("delete from u");
    EXPECT_EQ(outer.ExecSQL(), 1);
    // The busy inner call returns 0 without sending, so the peer sees only the outer request.
    EXPECT_EQ(innerResult, 0);
    cx.setConnected(false);
    peer.finish();
    EXPECT_EQ(requests, 1);
}

// A reply is read into rows as it is decompressed; damage anywhere in it
// must still raise, and leave no rows of the part read before the damage.
TEST(Query, ADamagedReplyRaisesAndLeavesNoRows)
{
    std::string large(kRowsetDoc);
    std::string rows;
    std::uint32_t seed = 1;
    // Generates 80000 pseudo-random rows, so the document grows past 4 MB and takes the path where
    // decompressing and reading rows run side by side.
    for (int i = 0; i < 80000; ++i) { // over 4 MB: inflating and reading go side by side
        seed = seed * 1103515245u + 12345u;
        rows += "\t<z:row czybm='" + std::to_string(1000 + i % 9000) + "' czymc='卫生室" + std::to_string(seed % 977) +
                "' je='" + std::to_string(seed % 100000) + "." + std::to_string(seed % 97) + "'/>\r\n";
    }
    large.insert(large.find("</rs:data>"), rows);
    ASSERT_GT(large.size(), 4u << 20);
    auto message = [](const std::string &doc) {
        TRemoteCommand r;
        r.StatusFlag = 1;
        r.Data = doc;
        std::string m;
        r.SaveToStream(m);
        return m;
    };
    const struct {
        const char *name;
        std::string message;
        int rows;
        std::vector<size_t> damageAt;
    } cases[] = {
        {"small reply", message(kRowsetDoc), 3, {5, 12, 30, 60}},
        {"large reply", message(large), 80003, {}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<size_t> at = tc.damageAt;
        if (at.empty())
            for (int k = 0; k < 8; ++k)
                at.push_back(5 + (tc.message.size() - 9) * static_cast<size_t>(k) / 7);
        ASSERT_GT(at.back(), 0u);
        // The replies are intact first, then one damaged copy per damage point, then intact again,
        // in the order the query sends its Opens.
        std::vector<std::string> replies{tc.message};
        for (size_t p : at) {
            std::string damaged = tc.message;
            // XOR with 0x5A changes the byte whatever its original value.
            damaged[p] = static_cast<char>(damaged[p] ^ 0x5A);
            replies.push_back(std::move(damaged));
        }
        replies.push_back(tc.message);
        ScriptedPeer peer([&](PeerConn &pc, int) {
            pc.admit();
            TRemoteCommand req;
            for (size_t i = 0; i < replies.size() && pc.readCommand(req); ++i)
                pc.writeFrame(replies[i]);
        });
        TVereriVedConnection cx;
        cx.RemotePort = peer.port();
        cx.AuthStringProvider = [] { return std::string(); };
        TVereriVedQuery q;
        q.Connection = &cx;
        q.SQL.Add("select * from czyxx");
        q.Open();
        EXPECT_EQ(q.RecordCount(), tc.rows);
        for (size_t p : at) {
            SCOPED_TRACE(p);
            q.Close();
            EXPECT_THROW(q.Open(), vv::Error);
            EXPECT_FALSE(q.Active());
            // After a failed Open the query holds no rows from before the damage, and the
            // connection is no longer busy, so later calls can still go out.
            EXPECT_EQ(q.RecordCount(), 0);
            EXPECT_FALSE(cx.IsBusy());
        }
        q.Close();
        // The final intact reply must load fully again: 80003 rows in the large reply are the 3
        // original rows plus the 80000 added ones.
        q.Open();
        EXPECT_EQ(q.RecordCount(), tc.rows);
        cx.setConnected(false);
        peer.finish();
    }
}
