#include "admin/backup.h"

#include "admin/db.h"
#include "admin/schema.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>
#include <tuple>

namespace vvadmin {

namespace fs = std::filesystem;

namespace {

constexpr int kPagesPerStep = 512;
constexpr int kRestartsBeforeOneRead = 3;

std::string timeStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
    return buf;
}

bool isPostgres(const std::string &path)
{
    return path.rfind("postgresql://", 0) == 0 || path.rfind("postgres://", 0) == 0;
}

struct Handle {
    sqlite3 *db = nullptr;
    ~Handle()
    {
        if (db)
            sqlite3_close_v2(db);
    }
};

void open(Handle &h, const std::string &path, int flags)
{
    if (sqlite3_open_v2(path.c_str(), &h.db, flags, nullptr) != SQLITE_OK)
        throw AdminError("cannot open " + path + ": " + (h.db ? sqlite3_errmsg(h.db) : "out of memory"));
    sqlite3_busy_timeout(h.db, 10000);
}

std::string single(sqlite3 *db, const std::string &sql)
{
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
        throw AdminError(sqlite3_errmsg(db));
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

// A copy must be a sound scheme database before it counts as one.
std::vector<std::pair<std::string, std::int64_t>> checkCopy(sqlite3 *db, const std::string &what)
{
    const std::string integrity = single(db, "PRAGMA integrity_check");
    if (integrity != "ok")
        throw AdminError(what + " fails the integrity check: " + integrity);
    std::vector<std::pair<std::string, std::int64_t>> counts;
    for (const TableDef &t : schemeTables()) {
        if (single(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + t.name + "'") != "1")
            throw AdminError(what + " is not a scheme database: it has no table " + t.name);
        counts.emplace_back(t.name, std::stoll(single(db, "SELECT count(*) FROM \"" + t.name + "\"")));
    }
    return counts;
}

// Copies src into dst page by page; a write to src by another connection
// starts the copy again, and after a few restarts the rest is read at once.
void copyPages(sqlite3 *src, sqlite3 *dst, BackupResult &r, std::ostream *progress)
{
    sqlite3_backup *b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b)
        throw AdminError(std::string("cannot start the copy: ") + sqlite3_errmsg(dst));
    int lastRemaining = -1;
    int busyTurns = 0;
    for (;;) {
        const int pages = r.restarts >= kRestartsBeforeOneRead ? -1 : kPagesPerStep;
        const int rc = sqlite3_backup_step(b, pages);
        if (rc == SQLITE_DONE)
            break;
        if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            if (++busyTurns > 3000) { // a minute
                sqlite3_backup_finish(b);
                throw AdminError("the copy gave up: the database stayed locked for a minute");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (rc != SQLITE_OK) {
            sqlite3_backup_finish(b);
            throw AdminError(std::string("the copy failed: ") + sqlite3_errstr(rc));
        }
        const int remaining = sqlite3_backup_remaining(b);
        if (lastRemaining >= 0 && remaining >= lastRemaining)
            ++r.restarts;
        lastRemaining = remaining;
        if (progress)
            *progress << "copied " << sqlite3_backup_pagecount(b) - remaining << " of " << sqlite3_backup_pagecount(b)
                      << " pages\n";
        // Room for the servers' writers between steps.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    r.pages = sqlite3_backup_pagecount(b);
    if (sqlite3_backup_finish(b) != SQLITE_OK)
        throw AdminError(std::string("the copy failed: ") + sqlite3_errmsg(dst));
}

void syncFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The backups of one database in a folder: "<stem>-yyyyMMdd-HHmmss[-N].db",
// oldest first.
std::vector<fs::path> backupsOf(const fs::path &folder, const std::string &stem)
{
    struct Found {
        std::string when;
        int n;
        fs::path path;
    };
    std::vector<Found> found;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(folder, ec)) {
        if (!e.is_regular_file())
            continue;
        const std::string name = e.path().filename().string();
        if (name.size() < stem.size() + 19 || name.compare(0, stem.size() + 1, stem + "-") != 0 ||
            name.compare(name.size() - 3, 3, ".db") != 0)
            continue;
        const std::string rest = name.substr(stem.size() + 1, name.size() - stem.size() - 4); // yyyyMMdd-HHmmss[-N]
        auto digits = [](auto from, auto to) { return std::all_of(from, to, [](char c) { return c >= '0' && c <= '9'; }); };
        const bool shaped = rest.size() >= 15 && rest[8] == '-' && digits(rest.begin(), rest.begin() + 8) &&
                            digits(rest.begin() + 9, rest.begin() + 15) &&
                            (rest.size() == 15 || (rest[15] == '-' && rest.size() > 16 && rest.size() < 24 &&
                                                   digits(rest.begin() + 16, rest.end())));
        if (shaped)
            found.push_back({rest.substr(0, 15), rest.size() == 15 ? 1 : std::stoi(rest.substr(16)), e.path()});
    }
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return std::tie(a.when, a.n) < std::tie(b.when, b.n); });
    std::vector<fs::path> out;
    for (auto &f : found)
        out.push_back(std::move(f.path));
    return out;
}

// Whether some process holds a POSIX lock on [start, start + length) of
// the file (our own process's locks are not seen, and none are held here).
bool lockedByOthers(const std::string &path, off_t start, off_t length)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    const bool locked = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return locked;
}

} // namespace

