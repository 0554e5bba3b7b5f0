// Port listing against fake sysfs trees laid out the way Linux lays them out: class entries that
// link into /sys/devices, device and driver links, USB interface and device directories.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serial_port.hpp"

namespace {

namespace fs = std::filesystem;

class FakeSysfs {
public:
    FakeSysfs() {
        char name[] = "/tmp/kvat-sysfs-XXXXXX";
        top_ = mkdtemp(name);
        root_ = top_ / "sys";
        fs::create_directories(root_ / "class" / "tty");
    }
    ~FakeSysfs() {
        std::error_code ec;
        fs::remove_all(top_, ec);
    }
    FakeSysfs(const FakeSysfs &) = delete;
    FakeSysfs &operator=(const FakeSysfs &) = delete;

    std::string root() const { return root_.string(); }

    void file(const std::string &path, const std::string &text) {
        fs::create_directories((root_ / path).parent_path());
        std::ofstream(root_ / path) << text << "\n";
    }

    // A relative link, as sysfs makes them: link and target are paths under the root.
    void link(const std::string &link, const std::string &target) {
        const fs::path at = root_ / link;
        fs::create_directories(at.parent_path());
        fs::create_directories(root_ / target);
        fs::create_symlink(fs::path(target).lexically_relative(fs::path(link).parent_path()), at);
    }

    void driver(const std::string &device, const std::string &bus, const std::string &name) {
        link(device + "/driver", "bus/" + bus + "/drivers/" + name);
    }

    // The class device of tty NAME under device (devices/.../NAME's parent): the tty's own
    // directory with its device link, and the class entry linking to it.
    void tty(const std::string &device, const std::string &name, const std::string &type = "") {
        const std::string own = device + "/tty/" + name;
        file(own + "/dev", "188:0");
        link(own + "/device", device);
        if (!type.empty()) {
            file(own + "/type", type);
        }
        link("class/tty/" + name, own);
    }

    // A tty without hardware behind it.
    void virtual_tty(const std::string &name) {
        file("devices/virtual/tty/" + name + "/dev", "4:0");
        link("class/tty/" + name, "devices/virtual/tty/" + name);
    }

    // A USB device with its interfaces: 1-N, 1-N:1.0, 1-N:1.1, ...
    std::string usb_device(const std::string &port, const std::string &product, int interfaces,
                           const std::vector<std::string> &interface_names = {}) {
        const std::string dir = "devices/pci0000:00/0000:00:14.0/usb1/" + port;
        file(dir + "/idVendor", "0403");
        file(dir + "/idProduct", "6001");
        file(dir + "/bNumInterfaces", " " + std::to_string(interfaces));
        if (!product.empty()) {
            file(dir + "/product", product);
        }
        for (int i = 0; i < interfaces; ++i) {
            const std::string intf = dir + "/" + port + ":1." + std::to_string(i);
            file(intf + "/bInterfaceNumber", "0" + std::to_string(i));
            if (i < static_cast<int>(interface_names.size())) {
                file(intf + "/interface", interface_names[i]);
            }
        }
        return dir;
    }

