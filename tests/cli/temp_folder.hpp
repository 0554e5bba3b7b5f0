// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#pragma once

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace kvat_test {

// Owns one directory from construction to destruction. Copying is deleted, since two owners would
// remove the same folder twice, the first while the other still uses it.
class TempFolder {
public:
    explicit TempFolder(
        const std::filesystem::path &base = std::filesystem::temp_directory_path()) {
        std::random_device random;
        // Two random numbers in the name keep test processes that run side by side out of each
        // other's folder.
        path_ = base / ("kvat-cli-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directory(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        // Owner rights come back first, as a folder a test made read-only could not be emptied;
        // failures land in the ignored error code.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder &) = delete;
    TempFolder &operator=(const TempFolder &) = delete;

    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

    void write(const std::string &name, const std::string &bytes) const {
        // The temporary stream closes with this statement, so the bytes are written out before
        // write() returns.
        std::ofstream(path_ / name, std::ios::binary) << bytes;
    }

    std::set<std::string> names() const {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path_)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

private:
    std::filesystem::path path_;
};

} // namespace kvat_test
