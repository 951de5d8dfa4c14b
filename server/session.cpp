#include "server/session.h"

#include "common/codepage.h"
#include "common/format.h"
#include "server/dialectfunctions.h"
#include "server/pgsession.h"
#include "server/sqlitebackend.h"
#include "client/statements/statements.h"
#include "common/audittable.h"
#include "common/passwordhash.h"
#include "server/limits.h"
#include "server/policy.h"
#include "server/sqldialect.h"
#include "server/watchdog.h"
#include "vererived/compstream.h"
#include "vererived/rowset.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <sqlite3.h>
#include <string_view>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace vvs {

std::string toGbkLossy(const std::string &utf8)
{
    try {
        return common::utf8ToGbk(utf8);
    } catch (const common::CodePageError &) {
        std::string out;
        size_t i = 0;
        while (i < utf8.size()) {
            size_t len = static_cast<size_t>(common::utf8SequenceLength(static_cast<unsigned char>(utf8[i])));
            try {
                out += common::utf8ToGbk(std::string_view(utf8).substr(i, len));
            } catch (const common::CodePageError &) {
                out += '?';
            }
            i += len;
        }
        return out;
    }
}

void Reply::save(std::string &out) const
{
    if (head.empty() && body.empty() && chunks.empty() && segments.empty()) {
        cmd.SaveToStream(out);
        return;
    }
    if (!segments.empty()) {
        cmd.SaveToStreamWithSegments(out, head, segments);
        return;
    }
    std::vector<std::string_view> pieces{head};
    for (const auto &c : chunks)
        pieces.emplace_back(c);
    pieces.emplace_back(body);
    cmd.SaveToStreamWithData(out, pieces);
}

namespace {

// The failures of the session's own checks; a backend's come as DbError.
using SqlError = DbError;

[[noreturn]] void throwNotAllowed(const std::string &what)
{
    throw SqlError{kErrNotAllowed, "statement not allowed on this server (" + what + ")"};
}

// The length of a parameter's text or bytes (0 for numbers and dates).
std::size_t valueBytes(const vv::Variant &v)
{
    const vv::VarType t = v.type();
    return t == vv::VarType::String || t == vv::VarType::Bytes || t == vv::VarType::Decimal || t == vv::VarType::Guid
               ? v.rawString().size()
               : 0;
}

// A parameter of a statement the server writes itself: text, or a whole
// number.
vv::ParameterDesc serverParameter(const char *name, vv::Variant value)
{
    vv::ParameterDesc p;
    p.Name = name;
    p.DataType = value.type() == vv::VarType::String ? vv::FieldType::ftString : vv::FieldType::ftLargeint;
    p.Value = std::move(value);
    return p;
}

// Refuses a command whose parameters go past the server's bounds before
// anything is bound: too many items, or a value longer than any the
// database keeps.
void checkParameterBounds(const std::vector<vv::ParameterDesc> &params)
{
    if (params.size() > kMaxRequestParameters)
        throw SqlError{kErrLimit, "the command carries " + std::to_string(params.size()) +
                                      " parameters; the server takes at most " + std::to_string(kMaxRequestParameters)};
    for (const auto &p : params) {
        if (valueBytes(p.Value) > static_cast<std::size_t>(kMaxValueBytes))
            throw SqlError{kErrLimit, "the value of parameter '" + p.Name.substr(0, 40) + "' is longer than " +
                                          std::to_string(kMaxValueBytes) + " bytes"};
    }
}

} // namespace

DbSession::DbSession(const ServerConfig &cfg, std::string peerAddress) : cfg_(cfg), peer_(std::move(peerAddress)) {}

DbSession::~DbSession()
{
    backend_.reset();
}

void DbSession::rollbackAll()
{
    if (backend_) {
        backend_->rollbackAll();
        backend_->endRequest();
    }
    level_ = 0;
}

void DbSession::abandonTransaction(const std::string &why)
{
    rollbackAll();
    abandoned_ = why;
}

bool DbSession::transactionGone() const
{
    return level_ > 0 && backend_ && backend_->idle();
}

void DbSession::ensureDatabase(const std::string &connectionName)
{
    if (backend_ && connectionName == dbName_)
        return;
    auto it = cfg_.databases.find(connectionName);
    if (it == cfg_.databases.end())
        for (auto i = cfg_.databases.begin(); i != cfg_.databases.end(); ++i)
            if (common::equalsIgnoreCase(i->first, connectionName))
                it = i;
    if (it == cfg_.databases.end())
        throw SqlError{kErrNoDatabase, "the server has no database connection named '" + connectionName + "'"};
    if (backend_) {
        if (level_ > 0)
            throw SqlError{kErrBadRequest, "the connection name cannot change inside a transaction"};
        backend_.reset();
        dbName_.clear();
        verdicts_.clear();
        verdictBytes_ = 0;
    }
    if (isPostgresUrl(it->second)) {
        auto pg = std::make_unique<PgSession>(cfg_, it->second, peer_);
        pg->connect();
        backend_ = std::move(pg);
    } else {
        backend_ = std::make_unique<SqliteBackend>(cfg_, connectionName, it->second);
    }
    dbName_ = connectionName;
    if (cfg_.auditTrail) {
        try {
            backend_->ensureAuditTable();
        } catch (const DbError &e) {
            backend_.reset();
            dbName_.clear();
            throw DbError{e.code, "the server cannot keep its audit trail in this database: " + e.text};
        }
    }
}

