// Internals of the Windows backend that its tests reach directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "serial_port.hpp"

namespace serial::detail {

// A port as the registry's serial-port map names it: the port ("COM3") and the kernel device
// behind it ("\Device\Serial0").
struct MappedPort {
    std::string port_name;
    std::string device;
};

// A port as the Plug and Play ports class describes it.
struct PnpPort {
    std::string port_name;
    std::string friendly_name;
};

// The listing that available_ports() gives: every port of either source once, its name in upper
// case, in natural order (COM2 before COM10). The description is the friendly name up to, not
// including, "(COM", trimmed; without a friendly name it is the device name less "\Device\", or
// else the port name.
std::vector<SerialPortInfo> merge_ports(const std::vector<MappedPort> &mapped,
                                        const std::vector<PnpPort> &pnp);

// "COM10" -> "\\.\COM10", the form CreateFile needs from COM10 on; a name that already starts
// with "\\.\" is left as it is.
std::string device_path(const std::string &port_name);

// The text of the std::runtime_error that open() throws when CreateFile fails with this system
// error code.
std::string open_error_text(const std::string &port_name, uint32_t error_code);

} // namespace serial::detail
