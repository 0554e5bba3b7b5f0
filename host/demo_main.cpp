#include "demo_main.hpp"

#include <cstdio>

#include "log.h"
#include "serial_port_app.hpp"

namespace {

// An argument is refused rather than ignored: a stray "--help" must not start a run that
// rewrites the writer of every port.
const char usage[] =
    "usage: kvat-demo\n"
    "Runs a fixed demonstration and self-test against the writer on every serial port of this\n"
    "machine in turn. It takes no arguments. On each writer it rewrites the configuration and\n"
    "the baud rate, writes option bytes, erases a flash sector of the target and starts the\n"
    "factory firmware: use it only with a writer and a target set aside for testing.\n"
    "For everyday work with a writer, see \"kvat --help\".\n";

} // namespace

int demo_main(int argc) {
    if (argc > 1) {
        std::fputs(usage, stderr);
        return 2;
    }
    print_banner();
    return host_app.run(false, serial_write, nullptr);
}
