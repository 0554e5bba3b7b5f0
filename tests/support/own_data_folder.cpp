// Linked into every test program: each test process keeps the line's records (kvat job run's
// default database and log) in a fresh folder of its own, never in the user's home, and removes
// it at exit. Children inherit it through the environment.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

namespace {

std::filesystem::path own_data;

bool set_variable(const char *name, const std::string &value) {
#ifdef _WIN32
    return _putenv_s(name, value.c_str()) == 0;
#else
    return ::setenv(name, value.c_str(), 1) == 0;
#endif
}

const bool own_data_folder = [] {
    std::random_device random;
    std::error_code error;
    own_data = std::filesystem::temp_directory_path(error) /
               ("kvat-test-data-" + std::to_string(random()) + std::to_string(random()));
    if (error || !std::filesystem::create_directory(own_data, error)) {
        return false;
    }
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(own_data, ignored);
    });
    return set_variable("XDG_DATA_HOME", own_data.string()) &&
           set_variable("LOCALAPPDATA", own_data.string());
}();

} // namespace
