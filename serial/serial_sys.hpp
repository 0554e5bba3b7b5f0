// The one seam between the POSIX backend and the operating system. Every system call the backend
// makes goes through `serial::sys`, so that tests can make a call fail, return short or be
// interrupted. The entries start as the real calls; pipe creates a close-on-exec, non-blocking
// pipe. Any entry may run on a port's monitor thread or a writer's thread: the monitor polls,
// reads and ioctls, and a close from a notification handler, or the last user of a closed
// device, wakes, releases and closes through write, ioctl, flock and close. So replace entries
// only while no port is open and no monitor is still ending (before the first open, after the
// last close on a thread other than the monitor), and put the real calls back with
// real_sys_calls().
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <termios.h>

namespace serial {

struct SysCalls {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    ssize_t (*read)(int fd, void *buffer, size_t count);
    ssize_t (*write)(int fd, const void *data, size_t count);
    int (*poll)(struct pollfd *fds, nfds_t count, int timeout_ms);
    int (*ioctl)(int fd, unsigned long request, void *argument);
    int (*tcgetattr)(int fd, struct termios *settings);
    int (*tcsetattr)(int fd, int when, const struct termios *settings);
    int (*flock)(int fd, int operation);
    int (*pipe)(int fds[2]);
    int (*stat)(const char *path, struct stat *info);
};

SysCalls real_sys_calls();

extern SysCalls sys;

} // namespace serial
