/*
 * Turns the result of one command on one port into a JSON line and adds it to the log file.
 * append() builds the line before it takes the mutex and holds that only for the write, so several
 * ports can share one log. A failed write changes the result itself, so the exit code is final
 * only after append() has returned.
 */
#include "record_log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <nlohmann/json.hpp>

#include "errors.hpp"

namespace kvat {

namespace {

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    // Both calls below fill this local value rather than a shared one, as threads can get here at
    // the same time.
    std::tm parts{};
#ifdef _WIN32
    gmtime_s(&parts, &now);
#else
    gmtime_r(&now, &parts);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace

RecordLog::RecordLog(const std::string &path) : path_(path), file_(path) {
    if (!file_.is_open()) {
        throw usage_error("--record " + path + ": cannot open it for appending");
    }
}

std::string RecordLog::line(const PortResult &result, const Job &job) {
    nlohmann::ordered_json line;
    line["time"] = utc_now();
    line["port"] = result.port;
    line["serial"] = result.serial;
    line["command"] = job.args.command;
    if (!job.args.file.empty()) {
        line["file"] = job.args.file;
        line["crc32"] = job.file_crc;
    }
    if (!job.args.output.empty()) {
        line["output"] = job.args.output;
    }
    if (job.args.command == "read" && result.doc.is_object() && result.doc.contains("crc32")) {
        line["data_crc32"] = result.doc["crc32"];
    }
    line["exit_code"] = result.exit_code;
    const CommandError *error = result.error ? &*result.error : nullptr;
    // Present in every line: null when there was no error or the error has no code.
    line["error_code"] = error && error->code() ? nlohmann::ordered_json(code_text(*error->code()))
                                                : nlohmann::ordered_json();
    if (error != nullptr) {
        line["error"] = error->name();
        line["message"] = error->what();
        if (!error->step().empty()) {
            line["step"] = error->step();
        }
        if (error->address()) {
            line["address"] = *error->address();
        }
    }
    line["retries"] = result.retries;
    // Cut to whole milliseconds: 1.23456 becomes 1234 and is stored as 1.234.
    line["seconds"] = static_cast<double>(static_cast<int64_t>(result.seconds * 1000)) / 1000;
    return dump_json(line, -1);
}

void RecordLog::append(PortResult &result, const Job &job, Reporter &reporter) {
    const std::string text = line(result, job) + "\n";
    int error = 0;
    {
        const std::lock_guard lock(mutex_);
        error = file_.append(text);
    }
    if (error == 0) {
        return;
    }
    const std::string message = "--record " + path_ + ": the line of " + result.port +
                                " was not stored: " + std::strerror(error);
    reporter.error(message);
    result.record_error = CommandError(kExitRecord, "record_lost", message);
    // The larger code wins, so a lost line does not hide a higher one that the command already
    // had.
    result.exit_code = std::max(result.exit_code, static_cast<int>(kExitRecord));
}

} // namespace kvat
