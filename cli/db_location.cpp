/*
 * Works out the default place for the records from environment variables alone and makes its
 * folder as a separate step. Asking for the path creates nothing on disk; the caller passes the
 * result to make_db_folder when it's about to write. Both steps report failure as a CommandError
 * with the usage exit code.
 */
#include "db_location.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "errors.hpp"

namespace kvat {

namespace {

std::string environment(const char *name) {
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    // Unset and set-to-nothing both come back empty, so callers need one test.
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

CommandError no_location(const std::string &why) {
    return CommandError(kExitUsage, "no_db_location",
                        why + ": give --db FILE, or --no-db to run without recording");
}

} // namespace

std::string default_db_location() {
#ifdef _WIN32
    const std::string local = environment("LOCALAPPDATA");
    if (local.empty()) {
        throw no_location("LOCALAPPDATA is not set");
    }
    return local + "\\kvat\\line.jsonl";
#else
    // A relative XDG_DATA_HOME is to be ignored, as the XDG base directories say.
    const std::string data = environment("XDG_DATA_HOME");
    if (data.starts_with('/')) {
        return data + "/kvat/line.db";
    }
    const std::string home = environment("HOME");
    if (home.empty()) {
        throw no_location("neither XDG_DATA_HOME nor HOME is set");
    }
    return home + "/.local/share/kvat/line.db";
#endif
}

void make_db_folder(const std::string &location) {
    const std::filesystem::path folder = std::filesystem::path(location).parent_path();
    std::error_code error;
    // A folder that already exists is no error here, so calling this on later runs does no harm.
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw CommandError(kExitUsage, "db_folder",
                           "cannot make the folder " + folder.string() +
                               " for the line's records: " + error.message() +
                               "; give --db FILE, or --no-db to run without recording");
    }
}

} // namespace kvat
