#pragma once
// A real vvserver over a fresh PostgreSQL database made from the fixture's
// tables, on a throw-away cluster started once per test program (tests
// skip where PostgreSQL is not installed).

#include "server_fixture.h"
#include "tests/support/pgcluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <string>

namespace testserver {

inline testpg::PgCluster *g_cluster = nullptr;
inline std::string g_unavailable = "the cluster was not started";

class PgEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_cluster = new testpg::PgCluster;
        if (!g_cluster->start()) {
            g_unavailable = g_cluster->why();
            return;
        }
        if (g_cluster->psql("CREATE DATABASE scheme_template") != 0 ||
            g_cluster->psql(testserver::kFixtureSchema, "scheme_template") != 0) {
            g_unavailable = "the fixture's tables could not be made";
            return;
        }
        g_unavailable.clear();
    }
    void TearDown() override
    {
        delete g_cluster;
        g_cluster = nullptr;
    }
};

inline const auto *g_env = ::testing::AddGlobalTestEnvironment(new PgEnvironment);

#define PG_OR_SKIP()                                                                                                   \
    if (!testserver::g_unavailable.empty())                                                                            \
    GTEST_SKIP() << "PostgreSQL: " << testserver::g_unavailable

// A server over a new database of the cluster, made from the fixture's.
class PgFixture {
public:
    explicit PgFixture(vvs::ServerConfig cfg = {})
    {
        static std::atomic<int> counter{0};
        name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        g_cluster->psql("CREATE DATABASE " + name_ + " TEMPLATE scheme_template");
        fx_ = std::make_unique<Fixture>(cfg, g_cluster->url(name_));
    }
    Fixture &fx() { return *fx_; }
    std::unique_ptr<vv::TVereriVedConnection> connect() { return fx_->connect(); }

    /// Reads one value straight from the database.
    std::string scalar(const std::string &sql)
    {
        PGconn *c = PQconnectdb(g_cluster->url(name_).c_str());
        std::string out = "<error>";
        if (PQstatus(c) == CONNECTION_OK) {
            PGresult *r = PQexec(c, sql.c_str());
            if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
                out = PQgetvalue(r, 0, 0);
            else if (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK)
                out = "";
            PQclear(r);
        }
        PQfinish(c);
        return out;
    }

private:
    std::string name_;
    std::unique_ptr<Fixture> fx_;
};


} // namespace testserver
