#include "summary.hpp"

#include <algorithm>
#include <cstdio>

namespace kvat {

Document result_document(const PortResult &result) {
    if (!result.error) {
        return result.doc;
    }
    return {{"error",
             {{"code", result.error->code()},
              {"name", result.error->name()},
              {"message", result.error->what()}}}};
}

std::string result_line(const PortResult &result) {
    char time[32];
    std::snprintf(time, sizeof time, " (%.1f s)", result.seconds);
    const std::string who = result.port + (result.serial.empty() ? "" : " [" + result.serial + "]");
    if (!result.error) {
        return who + ": passed" + time;
    }
    return who + ": failed with exit code " + std::to_string(result.exit_code) + ": " +
           result.error->what() + time;
}

std::string summary_table(const std::vector<PortResult> &results) {
    size_t port_width = 4;
    size_t serial_width = 6;
    for (const PortResult &r : results) {
        port_width = std::max(port_width, r.port.size());
        serial_width = std::max(serial_width, r.serial.size());
    }
    std::string text;
    char line[512];
    const int pw = static_cast<int>(port_width);
    const int sw = static_cast<int>(serial_width);
    std::snprintf(line, sizeof line, "%-*s  %-*s  %-24s  %-10s  %s\n", pw, "port", sw, "serial",
                  "result", "error", "time");
    text += line;
    for (const PortResult &r : results) {
        const std::string outcome = r.skipped ? "skipped"
                                    : r.error ? std::to_string(r.exit_code) + " " + r.error->name()
                                              : "passed";
        char code[16] = "-";
        if (r.error) {
            std::snprintf(code, sizeof code, "0x%08X", r.error->code());
        }
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-24s  %-10s  %.1f s\n", pw, r.port.c_str(),
                      sw, r.serial.c_str(), outcome.c_str(), code, r.seconds);
        text += line;
    }
    return text;
}

} // namespace kvat
