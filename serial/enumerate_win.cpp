// Port listing on Windows, from the registry's serial-port map and the Plug and Play ports class.
// Nothing here opens a port.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "serial_platform.hpp"
#include "serial_win.hpp"

namespace serial {
namespace {

// Converts with two calls: the first measures the UTF-8 size, the second fills a string of that
// size. The length is passed explicitly, so no terminator is counted or written.
std::string narrow(const wchar_t *text, size_t length) {
    // WideCharToMultiByte treats a length of zero as an error, so empty text returns before the
    // call.
    if (length == 0) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                         nullptr, nullptr);
    std::string out(static_cast<size_t>(std::max(size, 0)), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr,
                            nullptr);
    }
    return out;
}

// A REG_SZ value need not end in a terminator, and may hold several.
std::string registry_text(const std::vector<wchar_t> &data, DWORD bytes) {
    // The registry reports bytes, not characters. COM3 with its terminator is 10 bytes, so 5
    // characters, and the search below stops at index 4. The cap at data.size() keeps that search
    // inside the buffer.
    const size_t chars = std::min<size_t>(bytes / sizeof(wchar_t), data.size());
    const auto end =
        std::find(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(chars), L'\0');
    return narrow(data.data(), static_cast<size_t>(end - data.begin()));
}

std::string upper(std::string text) {
    for (char &c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string trimmed(const std::string &text) {
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    const auto first = std::find_if_not(text.begin(), text.end(), blank);
    // Going backwards, base() is the position just past the last non-blank character. For text of
    // blanks alone, first is the end and last the beginning, so the result is empty.
    const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
    return first < last ? std::string(first, last) : std::string();
}

// In this key a value's name is the device, such as \Device\Serial0, and its data is the port,
// such as COM3.
std::vector<detail::MappedPort> mapped_ports() {
    std::vector<detail::MappedPort> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS) {
        return ports; // no key: no serial port has ever been seen
    }
    DWORD max_name = 0;
    DWORD max_data = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &max_name, &max_data, nullptr, nullptr) == ERROR_SUCCESS) {
        // The reported longest name leaves out the terminator, which RegEnumValueW needs room for.
        // The data size is in bytes, and the extra element covers a remainder of the division.
        std::vector<wchar_t> name(max_name + 1);
        std::vector<wchar_t> data(max_data / sizeof(wchar_t) + 1);
        for (DWORD index = 0;; ++index) {
            // The call overwrites both sizes with what it stored, so they are reset to the full
            // buffer before each value.
            DWORD name_chars = static_cast<DWORD>(name.size());
            DWORD data_bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
            DWORD type = 0;
            const LSTATUS status =
                RegEnumValueW(key, index, name.data(), &name_chars, nullptr, &type,
                              reinterpret_cast<BYTE *>(data.data()), &data_bytes);
            if (status == ERROR_NO_MORE_ITEMS) {
                break;
            }
            if (status != ERROR_SUCCESS || type != REG_SZ) {
                continue; // a value changed under us, or one that is not a port name
            }
            std::string port = registry_text(data, data_bytes);
            if (!port.empty()) {
                ports.push_back({std::move(port), narrow(name.data(), name_chars)});
            }
        }
    }
    RegCloseKey(key);
    return ports;
}

std::string device_property(HDEVINFO devices, SP_DEVINFO_DATA &device, DWORD property) {
    std::vector<wchar_t> data(256);
    DWORD needed = 0;
    DWORD type = 0;
    while (!SetupDiGetDeviceRegistryPropertyW(
        devices, &device, property, &type, reinterpret_cast<BYTE *>(data.data()),
        static_cast<DWORD>(data.size() * sizeof(wchar_t)), &needed)) {
        // Retrying makes sense only if the call asked for more than it was given; otherwise the
        // loop could repeat without end. With 512 bytes given and 600 needed, the buffer grows to
        // 301 characters.
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER ||
            needed <= data.size() * sizeof(wchar_t)) {
            return {};
        }
        data.resize(needed / sizeof(wchar_t) + 1);
    }
    return type == REG_SZ ? registry_text(data, needed) : std::string();
}

std::string instance_id(HDEVINFO devices, SP_DEVINFO_DATA &device) {
    std::vector<wchar_t> data(512); // device instance ids are at most 200 characters
    DWORD needed = 0;
    if (!SetupDiGetDeviceInstanceIdW(devices, &device, data.data(), static_cast<DWORD>(data.size()),
                                     &needed)) {
        return {};
    }
    // The vector starts zero-filled, so its whole size can be passed: registry_text stops at the
    // first terminator.
    return registry_text(data, static_cast<DWORD>(data.size() * sizeof(wchar_t)));
}

