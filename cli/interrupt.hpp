// How kvat is told to stop: Ctrl-C, SIGTERM from a service manager or SIGHUP from a closed
// terminal set one flag; every wait and every step polls it, so the command ends between
// requests with the writer's rate put back.
#pragma once

#include <atomic>

#include "errors.hpp"

namespace kvat {

std::atomic<bool> &interrupt_flag();

// The failure of a command that was stopped, exit 130.
CommandError interruption();

// Throws the interruption (exit 130) once a stop was asked for.
void throw_if_interrupted();

// The first SIGINT, SIGTERM or SIGHUP sets the flag and interrupts a blocking call (a FIFO that
// nobody opens), a second one ends the program at once. SIGPIPE is ignored: output to a reader
// that went away fails as an output error instead of killing kvat with the writer left at the
// work rate.
void install_interrupt_handlers();

} // namespace kvat
