// UUCP lock files (LCK..NAME holding the owner's PID), the convention by which terminal programs
// tell each other that a port is in use. POSIX only.
#pragma once

#include <string>
#include <vector>

namespace serial::detail {

// Where locks are looked for, the first being where ours go: KVAT_LOCK_DIR when set (for tests),
// else /var/lock and /run/lock.
std::vector<std::string> lock_folders();

// The lock file's name for a port: LCK.. and the device's name under /dev, with any '/' as '_'
// (the path's last part outside /dev); links are followed, so every name of a device shares
// one lock.
std::string lock_file_name(const std::string &port);

// Throws PortError (Busy) when a live process holds a lock on port; removes stale locks. Then
// takes the lock for this process and returns its path; empty when no lock folder is writable,
// which is no reason to refuse the port.
std::string take_uucp_lock(const std::string &port);

// Removes the lock take_uucp_lock returned; nothing for an empty path.
void drop_uucp_lock(const std::string &lock_file);

} // namespace serial::detail
