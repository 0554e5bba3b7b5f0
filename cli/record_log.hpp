// The production record: one JSON line per writer and command.
#pragma once

#include <mutex>
#include <string>

#include "console.hpp"
#include "job.hpp"
#include "station_run.hpp"

namespace kvat {

// --record FILE: one JSON line per writer and command, each appended with one write.
class RecordLog {
public:
    // Throws CommandError (usage) when the file cannot be opened for appending.
    explicit RecordLog(const std::string &path);
    ~RecordLog();
    RecordLog(const RecordLog &) = delete;
    RecordLog &operator=(const RecordLog &) = delete;
    // A line that cannot be appended (a full disk, say) is reported through reporter, so that
    // a production log never loses a writer silently.
    void append(const PortResult &result, const Job &job, Reporter &reporter);

private:
    std::string path_;
    int fd_ = -1;
    std::mutex mutex_;
};

} // namespace kvat
