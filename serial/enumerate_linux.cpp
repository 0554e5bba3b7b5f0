// Port listing from sysfs. Nothing here opens a port: opening one to probe it can change its
// modem lines and upset whatever is attached.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "serial_platform.hpp"

namespace serial {
namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, without surrounding blanks; empty when unreadable.
std::string read_attribute(const fs::path &path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return {};
    }
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(line.begin(), line.end(), blank);
    const auto last = std::find_if_not(line.rbegin(), line.rend(), blank).base();
    return first < last ? std::string(first, last) : std::string();
}

bool has_file(const fs::path &path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool is_virtual(const fs::path &device) {
    return std::any_of(device.begin(), device.end(),
                       [](const fs::path &part) { return part == "virtual"; });
}

// What sysfs says about the USB device a tty sits on.
struct UsbDetails {
    std::string description; // the product string, with the interface's when there are several
    std::string vid;
    std::string pid;
    std::string serial_number;
};

// sysfs writes the ids as 4 hex digits; anything else is not trusted as an id.
std::string usb_id(const fs::path &path) {
    std::string id = read_attribute(path);
    if (id.size() != 4 ||
        !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        return {};
    }
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
}

// Found by walking up from the tty's device to the USB device directory (the one with
// idVendor); the nearest interface's string is added to the product when the device has several
// interfaces. All empty when the tty does not sit on a USB device.
UsbDetails usb_details(const fs::path &device, const fs::path &root) {
    std::string interface_name;
    bool seen_interface = false;
    for (fs::path dir = device; !dir.empty() && dir != root && dir != dir.root_path();
         dir = dir.parent_path()) {
        if (!seen_interface && has_file(dir / "bInterfaceNumber")) {
            seen_interface = true;
            interface_name = read_attribute(dir / "interface");
        }
        if (has_file(dir / "idVendor")) {
            UsbDetails usb;
            usb.description = read_attribute(dir / "product");
            const std::string count = read_attribute(dir / "bNumInterfaces");
            unsigned interfaces = 0;
            std::from_chars(count.data(), count.data() + count.size(), interfaces);
            const bool several = interfaces > 1;
            if (!usb.description.empty() && several && !interface_name.empty() &&
                interface_name != usb.description) {
                usb.description += " (" + interface_name + ")";
            }
            usb.vid = usb_id(dir / "idVendor");
            usb.pid = usb_id(dir / "idProduct");
            usb.serial_number = read_attribute(dir / "serial");
            return usb;
        }
    }
    return {};
}

// The hardware driver's name. Newer kernels put serial-core's own port and controller devices
// between the tty and the UART; their drivers ("port", "ctrl") say nothing, so look past them.
std::string driver_name(const fs::path &device, const fs::path &root) {
    for (fs::path dir = device; dir != root && dir.has_relative_path(); dir = dir.parent_path()) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(dir / "driver", ec);
        if (ec) {
            return {};
        }
        if (target.parent_path().parent_path().filename() != "serial-base") {
            return target.filename().string();
        }
    }
    return {};
}

} // namespace

std::vector<SerialPortInfo> enumerate_ports(const std::string &sysfs_root,
                                            const std::string &dev_root) {
    std::vector<SerialPortInfo> ports;
    std::error_code ec;
    const fs::path root = fs::canonical(sysfs_root, ec);
    if (ec) {
        return ports;
    }
    fs::directory_iterator entries(root / "class" / "tty", ec);
    if (ec) {
        return ports;
    }
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::directory_entry &entry = *entries;
        const std::string name = entry.path().filename().string();
        std::error_code entry_ec;
        const fs::path device = fs::canonical(entry.path() / "device", entry_ec);
        if (entry_ec || is_virtual(device.lexically_relative(root))) {
            continue;
        }
        // Serial-core ports of unknown type are placeholders without hardware behind them,
        // such as the legacy ttyS ports a PC kernel reserves.
        const std::string type = read_attribute(entry.path() / "type");
        if (type == "0") {
            continue;
        }
        const UsbDetails usb = usb_details(device, root);
        std::string description = usb.description;
        if (description.empty()) {
            description = driver_name(device, root);
        }
        if (description.empty()) {
            description = name;
        }
        // USB strings are whatever the device says: printed raw they could move the cursor or
        // add lines that look like other ports.
        ports.push_back(SerialPortInfo{dev_root + "/" + name, printable(description), usb.vid,
                                       usb.pid, printable(usb.serial_number)});
    }
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo &a, const SerialPortInfo &b) {
        return detail::natural_less(a.port_name, b.port_name);
    });
    return ports;
}

namespace detail {

std::vector<SerialPortInfo> platform_ports() {
    return enumerate_ports("/sys", "/dev");
}

} // namespace detail
} // namespace serial
