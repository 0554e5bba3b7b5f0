// UUCP lock files: a port that another program has locked is busy and left untouched, a stale
// lock gives way, and the kit holds its own lock while a port is open.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pty_fixture.hpp"
#include "serial_port.hpp"
#include "text.hpp"
#include "uucp_lock.hpp"

namespace {

using namespace serial_test;
namespace fs = std::filesystem;

// Checks the serial port class against lock files planted in a private folder. Helpers spell a PID
// as padded text or raw bytes, and the fixture directs the lock folder there through KVAT_LOCK_DIR
// before a port opens. Live holders are played by the parent process and stale ones by a child
// that has exited. The tests then look at the open result and at what remains in the lock file.
pid_t dead_pid() {
    const pid_t child = fork();
    // _exit skips the exit handlers and stdio buffers that the child copied from the test process.
    if (child == 0) {
        _exit(0);
    }
    // Until it is reaped, an exited child is a zombie whose PID still counts as existing.
    waitpid(child, nullptr, 0);
    return child;
}

// Width 10 pads with spaces: PID 1234 gives six spaces, four digits and a newline, 11 characters
// in all.
std::string ascii_lock(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

// The length is passed explicitly because the bytes may hold zeros: PID 1234 is D2 04 00 00 on a
// little-endian machine.
std::string binary_lock(pid_t pid) {
    const int32_t value = pid;
    return std::string(reinterpret_cast<const char *>(&value), sizeof value);
}

// Points the kit's lock folder at a fresh folder for the test.
class UucpLock : public ::testing::Test {
protected:
    UucpLock() {
        std::random_device random;
        folder_ = fs::temp_directory_path() / ("kvat-lock-test-" + std::to_string(random()));
        fs::create_directory(folder_);
        if (const char *before = std::getenv("KVAT_LOCK_DIR")) {
            // Copied into a string, since the setenv below may invalidate the pointer from getenv.
            before_ = before;
        }
        setenv("KVAT_LOCK_DIR", folder_.c_str(), 1);
    }
    ~UucpLock() override {
        before_.empty() ? unsetenv("KVAT_LOCK_DIR") : setenv("KVAT_LOCK_DIR", before_.c_str(), 1);
        std::error_code ignored;
        // Owner rights come back first, as a folder without them cannot be emptied. The error code
        // keeps the destructor from throwing when a test has already removed the folder.
        fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder_, ignored);
    }
    fs::path lock_of(const Pty &pty) const {
        return folder_ / serial::detail::lock_file_name(pty.path());
    }
    void write_lock(const Pty &pty, const std::string &bytes) const {
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // before a port opens.
        std::ofstream(lock_of(pty), std::ios::binary) << bytes;
    }

    fs::path folder_;
    std::string before_;
};

TEST_F(UucpLock, NamesFollowTheDeviceUnderDev) {
    EXPECT_EQ(serial::detail::lock_file_name("/dev/ttyUSB7"), "LCK..ttyUSB7");
    EXPECT_EQ(serial::detail::lock_file_name("ttyS3"), "LCK..ttyS3");
    Pty pty;
    // "/dev/pts/5" leaves "5", so the expected name is LCK..pts_5, with the inner slash turned
    // into an underscore.
    const std::string number = pty.path().substr(std::string("/dev/pts/").size());
    EXPECT_EQ(serial::detail::lock_file_name(pty.path()), "LCK..pts_" + number);
    // Every name of a device shares its lock.
    fs::create_symlink(pty.path(), folder_ / "by-id");
    EXPECT_EQ(serial::detail::lock_file_name((folder_ / "by-id").string()),
              serial::detail::lock_file_name(pty.path()));
}

TEST_F(UucpLock, APortLockedByALiveProcessIsBusy) {
    for (const auto &bytes :
         {ascii_lock(getppid()), binary_lock(getppid()), std::to_string(getppid())}) {
        Pty pty;
        write_lock(pty, bytes);
        serial::CSerialPort port;
        port.configure(pty.path(), 9600, serial::ParityNone, 8, serial::StopOne, serial::FlowNone,
                       512);
        try {
            port.open();
            ADD_FAILURE() << "opened a locked port";
        } catch (const serial::PortError &e) {
            EXPECT_EQ(e.kind(), serial::ErrorKind::Busy);
            EXPECT_NE(std::string(e.what()).find(std::to_string(getppid())), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(port.is_open());
        EXPECT_EQ(kvat_test::file_text(lock_of(pty)), bytes)
            << "another program's lock is left as it is";
    }
}

TEST_F(UucpLock, AStaleLockGivesWayAndOursLastsWhileThePortIsOpen) {
    for (const auto &stale : {ascii_lock(dead_pid()), binary_lock(dead_pid()), std::string()}) {
        Pty pty;
        write_lock(pty, stale);
        serial::CSerialPort port;
        open_at_9600(port, pty.path());
        if (!stale.empty()) {
            EXPECT_EQ(kvat_test::file_text(lock_of(pty)), ascii_lock(getpid()));
        }
        port.close();
        // With a stale PID the lock became ours and close removes it. The empty file must survive
        // both open and close.
        EXPECT_EQ(fs::exists(lock_of(pty)), stale.empty()) << "a lock without a PID is not ours";
    }
}

TEST_F(UucpLock, APortOpensWithoutALockFolderItCanWrite) {
    fs::remove(folder_);
    Pty pty;
    serial::CSerialPort port;
    open_at_9600(port, pty.path());
    port.close();
    EXPECT_FALSE(fs::exists(folder_));
}

} // namespace
