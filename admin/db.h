#pragma once
// Thin RAII wrapper for the administration tool over a scheme database: an
// SQLite file, or a PostgreSQL database named by a "postgresql://" setting.
// Opening it, running statements (parameters written ?1, ?2 ...), binding
// and reading values. Every failure throws AdminError with the database's
// own message.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vvadmin {

/// Any failure the tool reports to the person running it.
class AdminError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Statement;
struct PgState;

/// A database setting as it may be shown: a password in a PostgreSQL
/// setting ("postgresql://user:secret@host/db") is written as "***".
std::string shownName(const std::string &setting);

class Database {
public:
    enum class Mode { CreateIfMissing, MustExist };

    Database(const std::string &path, Mode mode);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    sqlite3 *handle() const noexcept { return db_; }
    const std::string &path() const noexcept { return path_; }
    /// True for a PostgreSQL database.
    bool postgres() const noexcept { return pg_ != nullptr; }
    /// Rows the last statement run through a Statement changed.
    std::int64_t changes() const;

    /// Runs one or more statements without results.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);

    bool tableExists(std::string_view name);
    /// Column names of a table in declaration order (empty when missing).
    std::vector<std::string> tableColumns(std::string_view name);
    std::int64_t count(std::string_view table);

    /// Throws AdminError when the file holds no settings table, i.e. it was
    /// not made by "vvadmin init".
    void requireSchemeDatabase();

private:
    friend class Statement;
    sqlite3 *db_ = nullptr;
    PgState *pg_ = nullptr;
    std::string path_;
};

/// Begins a transaction; rolls it back on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database &db);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    void commit();

private:
    Database &db_;
    bool done_ = false;
};

class Statement {
public:
    Statement(Database &db, std::string_view sql);
    ~Statement();
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&) = delete;
    Statement(const Statement &) = delete;

    // Parameters are numbered from 1.
    Statement &bind(int index, std::string_view text);
    Statement &bind(int index, const char *text) { return bind(index, std::string_view(text)); }
    Statement &bind(int index, const std::string &text) { return bind(index, std::string_view(text)); }
    Statement &bind(int index, std::int64_t value);
    Statement &bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement &bind(int index, double value);
    Statement &bindNull(int index);
    Statement &bind(int index, const std::optional<double> &value);
    Statement &bind(int index, const std::optional<std::string> &value);

    /// Steps once: true when a row is available.
    bool step();
    /// Steps to completion (for statements without rows), then resets.
    void run();
    void reset();

    bool isNull(int column) const;
    std::string text(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::optional<std::string> optText(int column) const;
    std::optional<double> optReal(int column) const;

private:
    void runPostgres();

    Database *owner_;
    sqlite3 *db_;
    sqlite3_stmt *stmt_ = nullptr;
    // PostgreSQL: the text with $1 ..., the values bound, and the result.
    std::string pgSql_;
    std::vector<std::optional<std::string>> pgParams_;
    void *pgResult_ = nullptr;
    int pgRow_ = -1;
};

} // namespace vvadmin
