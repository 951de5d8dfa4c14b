// A whole request as the server answers it: the message, the command
// description or change document, the translation, and the statement run on
// a small scheme database in memory. Every request gets a reply.
#include "server/session.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <string_view>

namespace {

// One small scheme database for the whole run, in a file the server opens
// as it opens a county's (tables the client's statements name).
const std::string &databasePath()
{
    static const std::string path = [] {
        char name[] = "/tmp/fuzz-request-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        sqlite3 *d = nullptr;
        sqlite3_open(name, &d);
        sqlite3_exec(d,
                     "CREATE TABLE xtsz (sfid INTEGER, psdh TEXT, qt9 TEXT);"
                     "INSERT INTO xtsz VALUES (1, '202612130001', '4.3');"
                     "CREATE TABLE czyxx (czybm TEXT PRIMARY KEY NOT NULL, ddmc TEXT, qt1 INTEGER);"
                     "INSERT INTO czyxx VALUES ('0101', '城关镇卫生院', 1);"
                     "CREATE TABLE mzhzxx (sfid TEXT, czybm TEXT, ypzje REAL, sfrq TEXT, tfbj INTEGER);"
                     "INSERT INTO mzhzxx VALUES ('01010000001', '0101', 12.5, '2026-03-01', 0);",
                     nullptr, nullptr, nullptr);
        sqlite3_close(d);
        std::atexit([] { std::remove(databasePath().c_str()); });
        return std::string(name);
    }();
    return path;
}

const vvs::ServerConfig &config()
{
    static const vvs::ServerConfig cfg = [] {
        vvs::ServerConfig c;
        c.databases["dori_qlnb"] = databasePath();
        c.maxStatementSeconds = 2;
        c.maxReplyRows = 10000;
        c.maxReplyBytes = 8 << 20;
        c.maxChangeRows = 10000;
        c.busyTimeoutMs = 100;
        return c;
    }();
    return cfg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    vv::TRemoteCommand req;
    try {
        req.LoadFromStream(std::string_view(reinterpret_cast<const char *>(data), size), 4u << 20);
    } catch (const vv::Error &) {
        return 0; // frame-level garbage: the server closes the connection
    }
    vvs::DbSession session(config());
    vvs::Reply reply;
    try {
        session.handle(req, reply);
    } catch (const vvs::ProtocolViolation &) {
    }
    std::string out;
    reply.save(out);
    return 0;
}
