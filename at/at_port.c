/*
 * The engine's port layer. Kept alone in its translation unit so that a test or fuzz program can
 * link its own clock and sleep in place of these; plain C, so that a C program links the engine
 * without a C++ runtime.
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L
#endif

#include "at_protocol.h"

#ifdef _WIN32
#include <stdlib.h>
#include <windows.h>

#include <timeapi.h>
#else
#include <errno.h>
#include <time.h>
#endif

uint32_t at_port_crc32(const void *data, int32_t len) {
    return at_crc32(data, len);
}

#ifdef _WIN32

static void end_fine_timer(void) {
    timeEndPeriod(1);
}

/*
 * Windows rounds sleeps up to its timer tick, 15.6 ms unless asked otherwise; the reply poll's
 * 1 ms sleeps would each take a whole tick. Asked once, given back at exit.
 */
static void ask_fine_timer(void) {
    static volatile LONG asked = 0;
    if (InterlockedCompareExchange(&asked, 1, 0) == 0) {
        timeBeginPeriod(1);
        atexit(end_fine_timer);
    }
}

void at_port_sleep(uint32_t ms) {
    ask_fine_timer();
    Sleep(ms);
}

uint32_t at_port_clock(void) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    /* Wraps after 49 days; callers only take unsigned differences. */
    return (uint32_t)((uint64_t)now.QuadPart * 1000u / (uint64_t)frequency.QuadPart);
}

#else

void at_port_sleep(uint32_t ms) {
    struct timespec left;
    left.tv_sec = (time_t)(ms / 1000u);
    left.tv_nsec = (long)(ms % 1000u) * 1000000L;
    /* A signal cuts the sleep short; the rest is slept. */
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

uint32_t at_port_clock(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    /* Wraps after 49 days; callers only take unsigned differences. */
    return (uint32_t)((uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u);
}

#endif
