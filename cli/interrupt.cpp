#include "interrupt.hpp"

#include <csignal>

namespace kvat {

namespace {

#ifdef _WIN32
void on_stop(int) {
    interrupt_flag().store(true);
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}
#else
constexpr int k_stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void take(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocked open, read or write returns EINTR and the command sees the flag.
    action.sa_flags = 0;
    sigaction(signal, &action, nullptr);
}

void on_stop(int) {
    interrupt_flag().store(true);
    for (int signal : k_stop_signals) {
        take(signal, SIG_DFL);
    }
}
#endif

} // namespace

std::atomic<bool> &interrupt_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

CommandError interruption() {
    return CommandError(kExitInterrupted, "interrupted", "interrupted");
}

void throw_if_interrupted() {
    if (interrupt_flag().load()) {
        throw interruption();
    }
}

void install_interrupt_handlers() {
    // Made before the handlers, so that a handler never runs its initialisation.
    interrupt_flag().store(false);
#ifdef _WIN32
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
#else
    for (int signal : k_stop_signals) {
        struct sigaction inherited {};
        sigaction(signal, nullptr, &inherited);
        // A run under nohup keeps going when its terminal closes.
        if (signal == SIGHUP && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        take(signal, on_stop);
    }
    take(SIGPIPE, SIG_IGN);
#endif
}

} // namespace kvat
