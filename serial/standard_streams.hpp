// Descriptors 0, 1 and 2 taken before a program opens anything: a shell that started it with a
// standard stream closed would otherwise hand that number to the next open, and a port opened as
// descriptor 1 gets the program's output, a log opened as 2 its messages.
#pragma once

namespace serial {

// Opens /dev/null on each of descriptors 0 to 2 that is closed: for reading only, so that
// output to a stream the shell closed still fails as before instead of vanishing. False when
// /dev/null cannot be opened. Does nothing on Windows, whose handles are not reused that way.
bool reserve_standard_streams();

} // namespace serial