// Reads a change document and finds its table, columns and keys; isKey
// asks the database whether a column is part of its table's key.
std::string ChangeSet::quoted(const std::string &id, bool lower)
{
    std::string q = "\"";
    for (char ch : id) {
        if (lower && ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
        q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    }
    return q + "\"";
}

std::string ChangeSet::whereFor(int row, std::vector<vv::Variant> &values, bool lower, const char *marker) const
{
    const auto &cols = delta.columns();
    std::string w;
    for (int c : keys.empty() ? own : keys) {
        const vv::Variant orig = delta.allOriginalValue(row, c);
        if (!w.empty())
            w += " AND ";
        if (orig.isEmpty()) {
            w += quoted(cols[static_cast<size_t>(c)].baseColumn, lower) + " IS NULL";
        } else {
            values.push_back(orig);
            w += quoted(cols[static_cast<size_t>(c)].baseColumn, lower) + "=" + marker + std::to_string(values.size());
        }
    }
    return w;
}

std::string ChangeSet::statementFor(int row, std::vector<vv::Variant> &values, bool lower, const char *marker) const
{
    const auto &cols = delta.columns();
    const std::string name = quoted(table, lower);
    // The columns the change assigns, as "a,b" and as "a=:p1,b=:p2".
    std::string names, marks, set;
    const vv::RowState state = delta.allRowState(row);
    for (int c : own) {
        if (state == vv::RowState::Deleted || !delta.allAssigned(row, c))
            continue;
        values.push_back(delta.allValue(row, c));
        const std::string column = quoted(cols[static_cast<size_t>(c)].baseColumn, lower);
        const std::string mark = marker + std::to_string(values.size());
        const char *comma = names.empty() ? "" : ",";
        names += comma + column;
        marks += comma + mark;
        set += comma + column + "=" + mark;
    }
    switch (state) {
    case vv::RowState::Inserted:
        return names.empty() ? "INSERT INTO " + name + " DEFAULT VALUES"
                             : "INSERT INTO " + name + " (" + names + ") VALUES (" + marks + ")";
    case vv::RowState::Updated:
        return set.empty() ? std::string() : "UPDATE " + name + " SET " + set + " WHERE " + whereFor(row, values, lower, marker);
    case vv::RowState::Deleted:
        return "DELETE FROM " + name + " WHERE " + whereFor(row, values, lower, marker);
    case vv::RowState::Unchanged:
        break;
    }
    return {};
}

ChangeSet readChanges(const std::string &data, const ServerConfig &cfg,
                      const std::function<bool(const std::string &, const std::string &)> &isKey);

void DbSession::fail(Reply &reply, int code, const std::string &text)
{
    reply.cmd.StatusFlag = 0;
    reply.cmd.IntValue = code;
    reply.cmd.MessageText = toGbkLossy(text);
    reply.head.clear();
    reply.body.clear();
    reply.chunks.clear();
    reply.segments.clear();
    reply.cmd.Data.clear();
}

void DbSession::handle(const vv::TRemoteCommand &req, Reply &reply)
{
    // Nothing armed for a request outlives it, and a pooled connection goes
    // back after it unless the client's transaction holds it.
    struct EndRequest {
        DbSession &s;
        ~EndRequest()
        {
            if (s.backend_)
                s.backend_->endRequest();
        }
    } endRequest{*this};
    reply.cmd.Clear();
    reply.head.clear();
    reply.body.clear();
    reply.chunks.clear();
    reply.segments.clear();
    reply.cmd.CommandCode = req.CommandCode;
    reply.cmd.StatusFlag = 1;
    const std::string conn = vv::fromWireText(req.ConnectionName);
    int allowedSeconds = cfg_.maxStatementSeconds;
    try {
        switch (req.CommandCode) {
        case vv::cmdOpen:
        case vv::cmdExecute:
        case vv::cmdApplyUpdates:
        case vv::cmdBeginTrans:
        case vv::cmdCommitTrans:
        case vv::cmdRollbackTrans:
            break;
        default:
            fail(reply, kErrUnknownCommand, "the server does not know command " + std::to_string(req.CommandCode));
            return;
        }
        ensureDatabase(conn);
        backend_->startRequest(level_ > 0);

        // A command meant for a transaction the server no longer has.
        const bool endsTransaction = req.CommandCode == vv::cmdCommitTrans || req.CommandCode == vv::cmdRollbackTrans;
        const bool wantsTransaction = (req.StatusFlag != 0 && req.CommandCode != vv::cmdBeginTrans) || endsTransaction;
        if (wantsTransaction && level_ == 0) {
            fail(reply, 10004, "the transaction of this client no longer exists on the server" +
                                   (abandoned_.empty() ? std::string() : " (" + abandoned_ + ")"));
            return;
        }
        if (!wantsTransaction && req.CommandCode != vv::cmdBeginTrans && level_ > 0) {
            // The client no longer believes in its transaction: drop it.
            rollbackAll();
        }

        switch (req.CommandCode) {
        case vv::cmdBeginTrans:
            backend_->begin(level_ + 1);
            if (++level_ == 1) {
                txStarted_ = std::chrono::steady_clock::now();
                abandoned_.clear();
            }
            reply.cmd.IntValue = level_;
            break;
        case vv::cmdCommitTrans:
            backend_->commit(level_);
            --level_;
            break;
        case vv::cmdRollbackTrans:
            backend_->rollback(level_);
            --level_;
            break;
        case vv::cmdOpen:
        case vv::cmdExecute: {
            const vv::CommandDescription d = vv::readCommandDescription(req.Data);
            const Verdict &verdict = checkStatement(d);
            const LoginStep step = verdict.step;
            const bool audited = cfg_.auditTrail && (verdict.write || step == LoginStep::PasswordChange);
            // The list's name for the statement, else its text.
            const std::string entry = !verdict.bounds.entry.empty() ? verdict.bounds.entry
                                      : d.CommandText.size() > 2000 ? d.CommandText.substr(0, 2000) + "..."
                                                                    : d.CommandText;
            if (d.CommandTimeout > 0)
                allowedSeconds = std::min(d.CommandTimeout, cfg_.maxStatementSeconds);
            const bool open = req.CommandCode == vv::cmdOpen;
            login_.reset();
            // A password change's record names no password, not even hashed.
            const std::vector<vv::ParameterDesc> none;
            const long long affected =
                audited ? this->audited(entry, step == LoginStep::PasswordChange ? none : d.Parameters,
                                        [&] { return runStatement(d, open, verdict, reply); })
                        : runStatement(d, open, verdict, reply);
            if (login_ && cfg_.auditTrail)
                appendAudit(login_->code, login_->proved ? role_ : std::string(), "login", {}, 0, login_->outcome);
            if (!open)
                reply.cmd.IntValue = static_cast<std::int32_t>(std::min<long long>(affected, INT32_MAX));
            break;
        }
        case vv::cmdApplyUpdates: {
            if (const auto shapes = cfg_.allowedShapes.get(); shapes && shapes->changes.empty())
                throw SqlError{kErrNotAllowed, "not allowed: the clinic program sends no change documents (the "
                                               "server runs only the clinic program's statements)"};
            ChangeSet cs = readChanges(req.Data, cfg_, [&](const std::string &table, const std::string &column) {
                return backend_->isKey(table, column);
            });
            checkChanges(cs);
            if (cfg_.auditTrail)
                audited("change document of table " + cs.table.substr(0, 60), {}, [&] {
                    backend_->applyChanges(cs, true, reply);
                    return static_cast<long long>(cs.order().size());
                });
            else
                backend_->applyChanges(cs, level_ > 0, reply);
            break;
        }
        default:
            break;
        }
        if (transactionGone()) {
            // The database ended the transaction on its own (e.g. after a disk error).
            rollbackAll();
            reply.cmd.IntValue = 10004;
        }
    } catch (const DbError &failure) {
        DbError e = failure;
        // Stopped at its time (SQLite's and PostgreSQL's interrupt alike).
        if (e.code == kErrSqliteBase + 9)
            e = {kErrLimit, "the statement ran longer than " + std::to_string(allowedSeconds) +
                                " seconds and was stopped"};
        if (transactionGone()) {
            // The failure ended the transaction inside the database: give
            // back what it held now and tell the client its transaction is gone.
            rollbackAll();
            fail(reply, 10004, e.text + " (the transaction was ended)");
            return;
        }
        fail(reply, e.code, e.text);
    } catch (const DialectError &e) {
        fail(reply, kErrDialect, e.what());
    } catch (const vv::StreamError &e) {
        // A well-framed request always gets its reply; only broken frames
        // close the client.
        fail(reply, kErrBadRequest, std::string("malformed command description: ") + e.what());
    } catch (const common::CodePageError &e) {
        fail(reply, kErrBadRequest, e.what());
    }
}

namespace {

// The login's statements of the clinic program, by shape.
DbSession::LoginStepMap makeLoginSteps()
{
    namespace sql = qlnb::sql;
    using Step = DbSession::LoginStep;
    DbSession::LoginStepMap m;
    m[statementShape(sql::login::institution().text())] = Step::InstitutionRow;
    m[statementShape(sql::password::institution().text())] = Step::PasswordRow;
    m[statementShape(sql::login::proof().text())] = Step::Proof;
    m[statementShape(sql::password::change().text())] = Step::PasswordChange;
    // What a workstation reads before its login: the settings row (the
    // region code, the version check, the notice) and the server's date.
    m[statementShape(sql::settingsRow().text())] = Step::BeforeLogin;
    m[statementShape(sql::serverDate().text())] = Step::BeforeLogin;
    return m;
}

} // namespace

bool DbSession::servesClinicList() const
{
    static const std::string login = statementShape(qlnb::sql::login::institution().text());
    const auto shapes = cfg_.allowedShapes.get();
    return shapes && shapes->shapes.count(login) > 0;
}

const DbSession::LoginStepMap &DbSession::loginSteps()
{
    static const LoginStepMap steps = makeLoginSteps();
    return steps;
}

namespace {

// The text the database is given for a value of a statement: a marker's
// first parameter of its name (as the backends bind), when it is text; a
// text literal. None for a number (a code with leading zeros would not be
// the code stored), another type or a marker without a parameter.
// The first parameter of each canonical name.
using ParameterIndex = std::unordered_map<std::string, const vv::ParameterDesc *>;
ParameterIndex indexOf(const vv::CommandDescription &d)
{
    ParameterIndex index;
    index.reserve(d.Parameters.size());
    for (const auto &p : d.Parameters)
        index.emplace(canonicalParamName(p.Name), &p);
    return index;
}

std::optional<std::string> givenValue(const ShapeValue &value, const ParameterIndex &index)
{
    if (!value.marker)
        return value.number ? std::nullopt : std::optional<std::string>(value.text);
    auto it = index.find(canonicalParamName(value.text));
    if (it == index.end() || it->second->Value.type() != vv::VarType::String)
        return std::nullopt;
    return it->second->Value.rawString();
}

std::optional<std::string> givenValue(const ShapeValue &value, const vv::CommandDescription &d)
{
    return givenValue(value, indexOf(d));
}

// A text for the audit trail: UTF-8 kept, any other byte and control
// characters but tab and line ends written '?', at most maxChars characters.
std::string auditText(std::string_view text, std::size_t maxChars)
{
    // Most texts are short, valid and plain: as they are.
    if (text.size() <= maxChars && common::isValidUtf8(text) &&
        std::none_of(text.begin(), text.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return (c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7F;
        }))
        return std::string(text);
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < maxChars; ++chars) {
        const auto c = static_cast<unsigned char>(text[i]);
        const std::size_t len = static_cast<std::size_t>(common::utf8SequenceLength(c));
        if (len >= 1 && i + len <= text.size() && common::isValidUtf8(text.substr(i, len)) &&
            (c >= 0x20 || c == '\t' || c == '\r' || c == '\n') && c != 0x7F) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

// Failed login proofs per client address, each answered later than the
// one before (the configured delay, doubling, at most sixteen times it).
std::chrono::milliseconds failedLoginDelay(const std::string &address, bool failed, int baseMs)
{
    static std::mutex mu;
    static std::unordered_map<std::string, int> failures;
    std::lock_guard<std::mutex> lock(mu);
    if (!failed) {
        failures.erase(address);
        return {};
    }
    const int n = std::min(++failures[address], 5);
    return std::chrono::milliseconds(static_cast<long long>(baseMs) << (n - 1));
}

std::string parameterText(const vv::CommandDescription &d, const char *canonical)
{
    for (const auto &p : d.Parameters)
        if (canonicalParamName(p.Name) == canonical)
            return p.Value.isNull() ? std::string() : p.Value.toString();
    return {};
}

} // namespace

long long DbSession::runStatement(const vv::CommandDescription &d, bool open, const Verdict &verdict, Reply &reply)
{
    const LoginStep step = verdict.step;
    const std::vector<ShapeValue> &slots = verdict.slots;
    // The login's statements run as the server writes them, with the values
    // found where the database would find them in the text sent: a marker
    // of any name or a literal stands for the code it gives the database.
    auto value = [&](std::size_t slot) -> std::string {
        std::optional<std::string> v;
        if (slot < slots.size())
            v = givenValue(slots[slot], d);
        if (!v)
            throw SqlError{kErrNotAllowed, "not allowed: the login's values are given as text"};
        return *v;
    };
    auto canonical = [&](const qlnb::sql::Statement &statement,
                         std::initializer_list<std::pair<const char *, std::string>> values) {
        vv::CommandDescription c;
        c.CommandText = statement.text();
        c.CommandTimeout = d.CommandTimeout;
        for (const auto &[name, text] : values)
            c.Parameters.push_back(serverParameter(name, vv::Variant(text)));
        return c;
    };
    switch (step) {
    case LoginStep::InstitutionRow:
    case LoginStep::PasswordRow:
        if (open) {
            const bool forChange = step == LoginStep::PasswordRow;
            answerWithChallenge(canonical(forChange ? qlnb::sql::password::institution() : qlnb::sql::login::institution(),
                                          {{"bm", value(0)}}),
                                forChange, reply);
            return 0;
        }
        break;
    case LoginStep::Proof: {
        if (!open)
            break;
        // A login's record must stay whatever the transaction does.
        if (level_ > 0)
            throw SqlError{kErrNotAllowed, "not allowed: a login is not sent inside a transaction"};
        // One proof for one challenge, for the institution it was sent for.
        const std::string code = value(0);
        std::optional<Challenge> sent = std::move(challenge_);
        challenge_.reset();
        const bool proved = sent && sent->code == code && common::checkProof(sent->stored, sent->nonce, value(1));
        if (const auto delay = failedLoginDelay(peer_, !proved, cfg_.failedLoginDelayMs); delay.count() > 0)
            std::this_thread::sleep_for(delay);
        // The statement finds the row by the stored hash itself: it answers
        // only when the proof holds and the password is still the one proved.
        backend_->run(canonical(qlnb::sql::login::proof(),
                                {{"bm", code}, {"proof", proved ? sent->stored : std::string("\x01")}}),
                      true, inTransaction(), reply);
        // Only a proof asked for by the password window opens a change.
        provedFor_ = proved && sent->forChange ? code : std::string();
        const std::string shown = auditText(code, 20);
        if (proved) {
            loggedIn_ = code;
            role_ = sent->role;
            note_ = "logged in as institution " + code + " (role " + role_ + ")";
            login_ = LoginOutcome{code, "logged in", true};
        } else {
            const std::string why = sent ? "wrong password" : "no challenge was sent for it";
            // A failed login ends the one before; a wrong old password in
            // the password window does not.
            if (!sent || !sent->forChange) {
                loggedIn_.clear();
                role_.clear();
            }
            note_ = "login as institution " + shown + " refused: " + why;
            login_ = LoginOutcome{shown, "refused: " + why, false};
        }
        return 0;
    }
    case LoginStep::PasswordChange: {
        if (!servesClinicList())
            break; // any statement runs: the rule would hold nothing
        // A password changes only for the institution logged in, right after
        // a proof of its old password, and only to a salted hash.
        const std::string stored = value(0), code = value(1);
        if (loggedIn_.empty() || code != loggedIn_ || provedFor_ != code)
            throw SqlError{kErrNotAllowed, "not allowed: an institution's password changes only after a fresh "
                                           "proof of its old password, by the institution itself"};
        if (!common::isPasswordHash(stored))
            throw SqlError{kErrNotAllowed, "not allowed: a password is stored only as a salted hash"};
        provedFor_.clear();
        const long long changed =
            backend_->run(canonical(qlnb::sql::password::change(), {{"mm", stored}, {"bm", code}}), false,
                          inTransaction(), reply);
        note_ = "password of institution " + code + " changed";
        return changed;
    }
    default:
        break;
    }
    return backend_->run(d, open, inTransaction(), reply);
}

namespace {

// The server's time for the trail, yyyy-MM-dd HH:mm:ss.zzz (local time,
// as the scheme's own dates).
std::string auditTime()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ms));
    return text;
}

