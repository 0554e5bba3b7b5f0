/*
 * Turns the --port values into distinct port names, taken in the order the values and the listing
 * give them. Each value is read on its own: keywords and filters draw names from the listing
 * passed in, while a plain name is completed and taken without looking it up there. The sn: form
 * cannot be settled from the listing, so the wanted number is handed back beside the ports for the
 * caller to check. Malformed values throw instead of selecting nothing.
 */
#include "port_selection.hpp"

#include <algorithm>
#include <cctype>

#include "errors.hpp"
#include "ports.hpp"

namespace kvat {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Empty parts are kept: "usb:12ab:" gives "usb", "12ab" and "", which lets usb_filter reject the
// missing PID.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
        parts.push_back(text.substr(start, end - start));
    }
    parts.push_back(text.substr(start));
    return parts;
}

// The parts of a usb: filter, checked whether or not any port is listed.
std::vector<std::string> usb_filter(const std::string &port_arg) {
    std::vector<std::string> parts = split(port_arg, ':');
    if (parts.size() < 3 || parts.size() > 4 || parts[1].empty() || parts[2].empty()) {
        throw usage_error("--port " + port_arg + ": expected usb:VID:PID or usb:VID:PID:SERIAL");
    }
    return parts;
}

// The IDs are hexadecimal text, so their case is ignored; the serial number must match exactly.
bool matches_usb(const std::vector<std::string> &parts, const serial::SerialPortInfo &info) {
    return lower(parts[1]) == lower(info.vid) && lower(parts[2]) == lower(info.pid) &&
           (parts.size() == 3 || parts[3] == info.serial_number);
}

void add_unique(std::vector<std::string> &ports, const std::string &port) {
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
        ports.push_back(port);
    }
}

} // namespace

// Counts values, not ports: the same name given twice is already a run on several.
bool selects_many(const std::vector<std::string> &port_args) {
    if (port_args.size() > 1) {
        return true;
    }
    return !port_args.empty() && (port_args[0] == "all" || port_args[0].starts_with("usb:") ||
                                  port_args[0].starts_with("sn:"));
}

PortSelection select_ports(const std::vector<std::string> &port_args,
                           const std::vector<serial::SerialPortInfo> &listing) {
    PortSelection selection;
    for (const std::string &port_arg : port_args) {
        if (port_arg == "auto") {
            throw usage_error("--port auto stands alone; use --port all for every port");
        }
        if (port_arg == "all") {
            for (const auto &info : listing) {
                add_unique(selection.ports, info.port_name);
            }
        } else if (port_arg.starts_with("usb:")) {
            // A well-formed filter that matches no listed port adds nothing and does not throw, so
            // the selection can come back empty.
            const std::vector<std::string> filter = usb_filter(port_arg);
            for (const auto &info : listing) {
                if (matches_usb(filter, info)) {
                    add_unique(selection.ports, info.port_name);
                }
            }
        } else if (port_arg.starts_with("sn:")) {
            const std::string serial = port_arg.substr(3);
            // Repeating the same number is fine, but there is room for one filter only, and it
            // goes with the whole selection, including ports named by other values.
            if (serial.empty() ||
                (!selection.serial_filter.empty() && selection.serial_filter != serial)) {
                throw usage_error("--port " + port_arg + ": give one writer serial number");
            }
            selection.serial_filter = serial;
            for (const auto &info : listing) {
                add_unique(selection.ports, info.port_name);
            }
        } else {
            // Completing the name first lets "ttyUSB0" and "/dev/ttyUSB0" count as one port on
            // POSIX.
            add_unique(selection.ports, full_port_name(port_arg));
        }
    }
    return selection;
}

} // namespace kvat
