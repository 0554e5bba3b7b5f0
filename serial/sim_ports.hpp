// Simulated writers that kvat-sim publishes so that kvat lists them as ports: one small file per
// writer in a folder of the user's own, locked by the simulator for as long as it serves.
// The lock, not the process id, tells a live writer from a killed one: it goes with the process
// however it ends, and a reused process id cannot fake it.
#pragma once

#include <string>
#include <vector>

#include "serial_port.hpp"

namespace serial {

// What a simulated writer is listed as, besides its pty: USB-like ids so that usb: filters
// work, 0000 being no vendor's.
constexpr const char *k_sim_vid = "0000";
constexpr const char *k_sim_pid = "4b56";

// $XDG_RUNTIME_DIR/kvat-sim when XDG_RUNTIME_DIR is an absolute path, else /tmp/kvat-sim-UID.
std::string sim_port_folder();

// The writers published in folder whose simulator still holds them, whose file and pty belong to
// this user, and whose pty exists, in the order they were published. Nothing when the folder is
// missing, is not a folder of this user's, or others may write to it.
std::vector<SerialPortInfo> published_sim_ports(const std::string &folder);

// One writer's publication: the file is made (and the folder, mode 0700), locked and then moved
// into place, so that a lister never sees it unlocked while the writer serves; removed on
// destruction. Files left by killed simulators are removed on the way.
class SimPortPublication {
public:
    // Throws std::runtime_error saying why the writer cannot be published.
    SimPortPublication(const std::string &folder, const SerialPortInfo &port,
                       const std::string &key);
    ~SimPortPublication();
    SimPortPublication(const SimPortPublication &) = delete;
    SimPortPublication &operator=(const SimPortPublication &) = delete;

    const std::string &path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

} // namespace serial
