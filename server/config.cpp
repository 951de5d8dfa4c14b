/*
 * Builds a ServerConfig from the command line and an optional INI file and returns any problem as
 * a message, an empty string meaning success. applyArguments first finds --config and lets
 * loadConfigFile fill the configuration from it, then applies each option on top, so options win
 * over the file. Only after all options does it add the default database and load the statement
 * shapes through loadShapes. Values are checked as whole numbers within fixed bounds by
 * parsePositive. ShapeRecorder::add is the only part used while the server runs; it appends each
 * new statement shape to a file under a mutex.
 */
#include "server/config.h"

#include "common/format.h"
#include "common/inifile.h"

#include <cstdio>
#include <fstream>
#include <functional>

namespace vvs {

const char *usageText()
{
    return "Usage: vvserver [options]\n"
           "\n"
           "Serves clinic clients over TCP and runs their statements on SQLite databases.\n"
           "\n"
           "Options:\n"
           "  --config FILE          read settings from FILE (INI; see below)\n"
           "  --listen ADDRESS       address to listen on (default 127.0.0.1)\n"
           "  --port N               TCP port (default 8008)\n"
           "  --db NAME=FILE         map connection name NAME to database FILE (repeatable;\n"
           "                         default dori_qlnb=demo.db)\n"
           "  --allow AUTH           admit only clients with this authentication string\n"
           "                         (repeatable; without it every client is admitted)\n"
           "  --max-connections N    clients served at once (default 1000)\n"
           "  --max-frame BYTES      largest request accepted (default 16777216)\n"
           "  --log FILE             append the log to FILE instead of standard error\n"
           "  --metrics [HOST:]PORT  serve Prometheus metrics over HTTP (off by default;\n"
           "                         a port alone listens on 127.0.0.1 only)\n"
           "  --shapes FILE          run only statements whose shape is listed in FILE\n"
           "  --record-shapes FILE   append the shape of every new statement to FILE\n"
           "  --help                 show this text\n"
           "\n"
           "Configuration file:\n"
           "  [server]      listen=, port=, max_connections=, max_per_address=, max_frame=,\n"
           "                admission_timeout=, busy_timeout_ms=, thread_stack_kib=, log=,\n"
           "                idle_transaction_seconds=, max_transaction_seconds=, io_timeout_seconds=,\n"
           "                pg_connections_per_address=, failed_login_delay_ms=,\n"
           "                audit=on|off (the audit trail of logins and writes, default on),\n"
           "                metrics=[HOST:]PORT (Prometheus metrics; off by default)\n"
           "  [limits]      request_bytes= (decompressed request, default 16777216),\n"
           "                statement_seconds= (default 600), reply_rows= (default 5000000),\n"
           "                reply_bytes= (default 1073741824), change_columns= (default 1024),\n"
           "                change_rows= (default 1000000)\n"
           "  [databases]   <connection name>=<database file>\n"
           "  [admission]   policy=all|list, allow=<auth string>[,<auth string>...]\n"
           "  [statements]  policy=all|shapes, shapes=<file of statement shapes>,\n"
           "                record=<file the shapes of new statements are added to>\n"
           "\n"
           "Signals: SIGHUP reads the settings again and takes the statement list, the\n"
           "admission list and the log from them without dropping a client; SIGTERM and\n"
           "SIGINT stop the server. Under systemd (Type=notify) it reports READY,\n"
           "RELOADING and STOPPING.\n";
}

namespace {

// Accepts only whole numbers from 1 to maxValue: "8008" gives 8008, while "8008.5" fails because
// the value changes when cast to long long and back, and "0" fails the lower bound. On failure it
// returns the message and leaves out unchanged.
std::string parsePositive(const std::string &text, const char *what, long long maxValue, long long &out)
{
    auto v = common::parseNumber(text);
    if (!v || *v != static_cast<double>(static_cast<long long>(*v)) || *v < 1 || *v > static_cast<double>(maxValue))
        return std::string("invalid ") + what + ": '" + text + "'";
    out = static_cast<long long>(*v);
    return {};
}

// Adds to what is already in out rather than replacing it. Items are trimmed and upper-cased, and
// empty items are dropped, so "abc, Def,,x" adds ABC, DEF and X. Duplicates collapse in the set.
void splitList(const std::string &text, std::set<std::string> &out)
{
    size_t pos = 0;
    // The loop runs while pos <= size so the item after the last comma is still visited; pos then
    // passes size and the loop ends.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        std::string item = common::trimmed(std::string_view(text).substr(pos, comma - pos));
        if (!item.empty())
            out.insert(common::toUpperAscii(item));
        pos = comma + 1;
    }
}

} // namespace

