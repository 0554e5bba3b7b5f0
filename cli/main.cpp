#include <csignal>
#include <cstdio>

#include <cstdlib>
#include <string>

#include "app.hpp"
#include "ports.hpp"
#include "serial_port.hpp"
#include "session.hpp"

namespace {

// The first Ctrl-C, or SIGTERM as a service manager stops a station, lets the command stop
// between requests; a second one ends the program at once.
void on_interrupt(int) {
    kvat::interrupt_flag().store(true);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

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
    // Ctrl-C lets the command stop between requests and put the writer's rate back. The flag is
    // made here, so the handler never runs its initialisation.
    kvat::interrupt_flag().store(false);
    std::signal(SIGINT, on_interrupt);
    std::signal(SIGTERM, on_interrupt);
    use_test_port_tree();
    return kvat::run_kvat(argc, argv, stdout, stderr);
}
