// Which port a command works on: names as the user writes them, the one listed port for "auto",
// and waiting for a port that is about to be plugged in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "console.hpp"
#include "serial_port.hpp"

namespace kvat {

// Where device nodes live: KVAT_DEV_ROOT for tests that fake them, else /dev.
std::string dev_root();

// The device node behind a port name. A writer plugged in anew gets a new node (a new inode),
// also when it takes the name of the one just unplugged; the change time also moves when udev
// sets the node's group or mode.
struct NodeState {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t rdev = 0;
    int64_t changed_ns = 0;

    bool same_node(const NodeState &other) const {
        return device == other.device && inode == other.inode && rdev == other.rdev;
    }
    bool operator==(const NodeState &) const = default;
};

// None where nodes cannot be told apart (Windows) or the node does not exist.
std::optional<NodeState> node_state(const std::string &port);

// Both missing, or the same node whatever its change time.
bool same_node(const std::optional<NodeState> &a, const std::optional<NodeState> &b);

// "ttyUSB0" stands for /dev/ttyUSB0; paths and Windows names are taken as they are.
std::string full_port_name(const std::string &name);

// The port to open for port_arg ("auto" or a name). With wait, waits up to that long for the port
// (or, for auto, for a first port) to appear, saying once that it waits. Throws CommandError
// (exit 3) for none or several ports with auto and for a port that never appeared.
std::string resolve_port(const std::string &port_arg, std::optional<std::chrono::milliseconds> wait,
                         Reporter &reporter);

// Says once that it waits, then waits up to wait for found() to hold, woken as device nodes
// appear; for selections made from the port listing.
void wait_for_listed_port(std::chrono::milliseconds wait, Reporter &reporter,
                          const std::function<bool()> &found);

// While it lives, the port listing adds the writers that kvat-sim publishes (--sim-ports); only
// on request, so that a station never works on a simulator by mistake. Throws CommandError
// (usage) where there is no simulator.
class SimulatedPortsListed {
public:
    explicit SimulatedPortsListed(bool wanted);
    ~SimulatedPortsListed();
    SimulatedPortsListed(const SimulatedPortsListed &) = delete;
    SimulatedPortsListed &operator=(const SimulatedPortsListed &) = delete;

private:
    bool wanted_;
};

// The ports command's output.
nlohmann::ordered_json ports_document(const std::vector<serial::SerialPortInfo> &ports);
std::string ports_text(const std::vector<serial::SerialPortInfo> &ports);

// Blocks until ready() holds or limit passes, waking when an entry of folder is created, moved in
// or changes its attributes (while folder does not exist, when the folders on its way are made);
// returns ready().
// Without any means of watching, returns ready() at once.
bool wait_for_entry(const std::string &folder, const std::function<bool()> &ready,
                    std::chrono::milliseconds limit);

// Whether --wait can work on this platform.
bool port_wait_supported();

} // namespace kvat