// Parameters whose values are passwords, their hashes or proofs: the
// trail says that one was given, never what.
bool secretParameter(const std::string &canonical)
{
    return canonical == "mm" || canonical == "dlmm" || canonical == "proof" || canonical == "password" ||
           canonical == "passwd" || canonical == "pwd";
}

// The parameters as name=value, texts quoted, at most about a megabyte.
std::string describeParameters(const std::vector<vv::ParameterDesc> &params, const std::vector<std::string> &canonical)
{
    constexpr std::size_t kMost = 1u << 20;
    std::string out;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const auto &p = params[i];
        if (!out.empty())
            out += ", ";
        out += auditText(p.Name, 64) + "=";
        const vv::VarType type = p.Value.type();
        if (secretParameter(canonical[i])) {
            out += "***";
        } else if (p.Value.isNull() || p.Value.isEmpty()) {
            out += "NULL";
        } else if (type == vv::VarType::Bytes) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "x'";
            for (unsigned char c : p.Value.rawString())
                out += std::string{hex[c >> 4], hex[c & 15]};
            out += '\'';
        } else if (type == vv::VarType::String || type == vv::VarType::Decimal || type == vv::VarType::Guid) {
            out += '\'';
            for (char c : auditText(p.Value.rawString(), kMost))
                out += c == '\'' ? std::string("''") : std::string(1, c);
            out += '\'';
        } else {
            out += auditText(p.Value.toString(), 64);
        }
        if (out.size() > kMost) {
            out = auditText(out, kMost / 4) + " ... (cut)";
            break;
        }
    }
    return out;
}