    // A usb-serial converter port: interface/ttyUSBn is the port device, ttyUSBn/tty/ttyUSBn
    // the tty.
    void usb_serial_port(const std::string &interface_dir, const std::string &name,
                         const std::string &driver_name) {
        const std::string port = interface_dir + "/" + name;
        file(port + "/port_number", "0");
        driver(port, "usb-serial", driver_name);
        tty(port, name);
    }

private:
    fs::path top_;
    fs::path root_;
};

using Ports = std::vector<std::pair<std::string, std::string>>;

Ports list(const FakeSysfs &sysfs) {
    Ports ports;
    for (const serial::SerialPortInfo &info : serial::enumerate_ports(sysfs.root(), "/dev")) {
        ports.emplace_back(info.port_name, info.description);
    }
    return ports;
}

// One machine with every kind of tty: what is listed, how it is described, in what order.
TEST(EnumeratePorts, ListsHardwarePortsWithReadableNamesInNaturalOrder) {
    FakeSysfs sysfs;
    // FTDI-style adapter with one interface.
    const std::string ftdi = sysfs.usb_device("1-2", "FT232R USB UART", 1);
    sysfs.usb_serial_port(ftdi + "/1-2:1.0", "ttyUSB0", "ftdi_sio");
    // Two-port bridge: both interfaces carry a port, their strings tell them apart.
    const std::string dual = sysfs.usb_device("1-4", "CP2105 Dual USB to UART Bridge Controller", 2,
                                              {"Enhanced Com Port", "Standard Com Port"});
    sysfs.usb_serial_port(dual + "/1-4:1.0", "ttyUSB1", "cp210x");
    sysfs.usb_serial_port(dual + "/1-4:1.1", "ttyUSB2", "cp210x");
    // CDC-ACM: the tty hangs off the control interface directly.
    const std::string acm = sysfs.usb_device("1-3", "Pico", 2);
    sysfs.driver(acm + "/1-3:1.0", "usb", "cdc_acm");
    sysfs.tty(acm + "/1-3:1.0", "ttyACM0");
    // On-chip UART of a single-board computer.
    sysfs.driver("devices/platform/soc/fe201000.serial", "amba", "uart-pl011");
    sysfs.tty("devices/platform/soc/fe201000.serial", "ttyAMA0", "32");
    // PC UARTs found by the firmware, and the placeholders of the legacy driver.
    sysfs.driver("devices/pnp0/00:05", "pnp", "serial");
    sysfs.tty("devices/pnp0/00:05", "ttyS0", "4");
    sysfs.driver("devices/platform/serial8250", "platform", "serial8250");
    sysfs.tty("devices/platform/serial8250", "ttyS1", "0");
    sysfs.tty("devices/platform/serial8250", "ttyS3", "0");
    sysfs.driver("devices/pnp0/00:06", "pnp", "serial");
    sysfs.tty("devices/pnp0/00:06", "ttyS10", "4");
    sysfs.driver("devices/pnp0/00:07", "pnp", "serial");
    sysfs.tty("devices/pnp0/00:07", "ttyS2", "4");
    // Consoles and pseudo-terminal masters.
    sysfs.virtual_tty("tty0");
    sysfs.virtual_tty("console");
    sysfs.virtual_tty("ptmx");
    // A tty whose device link leads into the virtual tree.
    sysfs.tty("devices/virtual/misc/vcom", "ttyVC0");

    EXPECT_EQ(list(sysfs), (Ports{
                               {"/dev/ttyACM0", "Pico"},
                               {"/dev/ttyAMA0", "uart-pl011"},
                               {"/dev/ttyS0", "serial"},
                               {"/dev/ttyS2", "serial"},
                               {"/dev/ttyS10", "serial"},
                               {"/dev/ttyUSB0", "FT232R USB UART"},
                               {"/dev/ttyUSB1", "CP2105 Dual USB to UART Bridge Controller "
                                                "(Enhanced Com Port)"},
                               {"/dev/ttyUSB2", "CP2105 Dual USB to UART Bridge Controller "
                                                "(Standard Com Port)"},
                           }));
}

TEST(EnumeratePorts, DescriptionFallsBackToDriverThenName) {
    FakeSysfs sysfs;
    const std::string anonymous = sysfs.usb_device("1-5", "", 1);
    sysfs.usb_serial_port(anonymous + "/1-5:1.0", "ttyUSB0", "pl2303");
    sysfs.file("devices/platform/uart0/modalias", "platform:uart0");
    sysfs.tty("devices/platform/uart0", "ttyS4", "1");
    EXPECT_EQ(list(sysfs), (Ports{{"/dev/ttyS4", "ttyS4"}, {"/dev/ttyUSB0", "pl2303"}}));
}

// Newer kernels hang the tty off serial-core's port and controller devices below the UART.
TEST(EnumeratePorts, DescribesUartsBehindSerialCoreDevicesByTheirDriver) {
    FakeSysfs sysfs;
    sysfs.driver("devices/pnp0/00:00", "pnp", "serial");
    sysfs.driver("devices/pnp0/00:00/00:00:0", "serial-base", "ctrl");
    sysfs.driver("devices/pnp0/00:00/00:00:0/00:00:0.0", "serial-base", "port");
    sysfs.tty("devices/pnp0/00:00/00:00:0/00:00:0.0", "ttyS0", "4");
    sysfs.driver("devices/platform/uart1/uart1:0/uart1:0.0", "serial-base", "port");
    sysfs.tty("devices/platform/uart1/uart1:0/uart1:0.0", "ttyS1", "4");
    EXPECT_EQ(list(sysfs), (Ports{{"/dev/ttyS0", "serial"}, {"/dev/ttyS1", "ttyS1"}}));
}

// Older kernels keep the class entry as a directory of its own whose device link points
// into /sys/devices.
TEST(EnumeratePorts, ClassEntriesThatAreDirectories) {
    FakeSysfs sysfs;
    sysfs.driver("devices/pnp0/00:05", "pnp", "serial");
    sysfs.file("class/tty/ttyS0/type", "4");
    sysfs.link("class/tty/ttyS0/device", "devices/pnp0/00:05");
    sysfs.file("class/tty/tty1/dev", "4:1");
    EXPECT_EQ(list(sysfs), (Ports{{"/dev/ttyS0", "serial"}}));
}

TEST(EnumeratePorts, MachineWithoutSerialPorts) {
    FakeSysfs sysfs;
    EXPECT_TRUE(list(sysfs).empty());
    sysfs.virtual_tty("tty0");
    sysfs.virtual_tty("ptmx");
    sysfs.driver("devices/platform/serial8250", "platform", "serial8250");
    sysfs.tty("devices/platform/serial8250", "ttyS0", "0");
    EXPECT_TRUE(list(sysfs).empty());
    EXPECT_TRUE(serial::enumerate_ports(sysfs.root() + "/missing", "/dev").empty());
}

// Any USB device can set its strings: none may put an escape sequence or a line of its own on
// the console.
TEST(EnumeratePorts, DeviceStringsAreMadePrintableAndIdsComeWithThem) {
    FakeSysfs sysfs;
    const std::string evil =
        sysfs.usb_device("1-6",
                         "\x1b[2J\x1b]0;t\x07"
                         "Evil\r[Info ]:[Port:/dev/ttyFAKE]:Fake\x7f\xc2\x9b\xff caf\xc3\xa9",
                         1);
    sysfs.file(evil + "/serial", "SN\x1b[31m42");
    sysfs.usb_serial_port(evil + "/1-6:1.0", "ttyUSB0", "ftdi_sio");
    sysfs.driver("devices/pnp0/00:05", "pnp", "serial");
    sysfs.tty("devices/pnp0/00:05", "ttyS0", "4");

    const auto ports = serial::enumerate_ports(sysfs.root(), "/dev");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[1].description,
              "?[2J?]0;t?Evil?[Info ]:[Port:/dev/ttyFAKE]:Fake??? caf\xc3\xa9");
    EXPECT_EQ(ports[1].vid, "0403");
    EXPECT_EQ(ports[1].pid, "6001");
    EXPECT_EQ(ports[1].serial_number, "SN?[31m42");
    // Not on USB: no ids, no serial.
    EXPECT_EQ(ports[0].vid + ports[0].pid + ports[0].serial_number, "");
}

TEST(Printable, ReplacesControlsAndBrokenUtf8Only) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain (COM3) \xe2\x82\xac \xf0\x9f\x98\x80",
         "plain (COM3) \xe2\x82\xac \xf0\x9f\x98\x80"},
        {std::string("a\0b\tc\nd", 7), "a?b?c?d"},
        {"\xc2\x85\xc2\xa0", "?\xc2\xa0"}, // NEL is a control, NBSP is not
        {"\xc0\xaf\xe0\x80\xaf", "?????"}, // overlong forms
        {"\xed\xa0\x80", "???"},           // a surrogate
        {"cut \xe2\x82", "cut ??"},
    };
    for (const auto &[in, out] : cases) {
        EXPECT_EQ(serial::printable(in), out) << in;
    }
}

TEST(EnumeratePorts, PortNamesUseTheDevRoot) {
    FakeSysfs sysfs;
    sysfs.driver("devices/pnp0/00:05", "pnp", "serial");
    sysfs.tty("devices/pnp0/00:05", "ttyS0", "4");
    const auto ports = serial::enumerate_ports(sysfs.root(), "/tmp/fake-dev");
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port_name, "/tmp/fake-dev/ttyS0");
}

} // namespace
