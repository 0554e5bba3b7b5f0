/*
 * Turns the results of a run into what is shown of it: documents, one text line per port and a
 * table with aligned columns. Both text forms ask deciding_error whether a port failed, and a null
 * answer means there is no failure to show. They also pass serial numbers through
 * serial::printable first. The documents read the error fields of the result directly instead.
 */
#include "summary.hpp"

#include <algorithm>
#include <cstdio>

#include "errors.hpp"
#include "serial_port.hpp"

namespace kvat {

// A record_error alone does not change this document; port_row reports it beside the result.
Document result_document(const PortResult &result) {
    if (!result.error) {
        return result.doc;
    }
    return error_document(*result.error);
}

Document port_row(const PortResult &result) {
    Document row = {{"port", result.port},
                    {"exit_code", result.exit_code},
                    {"result", result_document(result)}};
    // error_document puts its content under "error"; taking that inner part keeps the row from
    // nesting an "error" inside "record_error".
    if (result.record_error) {
        row["record_error"] = error_document(*result.record_error)["error"];
    }
    return row;
}

std::string result_line(const PortResult &result) {
    // With 2 retries and 3.24 seconds the pieces join to " (3.2 s, 2 retries)"; without retries
    // the middle part is empty. The parenthesis opened in time is closed in timing.
    const std::string retries = result.retries == 0 ? ""
                                : result.retries == 1
                                    ? ", 1 retry"
                                    : ", " + std::to_string(result.retries) + " retries";
    char time[32];
    std::snprintf(time, sizeof time, " (%.1f s", result.seconds);
    const std::string timing = time + retries + ")";
    const std::string who =
        result.port + (result.serial.empty() ? "" : " [" + serial::printable(result.serial) + "]");
    const CommandError *error = deciding_error(result);
    if (error == nullptr) {
        return who + ": passed" + timing;
    }
    return who + ": failed with exit code " + std::to_string(result.exit_code) + ": " +
           error->what() + timing;
}

std::string summary_table(const std::vector<PortResult> &results) {
    // The widths start at the lengths of the headings "port" and "serial", so they fit even with
    // no results.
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
    // printf takes a "*" width as an int, hence the casts from size_t.
    const int pw = static_cast<int>(port_width);
    const int sw = static_cast<int>(serial_width);
    std::snprintf(line, sizeof line, "%-*s  %-*s  %-24s  %-10s  %-7s  %s\n", pw, "port", sw,
                  "serial", "result", "error", "retries", "time");
    text += line;
    for (size_t i = 0; i < results.size(); ++i) {
        const PortResult &r = results[i];
        const CommandError *error = deciding_error(r);
        // A skipped port shows as skipped even if it carries an error.
        const std::string outcome = r.skipped ? "skipped"
                                    : error   ? std::to_string(r.exit_code) + " " + error->name()
                                              : "passed";
        const std::string code = error && error->code() ? code_text(*error->code()) : "-";
        std::snprintf(line, sizeof line, "%-*s  %-*s  %-24s  %-10s  %-7d  %.1f s\n", pw,
                      r.port.c_str(), sw, serials[i].c_str(), outcome.c_str(), code.c_str(),
                      r.retries, r.seconds);
        text += line;
    }
    return text;
}

} // namespace kvat