BackupResult backupDatabase(const std::string &dbPath, const std::string &folder, int keep, std::ostream *progress)
{
    if (isPostgres(dbPath))
        throw AdminError("vvadmin backup copies SQLite files; back up a PostgreSQL database with pg_dump or "
                         "pg_basebackup (see the README)");
    std::error_code ec;
    if (!fs::is_regular_file(dbPath, ec))
        throw AdminError("database " + dbPath + " does not exist");
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder, ec))
        throw AdminError("cannot make the backup folder " + folder);
    const std::string stem = fs::path(dbPath).stem().string();
    const std::string base = (fs::path(folder) / (stem + "-" + timeStamp())).string();
    // The name is claimed at once, so that two backups in one second (the
    // timer and a person) do not share it.
    std::string name = base + ".db";
    for (int n = 2;; ++n) {
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd >= 0) {
            ::close(fd);
            break;
        }
        if (errno != EEXIST || n > 1000)
            throw AdminError("cannot make the backup file " + name + ": " + std::strerror(errno));
        name = base + "-" + std::to_string(n) + ".db";
    }
    const std::string part = name + "." + std::to_string(::getpid()) + ".part";
    auto removeLeftovers = [&] {
        for (const char *suffix : {"", "-journal", "-wal", "-shm"})
            fs::remove(part + suffix, ec);
    };

    BackupResult r;
    try {
        Handle src, dst;
        open(src, dbPath, SQLITE_OPEN_READONLY);
        open(dst, part, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        copyPages(src.db, dst.db, r, progress);
        // One self-contained file, whatever the journal of the original.
        single(dst.db, "PRAGMA journal_mode=DELETE");
        r.counts = checkCopy(dst.db, "the backup");
        syncFile(part);
        fs::rename(part, name);
    } catch (...) {
        removeLeftovers();
        fs::remove(name, ec);
        throw;
    }
    removeLeftovers();
    syncFile(folder);
    r.file = name;
    if (keep > 0) {
        // The newest by name (their time), never the one just made, even
        // when the clock went back.
        auto all = backupsOf(folder, stem);
        for (std::size_t i = 0; i + static_cast<std::size_t>(keep) < all.size(); ++i) {
            if (fs::equivalent(all[i], name, ec))
                continue;
            fs::remove(all[i], ec);
            r.removed.push_back(all[i].string());
        }
    }
    return r;
}

bool databaseInUse(const std::string &dbPath)
{
    // A connection in WAL mode holds a shared lock on byte 128 of the
    // shared-memory file as long as it is open; any connection at work
    // holds the main file's lock bytes (from 2^30 on).
    return lockedByOthers(dbPath + "-shm", 120, 9) || lockedByOthers(dbPath, 0x40000000, 512 + 2);
}

RestoreResult restoreDatabase(const std::string &backupPath, const std::string &dbPath)
{
    if (isPostgres(dbPath) || isPostgres(backupPath))
        throw AdminError("vvadmin restore puts back SQLite files; restore a PostgreSQL database with pg_restore or "
                         "from its base backup (see the README)");
    std::error_code ec;
    if (!fs::is_regular_file(backupPath, ec))
        throw AdminError("backup " + backupPath + " does not exist");
    auto refuseInUse = [&] {
        if (databaseInUse(dbPath))
            throw AdminError(dbPath + " is open (a server serves it); stop the server, then restore");
    };
    refuseInUse();
    const std::string tmp = dbPath + ".restoring";
    try {
        Handle src, dst;
        open(src, backupPath, SQLITE_OPEN_READONLY);
        checkCopy(src.db, "the backup " + backupPath);
        fs::remove(tmp, ec);
        open(dst, tmp, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        BackupResult ignored;
        copyPages(src.db, dst.db, ignored, nullptr);
        single(dst.db, "PRAGMA journal_mode=DELETE");
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
    RestoreResult r;
    try {
        refuseInUse();
        struct stat old{};
        if (::stat(dbPath.c_str(), &old) == 0) {
            // The restored file belongs to whoever owned the one it
            // replaces (the server's user, when a person restores with sudo).
            if (::chown(tmp.c_str(), old.st_uid, old.st_gid) != 0 && ::geteuid() == 0)
                throw AdminError("cannot give " + tmp + " the owner of " + dbPath + ": " + std::strerror(errno));
            ::chmod(tmp.c_str(), old.st_mode & 07777);
            // Its last transactions go into the file itself, so the copy
            // kept of it is whole without its write-ahead log.
            Handle current;
            open(current, dbPath, SQLITE_OPEN_READWRITE);
            sqlite3_exec(current.db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        }
        syncFile(tmp);
        refuseInUse();
        if (fs::exists(dbPath, ec)) {
            // The database replaced stays beside it, with its journal files.
            const std::string kept = dbPath + ".replaced-" + timeStamp();
            r.replacedKeptAs = kept;
            for (int n = 2; fs::exists(r.replacedKeptAs, ec); ++n)
                r.replacedKeptAs = kept + "-" + std::to_string(n);
            fs::create_hard_link(dbPath, r.replacedKeptAs);
            for (const char *suffix : {"-wal", "-shm", "-journal"})
                if (fs::exists(dbPath + suffix, ec))
                    fs::rename(dbPath + suffix, r.replacedKeptAs + suffix);
        }
        fs::rename(tmp, dbPath);
    } catch (...) {
        fs::remove(tmp, ec);
        throw;
    }
    syncFile(fs::path(dbPath).parent_path().empty() ? "." : fs::path(dbPath).parent_path().string());
    return r;
}

} // namespace vvadmin
