// Logins proved to the server, on SQLite and on PostgreSQL: the stored
// password never leaves the server, a proof holds once and for its own
// challenge, nothing but the login runs before one, and a password changes
// only after a fresh proof of the old one.

#include "pg_fixture.h"
#include "server_fixture.h"

#include "client/statements/statements.h"
#include "common/passwordhash.h"
#include "server/config.h"
#include "server/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

using namespace vv;
using testserver::codeOf;
using testserver::Fixture;
using testserver::PgFixture;
using testserver::rows;
namespace sql = qlnb::sql;

namespace {

// The login row's stored password as the server answers it.
std::string challengeFor(TVereriVedConnection &cx, const std::string &code, const sql::Statement &row)
{
    // Runs the given statement's lines as one query with the institution code bound to "bm", so
    // the same helper reads the login row or the password window's row.
    TVereriVedQuery q;
    q.Connection = &cx;
    for (const auto &line : row.lines)
        q.SQL.Add(line);
    q.ParamByName("bm").setValue(Variant(code));
    q.Open();
    // The challenge is read from the "dlmm" column; "<no row>" stands for an empty answer, so an
    // unknown code yields a comparable string rather than an error.
    return q.RecordCount() > 0 ? q.FieldByName("dlmm").AsString() : std::string("<no row>");
}

// Sends a proof; true when the server answers the institution's row.
bool sendProof(TVereriVedConnection &cx, const std::string &code, const std::string &proof)
{
    // Acceptance means exactly one returned row; zero rows is a refused proof.
    return rows(cx, sql::login::proof().text(), {{"bm", Variant(code)}, {"proof", Variant(proof)}}).size() == 1;
}

// Takes a challenge, then answers it; each call therefore spends one challenge, and a later proof
// needs a new one.
bool logIn(TVereriVedConnection &cx, const std::string &code, const std::string &password)
{
    const std::string challenge = challengeFor(cx, code, sql::login::institution());
    return sendProof(cx, code, common::proveChallenge(challenge, password));
}

int changePassword(TVereriVedConnection &cx, const std::string &code, const std::string &stored)
{
    // codeOf yields the server's error code from the call, 0 when it succeeds, so each step can be
    // compared with one integer.
    return codeOf([&] {
        testserver::exec(cx, sql::password::change().text(), {{"mm", Variant(stored)}, {"bm", Variant(code)}});
    });
}

// The server over the clinic program's own list.
vvs::ServerConfig clinicList()
{
    vvs::ServerConfig cfg;
    // Sets the first failure's delay to 50 ms, which keeps the back-off check in logins short.
    cfg.failedLoginDelayMs = 50;
    // An empty string from loadShapes means the statement list loaded.
    const std::string error = vvs::loadShapes(QLNB_SOURCE_DIR "/server/qlnb-statements.txt", cfg);
    EXPECT_EQ(error, "");
    return cfg;
}

// The fixture stores 0101's password "b" in clear text; the server hashes
// it when it first sends a challenge for it.
void logins(Fixture &fx, const std::function<std::string(const std::string &)> &scalar)
{
    struct Case {
        const char *what;
        std::function<bool(TVereriVedConnection &)> attempt;
        bool holds;
    };
    const Case cases[] = {
        {"the right password", [](TVereriVedConnection &cx) { return logIn(cx, "0101", "b"); }, true},
        {"a wrong password", [](TVereriVedConnection &cx) { return logIn(cx, "0101", "B"); }, false},
        {"an unknown code",
         [](TVereriVedConnection &cx) {
             // An unknown code gets no challenge, and the made-up 64-character proof below must
             // fail as well.
             EXPECT_EQ(challengeFor(cx, "0999", sql::login::institution()), "<no row>");
             return sendProof(cx, "0999", std::string(64, 'a'));
         },
         false},
        {"a proof without a challenge",
         [](TVereriVedConnection &cx) {
             const std::string stored = challengeFor(cx, "0101", sql::login::institution());
             // The first proof for this challenge succeeds; the same proof sent again must not,
             // because a challenge is answered once.
             EXPECT_TRUE(sendProof(cx, "0101", common::proveChallenge(stored, "b")));
             return sendProof(cx, "0101", common::proveChallenge(stored, "b")); // replayed
         },
         false},
        {"a proof for an earlier challenge",
         [](TVereriVedConnection &cx) {
             const std::string first = challengeFor(cx, "0101", sql::login::institution());
             // A second request replaces the first challenge, so a proof built from the first one
             // is stale.
             challengeFor(cx, "0101", sql::login::institution());
             return sendProof(cx, "0101", common::proveChallenge(first, "b"));
         },
         false},
        {"a proof sent for another institution",
         [](TVereriVedConnection &cx) {
             const std::string challenge = challengeFor(cx, "0101", sql::login::institution());
             // A challenge taken for 0101 cannot be spent as a proof for 0001.
             return sendProof(cx, "0001", common::proveChallenge(challenge, "b"));
         },
         false},
        {"the stored hash sent as the proof",
         [&](TVereriVedConnection &cx) {
             challengeFor(cx, "0101", sql::login::institution());
             // The stored hash read straight from the table is not itself a valid proof; it must
             // be run through proveChallenge with the password.
             return sendProof(cx, "0101", scalar("select dlmm from czyxx where czybm='0101'"));
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh connection per case keeps one case's spent or pending challenge from affecting
        // the next.
        auto cx = fx.connect();
        EXPECT_EQ(c.attempt(*cx), c.holds);
    }
    // The challenge carries no stored password, which is now a hash; the
    // password window's row is the logged-in institution's alone.
    auto cx = fx.connect();
    // Before any login the password window's row is refused, and after login it is refused for an
    // institution other than the one logged in.
    EXPECT_EQ(codeOf([&] { challengeFor(*cx, "0101", sql::password::institution()); }), vvs::kErrNotAllowed);
    ASSERT_TRUE(logIn(*cx, "0101", "b"));
    EXPECT_EQ(codeOf([&] { challengeFor(*cx, "0001", sql::password::institution()); }), vvs::kErrNotAllowed);
    const std::string challenge = challengeFor(*cx, "0101", sql::password::institution());
    EXPECT_TRUE(common::isChallenge(challenge)) << challenge;
    const std::string stored = scalar("select dlmm from czyxx where czybm='0101'");
    EXPECT_TRUE(common::isPasswordHash(stored)) << stored;
    // Takes the part of the stored hash after its last '$' and checks the challenge does not
    // contain it, so the challenge does not reveal the hash.
    EXPECT_EQ(challenge.find(stored.substr(stored.rfind('$') + 1)), std::string::npos);

    // Failures from one address are answered later and later, until a
    // login from it succeeds.
    EXPECT_TRUE(logIn(*cx, "0101", "b"));
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < 4; ++k)
        EXPECT_FALSE(logIn(*cx, "0101", "wrong"));
    // With a 50 ms first delay that doubles, four failures wait at least 50 + 100 + 200 + 400 =
    // 750 ms in total.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50 + 100 + 200 + 400));
    // This success must still go through after the failures, which resets the delay for the
    // address.
    EXPECT_TRUE(logIn(*cx, "0101", "b"));
}

void passwordChanges(Fixture &fx, const std::function<std::string(const std::string &)> &scalar)
{
    auto cx = fx.connect();
    // The new password is stored only as this hash; the clear-text form is refused in the steps
    // below.
    const std::string fresh = common::hashPassword("新密码", 1000);
    // Nothing but the login before a login.
    EXPECT_EQ(codeOf([&] { rows(*cx, sql::settlement::familyAccount().text(), {{"jtbh", Variant("3412250000000001")}}); }),
              vvs::kErrNotAllowed);
    EXPECT_EQ(changePassword(*cx, "0101", fresh), vvs::kErrNotAllowed);
    ASSERT_TRUE(logIn(*cx, "0101", "b"));
    // After login, the same statement that was refused before it now runs with code 0.
    EXPECT_EQ(codeOf([&] { rows(*cx, sql::settlement::familyAccount().text(), {{"jtbh", Variant("3412250000000001")}}); }), 0);
    struct Step {
        const char *what;
        std::function<void()> before;
        std::string code, stored;
        int expected;
    };
    auto proveOld = [&](const std::string &password) {
        // password is copied into the returned callable because proveOld's parameter ends when
        // proveOld returns; cx stays captured by reference.
        return [&, password] {
            const std::string challenge = challengeFor(*cx, "0101", sql::password::institution());
            // The proof's result is ignored; each step is judged only by what changePassword
            // returns afterwards.
            sendProof(*cx, "0101", common::proveChallenge(challenge, password));
        };
    };
    const Step steps[] = {
        {"without a fresh proof (the login's is spent)", [] {}, "0101", fresh, vvs::kErrNotAllowed},
        {"after a wrong old password", proveOld("x"), "0101", fresh, vvs::kErrNotAllowed},
        {"to a clear-text password", proveOld("b"), "0101", "新密码", vvs::kErrNotAllowed},
        {"of another institution", proveOld("b"), "0001", fresh, vvs::kErrNotAllowed},
        {"after the right old password", proveOld("b"), "0101", fresh, 0},
        {"again without a new proof", [] {}, "0101", common::hashPassword("x", 1000), vvs::kErrNotAllowed},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        EXPECT_EQ(changePassword(*cx, s.code, s.stored), s.expected);
    }
    EXPECT_EQ(scalar("select dlmm from czyxx where czybm='0101'"), fresh);
    // 0001's row still reads "a", so the refused cross-institution change left it as it was.
    EXPECT_EQ(scalar("select dlmm from czyxx where czybm='0001'"), "a");
    // A new connection logs in with the new password, showing the stored hash is the one that is
    // checked.
    EXPECT_TRUE(logIn(*fx.connect(), "0101", "新密码"));
}

} // namespace

TEST(Login, ProvedToTheServerOnSqlite)
{
    // The same logins run on SQLite here and on PostgreSQL below, each reading the table through
    // its own fixture.
    Fixture fx(clinicList());
    logins(fx, [&](const std::string &q) { return fx.scalar(q); });
}

TEST(Login, ProvedToTheServerOnPostgres)
{
    // Skips the test when no PostgreSQL server is available.
    PG_OR_SKIP();
    PgFixture pg(clinicList());
    logins(pg.fx(), [&](const std::string &q) { return pg.scalar(q); });
}

TEST(Login, PasswordChangesOnlyAfterAFreshProofOnSqlite)
{
    Fixture fx(clinicList());
    passwordChanges(fx, [&](const std::string &q) { return fx.scalar(q); });
}

TEST(Login, PasswordChangesOnlyAfterAFreshProofOnPostgres)
{
    PG_OR_SKIP();
    PgFixture pg(clinicList());
    passwordChanges(pg.fx(), [&](const std::string &q) { return pg.scalar(q); });
}
