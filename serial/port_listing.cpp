#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "serial_platform.hpp"

namespace serial {
namespace {

struct Lister {
    std::mutex mutex;
    std::function<std::vector<SerialPortInfo>()> function;
};

// A function-local static, so that a lister set by a static constructor is not lost to the
// order in which translation units are initialised.
Lister &lister() {
    static Lister instance;
    return instance;
}

} // namespace

std::vector<SerialPortInfo> available_ports() {
    std::function<std::vector<SerialPortInfo>()> function;
    {
        std::lock_guard guard(lister().mutex);
        function = lister().function;
    }
    return function ? function() : detail::platform_ports();
}

void set_port_lister(std::function<std::vector<SerialPortInfo>()> function) {
    std::lock_guard guard(lister().mutex);
    lister().function = std::move(function);
}

} // namespace serial
