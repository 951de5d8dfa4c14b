#pragma once
// One client's session: the protocol's state (the connection name, the
// transaction levels), the statement policy and the limits, written once,
// and the handling of every command: 300 (rowset), 210 (rows affected),
// 220/221/222 (transactions), 301 (apply a change document). The database
// behind it is a Backend (SQLite or PostgreSQL). No networking here.

#include "server/backend.h"
#include "server/config.h"
#include "server/dberror.h"
#include "server/policy.h"
#include "server/sqldialect.h"
#include "vererived/compstream.h"
#include "vererived/protocol.h"
#include "vererived/rowset.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vvs {

/// A change document read for applying: the rows, the table they belong
/// to (the one most columns come from), that table's columns and its key
/// columns among them.
struct ChangeSet {
    vv::Rowset delta;
    std::string table;
    std::vector<int> own, keys;

    /// The changed rows in the order they are applied: deletes first, then
    /// updates, then inserts, so that a key freed by a delete can be taken
    /// again by an insert of the same batch.
    std::vector<int> order() const
    {
        std::vector<int> rows;
        for (vv::RowState wanted : {vv::RowState::Deleted, vv::RowState::Updated, vv::RowState::Inserted})
            for (int r = 0; r < delta.allRowCount(); ++r)
                if (delta.allRowState(r) == wanted)
                    rows.push_back(r);
        return rows;
    }
    /// A table or column name quoted for a statement; lower-cased as
    /// PostgreSQL keeps unquoted names when lower is set.
    static std::string quoted(const std::string &id, bool lower);
    /// The condition that finds a changed row: its key columns, or every
    /// original value when the table has no key. Values are appended to
    /// values and written as marker + their number (":p1", "$1").
    std::string whereFor(int row, std::vector<vv::Variant> &values, bool lower, const char *marker) const;
    /// The statement that applies a row's change: INSERT, UPDATE or DELETE
    /// (empty for an update that assigns nothing), its values appended to
    /// values as for whereFor.
    std::string statementFor(int row, std::vector<vv::Variant> &values, bool lower, const char *marker) const;
    /// What the client is told when the statement of an update or a delete
    /// finds no row.
    std::string notFound(int row) const
    {
        return std::string("the row to ") + (delta.allRowState(row) == vv::RowState::Updated ? "update" : "delete") +
               " was changed or deleted by another user";
    }
};

/// Error codes of the server, kept apart from the protocol's codes.
enum : int {
    kErrUnknownCommand = 29000,
    kErrBadRequest = 29001,
    kErrDialect = 29002,
    kErrNoDatabase = 29003,
    kErrRowNotFound = 29004,
    kErrNotAllowed = 29005, // a statement the server's policy does not run
    kErrLimit = 29006,      // a request, answer or statement beyond the server's limits
    kErrSqliteBase = 30000, // + SQLite's primary result code
};

