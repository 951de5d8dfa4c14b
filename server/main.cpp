// vvserver: the middleware server of the clinic clients.
//
// Under systemd (Type=notify) it reports READY once it listens, RELOADING
// and READY around a reload (SIGHUP) and STOPPING on the way out; it logs
// to standard error, which the journal keeps, unless a log file is set.

#include "server/config.h"
#include "server/metrics.h"
#include "server/pgsession.h"
#include "server/server.h"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

vvs::Server *g_server = nullptr;

void onStopSignal(int)
{
    if (g_server)
        g_server->stop();
}

void onReloadSignal(int)
{
    if (g_server)
        g_server->requestReload();
}

// The log: standard error, or a file opened for appending (opened again on
// a reload, so that a rotated file is let go).
class LogTarget {
public:
    explicit LogTarget(vvs::Logger &log) : log_(log) {}
    ~LogTarget()
    {
        if (file_)
            std::fclose(file_);
    }
    /// Returns an error text, empty on success; on failure the log stays
    /// where it was.
    std::string open(const std::string &path)
    {
        std::FILE *next = nullptr;
        if (!path.empty()) {
            next = std::fopen(path.c_str(), "a");
            if (!next)
                return "cannot open log file " + path + ": " + std::strerror(errno);
        }
        log_.setOutput(next ? next : stderr);
        if (file_)
            std::fclose(file_);
        file_ = next;
        return {};
    }

private:
    vvs::Logger &log_;
    std::FILE *file_ = nullptr;
};

} // namespace

int main(int argc, char **argv)
{
    vvs::ServerConfig cfg;
    std::string configPath;
    bool help = false;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (std::string e = vvs::applyArguments(args, cfg, configPath, help); !e.empty()) {
        std::fprintf(stderr, "vvserver: %s\n", e.c_str());
        return 2;
    }
    if (help) {
        std::fputs(vvs::usageText(), stdout);
        return 0;
    }
    vvs::Logger log;
    LogTarget logTarget(log);
    if (std::string e = logTarget.open(cfg.logFile); !e.empty()) {
        std::fprintf(stderr, "vvserver: %s\n", e.c_str());
        return 1;
    }
    for (const auto &[name, file] : cfg.databases)
        if (vvs::isPostgresUrl(file))
            log.line("connection '" + name + "' is served from PostgreSQL");
        else if (std::FILE *f = std::fopen(file.c_str(), "rb"))
            std::fclose(f);
        else
            log.line("warning: database file '" + file + "' of connection '" + name + "' does not exist");

    if (!cfg.metricsAddress.empty()) {
        // A port alone is served on loopback only.
        const std::string address = cfg.metricsAddress.find(':') == std::string::npos ? "127.0.0.1:" + cfg.metricsAddress
                                                                                       : cfg.metricsAddress;
        try {
            cfg.metrics = vvs::Metrics::serve(address);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "vvserver: %s\n", e.what());
            return 1;
        }
        log.line("metrics served on http://" + address + "/metrics");
    }
    vvs::Server server(cfg, log);
    if (std::string e = server.start(); !e.empty()) {
        std::fprintf(stderr, "vvserver: %s\n", e.c_str());
        return 1;
    }
    // A reload reads the settings as at the start (file, then options) and
    // takes the statement list, the admission list and the log from them;
    // a reload that fails keeps everything as it was.
    server.setReloadHandler([&] {
        sd_notify(0, "RELOADING=1");
        vvs::ServerConfig fresh;
        std::string path;
        bool unused = false;
        if (std::string e = vvs::applyArguments(args, fresh, path, unused); !e.empty()) {
            log.line("reload failed, the settings in force are kept: " + e);
        } else if (std::string e = logTarget.open(fresh.logFile); !e.empty()) {
            log.line("reload failed, the settings in force are kept: " + e);
        } else {
            server.reload(fresh);
            const auto shapes = fresh.allowedShapes.get();
            const std::string statements =
                shapes ? std::to_string(shapes->shapes.size()) + " statement shapes" : std::string("every statement");
            const std::string admitted = fresh.admitAll ? std::string("every workstation")
                                                        : std::to_string(fresh.allowedAuth.size()) + " workstation(s)";
            log.line("reloaded: " + statements + ", " + admitted + " admitted, log to " +
                     (fresh.logFile.empty() ? std::string("standard error") : fresh.logFile));
        }
        sd_notify(0, "READY=1");
    });
    g_server = &server;
    struct sigaction sa{};
    sa.sa_handler = onStopSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    struct sigaction hup{};
    hup.sa_handler = onReloadSignal;
    sigaction(SIGHUP, &hup, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string listening = "listening on " + cfg.listenAddress + ":" + std::to_string(server.port());
    log.line(listening);
    sd_notify(0, ("READY=1\nSTATUS=" + listening).c_str());
    server.setStoppingHandler([] { sd_notify(0, "STOPPING=1"); });
    server.run();
    g_server = nullptr;
    return 0;
}
