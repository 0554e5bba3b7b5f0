// How the results of a run on several ports are shown.
#pragma once

#include <string>
#include <vector>

#include "station_run.hpp"

namespace kvat {

// The document of a result as one port gives it: the command's own, or the error document.
Document result_document(const PortResult &result);
// A port's entry in a run on several ports: {"port", "exit_code", "result"}, and the
// "record_error" of a record line that was not stored.
Document port_row(const PortResult &result);
// One line for the station mode: port, serial number, passed or the failure, time.
std::string result_line(const PortResult &result);
// The summary table printed after a run on several ports.
std::string summary_table(const std::vector<PortResult> &results);

} // namespace kvat