// The first non-empty text among the parameters of these names (a slip's
// number, a family's), for finding the records again.
std::string firstValue(const std::vector<vv::ParameterDesc> &params, const std::vector<std::string> &canonical,
                       std::initializer_list<const char *> names)
{
    for (const char *name : names)
        for (std::size_t i = 0; i < params.size(); ++i)
            if (const auto &p = params[i]; canonical[i] == name && !p.Value.isNull() && !p.Value.isEmpty())
                return auditText(p.Value.type() == vv::VarType::Bytes ? std::string("?") : p.Value.toString(), 20);
    return {};
}

} // namespace

void DbSession::appendAudit(const std::string &institution, const std::string &role, const std::string &entry,
                            const std::vector<vv::ParameterDesc> &params, long long rows, const std::string &outcome)
{
    vv::CommandDescription insert;
    insert.CommandText = common::audit::kInsert;
    insert.CommandTimeout = 0;
    auto text = [](const std::string &v) { return v.empty() ? vv::Variant::null() : vv::Variant(v); };
    std::vector<std::string> canonical;
    canonical.reserve(params.size());
    for (const auto &p : params)
        canonical.push_back(canonicalParamName(p.Name));
    insert.Parameters = {
        serverParameter("logged_at", vv::Variant(auditTime())),
        serverParameter("institution", text(auditText(institution, 20))),
        serverParameter("role_type", text(auditText(role, 4))),
        serverParameter("peer", text(auditText(peer_, 64))),
        serverParameter("adapter", text(auditText(adapter_, 64))),
        serverParameter("entry", vv::Variant(auditText(entry, 4000))),
        serverParameter("slip", text(firstValue(params, canonical, {"sfid", "sfid0", "psdh"}))),
        serverParameter("family", text(firstValue(params, canonical, {"jtxh", "jtxh0", "jtbh"}))),
        serverParameter("parameters", text(describeParameters(params, canonical))),
        serverParameter("rows_changed", vv::Variant(static_cast<std::int64_t>(rows))),
        serverParameter("outcome", vv::Variant(auditText(outcome, 600))),
    };
    Reply ignored;
    backend_->run(insert, false, inTransaction(), ignored);
}