// Takes the four characters behind the first occurrence of tag, in lower case; empty if fewer
// follow or one is not a hex digit. The tag must match in case, so the caller passes upper-case
// text.
std::string hex_id_after(const std::string &text, const std::string &tag) {
    const size_t at = text.find(tag);
    if (at == std::string::npos || at + tag.size() + 4 > text.size()) {
        return {};
    }
    std::string id = text.substr(at + tag.size(), 4);
    if (!std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); })) {
        return {};
    }
    for (char &c : id) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return id;
}

std::vector<detail::PnpPort> pnp_ports() {
    std::vector<detail::PnpPort> ports;
    // DIGCF_PRESENT leaves out devices that are installed but not plugged in now.
    HDEVINFO devices = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) {
        return ports;
    }
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        // The port name is kept in the device's hardware key (DIREG_DEV). This call reports
        // failure as INVALID_HANDLE_VALUE, not null.
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        std::vector<wchar_t> data(64);
        DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = 0;
        const LSTATUS status = RegQueryValueExW(key, L"PortName", nullptr, &type,
                                                reinterpret_cast<BYTE *>(data.data()), &bytes);
        RegCloseKey(key);
        if (status != ERROR_SUCCESS || type != REG_SZ) {
            continue;
        }
        std::string port = upper(registry_text(data, bytes));
        // The ports class also holds printer ports (LPT1); only COM ports are serial.
        if (port.size() <= 3 || port.compare(0, 3, "COM") != 0 ||
            !std::all_of(port.begin() + 3, port.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; })) {
            continue;
        }
        ports.push_back({std::move(port), device_property(devices, device, SPDRP_FRIENDLYNAME),
                         instance_id(devices, device)});
    }
    SetupDiDestroyDeviceInfoList(devices);
    return ports;
}

} // namespace

namespace detail {

void usb_ids_from_instance(const std::string &instance_id, SerialPortInfo &info) {
    // The ids are searched in an upper-case copy, while the serial number is cut from the original
    // to keep its case. Upper-casing keeps byte positions, so an index into one string fits the
    // other.
    const std::string id = upper(instance_id);
    info.vid = hex_id_after(id, "VID_");
    info.pid = hex_id_after(id, "PID_");
    info.serial_number.clear();
    const size_t last = instance_id.rfind('\\');
    // A serial number is taken only from the form USB\ids\serial, with one backslash behind the
    // prefix. In USB\VID_0403&PID_6001\A5XK the last backslash is at 21, so A5XK is taken. For a
    // device without a serial number Windows makes up the last part, with & in it, so such a part
    // is left out.
    if (id.compare(0, 4, "USB\\") == 0 && last != std::string::npos && last > 4 &&
        instance_id.find('\\', 4) == last && instance_id.find('&', last) == std::string::npos) {
        info.serial_number = printable(instance_id.substr(last + 1));
    }
}

std::vector<SerialPortInfo> merge_ports(const std::vector<MappedPort> &mapped,
                                        const std::vector<PnpPort> &pnp) {
    std::map<std::string, PnpPort> plug_and_play; // by upper-case port name
    for (const PnpPort &port : pnp) {
        plug_and_play.emplace(upper(port.port_name), port);
    }
    std::map<std::string, std::string> fallback; // port name -> description without one
    for (const MappedPort &port : mapped) {
        std::string device = port.device;
        const std::string prefix = "\\Device\\";
        if (device.compare(0, prefix.size(), prefix) == 0) {
            device.erase(0, prefix.size());
        }
        fallback.emplace(upper(port.port_name), device);
    }
    // The registry entries are already in, so this adds just the names the registry lacks, with no
    // device text; the map then holds the union of both lists.
    for (const auto &[name, port] : plug_and_play) {
        fallback.emplace(name, std::string());
    }

    std::vector<SerialPortInfo> ports;
    for (const auto &[name, device] : fallback) {
        SerialPortInfo info{name, device.empty() ? name : device};
        const auto found = plug_and_play.find(name);
        if (found != plug_and_play.end()) {
            const std::string &friendly = found->second.friendly_name;
            if (!friendly.empty()) {
                // Drops the port name at the end: USB Serial Port (COM3) becomes USB Serial Port.
                // Without (COM in it, find gives npos and the whole name is kept.
                info.description = trimmed(friendly.substr(0, friendly.find("(COM")));
            }
            usb_ids_from_instance(found->second.instance_id, info);
        }
        // Friendly names of USB adapters carry the device's own strings.
        info.description = printable(info.description);
        ports.push_back(std::move(info));
    }
    // The map's order puts COM10 before COM2; this sort puts COM2 first.
    std::sort(ports.begin(), ports.end(), [](const SerialPortInfo &a, const SerialPortInfo &b) {
        return detail::natural_less(a.port_name, b.port_name);
    });
    return ports;
}

std::vector<SerialPortInfo> platform_ports() {
    // Either source may come back empty; the ports of the other are still listed.
    return merge_ports(mapped_ports(), pnp_ports());
}

} // namespace detail
} // namespace serial
