#include <cstdio>
#include <cstdlib>
#include <string>

#include "app.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "ports.hpp"
#include "serial_port.hpp"
#include "standard_streams.hpp"

namespace {

// Tests point the listing at a fake sysfs tree so that no real port of the machine is seen.
void use_test_port_tree() {
#ifndef _WIN32
    const char *sysfs = std::getenv("KVAT_SYSFS_ROOT");
    if (sysfs == nullptr || *sysfs == '\0') {
        return;
    }
    serial::set_port_lister([root = std::string(sysfs), dev = kvat::dev_root()] {
        return serial::enumerate_ports(root, dev);
    });
#endif
}

} // namespace

int main(int argc, char **argv) {
    if (!serial::reserve_standard_streams()) {
        return kvat::kExitUsage;
    }
    kvat::install_interrupt_handlers();
    use_test_port_tree();
    return kvat::run_kvat(argc, argv, stdout, stderr);
}
