#include "summary.hpp"

#include <algorithm>
#include <cstdio>

#include "errors.hpp"
#include "serial_port.hpp"

namespace kvat {

Document result_document(const PortResult &result) {
    if (!result.error) {
        return result.doc;
    }
    return error_document(*result.error);
}

std::string result_line(const PortResult &result) {
    char time[32];
    std::snprintf(time, sizeof time, " (%.1f s)", result.seconds);
    const std::string who =
        result.port + (result.serial.empty() ? "" : " [" + serial::printable(result.serial) + "]");
    if (!result.error) {
        return who + ": passed" + time;
    }
    return who + ": failed with exit code " + std::to_string(result.exit_code) + ": " +
           result.error->what() + time;
}

std::string summary_table(const std::vector<PortResult> &results) {
    size_t port_width = 4;
    size_t serial_width = 6;
    // The writers' serial numbers as they may be shown: no control bytes in the table.
    std::vector<std::string> serials;
    for (const PortResult &r : results) {
        serials.push_back(serial::printable(r.serial));
        port_width = std::max(port_width, r.port.size());
        serial_width = std::max(serial_width, serials.back().size());
    }
    std::string text;
    char line[512];
    const int pw = static_cast<int>(port_width);
    const int sw = static_cast<int>(serial_width);
    std::snprintf(line, sizeof line, "%-*s  %-*s  %-24s  %-10s  %s\n", pw, "port", sw, "serial",
                  "result", "error", "time");
    text += line;
    for (size_t i = 0; i < results.size(); ++i) {
        const PortResult &r = results[i];
        const std::string outcome = r.skipped ? "skipped"
                                    : r.error ? std::to_string(r.exit_code) + " " + r.error->name()
                                              : "passed";
        const std::string code = r.error && r.error->code() ? code_text(*r.error->code()) : "-";
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-24s  %-10s  %.1f s\n", pw, r.port.c_str(),
                      sw, serials[i].c_str(), outcome.c_str(), code.c_str(), r.seconds);
        text += line;
    }
    return text;
}

} // namespace kvat
