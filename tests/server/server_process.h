#pragma once
// vvserver as its own process on a free loopback port, so that a test can
// kill it outright, signal it or give it an environment.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace testserver {

// A free port below the range the system hands out for outgoing
// connections: the server is restarted on the same port, and a client's
// own end of a connection must not take it while the server is down.
inline int freePort()
{
    int low = 32768;
    if (std::FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1)
            low = 32768;
        std::fclose(f);
    }
    static std::mt19937 rng(static_cast<unsigned>(::getpid())); // each call its own port
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + static_cast<int>(rng() % static_cast<unsigned>(std::max(low - 20000, 1000)));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok)
            return port;
    }
    return 0;
}

class ServerProcess {
public:
    /// Serves one database as dori_qlnb, logging nowhere.
    ServerProcess(const std::string &db, int port)
        : ServerProcess({"--listen", "127.0.0.1", "--port", std::to_string(port), "--db", "dori_qlnb=" + db, "--log",
                         "/dev/null"},
                        port)
    {
    }
    /// Runs vvserver with these arguments (and environment entries
    /// "NAME=value" added to the test's own); ready once port accepts.
    ServerProcess(std::vector<std::string> args, int port, std::vector<std::string> env = {})
        : args_(std::move(args)), env_(std::move(env)), port_(port)
    {
        start();
    }
    ~ServerProcess() { kill(SIGTERM); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    void start()
    {
        pid_ = fork();
        if (pid_ == 0) {
            for (const std::string &e : env_)
                putenv(const_cast<char *>(e.c_str()));
            std::vector<char *> argv{const_cast<char *>(VVSERVER_PATH)};
            for (const std::string &a : args_)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(VVSERVER_PATH, argv.data());
            _exit(127);
        }
        // Ready when it accepts a connection (a sanitizer build on a busy
        // machine takes its time).
        for (int i = 0; i < 3000; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(port_));
            inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
            const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
            ::close(fd);
            if (up)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "vvserver did not start";
    }
    void signal(int sig)
    {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    /// Sends sig and waits for the process; returns its exit status.
    int kill(int sig)
    {
        if (pid_ <= 0)
            return -1;
        ::kill(pid_, sig);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    std::vector<std::string> args_, env_;
    int port_;
    pid_t pid_ = -1;
};

} // namespace testserver
