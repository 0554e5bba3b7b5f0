/*
 * Each wrapper passes its arguments to one system call and returns the result with errno
 * untouched, so callers do their own EINTR retries and error handling; the table of wrappers
 * initialises the replaceable `sys`.
 */
#include "serial_sys.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace serial {
namespace {

int real_open(const char *path, int flags) {
    // No mode is passed, so flags must not include O_CREAT.
    return ::open(path, flags);
}
int real_close(int fd) {
    return ::close(fd);
}
ssize_t real_read(int fd, void *buffer, size_t count) {
    return ::read(fd, buffer, count);
}
ssize_t real_write(int fd, const void *data, size_t count) {
    return ::write(fd, data, count);
}
int real_poll(struct pollfd *fds, nfds_t count, int timeout_ms) {
    return ::poll(fds, count, timeout_ms);
}
int real_ioctl(int fd, unsigned long request, void *argument) {
    return ::ioctl(fd, request, argument);
}
int real_tcgetattr(int fd, struct termios *settings) {
    return ::tcgetattr(fd, settings);
}
int real_tcsetattr(int fd, int when, const struct termios *settings) {
    return ::tcsetattr(fd, when, settings);
}
int real_flock(int fd, int operation) {
    return ::flock(fd, operation);
}
int real_pipe(int fds[2]) {
    // Wake bytes are never drained; non-blocking keeps a wake from hanging once the pipe is full.
    return ::pipe2(fds, O_CLOEXEC | O_NONBLOCK);
}
int real_stat(const char *path, struct stat *info) {
    return ::stat(path, info);
}

// Filled by position, in SysCalls order; all signatures differ, so swapped entries fail to
// compile.
constexpr SysCalls k_real{real_open,  real_close, real_read,      real_write,
                          real_poll,  real_ioctl, real_tcgetattr, real_tcsetattr,
                          real_flock, real_pipe,  real_stat};

} // namespace

// Copies the constant table, so replacements made in `sys` never show here.
SysCalls real_sys_calls() {
    return k_real;
}

// Constant-initialised, so ports opened by static constructors already see the real calls.
constinit SysCalls sys = k_real;

} // namespace serial
