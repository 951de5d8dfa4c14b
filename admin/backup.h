#pragma once
// Online backups of a scheme database kept in a SQLite file: a consistent
// copy taken while servers serve it, checked, named by the time it was
// taken, the newest few kept; and the way back, which will not replace a
// database a server has open. (A PostgreSQL database is backed up with
// PostgreSQL's own tools.)

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vvadmin {

struct BackupResult {
    std::string file;                                         ///< the backup made
    std::int64_t pages = 0;                                   ///< database pages copied
    int restarts = 0;                                         ///< copies begun again after a write
    std::vector<std::pair<std::string, std::int64_t>> counts; ///< rows of each scheme table in it
    std::vector<std::string> removed;                         ///< older backups removed for --keep
};

/// Copies the database at dbPath into folder as "<name>-yyyyMMdd-HHmmss.db"
/// with SQLite's online backup, a step of pages at a time so that the
/// servers' writes go on; the copy is one moment of the database (a write
/// during the copy starts it again, and after a few such restarts the rest
/// is taken in one read, which in WAL mode holds no writer off). The copy
/// must pass integrity_check and hold the scheme's tables before it is given
/// its name. With keep > 0, only the newest keep backups of this database
/// stay in the folder. progress, if set, is told of each step.
BackupResult backupDatabase(const std::string &dbPath, const std::string &folder, int keep, std::ostream *progress);

/// True when some process holds the SQLite database at dbPath open (a
/// server serving it): WAL readers and writers hold a lock on its shared
/// memory file, which is tested without taking it.
bool databaseInUse(const std::string &dbPath);

struct RestoreResult {
    std::string replacedKeptAs; ///< the database replaced, kept beside it; empty when there was none
};

/// Puts backupPath in the place of dbPath: refused while a server has
/// dbPath open; the backup is copied beside dbPath, checked, and renamed
/// over it in one step, and the database it replaces is kept as
/// "<db>.replaced-yyyyMMdd-HHmmss".
RestoreResult restoreDatabase(const std::string &backupPath, const std::string &dbPath);

} // namespace vvadmin
