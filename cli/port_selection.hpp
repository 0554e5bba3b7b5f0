// Which ports a list of --port values stands for.
#pragma once

#include <string>
#include <vector>

#include "serial_port.hpp"

namespace kvat {

// The ports a list of --port values stands for, against the machine's listing: "all", names,
// "usb:VID:PID[:SERIAL]" and "sn:SERIAL" (every listed port, checked after connecting).
struct PortSelection {
    std::vector<std::string> ports;
    std::string serial_filter;
};
// True when the values ask for a run on several ports (or filters), not for one named port.
bool selects_many(const std::vector<std::string> &port_args);
// Throws CommandError (usage) for a malformed filter or "auto" among several values.
PortSelection select_ports(const std::vector<std::string> &port_args,
                           const std::vector<serial::SerialPortInfo> &listing);

} // namespace kvat