long long DbSession::audited(const std::string &entry, const std::vector<vv::ParameterDesc> &params,
                             const std::function<long long()> &write)
{
    const bool own = level_ == 0;
    if (own) {
        backend_->begin(1);
        ownTransaction_ = true;
    }
    try {
        const long long changed = write();
        try {
            appendAudit(loggedIn_, role_, entry, params, changed, "done");
        } catch (const DbError &e) {
            // A change is never kept without its record: the client's
            // transaction goes with it (it could not be done again unrecorded).
            if (own)
                throw DbError{e.code, "the change was not made: its audit record could not be written: " + e.text};
            abandonTransaction("a change of it could not be recorded in the audit trail");
            throw DbError{10004, "the transaction was rolled back: a change could not be recorded in the audit trail (" +
                                     e.text + ")"};
        }
        if (own) {
            backend_->commit(1);
            ownTransaction_ = false;
        }
        return changed;
    } catch (const DbError &e) {
        if (!own)
            throw;
        ownTransaction_ = false;
        try {
            backend_->rollback(1);
        } catch (const DbError &) {
            backend_->rollbackAll(); // the database ended it already
        }
        try {
            // Outside a transaction the failure itself is recorded.
            appendAudit(loggedIn_, role_, entry, params, 0, "failed (" + std::to_string(e.code) + "): " + e.text);
        } catch (const DbError &) {
        }
        throw;
    } catch (...) {
        if (own) {
            ownTransaction_ = false;
            backend_->rollbackAll();
        }
        throw;
    }
}

