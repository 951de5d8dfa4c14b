#pragma once
// A throw-away PostgreSQL cluster for tests and benchmarks: initdb in a
// temporary folder, a server on loopback only, stopped by its process id
// when the object goes. Needs Debian's postgresql package; start() says
// false when its programs are not there. initdb refuses to run as root, so
// under root the cluster belongs to the user nobody.

#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace testpg {

class PgCluster {
public:
    PgCluster() = default;
    PgCluster(const PgCluster &) = delete;
    PgCluster &operator=(const PgCluster &) = delete;

    /// Starts the cluster; false (with why()) when PostgreSQL is not
    /// installed or does not start.
    bool start()
    {
        glob_t g{};
        if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
            bin_ = g.gl_pathv[g.gl_pathc - 1];
            bin_.resize(bin_.size() - std::strlen("initdb"));
        }
        globfree(&g);
        if (bin_.empty())
            return failed("PostgreSQL's server programs are not installed");
        removeOrphans();
        std::string tmpl = "/tmp/qlnb-pg-" + std::to_string(getpid()) + "-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            return failed("no temporary folder");
        dir_ = tmpl;
        if (getuid() == 0) {
            as_ = "runuser -u nobody -- ";
            if (run("chown nobody " + dir_) != 0)
                return failed("cannot hand the folder to nobody");
        }
        // A port below the range of outgoing connections' own ports.
        port_ = 21000 + static_cast<int>(getpid() % 9000);
        if (run(as_ + bin_ + "initdb -D " + dir_ + "/data -A trust -U vv --no-sync -E UTF8 --locale=C >" + dir_ +
                "/initdb.log 2>&1") != 0)
            return failed("initdb failed (" + dir_ + "/initdb.log)");
        if (run(as_ + bin_ + "pg_ctl -D " + dir_ + "/data -l " + dir_ + "/server.log -w -t 60 -o \"-k " + dir_ +
                " -c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200\" start "
                ">/dev/null") != 0)
            return failed("the server did not start (" + dir_ + "/server.log)");
        std::ifstream pidFile(dir_ + "/data/postmaster.pid");
        pidFile >> pid_;
        return pid_ > 0 || failed("no postmaster.pid");
    }

    ~PgCluster()
    {
        if (pid_ > 0) {
            kill(pid_, SIGQUIT); // immediate shutdown
            for (int i = 0; i < 100 && kill(pid_, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (kill(pid_, 0) == 0)
                kill(pid_, SIGKILL);
        }
        if (!dir_.empty())
            run("rm -rf " + dir_);
    }

    /// Runs SQL through psql against a database; 0 on success.
    int psql(const std::string &sql, const std::string &db = "postgres") const
    {
        const std::string file = dir_ + "/cmd.sql";
        {
            std::ofstream out(file);
            out << sql;
        }
        chmod(file.c_str(), 0644);
        return run("cd / && " + as_ + bin_ + "psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " + std::to_string(port_) + " -U vv -d " +
                   db + " -f " + file + " >/dev/null 2>&1");
    }

    /// Runs one of PostgreSQL's programs (pgbench, ...) against the cluster
    /// with these arguments; its output in out. 0 on success.
    int tool(const std::string &program, const std::string &args, std::string &out) const
    {
        out.clear();
        const std::string cmd = "cd / && " + as_ + bin_ + program + " -h 127.0.0.1 -p " + std::to_string(port_) + " -U vv " +
                                args + " 2>&1";
        std::FILE *p = popen(cmd.c_str(), "r");
        if (!p)
            return -1;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        return pclose(p);
    }

    /// The connection setting of a database of the cluster.
    std::string url(const std::string &db) const
    {
        return "postgresql://vv@127.0.0.1:" + std::to_string(port_) + "/" + db;
    }
    const std::string &dir() const { return dir_; }
    int port() const { return port_; }
    const std::string &why() const { return why_; }

private:
    // Clusters of test programs that were killed before they could stop
    // theirs: their folders name a process that is gone.
    static void removeOrphans()
    {
        glob_t g{};
        if (glob("/tmp/qlnb-pg-*-*", 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) {
                const std::string dir = g.gl_pathv[i];
                const pid_t owner = static_cast<pid_t>(std::atol(dir.c_str() + std::strlen("/tmp/qlnb-pg-")));
                if (owner <= 0 || kill(owner, 0) == 0)
                    continue;
                std::ifstream pidFile(dir + "/data/postmaster.pid");
                pid_t postmaster = 0;
                if (pidFile >> postmaster && postmaster > 0)
                    kill(postmaster, SIGQUIT);
                run("rm -rf " + dir);
            }
        }
        globfree(&g);
    }

    bool failed(std::string why)
    {
        why_ = std::move(why);
        return false;
    }
    static int run(const std::string &cmd) { return std::system(cmd.c_str()); }

    std::string bin_, dir_, as_, why_;
    int port_ = 0;
    pid_t pid_ = 0;
};

/// One cluster for a test program, started on first use and stopped at
/// exit; null (with the reason in why) when PostgreSQL is not available.
inline PgCluster *sharedCluster(std::string *why = nullptr)
{
    static std::unique_ptr<PgCluster> cluster;
    static bool tried = false;
    static std::string reason;
    if (!tried) {
        tried = true;
        cluster = std::make_unique<PgCluster>();
        if (!cluster->start()) {
            reason = cluster->why();
            cluster.reset();
        }
    }
    if (why)
        *why = reason;
    return cluster.get();
}

/// A new empty database of the cluster; its connection setting.
inline std::string newDatabase(PgCluster &cluster, const std::string &prefix)
{
    static int counter = 0;
    const std::string name = prefix + std::to_string(getpid()) + "_" + std::to_string(++counter);
    cluster.psql("CREATE DATABASE " + name);
    return cluster.url(name);
}

} // namespace testpg
