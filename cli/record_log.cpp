#include "record_log.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <io.h>
#else
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "errors.hpp"

namespace kvat {

namespace {

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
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

#ifdef _WIN32
// The name as images take it (wide, so that it is not narrowed through the code page). Append
// access alone, without FILE_WRITE_DATA, makes the system put every WriteFile at the end of the
// file in one piece, also while another process appends to the same log; _O_APPEND alone seeks
// and writes in two steps. The CRT writes a binary descriptor's buffer in one WriteFile.
int open_for_appending(const std::string &path) {
    const HANDLE file =
        CreateFileW(std::filesystem::path(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return -1;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
    }
    return fd;
}
#else
int open_for_appending(const std::string &path) {
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}
#endif

} // namespace

RecordLog::RecordLog(const std::string &path) : path_(path) {
    fd_ = open_for_appending(path);
    if (fd_ < 0) {
        throw usage_error("--record " + path + ": cannot open it for appending");
    }
}

RecordLog::~RecordLog() {
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
}

void RecordLog::append(const PortResult &result, const Job &job, Reporter &reporter) {
    nlohmann::ordered_json line;
    line["time"] = utc_now();
    line["port"] = result.port;
    line["serial"] = result.serial;
    line["command"] = job.args.command;
    if (!job.args.file.empty()) {
        line["file"] = job.args.file;
        line["crc32"] = job.file_crc;
    }
    line["exit_code"] = result.exit_code;
    line["error_code"] = result.error && result.error->code()
                             ? nlohmann::ordered_json(code_text(*result.error->code()))
                             : nlohmann::ordered_json();
    line["seconds"] = static_cast<double>(static_cast<int64_t>(result.seconds * 1000)) / 1000;
    const std::string text = dump_json(line, -1) + "\n";
    const std::lock_guard lock(mutex_);
    // One write per line: O_APPEND puts each whole line at the end, whoever else appends. The
    // rest of a short write follows at once, so a line is only ever cut by a failure.
    size_t done = 0;
    while (done < text.size()) {
#ifdef _WIN32
        const auto written =
            _write(fd_, text.data() + done, static_cast<unsigned>(text.size() - done));
#else
        const auto written = ::write(fd_, text.data() + done, text.size() - done);
#endif
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            const std::string why = written < 0 ? std::strerror(errno) : "nothing written";
            reporter.warning("--record " + path_ + ": the line of " + result.port +
                             " was not written: " + why);
            return;
        }
        done += static_cast<size_t>(written);
    }
}

} // namespace kvat