void DbSession::answerWithChallenge(const vv::CommandDescription &d, bool forChange, Reply &reply)
{
    challenge_.reset();
    backend_->run(d, true, inTransaction(), reply);
    // One institution's row at most: read it back, and put a challenge
    // where its stored password stands.
    if (!reply.segments.empty())
        throw SqlError{kErrBadRequest, "the institution's row is too large"};
    std::string document = reply.head;
    for (const auto &c : reply.chunks)
        document += c;
    document += reply.body;
    vv::Rowset rows;
    if (const std::string error = rows.load(document); !error.empty())
        throw SqlError{kErrBadRequest, "the institution's row cannot be read: " + error};
    const int password = rows.columnIndex("dlmm");
    if (password < 0)
        return;
    const int role = rows.columnIndex("ddlx");
    const std::string code = parameterText(d, "bm");
    std::vector<vv::Column> columns = rows.columns();
    std::vector<std::vector<vv::Variant>> values;
    for (int r = 0; r < rows.allRowCount(); ++r) {
        std::vector<vv::Variant> row;
        for (int c = 0; c < static_cast<int>(columns.size()); ++c)
            row.push_back(rows.allValue(r, c));
        std::string stored = row[static_cast<size_t>(password)].isNull()
                                 ? std::string()
                                 : row[static_cast<size_t>(password)].toString();
        if (!stored.empty() && !common::isPasswordHash(stored)) {
            // A password still stored in clear text is replaced by its hash
            // before anything is said of it.
            const std::string hashed = common::hashPassword(stored);
            vv::CommandDescription update;
            update.CommandText = "update czyxx set dlmm=:mm where czybm=:bm and dlmm=:old";
            update.CommandTimeout = 0;
            for (auto [name, value] : {std::pair{"mm", hashed}, std::pair{"bm", code}, std::pair{"old", stored}})
                update.Parameters.push_back(serverParameter(name, vv::Variant(value)));
            Reply ignored;
            if (backend_->run(update, false, inTransaction(), ignored) == 1)
                stored = hashed;
            else
                stored.clear(); // changed meanwhile: no challenge this time
        }
        std::string text;
        if (!stored.empty()) {
            std::string nonce;
            text = common::makeChallenge(stored, nonce);
            challenge_ = Challenge{code, stored, nonce,
                                   role >= 0 && !row[static_cast<size_t>(role)].isNull()
                                       ? row[static_cast<size_t>(role)].toString()
                                       : std::string(),
                                   forChange};
        }
        row[static_cast<size_t>(password)] = text.empty() ? vv::Variant::null() : vv::Variant(text);
        columns[static_cast<size_t>(password)].maxLength =
            std::max<std::int64_t>(columns[static_cast<size_t>(password)].maxLength, static_cast<std::int64_t>(text.size()));
        values.push_back(std::move(row));
    }
    reply.head.clear();
    reply.chunks.clear();
    reply.body.clear();
    vv::RowsetWriter out(reply.head);
    out.begin(columns);
    for (const auto &row : values)
        out.row(row);
    out.end();
}

