// The scratch PostgreSQL server of a test run (tests/support/pg-test-server, started and stopped
// by the ctest fixture pg_server), and a fresh schema on it for each test, so that tests running
// at once share the server but no table. Header-only: only the tests that link the store use it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pg_db.hpp"
#include "subprocess.hpp"

namespace kvat_test {

// Where the fixture's server keeps its socket, empty when there is none.
inline std::string pg_server_folder(const std::string &info_file) {
    std::ifstream in(info_file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("folder=")) {
            return line.substr(7);
        }
    }
    return {};
}

// Why the PostgreSQL cases cannot run here; empty when they can.
inline std::string pg_unavailable(const std::string &info_file) {
    std::ifstream in(info_file);
    std::string first;
    if (!in || !std::getline(in, first)) {
        return "no PostgreSQL test server: run the tests through ctest, whose pg_server fixture "
               "starts one";
    }
    if (first == "missing") {
        return "no PostgreSQL server binaries in /usr/lib/postgresql/*/bin (Debian's postgresql "
               "package; scripts/test installs it)";
    }
    return {};
}

inline std::string pg_admin_conninfo(const std::string &folder) {
    return "host=" + folder + " user=kvat_test dbname=postgres";
}

// A location that works in the schema given, as a station's --db names its database.
inline std::string pg_location(const std::string &folder, const std::string &schema,
                               const std::string &user = "kvat_test") {
    return "postgresql:///postgres?host=" + folder + "&user=" + user + "&options=-csearch_path%3D" +
           schema;
}

// SQL run on the server as its superuser, outside any store.
inline void pg_admin(const std::string &folder, const std::string &sql) {
    kvat::store::pg::Connection db(pg_admin_conninfo(folder), "test server");
    db.connect();
    db.run_script(sql);
}

// A name no other test on the server uses, for a schema or a role.
inline std::string pg_unique_name(const std::string &prefix) {
    static std::atomic<int> made{0};
    std::random_device random;
    return prefix + std::to_string(getpid()) + "_" + std::to_string(++made) + "_" +
           std::to_string(random() % 100000);
}

// A new, empty schema's location.
inline std::string pg_fresh_location(const std::string &folder) {
    const std::string schema = pg_unique_name("t");
    pg_admin(folder, "CREATE SCHEMA " + schema);
    return pg_location(folder, schema);
}

// A server of the test's own, for a test that stops it under the stores that use it; stopped
// and removed at the end. KVAT_TEST_PG_SERVER is the script.
class PrivatePgServer {
public:
    explicit PrivatePgServer(const std::string &info_file) : info_(info_file) { act("start"); }
    ~PrivatePgServer() { act("stop"); }
    PrivatePgServer(const PrivatePgServer &) = delete;
    PrivatePgServer &operator=(const PrivatePgServer &) = delete;

    std::string folder() const { return pg_server_folder(info_); }
    // Down as in a crash, and up again on the same data.
    void restart() { act("restart"); }
    void kill() { act("kill"); }

private:
    void act(const char *action) {
        const ProgramRun run = run_program({KVAT_TEST_PG_SERVER, action, info_},
                                           current_environment(), std::chrono::seconds(60));
        EXPECT_EQ(run.exit_code(), 0) << action << ": " << run.err;
    }

    std::string info_;
};

} // namespace kvat_test
