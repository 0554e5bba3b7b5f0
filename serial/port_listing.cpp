#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "serial_platform.hpp"
#ifndef _WIN32
#include "sim_ports.hpp"
#endif

namespace serial {
namespace {

struct Lister {
    std::mutex mutex;
    std::function<std::vector<SerialPortInfo>()> function;
    std::string sim_folder;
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
    std::string sim_folder;
    {
        std::lock_guard guard(lister().mutex);
        function = lister().function;
        sim_folder = lister().sim_folder;
    }
    std::vector<SerialPortInfo> ports = function ? function() : detail::platform_ports();
#ifndef _WIN32
    if (!sim_folder.empty()) {
        std::vector<SerialPortInfo> sims = published_sim_ports(sim_folder);
        ports.insert(ports.end(), sims.begin(), sims.end());
    }
#endif
    return ports;
}

void set_port_lister(std::function<std::vector<SerialPortInfo>()> function) {
    std::lock_guard guard(lister().mutex);
    lister().function = std::move(function);
}

void set_sim_port_folder(std::string folder) {
    std::lock_guard guard(lister().mutex);
    lister().sim_folder = std::move(folder);
}

} // namespace serial
