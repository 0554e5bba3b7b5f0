// A store in a fresh temporary folder, and board records to put in it.
#pragma once

#include <memory>
#include <string>

#include "store.hpp"
#include "temp_folder.hpp"

namespace kvat_test {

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

class StoreFixture {
public:
    std::string path() const { return folder_.file("line.db"); }
    std::unique_ptr<kvat::store::Store> open() const { return kvat::store::open_store(path()); }

private:
    TempFolder folder_{store_folder_base()};
};

} // namespace kvat_test