// Only keys present in the file change cfg. On the first bad value it returns "path: message", and
// the keys read before it stay applied to cfg. If the file cannot be loaded, the IniFile's own
// error text is returned without the path prefix.
std::string loadConfigFile(const std::string &path, ServerConfig &cfg)
{
    common::IniFile ini;
    if (!ini.load(path))
        return ini.errorString();
    long long n = 0;
    if (auto v = ini.value("server", "listen"))
        cfg.listenAddress = *v;
    if (auto v = ini.value("server", "port")) {
        if (auto e = parsePositive(*v, "port", 65535, n); !e.empty())
            return path + ": " + e;
        cfg.port = static_cast<int>(n);
    }
    if (auto v = ini.value("server", "max_connections")) {
        if (auto e = parsePositive(*v, "max_connections", 100000, n); !e.empty())
            return path + ": " + e;
        cfg.maxConnections = static_cast<int>(n);
    }
    if (auto v = ini.value("server", "max_frame")) {
        if (auto e = parsePositive(*v, "max_frame", 0x7FFFFFFF, n); !e.empty())
            return path + ": " + e;
        cfg.maxFrameBytes = static_cast<std::uint32_t>(n);
    }
    if (auto v = ini.value("server", "admission_timeout")) {
        if (auto e = parsePositive(*v, "admission_timeout", 3600, n); !e.empty())
            return path + ": " + e;
        cfg.admissionTimeoutSeconds = static_cast<int>(n);
    }
    if (auto v = ini.value("server", "busy_timeout_ms")) {
        if (auto e = parsePositive(*v, "busy_timeout_ms", 3600000, n); !e.empty())
            return path + ": " + e;
        cfg.busyTimeoutMs = static_cast<int>(n);
    }
    if (auto v = ini.value("server", "log"))
        cfg.logFile = *v;
    if (auto v = ini.value("server", "metrics"))
        cfg.metricsAddress = *v;
    // The value is compared case-insensitively, so "ON" and "Off" are accepted; any other value is
    // an error.
    if (auto v = ini.value("server", "audit")) {
        if (common::equalsIgnoreCase(*v, "on"))
            cfg.auditTrail = true;
        else if (common::equalsIgnoreCase(*v, "off"))
            cfg.auditTrail = false;
        else
            return path + ": audit must be 'on' or 'off', not '" + *v + "'";
    }
    // The limits: each a whole number within its bounds.
    struct Limit {
        const char *section, *key;
        long long low, high;
        // Each setter writes into cfg through the lambda's reference capture, converting to the
        // field's type.
        std::function<void(long long)> set;
    };
    const Limit limits[] = {
        {"server", "max_per_address", 1, 100000, [&](long long v) { cfg.maxPerAddress = static_cast<int>(v); }},
        {"server", "thread_stack_kib", 128, 65536, [&](long long v) { cfg.threadStackKiB = static_cast<int>(v); }},
        {"server", "pg_connections", 1, 10000, [&](long long v) { cfg.pgConnections = static_cast<int>(v); }},
        {"server", "pg_connections_per_address", 1, 10000,
         [&](long long v) { cfg.pgConnectionsPerAddress = static_cast<int>(v); }},
        {"server", "idle_transaction_seconds", 1, 86400,
         [&](long long v) { cfg.idleTransactionSeconds = static_cast<int>(v); }},
        {"server", "io_timeout_seconds", 1, 3600, [&](long long v) { cfg.ioTimeoutSeconds = static_cast<int>(v); }},
        {"server", "failed_login_delay_ms", 0, 60000,
         [&](long long v) { cfg.failedLoginDelayMs = static_cast<int>(v); }},
        {"server", "max_transaction_seconds", 1, 86400,
         [&](long long v) { cfg.maxTransactionSeconds = static_cast<int>(v); }},
        {"limits", "request_bytes", 4096, 0x7FFFFFFF, [&](long long v) { cfg.maxRequestBytes = v; }},
        {"limits", "statement_seconds", 1, 86400, [&](long long v) { cfg.maxStatementSeconds = static_cast<int>(v); }},
        {"limits", "reply_rows", 1, 1000000000, [&](long long v) { cfg.maxReplyRows = v; }},
        {"limits", "reply_bytes", 4096, 1800000000, [&](long long v) { cfg.maxReplyBytes = v; }},
        {"limits", "change_columns", 1, 100000, [&](long long v) { cfg.maxChangeColumns = static_cast<int>(v); }},
        {"limits", "change_rows", 1, 1000000000, [&](long long v) { cfg.maxChangeRows = v; }},
    };
    for (const Limit &l : limits)
        if (auto v = ini.value(l.section, l.key)) {
            // parsePositive enforces the upper bound and a floor of 1, and the next check enforces
            // the key's own floor. For example, thread_stack_kib=64 passes parsePositive but is
            // then rejected as below 128.
            if (auto e = parsePositive(*v, l.key, l.high, n); !e.empty())
                return path + ": " + e;
            if (n < l.low)
                return path + ": " + l.key + " must be at least " + std::to_string(l.low);
            l.set(n);
        }
    // Every key of the section becomes a connection name mapped to its file. A name already in
    // cfg.databases is overwritten, and other entries stay.
    for (const auto &key : ini.keys("databases"))
        cfg.databases[key] = ini.readString("databases", key);
    if (auto v = ini.value("admission", "policy")) {
        if (common::equalsIgnoreCase(*v, "all"))
            cfg.admitAll = true;
        else if (common::equalsIgnoreCase(*v, "list"))
            cfg.admitAll = false;
        else
            return path + ": admission policy must be 'all' or 'list', not '" + *v + "'";
    }
    // Unlike the --allow option, this only adds to the list and does not change admitAll.
    if (auto v = ini.value("admission", "allow"))
        splitList(*v, cfg.allowedAuth);
    // The shapes key is read before the policy so that policy=shapes can check that a file was
    // named.
    if (auto v = ini.value("statements", "shapes"))
        cfg.shapesFile = *v;
    if (auto v = ini.value("statements", "policy")) {
        if (common::equalsIgnoreCase(*v, "all")) {
            // policy=all drops any shapes file, including one named in the same section.
            cfg.shapesFile.clear();
        } else if (!common::equalsIgnoreCase(*v, "shapes")) {
            return path + ": statements policy must be 'all' or 'shapes', not '" + *v + "'";
        } else if (cfg.shapesFile.empty()) {
            return path + ": statements policy 'shapes' needs shapes=<file>";
        }
    } else {
        cfg.shapesFile.clear(); // a list alone does not switch the policy on
    }
    // A record key makes a new recorder that replaces any recorder set earlier.
    if (auto v = ini.value("statements", "record"))
        cfg.shapeRecorder = std::make_shared<ShapeRecorder>(*v);
    return {};
}

