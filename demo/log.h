// Console output: printf-style messages with a level prefix from log_tags.
#pragma once

#include <cstdint>

enum log_level { LOG_NONE = 0, LOG_INFO = 1, LOG_DEBUG = 2, LOG_WARN = 3, LOG_ERROR = 4 };

// Constant level prefixes; every non-empty one is exactly eight characters.
inline constexpr const char *log_tags[] = {"", "[Info ]:", "[Debug]:", "[Warn ]:", "[Error]:"};

// Formats like printf and writes to standard output; the count written, negative on error.
int32_t log_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

void print_banner();
