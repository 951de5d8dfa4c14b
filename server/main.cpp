// vvserver: the middleware server of the clinic clients.

#include "server/config.h"
#include "server/pgsession.h"
#include "server/server.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {
vvs::Server *g_server = nullptr;
void onSignal(int)
{
    if (g_server)
        g_server->stop();
}
} // namespace

int main(int argc, char **argv)
{
    vvs::ServerConfig cfg;
    std::string configPath;
    bool help = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::string e = vvs::applyArguments(args, cfg, configPath, help); !e.empty()) {
        std::fprintf(stderr, "vvserver: %s\n", e.c_str());
        return 2;
    }
    if (help) {
        std::fputs(vvs::usageText(), stdout);
        return 0;
    }
    vvs::Logger log;
    std::FILE *logFile = nullptr;
    if (!cfg.logFile.empty()) {
        logFile = std::fopen(cfg.logFile.c_str(), "a");
        if (!logFile) {
            std::fprintf(stderr, "vvserver: cannot open log file %s: %s\n", cfg.logFile.c_str(), std::strerror(errno));
            return 1;
        }
        log.setOutput(logFile);
    }
    for (const auto &[name, file] : cfg.databases)
        if (vvs::isPostgresUrl(file))
            log.line("connection '" + name + "' is served from PostgreSQL");
        else if (std::FILE *f = std::fopen(file.c_str(), "rb"))
            std::fclose(f);
        else
            log.line("warning: database file '" + file + "' of connection '" + name + "' does not exist");

    vvs::Server server(cfg, log);
    if (std::string e = server.start(); !e.empty()) {
        std::fprintf(stderr, "vvserver: %s\n", e.c_str());
        return 1;
    }
    g_server = &server;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    log.line("listening on " + cfg.listenAddress + ":" + std::to_string(server.port()));
    server.run();
    g_server = nullptr;
    if (logFile)
        std::fclose(logFile);
    return 0;
}