// The seen_ set, guarded by mu_, makes a given recorder write each shape at most once. The file is
// opened in append mode on each call and closed again. A shape is added to seen_ before the file
// is opened, so after a failed open the same shape returns empty on later calls without being
// written.
std::string ShapeRecorder::add(const std::string &shape)
{
    std::lock_guard<std::mutex> lock(mu_);
    if (!seen_.insert(shape).second)
        return {};
    std::FILE *f = std::fopen(path_.c_str(), "a");
    if (!f)
        return "cannot append to the shapes file '" + path_ + "'";
    std::fprintf(f, "%s\n", shape.c_str());
    std::fclose(f);
    return {};
}

// Each line goes through addListLine; the first line it rejects ends the load with its 1-based
// line number. cfg changes only on success, when both allowedShapes and shapesFile are set. A
// readable file that yields no shapes is an error.
std::string loadShapes(const std::string &path, ServerConfig &cfg)
{
    std::ifstream in(path);
    if (!in)
        return "cannot read the statement shapes file '" + path + "'";
    auto shapes = std::make_shared<StatementList>();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number)
        if (auto e = addListLine(line, *shapes); !e.empty())
            return path + ", line " + std::to_string(number) + ": " + e;
    if (shapes->shapes.empty())
        return "the statement shapes file '" + path + "' lists no statement";
    cfg.allowedShapes = std::move(shapes);
    cfg.shapesFile = path;
    return {};
}

