// The writers kvat-sim publishes for kvat's listing: only live ones of this user's, on a pty
// that exists, from a folder nobody else writes to.
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "sim_ports.hpp"

namespace {

namespace fs = std::filesystem;

// A pseudo-terminal whose path stays valid while the object lives, because it holds the master
// side open. No data passes through it; the tests need just a terminal that exists.
class Terminal {
public:
    Terminal() {
        int slave = -1;
        EXPECT_EQ(openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
        // ptsname returns a buffer that its next call may overwrite, so the name is copied at
        // once.
        path_ = ptsname(master_);
        close(slave);
    }
    ~Terminal() { close(master_); }
    const std::string &path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

class PublishedSimPorts : public ::testing::Test {
protected:
    PublishedSimPorts() {
        std::random_device random;
        // A random name keeps test runs at the same time apart.
        root_ = fs::temp_directory_path() / ("kvat-sim-ports-" + std::to_string(random()));
        fs::create_directory(root_);
    }
    ~PublishedSimPorts() override { fs::remove_all(root_); }

    // The fixture does not create this folder. The first SimPortPublication does, which also lets
    // a test check the permissions it is given.
    std::string folder() const { return (root_ / "kvat-sim").string(); }

    serial::SerialPortInfo port(const std::string &pty, const std::string &serial) const {
        serial::SerialPortInfo info;
        info.port_name = pty;
        info.serial_number = serial;
        info.description = "kvat-sim writer 0";
        return info;
    }

    // A description as a simulator writes it, but held by nobody unless the caller locks it.
    int write_description(const std::string &name, const std::string &pty,
                          long pid = getpid()) const {
        // The temporary stream is closed at the end of this statement, so the text is complete
        // before the file is opened for the caller. The folder has to exist by now, so a
        // publication must come first. The caller owns the returned descriptor.
        std::ofstream(folder() + "/" + name) << "port=" << pty << "\nserial=OLD\ndescription=x\n"
                                             << "process=" << pid << "\n";
        return open((folder() + "/" + name).c_str(), O_RDONLY);
    }

    fs::path root_;
};

TEST_F(PublishedSimPorts, ALiveWriterIsListedUntilItsPublicationEnds) {
    Terminal pty;
    auto published =
        std::make_unique<serial::SimPortPublication>(folder(), port(pty.path(), "KV-SIM-0"), "1-0");
    // Access for the owner alone, 0700.
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    const auto ports = serial::published_sim_ports(folder());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].port_name, pty.path());
    EXPECT_EQ(ports[0].serial_number, "KV-SIM-0");
    // port() sets neither vid nor pid, so both values are supplied on the way from publication to
    // listing.
    EXPECT_EQ(ports[0].vid, "0000");
    EXPECT_EQ(ports[0].pid, "4b56");
    EXPECT_TRUE(ports[0].simulated);

    published.reset();
    EXPECT_TRUE(serial::published_sim_ports(folder()).empty());
    EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(PublishedSimPorts, StaleForeignAndMissingWritersAreLeftOut) {
    Terminal pty;
    serial::SimPortPublication live(folder(), port(pty.path(), "LIVE"), "1-0");

    // Killed simulator: nobody holds the file.
    close(write_description("2-0.port", pty.path()));
    // Held, but its pty is gone or is no terminal.
    const int gone = write_description("3-0.port", "/dev/pts/999999");
    // This path exists but is an ordinary file, the live writer's own description.
    const int plain = write_description("4-0.port", folder() + "/1-0.port");
    // Held, but its process is no more.
    const int dead = write_description("5-0.port", pty.path(), 999999999);
    for (int fd : {gone, plain, dead}) {
        // The lock makes the file look held by a running simulator, so each of these has to be
        // left out for its own reason. It lasts until the descriptor is closed at the end of the
        // test.
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
    }
    // Another user's: possible to make only as root.
    int foreign = -1;
    // Without root this case is skipped; foreign stays -1 and the closing loop passes over it.
    if (geteuid() == 0) {
        foreign = write_description("6-0.port", pty.path());
        ASSERT_EQ(flock(foreign, LOCK_EX), 0);
        ASSERT_EQ(chown((folder() + "/6-0.port").c_str(), 65534, 65534), 0);
    }

    const auto ports = serial::published_sim_ports(folder());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].serial_number, "LIVE");

    // The next publication clears what killed simulators left, and only that.
    Terminal other;
    serial::SimPortPublication second(folder(), port(other.path(), "SECOND"), "7-0");
    EXPECT_FALSE(fs::exists(folder() + "/2-0.port"));
    // Its pty is gone, but the lock is still held, so clearing must not touch it.
    EXPECT_TRUE(fs::exists(folder() + "/3-0.port"));
    EXPECT_EQ(serial::published_sim_ports(folder()).size(), 2u);
    for (int fd : {gone, plain, dead, foreign}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

TEST_F(PublishedSimPorts, AFolderOthersMayWriteToListsNothing) {
    Terminal pty;
    serial::SimPortPublication live(folder(), port(pty.path(), "LIVE"), "1-0");
    // The entry was published properly while the folder was private; opening the folder to others
    // is enough to make the listing ignore it.
    fs::permissions(folder(), fs::perms::others_write, fs::perm_options::add);
    EXPECT_TRUE(serial::published_sim_ports(folder()).empty());
    // Nor does the simulator publish into it.
    EXPECT_THROW(serial::SimPortPublication(folder(), port(pty.path(), "X"), "2-0"),
                 std::runtime_error);
    // A folder that does not exist is an empty list, not an error.
    EXPECT_TRUE(serial::published_sim_ports((root_ / "missing").string()).empty());
}

TEST_F(PublishedSimPorts, FieldsThatWouldBreakTheFileAreRefused) {
    Terminal pty;
    // Descriptions are lines of key=value, so a line break in the serial number would add a second
    // port= line of the caller's choosing.
    EXPECT_THROW(serial::SimPortPublication(folder(), port(pty.path(), "A\nport=/dev/tty"), "1-0"),
                 std::invalid_argument);
    // The last argument becomes part of the file name, and "../1" would lead out of the folder.
    EXPECT_THROW(serial::SimPortPublication(folder(), port(pty.path(), "A"), "../1"),
                 std::invalid_argument);
}

TEST(SimPortFolder, RuntimeFolderOrAPerUserOneUnderTmp) {
    const char *saved = std::getenv("XDG_RUNTIME_DIR");
    // Copied because setenv may invalidate the pointer; afterwards saved only tells whether the
    // variable was set at all.
    const std::string kept = saved != nullptr ? saved : "";
    setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
    EXPECT_EQ(serial::sim_port_folder(), "/run/user/7/kvat-sim");
    // A relative path is not accepted, so the folder falls back to one under /tmp that carries the
    // user's number.
    setenv("XDG_RUNTIME_DIR", "relative", 1);
    EXPECT_EQ(serial::sim_port_folder(), "/tmp/kvat-sim-" + std::to_string(geteuid()));
    // A variable that was unset is removed again and not left behind as an empty one.
    if (saved != nullptr) {
        setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    } else {
        unsetenv("XDG_RUNTIME_DIR");
    }
}

} // namespace
