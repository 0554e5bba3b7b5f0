// Linked into every test program: each test process takes its UUCP locks in a folder of its own
// below the shared one. Pseudo-terminal numbers are reused at once, so a lock that another test's
// process still holds (or that a killed child left before it was reaped) would otherwise make a
// fresh terminal of the same number busy. Children inherit the folder through the environment.
#ifndef _WIN32
#include <cerrno>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string own_locks; // removed at exit when no lock was left in it

const bool own_lock_folder = [] {
    const char *shared = std::getenv("KVAT_LOCK_DIR");
    if (shared == nullptr) {
        return false;
    }
    own_locks = std::string(shared) + "/" + std::to_string(::getpid());
    if (::mkdir(own_locks.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    std::atexit([] { ::rmdir(own_locks.c_str()); });
    return ::setenv("KVAT_LOCK_DIR", own_locks.c_str(), 1) == 0;
}();

} // namespace
#endif