/// A request that cannot be understood at all (broken command description or
/// change document): the client is closed.
class ProtocolViolation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The reply to one request. A rowset may be held in two pieces (schema and
/// rows) so that it is never copied whole.
struct Reply {
    vv::TRemoteCommand cmd;
    std::string head;                // rowset schema (or the whole document)
    std::vector<std::string> chunks; // rowset rows, in pieces of a few megabytes
    std::string body;                // the rest of the rowset
    /// A large rowset's rows, compressed piece by piece while the statement
    /// was still stepping (then chunks and body are empty).
    std::vector<vv::DeflateSegment> segments;
    /// Writes the message (header, compressed body, filler).
    void save(std::string &out) const;
};

class DbSession {
public:
    /// Makes reply a failure with code and text (GBK on the wire).
    static void fail(Reply &reply, int code, const std::string &text);
    /// peerAddress: the client's address, for the limits per address.
    explicit DbSession(const ServerConfig &cfg, std::string peerAddress = {});
    ~DbSession();
    DbSession(const DbSession &) = delete;
    DbSession &operator=(const DbSession &) = delete;

    /// Answers one request. Throws ProtocolViolation for requests that must
    /// close the client; every other failure becomes a failed reply.
    void handle(const vv::TRemoteCommand &request, Reply &reply);

    /// The clinic program's statements the login depends on.
    enum class LoginStep : std::uint8_t { None, InstitutionRow, PasswordRow, Proof, PasswordChange, BeforeLogin };
    using LoginStepMap = std::unordered_map<std::string, LoginStep>;
    /// Their shapes (from the client's statement module).
    static const LoginStepMap &loginSteps();

    int transactionLevel() const { return level_; }
    /// How long the open transaction has been open.
    std::chrono::steady_clock::duration transactionAge() const
    {
        return level_ > 0 ? std::chrono::steady_clock::now() - txStarted_ : std::chrono::steady_clock::duration{};
    }
    /// Rolls back any open transaction (client gone, server stopping).
    void rollbackAll();
    /// Rolls back the open transaction for a reason the client's next
    /// command in it is told with 10004.
    void abandonTransaction(const std::string &why);
    /// The database of the current connection name (for logs).
    const std::string &databaseName() const { return dbName_; }
    /// The institution the connection has proved to be; empty before.
    const std::string &loggedIn() const { return loggedIn_; }
    /// What the last request did that the log should say (a login, a failed
    /// login, a password change); empty for most.
    std::string takeNote() { return std::exchange(note_, std::string()); }
    /// The network adapter's address the workstation gave in its admission,
    /// for the audit trail.
    void setAdapter(std::string adapter) { adapter_ = std::move(adapter); }

private:
    void ensureDatabase(const std::string &connectionName);
    /// Under the strict policy a change document may touch only the tables
    /// and columns the list names.
    void checkChanges(const ChangeSet &cs) const;
    /// The transaction ended inside the database on its own.
    bool transactionGone() const;

    struct Verdict {
        ShapeBounds bounds;
        bool listed = false;
        bool write = false; // changes the database (anything but one SELECT)
        LoginStep step = LoginStep::None;
        /// The values of the text that must be the sender's institution
        /// code (markers or literals), from the list's entry.
        std::vector<ShapeValue> own;
        /// For the login's statements: the first value of each "?".
        std::vector<ShapeValue> slots;
    };
    /// A listed statement sent by an institution whose role the entry does
    /// not name, or with another institution's code: refused (29005).
    void checkRights(const Verdict &v, const vv::CommandDescription &d) const;
    /// The statement policy, for both databases: refuses a command that
    /// uses what no client may, whose shape is not on the server's list
    /// (when it keeps one), or whose values go past its bounds, and
    /// anything but the login before one.
    const Verdict &checkStatement(const vv::CommandDescription &d);
    /// Runs an open or execute, with what the login needs: the stored
    /// password answered as a challenge, proofs checked here, the password
    /// change allowed only after a fresh proof.
    long long runStatement(const vv::CommandDescription &d, bool open, const Verdict &verdict, Reply &reply);
    /// True when the server runs only the clinic program's statements: then
    /// the login decides what a connection may do.
    bool servesClinicList() const;
    void answerWithChallenge(const vv::CommandDescription &d, bool forChange, Reply &reply);
    /// Runs a write and appends its audit record in one transaction: the
    /// client's, or one of its own around the two when none is open. A
    /// write that fails outside a transaction is recorded as failed.
    long long audited(const std::string &entry, const std::vector<vv::ParameterDesc> &params,
                      const std::function<long long()> &write);
    /// Appends a record to the audit trail, in the open transaction if any.
    void appendAudit(const std::string &institution, const std::string &role, const std::string &entry,
                     const std::vector<vv::ParameterDesc> &params, long long rows, const std::string &outcome);
    /// True while a transaction (the client's or the server's own around
    /// an audited write) is open.
    bool inTransaction() const { return level_ > 0 || ownTransaction_; }
    bool ownTransaction_ = false;
    /// The last login proof: the code tried and what came of it.
    struct LoginOutcome {
        std::string code, outcome;
        bool proved = false;
    };
    std::optional<LoginOutcome> login_;
    std::string adapter_;
    /// The institution this connection has proved to be (empty: none yet),
    /// its role type, and what a challenge it was sent waits for.
    std::string loggedIn_, role_;
    struct Challenge {
        std::string code, stored, nonce, role;
        bool forChange = false; // sent by the password window
    };
    std::optional<Challenge> challenge_;
    std::string provedFor_; // a fresh proof, for a password change
    std::string note_;      // an event of the last request for the log
    std::unordered_map<std::string, Verdict> verdicts_;
    std::size_t verdictBytes_ = 0;

    const ServerConfig &cfg_;
    std::string peer_;
    std::unique_ptr<Backend> backend_; // the database of the current connection name
    std::string dbName_;
    int level_ = 0;
    std::chrono::steady_clock::time_point txStarted_;
    std::string abandoned_; // why the last transaction was rolled back by the server
};

/// Converts a UTF-8 text for a single-byte field of a reply; characters that
/// GBK cannot hold become '?'.
std::string toGbkLossy(const std::string &utf8);

} // namespace vvs
