// The production record: one JSON line per writer and command.
#pragma once

#include <mutex>
#include <string>

#include "console.hpp"
#include "job.hpp"
#include "line_file.hpp"
#include "station_run.hpp"

namespace kvat {

// --record FILE: one JSON line per writer and command, each appended whole and flushed to the
// disk before the result counts.
class RecordLog {
public:
    // Throws CommandError (usage) when the file cannot be opened for appending.
    explicit RecordLog(const std::string &path);
    RecordLog(const RecordLog &) = delete;
    RecordLog &operator=(const RecordLog &) = delete;
    // A line that cannot be stored (a full disk, a file that went away) fails the result: its
    // record_error is set and its exit code becomes at least kExitRecord, and the reporter says
    // so. A line is never left cut short in the file.
    void append(PortResult &result, const Job &job, Reporter &reporter);

    // The line as it is stored, without its line end.
    static std::string line(const PortResult &result, const Job &job);

private:
    std::string path_;
    LineFile file_;
    std::mutex mutex_;
};

} // namespace kvat
