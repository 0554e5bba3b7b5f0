#include "log.h"

#include <cstdarg>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

namespace {
// The C runtime's text mode would turn each "\r\n" of the console text into "\r\r\n".
[[maybe_unused]] const int stdout_binary = _setmode(_fileno(stdout), _O_BINARY);
} // namespace
#endif

int32_t log_printf(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int written = std::vprintf(format, args);
    va_end(args);
    // No buffering of our own: the serial host's monitor thread writes to the same stream.
    if (std::fflush(stdout) != 0) {
        return -1;
    }
    return written;
}

void print_banner() {
    const char *tag = log_tags[LOG_INFO];
    log_printf("%s\t\tKelvrano open communication interface\r\n", tag);
    log_printf("%s\r\n", tag);
    log_printf("%sThe Kelvrano AT open interface allows you to control Kelvrano behavior, "
               "implement \r\n",
               tag);
    log_printf("%shighly flexible personalized and customized requirements, native hardware "
               "support, and  \r\n",
               tag);
    log_printf("%scross-platform.For more information, visit: \r\n", tag);
    log_printf("%shttps://docs.kelvrano.example/at\r\n", tag);
    log_printf("%s\r\n", tag);
    log_printf("%sKelvrano Systems\r\n", tag);
    log_printf("%sTechnical support: support@kelvrano.example\r\n", tag);
    log_printf("%shttps://www.kelvrano.example https://shop.kelvrano.example\r\n", tag);
    log_printf("%s\r\n", tag);
}