const DbSession::Verdict &DbSession::checkStatement(const vv::CommandDescription &d)
{
    checkParameterBounds(d.Parameters);
    // What the policy says of a text is kept for the next time it comes:
    // clients send the same few texts with other values.
    auto it = verdicts_.find(d.CommandText);
    if (it == verdicts_.end()) {
        if (const std::string why = refusedName(d.CommandText); !why.empty())
            throwNotAllowed(why);
        Verdict v;
        const ShapeInfo info = statementShapeInfo(d.CommandText);
        if (auto step = loginSteps().find(info.shape); step != loginSteps().end())
            v.step = step->second;
        // The login's statements run as the server writes them, with the
        // values the text gives.
        if (v.step != LoginStep::None)
            for (const auto &rows : info.values)
                v.slots.push_back(rows.front().empty() ? ShapeValue{} : rows.front().front());
        // Anything but a single SELECT may change the database.
        v.write = info.shape.rfind("SELECT ", 0) != 0 || info.shape.find(" ; ") != std::string::npos ||
                  info.shape.find(" INTO ") != std::string::npos;
        {
            if (cfg_.shapeRecorder)
                cfg_.shapeRecorder->add(info.shape);
            if (const auto shapes = cfg_.allowedShapes.get()) {
                auto listed = shapes->shapes.find(info.shape);
                if (listed == shapes->shapes.end())
                    throw SqlError{kErrNotAllowed, "not allowed: the statement is not one the clinic program sends "
                                                   "(the server runs only the clinic program's statements)"};
                v.bounds = listed->second;
                v.listed = true;
                for (const OwnValue &place : v.bounds.own) {
                    if (place.slot > info.values.size())
                        throwNotAllowed("the list's entry names a value the statement does not have");
                    for (const auto &row : info.values[place.slot - 1]) {
                        if (row.size() < place.column)
                            throw SqlError{kErrNotAllowed, "not allowed: a row of the statement lacks the "
                                                           "institution's code"};
                        v.own.push_back(row[place.column - 1]);
                    }
                }
                if (info.rows > v.bounds.rows)
                    throw SqlError{kErrNotAllowed, "not allowed: the statement inserts " + std::to_string(info.rows) +
                                                       " rows at once; the clinic program sends at most " +
                                                       std::to_string(v.bounds.rows)};
                if (info.longestLiteral > v.bounds.valueBytes)
                    throw SqlError{kErrNotAllowed, "not allowed: a value written in the statement is longer than "
                                                   "the clinic program sends (" +
                                                       std::to_string(v.bounds.valueBytes) + " bytes)"};
            }
        }
        if (verdicts_.size() >= kMaxCachedStatements || verdictBytes_ + d.CommandText.size() > kMaxStatementCacheBytes) {
            verdicts_.clear();
            verdictBytes_ = 0;
        }
        verdictBytes_ += d.CommandText.size();
        it = verdicts_.emplace(d.CommandText, v).first;
    }
    // Serving the clinic program, the server runs nothing but its login
    // before the workstation has proved which institution it is.
    if (loggedIn_.empty() && it->second.step == LoginStep::None && servesClinicList())
        throw SqlError{kErrNotAllowed, "not allowed before the institution has logged in"};
    if (!it->second.listed)
        return it->second;
    if (servesClinicList())
        checkRights(it->second, d);
    // A listed statement takes values as long as the clinic program sends.
    for (const auto &p : d.Parameters) {
        if (valueBytes(p.Value) > it->second.bounds.valueBytes)
            throw SqlError{kErrNotAllowed, "not allowed: the value of parameter '" + p.Name.substr(0, 40) +
                                               "' is longer than the clinic program sends (" +
                                               std::to_string(it->second.bounds.valueBytes) + " bytes)"};
    }
    return it->second;
}

