// A log file that lines are appended to whole and flushed to the disk one by one: what a
// production log needs so that a stored line survives a crash or a power cut.
#pragma once

#include <string>

namespace kvat {

class LineFile {
public:
    // Opens path for appending, creating it; see is_open.
    explicit LineFile(const std::string &path);
    ~LineFile();
    LineFile(const LineFile &) = delete;
    LineFile &operator=(const LineFile &) = delete;

    bool is_open() const { return fd_ >= 0; }
    // 0 once text is at the end of the file and on the disk, else the errno that kept it from
    // being stored whole; a line is never left cut short. Not for several threads at once.
    int append(const std::string &text);

private:
    int fd_ = -1;
};

} // namespace kvat
