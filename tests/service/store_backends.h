// The databases a store test runs on: a SQLite file, or a database on a throwaway PostgreSQL
// server started once for the whole test program.
#ifndef BVS_STORE_BACKENDS_H
#define BVS_STORE_BACKENDS_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "pg_server.h"
#include "store/store.h"

enum class backend { sqlite, postgres };

inline const char *backend_name(const testing::TestParamInfo<backend> &info) {
    return info.param == backend::sqlite ? "SQLite" : "PostgreSQL";
}

// The PostgreSQL server every test of the program shares (each gets its own database).
inline pg_server &shared_pg() {
    static pg_server server;
    return server;
}

struct pg_environment : testing::Environment {
    void SetUp() override {
        std::string err;
        if (!pg_server_init(&shared_pg(), &err))
            std::fprintf(stderr, "PostgreSQL did not start: %s\n", err.c_str());
    }
    void TearDown() override { pg_server_destroy(&shared_pg()); }
};

// A test program's main: its tests, with the shared server up around them.
inline int run_with_postgres(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new pg_environment);
    return RUN_ALL_TESTS();
}

// A fresh, empty database of the backend: its --db text, or empty on failure. Files go to dir.
// What a test dial asks for.
inline dial_row line_request() {
    dial_row row;
    row.pop_number = "555-0142";
    row.modem_model = "Test 56k";
    row.transport = "tcp";
    row.baud_rate = 50666;
    return row;
}

inline std::string fresh_database(backend kind, const std::string &dir) {
    static std::atomic<int> counter{0};
    std::string name = "bvt" + std::to_string(getpid()) + "_" + std::to_string(++counter);
    if (kind == backend::sqlite) return dir + "/" + name + ".db";
    if (shared_pg().dir.empty()) return "";
    std::string err;
    std::string uri = pg_server_database(&shared_pg(), name, &err);
    if (uri.empty()) std::fprintf(stderr, "%s\n", err.c_str());
    return uri;
}

#endif
