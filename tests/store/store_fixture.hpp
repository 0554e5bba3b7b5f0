// A store in a fresh temporary folder or a fresh schema of the test PostgreSQL server, and board
// records to put in it. The behaviour tests run against both backends: TEST_P in a suite derived
// from BackendTest, instantiated with KVAT_STORE_BACKENDS.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pg_test_server.hpp"
#include "store.hpp"
#include "temp_folder.hpp"

namespace kvat_test {

enum class Backend { sqlite, postgresql };

inline kvat::store::BoardRecord board(const std::string &chip, kvat::store::BoardResult result,
                                      const std::string &station = "st1",
                                      const std::string &port = "/dev/ttyUSB0") {
    kvat::store::BoardRecord record;
    record.time = std::chrono::system_clock::now();
    record.station = station;
    record.port = port;
    record.chip_id = chip;
    record.recipe = "blinky";
    record.result = result;
    return record;
}

// On a memory file system where there is one: the tests check the protocol, not the disk, and
// each commit's fsync would cost milliseconds.
inline std::filesystem::path store_folder_base() {
    std::error_code error;
    return std::filesystem::is_directory("/dev/shm", error)
               ? std::filesystem::path("/dev/shm")
               : std::filesystem::temp_directory_path();
}

inline std::string pg_unavailable() {
    return pg_unavailable(KVAT_TEST_PG_FILE);
}

class StoreFixture {
public:
    explicit StoreFixture(Backend backend = Backend::sqlite) {
        if (backend == Backend::sqlite) {
            location_ = folder_.file("line.db");
        } else if (pg_unavailable().empty()) {
            location_ = pg_fresh_location(pg_server_folder(KVAT_TEST_PG_FILE));
        }
    }
    // The file, or the postgresql:// location.
    std::string path() const { return location_; }
    std::unique_ptr<kvat::store::Store> open(const kvat::store::OpenOptions &options = {}) const {
        return kvat::store::open_store(path(), options);
    }

private:
    TempFolder folder_{store_folder_base()};
    std::string location_;
};

// Skips the PostgreSQL cases, saying why, only where there is no server to run them against.
class BackendTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::postgresql && !pg_unavailable().empty()) {
            GTEST_SKIP() << pg_unavailable();
        }
    }
    StoreFixture fresh() const { return StoreFixture(GetParam()); }
};

inline void PrintTo(Backend backend, std::ostream *out) {
    *out << (backend == Backend::sqlite ? "sqlite" : "postgresql");
}

inline std::string backend_name(const testing::TestParamInfo<Backend> &info) {
    return info.param == Backend::sqlite ? "sqlite" : "postgresql";
}

} // namespace kvat_test

#define KVAT_STORE_BACKENDS(suite)                                                                 \
    INSTANTIATE_TEST_SUITE_P(                                                                      \
        Backends, suite,                                                                           \
        testing::Values(kvat_test::Backend::sqlite, kvat_test::Backend::postgresql),               \
        kvat_test::backend_name)