void DbSession::checkRights(const Verdict &v, const vv::CommandDescription &d) const
{
    const std::string &entry = v.bounds.entry.empty() ? std::string("this statement") : "'" + v.bounds.entry + "'";
    const std::string who = "institution " + loggedIn_ + " (role type " + role_ + ")";
    if (!v.bounds.roles.empty() && (role_.size() != 1 || v.bounds.roles.find(role_) == std::string::npos))
        throw SqlError{kErrNotAllowed, "not allowed: " + (loggedIn_.empty() ? std::string("nobody has logged in, and ")
                                                                              : who + " may not send ") +
                                           (loggedIn_.empty() ? entry + " is for logged-in institutions" : entry)};
    const ParameterIndex index = v.own.empty() ? ParameterIndex() : indexOf(d);
    for (const ShapeValue &value : v.own) {
        // The value the database is given: a literal as written, a
        // marker's first parameter of its name (as the backends bind).
        const std::optional<std::string> given = givenValue(value, index);
        if (loggedIn_.empty() || !given || *given != loggedIn_)
            throw SqlError{kErrNotAllowed, "not allowed: " + entry + " carries an institution code that is not the "
                                           "sender's own (" + (loggedIn_.empty() ? std::string("nobody has logged in")
                                                                                  : who) + ")"};
    }
}

ChangeSet readChanges(const std::string &data, const ServerConfig &cfg,
                      const std::function<bool(const std::string &, const std::string &)> &isKey)
{
    ChangeSet cs;
    vv::RowsetLimits limits;
    limits.maxColumns = static_cast<std::size_t>(cfg.maxChangeColumns);
    limits.maxRows = static_cast<std::size_t>(cfg.maxChangeRows);
    limits.maxCells = 10'000'000; // about 480 MB of cells at most
    std::string err = cs.delta.load(data, limits);
    if (!err.empty())
        throw SqlError{kErrBadRequest, "malformed change document: " + err};
    const auto &cols = cs.delta.columns();
    // The base table is the table most columns come from.
    std::map<std::string, int> tables;
    for (const auto &c : cols)
        if (!c.baseTable.empty())
            ++tables[c.baseTable];
    if (tables.empty())
        throw SqlError{kErrBadRequest, "the changed rows do not name the table they come from"};
    int best = 0;
    for (const auto &[name, count] : tables)
        if (count > best) {
            best = count;
            cs.table = name;
        }
    for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
        const auto &c = cols[static_cast<size_t>(i)];
        if (c.baseTable != cs.table)
            continue;
        cs.own.push_back(i);
        if (c.keyColumn || isKey(cs.table, c.baseColumn))
            cs.keys.push_back(i);
    }
    // Texts go into the database as they are: they must be text.
    for (int r = 0; r < cs.delta.allRowCount(); ++r)
        for (int c : cs.own)
            for (const vv::Variant &v : {cs.delta.allValue(r, c), cs.delta.allOriginalValue(r, c)})
                if (v.type() == vv::VarType::String && !common::isValidUtf8(v.rawString()))
                    throw SqlError{kErrBadRequest, "malformed change document: the value of column '" +
                                                       cols[static_cast<size_t>(c)].baseColumn.substr(0, 40) +
                                                       "' is not valid UTF-8 text"};
    return cs;
}

void DbSession::checkChanges(const ChangeSet &cs) const
{
    const auto shapes = cfg_.allowedShapes.get();
    if (!shapes)
        return;
    auto refuse = [&](const std::string &what) {
        throw SqlError{kErrNotAllowed, "not allowed: the clinic program sends no change document " + what +
                                           " (the server runs only the clinic program's statements)"};
    };
    auto table = shapes->changes.find(common::toUpperAscii(cs.table));
    if (table == shapes->changes.end())
        refuse("for table '" + cs.table.substr(0, 40) + "'");
    for (int c : cs.own) {
        const std::string &column = cs.delta.columns()[static_cast<size_t>(c)].baseColumn;
        if (!table->second.count(common::toUpperAscii(column)))
            refuse("for column '" + column.substr(0, 40) + "' of table '" + cs.table.substr(0, 40) + "'");
    }
}

} // namespace vvs