// Returns the first error found and stops there. showHelp is only set, never acted on, so a caller
// sees both the flag and any error from later options.
std::string applyArguments(const std::vector<std::string> &args, ServerConfig &cfg, std::string &configPath,
                           bool &showHelp)
{
    showHelp = false;
    // The configuration file is read first so that options override it.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--config")
            configPath = args[i + 1];
    if (!configPath.empty())
        if (auto e = loadConfigFile(configPath, cfg); !e.empty())
            return e;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Takes the argument after the option and advances i past it, so the main loop does not
        // read the value as an option.
        auto next = [&](std::string &out) -> std::string {
            if (i + 1 >= args.size())
                return "option " + a + " needs a value";
            out = args[++i];
            return {};
        };
        std::string v;
        long long n = 0;
        // Parsing goes on after --help, so an unknown option later on still returns an error.
        if (a == "--help" || a == "-h") {
            showHelp = true;
        } else if (a == "--config") {
            // Skips the file name already used by the pre-scan. A trailing --config with no value
            // moves i to the end and ends the loop without an error.
            ++i;
        } else if (a == "--listen") {
            if (auto e = next(v); !e.empty())
                return e;
            cfg.listenAddress = v;
        } else if (a == "--port") {
            if (auto e = next(v); !e.empty())
                return e;
            if (auto e = parsePositive(v, "port", 65535, n); !e.empty())
                return e;
            cfg.port = static_cast<int>(n);
        } else if (a == "--db") {
            if (auto e = next(v); !e.empty())
                return e;
            size_t eq = v.find('=');
            // Only the first '=' splits the value: "main=clinic.db" maps main to clinic.db,
            // "a=b=c" maps a to "b=c", and "=x", "x=" and "x" are rejected.
            if (eq == std::string::npos || eq == 0 || eq + 1 == v.size())
                return "option --db needs NAME=FILE, not '" + v + "'";
            cfg.databases[v.substr(0, eq)] = v.substr(eq + 1);
        } else if (a == "--allow") {
            if (auto e = next(v); !e.empty())
                return e;
            // Any --allow switches admission to the list, even when the file set policy=all, and
            // repeated options add to the same set.
            cfg.admitAll = false;
            splitList(v, cfg.allowedAuth);
        } else if (a == "--max-connections") {
            if (auto e = next(v); !e.empty())
                return e;
            if (auto e = parsePositive(v, "connection limit", 100000, n); !e.empty())
                return e;
            cfg.maxConnections = static_cast<int>(n);
        } else if (a == "--max-frame") {
            if (auto e = next(v); !e.empty())
                return e;
            if (auto e = parsePositive(v, "frame size", 0x7FFFFFFF, n); !e.empty())
                return e;
            cfg.maxFrameBytes = static_cast<std::uint32_t>(n);
        } else if (a == "--shapes") {
            if (auto e = next(v); !e.empty())
                return e;
            cfg.shapesFile = v;
        } else if (a == "--record-shapes") {
            if (auto e = next(v); !e.empty())
                return e;
            cfg.shapeRecorder = std::make_shared<ShapeRecorder>(v);
        } else if (a == "--metrics") {
            if (auto e = next(v); !e.empty())
                return e;
            cfg.metricsAddress = v;
        } else if (a == "--log") {
            if (auto e = next(v); !e.empty())
                return e;
            cfg.logFile = v;
        } else {
            return "unknown option '" + a + "' (see --help)";
        }
    }
    // The demo mapping is added only when neither the file nor any --db named a database.
    if (cfg.databases.empty())
        cfg.databases["dori_qlnb"] = "demo.db";
    // The shapes are loaded after every option, so a --shapes option overrides the file's shapes=
    // setting. A shapes file named in the INI file reaches this point only when its policy is
    // "shapes".
    if (!cfg.shapesFile.empty())
        if (auto e = loadShapes(cfg.shapesFile, cfg); !e.empty())
            return e;
    return {};
}

} // namespace vvs
