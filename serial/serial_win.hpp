// Internals of the Windows backend that its tests reach directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "serial_port.hpp"

struct _DCB; // <windows.h>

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
    std::string instance_id{}; // "USB\VID_0403&PID_6001\A12345" for a USB adapter
};

// The USB vendor and product ids ("0403", lower case) and serial number in a device instance id;
// each empty where the id does not carry it (a serial number only in the USB\...\SERIAL form,
// where Windows did not make the last part up, which it marks with '&').
void usb_ids_from_instance(const std::string &instance_id, SerialPortInfo &info);

// The listing that available_ports() gives: every port of either source once, its name in upper
// case, in natural order (COM2 before COM10). The description is the friendly name up to, not
// including, "(COM", trimmed; without a friendly name it is the device name less "\Device\", or
// else the port name. Control characters in it are replaced; USB ids come from the instance id.
std::vector<SerialPortInfo> merge_ports(const std::vector<MappedPort> &mapped,
                                        const std::vector<PnpPort> &pnp);

// "COM10" -> "\\.\COM10", the form CreateFile needs from COM10 on; a name that already starts
// with "\\.\" is left as it is.
std::string device_path(const std::string &port_name);

// The text and kind of the PortError that open() throws when CreateFile fails with this system
// error code.
std::string open_error_text(const std::string &port_name, uint32_t error_code);
ErrorKind open_error_kind(uint32_t error_code);

// Whether a read or write that failed with this system error code failed because the device
// went away (unplugged); any other failure is not reported as an unplug.
bool device_gone(uint32_t error_code);

// The settings of `wanted` that a driver did not keep, as GetCommState reads them back after
// SetCommState: "baud rate", "data bits", "parity", "stop bits" and "flow control", comma
// separated as on Linux; empty when it kept them all.
std::string refused_settings(const _DCB &wanted, const _DCB &got);

} // namespace serial::detail
