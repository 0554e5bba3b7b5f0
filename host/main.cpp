#include "log.h"
#include "serial_port_app.hpp"

int main() {
    print_banner();
    return host_app.run(false, serial_write, nullptr);
}
