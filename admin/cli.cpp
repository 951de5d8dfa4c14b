/*
 * Turns the vvadmin command line into calls on the admin library. runCommandLine parses the words
 * into Args, dispatches on the command word to one cmd function, and maps exceptions to exit
 * statuses: 2 for UsageError and 1 for any other std::exception. Each cmd function checks its
 * positional count and option values before it opens a database, then does its work and prints a
 * short summary. Valued options are allowed per command through knownOptions, while --help, --csv
 * and --repair are flags. Passwords come through the PasswordReader handed to runCommandLine, and
 * readPasswordFromTerminal is one such reader.
 */
#include "admin/cli.h"

#include "admin/archive.h"
#include "admin/audit.h"
#include "admin/backup.h"
#include "admin/csvimport.h"
#include "admin/db.h"
#include "admin/demo.h"
#include "admin/institutions.h"
#include "admin/moneycheck.h"
#include "admin/schema.h"
#include "admin/settings.h"
#include "common/format.h"
#include "common/regioncode.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>

namespace vvadmin {

namespace {

// runCommandLine catches this type first, returns status 2 and points the user at --help.
struct UsageError : AdminError {
    using AdminError::AdminError;
};

// command is the first word that is not an option. positional holds the words after it, and
// options holds each valued option at most once.
struct Args {
    std::string command;
    std::vector<std::string> positional;
    std::map<std::string, std::string> options; // "--seed" -> "5"
    bool help = false;
    bool csv = false;    // audit --csv
    bool repair = false; // check --repair
};

// Options that take a value, per command ("*" = every command).
const std::map<std::string, std::vector<std::string>> &knownOptions()
{
    static const std::map<std::string, std::vector<std::string>> m = {
        {"*", {"--key"}},
        {"init", {"--region"}},
        {"demo", {"--seed", "--today", "--load-slips"}},
        {"audit", {"--from", "--to", "--institution", "--slip", "--family"}},
        {"check", {"--year"}},
        {"backup", {"--keep"}},
    };
    return m;
}

// Works in one pass. After "--", every word is a plain word, even one that begins with "--".
// Valued options are only collected in the loop and checked afterwards against the command,
// because the command may follow them: "--seed 5 demo db" is accepted.
Args parseArgs(const std::vector<std::string> &argv)
{
    Args a;
    std::vector<std::pair<std::string, std::string>> opts;
    bool endOfOptions = false;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string &s = argv[i];
        if (!endOfOptions && s == "--") {
            endOfOptions = true;
        } else if (!endOfOptions && (s == "--help" || s == "-h")) {
            a.help = true;
        } else if (!endOfOptions && s == "--csv") {
            a.csv = true;
        } else if (!endOfOptions && s == "--repair") {
            a.repair = true;
        } else if (!endOfOptions && s.size() > 2 && s.compare(0, 2, "--") == 0) {
            std::string name = s, value;
            if (auto eq = s.find('='); eq != std::string::npos) {
                name = s.substr(0, eq);
                value = s.substr(eq + 1);
            } else {
                // The next word is taken as the value even if it starts with "--", so "--key
                // --csv" sets the key to "--csv".
                if (i + 1 >= argv.size())
                    throw UsageError("option " + s + " needs a value");
                value = argv[++i];
            }
            opts.emplace_back(name, value);
        } else if (a.command.empty()) {
            a.command = s;
        } else {
            a.positional.push_back(s);
        }
    }
    // Flags are checked only after the loop, since the command may come after them.
    if (a.csv && a.command != "audit")
        throw UsageError("unknown option --csv" + (a.command.empty() ? std::string() : " for " + a.command));
    if (a.repair && a.command != "check")
        throw UsageError("unknown option --repair" + (a.command.empty() ? std::string() : " for " + a.command));
    for (const auto &option : opts) {
        const std::string &name = option.first;
        const std::string &value = option.second;
        auto allowed = [&](const std::string &cmd) {
            auto it = knownOptions().find(cmd);
            return it != knownOptions().end()
                   && std::find(it->second.begin(), it->second.end(), name) != it->second.end();
        };
        // An option allowed for "*" passes for any command, even when there is none yet; the
        // missing command is then reported by runCommandLine.
        if (!allowed("*") && !allowed(a.command))
            throw UsageError("unknown option " + name + (a.command.empty() ? "" : " for " + a.command));
        // A repeated option is refused whatever its spelling: "--seed=1 --seed 2" fails here.
        if (!a.options.emplace(name, value).second)
            throw UsageError("option " + name + " is given twice");
    }
    return a;
}

std::string option(const Args &a, const std::string &name, const std::string &fallback = {})
{
    auto it = a.options.find(name);
    return it == a.options.end() ? fallback : it->second;
}

// The key must be 1 to 64 visible ASCII characters (0x21 to 0x7E), so spaces and control
// characters are refused. The built-in default passes through the same check.
std::string regionKey(const Args &a)
{
    std::string key = option(a, "--key", std::string(common::kDefaultRegionKey));
    if (key.empty() || key.size() > 64)
        throw UsageError("the region-code key must have 1 to 64 characters");
    for (char c : key)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
            throw UsageError("the region-code key may hold only printable ASCII characters without blanks");
    return key;
}

// Both bounds are inclusive: passwd accepts 2 or 3 positional words.
void expectArgs(const Args &a, std::size_t min, std::size_t max, const char *synopsis)
{
    if (a.positional.size() < min || a.positional.size() > max)
        throw UsageError(std::string("usage: vvadmin ") + synopsis);
}

// A PostgreSQL URL names no file, so it skips the existence check. A missing file is refused here
// with a hint to run init, before the MustExist open.
std::unique_ptr<Database> openExisting(const std::string &path)
{
    std::error_code ec;
    const bool postgres = path.rfind("postgresql://", 0) == 0 || path.rfind("postgres://", 0) == 0;
    // With an error_code, a filesystem error makes exists return false, so an unreadable path is
    // also reported as missing.
    if (!postgres && !std::filesystem::exists(path, ec))
        throw AdminError("database " + path + " does not exist; create it with \"vvadmin init " + path + "\"");
    auto db = std::make_unique<Database>(path, Database::Mode::MustExist);
    db->requireSchemeDatabase();
    return db;
}

// Prints the converted columns first, then the created tables. If nothing was created and no
// settings row was added, it stops early, and says "nothing to do" only when nothing was converted
// either.
int cmdInit(const Args &a, std::ostream &out)
{
    expectArgs(a, 1, 1, "init DB [--region CODE] [--key KEY]");
    std::string region = option(a, "--region", std::string(kDefaultRegionCode));
    if (auto p = regionCodeProblem(region))
        throw UsageError("--region " + region + ": " + *p);
    std::string key = regionKey(a);
    Database db(a.positional[0], Database::Mode::CreateIfMissing);
    InitReport r = initDatabase(db, region, key);
    for (const auto &c : r.convertedColumns)
        out << shownName(a.positional[0]) << ": column " << c << " turned from double precision into numeric\n";
    if (r.createdTables.empty() && !r.settingsRowCreated) {
        if (r.convertedColumns.empty())
            out << shownName(a.positional[0]) << ": every table is present already; nothing to do\n";
        return 0;
    }
    out << shownName(a.positional[0]) << ": created " << r.createdTables.size() << " table(s)";
    for (const auto &t : r.createdTables)
        out << " " << t;
    out << "\n";
    if (r.settingsRowCreated)
        out << "settings row created: version " << kClientVersion << ", region code " << region << "\n";
    return 0;
}

// Each option is validated before the database is created, so a bad value leaves no new file
// behind.
int cmdDemo(const Args &a, std::ostream &out)
{
    expectArgs(a, 1, 1, "demo DB [--seed N] [--today yyyy-MM-dd] [--load-slips N] [--key KEY]");
    DemoOptions o;
    o.key = regionKey(a);
    if (a.options.count("--seed")) {
        auto seed = common::parseInt(option(a, "--seed"));
        if (!seed || *seed < 0)
            throw UsageError("--seed needs a whole number of 0 or more");
        o.seed = static_cast<std::uint32_t>(*seed);
    }
    if (a.options.count("--today")) {
        auto d = common::parseDateTime(option(a, "--today"));
        // The length check keeps out values with a time part, such as "2024-03-01 12:00", even if
        // they parse.
        if (!d || option(a, "--today").size() != 10)
            throw UsageError("--today needs a date yyyy-MM-dd");
        o.today = d->date;
    }
    std::int64_t loadSlips = 0;
    if (a.options.count("--load-slips")) {
        auto n = common::parseInt(option(a, "--load-slips"));
        if (!n || *n < 0)
            throw UsageError("--load-slips needs a whole number of 0 or more");
        loadSlips = *n;
    }
    Database db(a.positional[0], Database::Mode::CreateIfMissing);
    DemoSummary s = fillDemo(db, o);
    out << describeDemo(s);
    // The load slips use the same seed and today as the demo fill, so a run with the same options
    // repeats.
    if (loadSlips > 0) {
        addLoadSlips(db, loadSlips, o.seed, o.today);
        out << "Load slips: " << loadSlips << " more slips of this year, for trying the scheme office's queries at real size.\n";
    }
    return 0;
}

// Each word after DB must contain '=' with a non-empty name before it. Only the first '=' splits,
// so "a=b=c" sets a to "b=c", and "a=" sets an empty value.
int cmdSet(const Args &a, std::ostream &out, std::ostream &err)
{
    if (a.positional.size() < 2)
        throw UsageError("usage: vvadmin set DB column=value ... (region=CODE for the region code)");
    std::vector<std::pair<std::string, std::string>> assignments;
    for (std::size_t i = 1; i < a.positional.size(); ++i) {
        const std::string &s = a.positional[i];
        auto eq = s.find('=');
        if (eq == std::string::npos || eq == 0)
            throw UsageError("\"" + s + "\" is not of the form column=value");
        assignments.emplace_back(s.substr(0, eq), s.substr(eq + 1));
    }
    std::string key = regionKey(a);
    auto dbp = openExisting(a.positional[0]);
    Database &db = *dbp;
    // Warnings go to err and do not change the exit status.
    for (const auto &w : applySettings(db, assignments, key))
        err << "warning: " << w << "\n";
    // This counts the assignments given, including those that produced warnings.
    out << "settings changed: " << assignments.size() << "\n";
    return 0;
}

int cmdShow(const Args &a, std::ostream &out)
{
    expectArgs(a, 1, 1, "show DB [--key KEY]");
    std::string key = regionKey(a);
    auto dbp = openExisting(a.positional[0]);
    Database &db = *dbp;
    for (const auto &[name, value] : showSettings(db, key))
        out << name << "=" << value << "\n";
    return 0;
}

// The institution must exist in czyxx before any password is asked for, so a wrong code fails
// before the user types anything.
int cmdPasswd(const Args &a, std::ostream &out, const PasswordReader &readPassword)
{
    expectArgs(a, 2, 3, "passwd DB CODE [PASSWORD]");
    const std::string &code = a.positional[1];
    if (auto p = institutionCodeProblem(code))
        throw UsageError("institution code \"" + code + "\": " + *p);
    auto dbp = openExisting(a.positional[0]);
    Database &db = *dbp;
    {
        auto st = db.prepare("SELECT 1 FROM czyxx WHERE czybm = ?1");
        st.bind(1, code);
        if (!st.step())
            throw AdminError("no institution with the code " + code + " in czyxx");
    }
    std::string password;
    if (a.positional.size() == 3) {
        password = a.positional[2];
    } else {
        auto typed = readPassword("New password for institution " + code + ": ", true);
        // End of input means no password; this is an AdminError with status 1, not a usage error.
        if (!typed)
            throw AdminError("no password given; nothing changed");
        password = *typed;
    }
    setInstitutionPassword(db, code, password);
    out << "password of institution " << code << " changed (stored hashed)\n";
    return 0;
}

int cmdArchive(const Args &a, std::ostream &out)
{
    expectArgs(a, 2, 2, "archive DB YEAR");
    int year = parseArchiveYear(a.positional[1]);
    auto dbp = openExisting(a.positional[0]);
    Database &db = *dbp;
    ArchiveResult r = archiveYear(db, year);
    out << r.copied << " slip summaries of " << year << " copied to " << r.table
        << (r.tableCreated ? " (table created)" : "") << "\n";
    return 0;
}

// Date options are checked by shape only: dashes at positions 4 and 7 and digits elsewhere, so
// "2024-13-99" passes. Other filters must have 1 to 30 characters.
int cmdAudit(const Args &a, std::ostream &out)
{
    expectArgs(a, 1, 1,
               "audit DB [--from yyyy-MM-dd] [--to yyyy-MM-dd] [--institution CODE] [--slip NUMBER] [--family NUMBER] "
               "[--csv]");
    AuditFilter f;
    auto take = [&](const char *name, std::optional<std::string> &into, bool date) {
        auto it = a.options.find(name);
        if (it == a.options.end())
            return;
        const std::string &v = it->second;
        if (date) {
            const bool shaped = v.size() == 10 && v[4] == '-' && v[7] == '-' &&
                                std::all_of(v.begin(), v.end(), [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
            if (!shaped)
                throw UsageError(std::string(name) + " takes a date written yyyy-MM-dd, not \"" + v + "\"");
        } else if (v.empty() || v.size() > 30) {
            throw UsageError(std::string(name) + " takes 1 to 30 characters");
        }
        into = v;
    };
    take("--from", f.from, true);
    take("--to", f.to, true);
    take("--institution", f.institution, false);
    take("--slip", f.slip, false);
    take("--family", f.family, false);
    auto dbp = openExisting(a.positional[0]);
    printAudit(*dbp, f, a.csv, out);
    return 0;
}

int cmdCheck(const Args &a, std::ostream &out)
{
    expectArgs(a, 1, 1, "check DB [--year YYYY] [--repair]");
    // Without --year the year is the current local year, taken through localtime_r.
    int year = 0;
    if (a.options.count("--year")) {
        const auto y = common::parseInt(option(a, "--year"));
        if (!y || *y < 1000 || *y > 9999)
            throw UsageError("--year needs a year of four digits");
        year = *y;
    } else {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        year = local.tm_year + 1900;
    }
    auto dbp = openExisting(a.positional[0]);
    const MoneyCheck c = checkMoney(*dbp, year, a.repair);
    printMoneyCheck(c, a.repair, out);
    // Residues fixed by --repair no longer count, but any difference still gives status 1, with or
    // without --repair.
    const bool residuesLeft =
        std::any_of(c.residues.begin(), c.residues.end(), [](const Residue &r) { return !r.repaired; });
    return c.differences.empty() && !residuesLeft ? 0 : 1;
}

int cmdBackup(const Args &a, std::ostream &out)
{
    expectArgs(a, 2, 2, "backup DB FOLDER [--keep N]");
    // keep stays 0, meaning no pruning, only when --keep is absent, because an explicit value must
    // be at least 1.
    int keep = 0;
    if (a.options.count("--keep")) {
        const auto n = common::parseInt(option(a, "--keep"));
        if (!n || *n < 1)
            throw UsageError("--keep needs a whole number of 1 or more");
        keep = *n;
    }
    // A null progress stream means no per-step output on the command line.
    const BackupResult r = backupDatabase(a.positional[0], a.positional[1], keep, nullptr);
    out << "backup " << r.file << ": " << r.pages << " pages";
    if (r.restarts)
        out << " (begun again " << r.restarts << " time(s) after writes)";
    out << ", integrity ok;";
    for (const auto &[table, rows] : r.counts)
        out << " " << table << " " << rows;
    out << "\n";
    for (const auto &old : r.removed)
        out << "removed the older backup " << old << "\n";
    return 0;
}

int cmdRestore(const Args &a, std::ostream &out)
{
    // The backup comes first and the target database second, the reverse of backup's order.
    expectArgs(a, 2, 2, "restore BACKUP DB");
    const RestoreResult r = restoreDatabase(a.positional[0], a.positional[1]);
    out << a.positional[1] << " restored from " << a.positional[0];
    if (!r.replacedKeptAs.empty())
        out << "; the database it replaced is kept as " << r.replacedKeptAs;
    out << "\n";
    return 0;
}

// ImportError is caught here so its list of bad lines can be printed; any other exception goes on
// to runCommandLine.
int cmdImport(const Args &a, std::ostream &out, std::ostream &err)
{
    expectArgs(a, 3, 3, "import DB KIND FILE.csv   (KIND: families, participants, cards, catalogue, ...)");
    ImportKind kind = parseImportKind(a.positional[1]);
    std::string key = regionKey(a);
    auto dbp = openExisting(a.positional[0]);
    Database &db = *dbp;
    try {
        ImportResult r = importCsvFile(db, kind, a.positional[2], key);
        out << r.rows << " " << importKindName(kind) << " imported from " << a.positional[2];
        if (r.cardRowsAdded)
            out << " (" << r.cardRowsAdded << " card-mapping rows without card added)";
        out << "\n";
        return 0;
    } catch (const ImportError &e) {
        // Show a bounded number of problems; the count says how many there are.
        std::string summary = e.what();
        // Only the first line of the message is kept. Without a newline, find returns npos and the
        // whole text stays.
        summary = summary.substr(0, summary.find('\n'));
        err << "vvadmin: " << summary << "\n";
        // At most 50 problems are listed: with 120, fifty are shown and then "... and 70 more".
        const std::size_t shown = 50;
        for (std::size_t i = 0; i < e.lines().size() && i < shown; ++i)
            err << "  " << e.lines()[i] << "\n";
        if (e.lines().size() > shown)
            err << "  ... and " << e.lines().size() - shown << " more\n";
        return 1;
    }
}

} // namespace

// The fixed text is followed by one help line per import kind, in the order given by
// allImportKinds, and then the exit statuses used by runCommandLine.
std::string usageText()
{
    std::string s = R"(Usage: vvadmin COMMAND DB [ARGUMENTS] [OPTIONS]

Creates and maintains the database of the outpatient settlement system.

Commands:
  init DB [--region CODE]       create the tables, indexes and the settings row
                                (version 4.3; region code default 439901)
  demo DB [--seed N] [--today yyyy-MM-dd] [--load-slips N]
                                create (if needed) and fill an empty database with
                                a demo county; prints the logins it created
  set DB column=value ...       change columns of the settings row xtsz;
                                region=CODE stores the region code scrambled
  show DB                       print the settings row, region code descrambled
  passwd DB CODE [PASSWORD]     set the login password of an institution (stored
                                hashed); asks without echo when PASSWORD is left
                                out (a password on the command line is visible to
                                other users of the machine)
  archive DB YEAR               copy the slip summaries of YEAR into mzhzxxYEAR
  import DB KIND FILE.csv       import UTF-8 CSV with a header row of column names;
                                any bad line refuses the whole file
  audit DB [--from DATE] [--to DATE] [--institution CODE] [--slip NUMBER]
           [--family NUMBER] [--csv]
                                print the server's audit trail: every login, failed
                                login and write, with who, from where and what came
                                of it (dates yyyy-MM-dd; --slip finds a slip's
                                posting and refund; --csv for a spreadsheet)
  backup DB FOLDER [--keep N]   copy a SQLite database while servers serve it into
                                FOLDER as DBNAME-yyyyMMdd-HHmmss.db, check the copy
                                (integrity, the scheme's tables) and keep only the
                                newest N backups of it
  restore BACKUP DB             put a backup in the place of a SQLite database no
                                server has open; the database replaced is kept
                                beside it as DB.replaced-yyyyMMdd-HHmmss
  check DB [--year YYYY] [--repair]
                                compare every family's account usage (bndzfy)
                                with the payments of its slips of the year not
                                refunded (default: this year), and find stored
                                amounts that are not whole fen; --repair rounds
                                those to the fen, printing each change (safe
                                while the server serves)

Options:
  --key KEY                     region-code key (default: the client's built-in key)
  -h, --help                    this text

Import kinds and their columns:
)";
    for (ImportKind k : allImportKinds())
        s += "  " + importKindHelp(k);
    s += "\nExit status: 0 done, 1 refused or failed (check: something found that is\n"
         "not mended), 2 wrong usage.\n";
    return s;
}

// When stdin is not a terminal, one line is read with no prompt and no confirmation, and a
// trailing CR from CRLF input is dropped. With confirm on a terminal, EOF on the first read
// returns nullopt, while a mismatch or EOF on the repeat throws.
std::optional<std::string> readPasswordFromTerminal(const std::string &prompt, bool confirm)
{
    if (!isatty(STDIN_FILENO)) {
        std::string line;
        if (!std::getline(std::cin, line))
            return std::nullopt;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    }
    auto readHidden = [](const std::string &p) -> std::optional<std::string> {
        std::cerr << p << std::flush;
        termios old{};
        // If the terminal settings cannot be read, echo is left on and the line is still read.
        bool restore = tcgetattr(STDIN_FILENO, &old) == 0;
        if (restore) {
            termios quiet = old;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            // TCSAFLUSH also discards input typed before the prompt, so stray keystrokes do not
            // become part of the password.
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        std::string line;
        bool ok = static_cast<bool>(std::getline(std::cin, line));
        if (restore)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
        // Enter was not echoed, so a newline is written to keep the next output off the prompt's
        // line.
        std::cerr << "\n";
        if (!ok)
            return std::nullopt;
        return line;
    };
    auto first = readHidden(prompt);
    if (!first || !confirm)
        return first;
    auto second = readHidden("Repeat the password: ");
    if (!second || *second != *first)
        throw AdminError("the two passwords differ; nothing changed");
    return first;
}

int runCommandLine(const std::vector<std::string> &args, std::ostream &out, std::ostream &err,
                   const PasswordReader &readPassword)
{
    try {
        Args a = parseArgs(args);
        // Help is checked before the empty-command test, so "vvadmin --help" alone, or with any
        // command, prints the usage text and returns 0.
        if (a.help || a.command == "help") {
            out << usageText();
            return 0;
        }
        if (a.command.empty())
            throw UsageError("no command given");
        if (a.command == "init")
            return cmdInit(a, out);
        if (a.command == "demo")
            return cmdDemo(a, out);
        if (a.command == "set")
            return cmdSet(a, out, err);
        if (a.command == "show")
            return cmdShow(a, out);
        if (a.command == "passwd")
            return cmdPasswd(a, out, readPassword);
        if (a.command == "archive")
            return cmdArchive(a, out);
        if (a.command == "import")
            return cmdImport(a, out, err);
        if (a.command == "audit")
            return cmdAudit(a, out);
        if (a.command == "check")
            return cmdCheck(a, out);
        if (a.command == "backup")
            return cmdBackup(a, out);
        if (a.command == "restore")
            return cmdRestore(a, out);
        // A command word not handled above is a usage error with status 2.
        throw UsageError("unknown command \"" + a.command + "\"");
    } catch (const UsageError &e) {
        err << "vvadmin: " << e.what() << "\n(vvadmin --help lists the commands)\n";
        return 2;
    } catch (const std::exception &e) {
        err << "vvadmin: " << e.what() << "\n";
        return 1;
    }
}

} // namespace vvadmin
