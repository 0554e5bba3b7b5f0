// What each platform backend provides to the portable part of the kit. One implementation per
// operating system, chosen in CMakeLists.txt.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "serial_port.hpp"

namespace serial::detail {

// A closed port of this platform, with its two notifications not yet connected.
std::unique_ptr<CSerialPortBase> make_platform_port();

// The machine's ports as available_ports() reports them when no lister is set.
std::vector<SerialPortInfo> platform_ports();

// Orders port names with the numbers inside them compared by value: ttyS2 before ttyS10,
// COM2 before COM10.
bool natural_less(const std::string &a, const std::string &b);

} // namespace serial::detail
