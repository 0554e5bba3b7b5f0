/*
 * Reserves the standard streams first, ending with 2 if that fails, and only then runs the demo.
 */
#include "demo_main.hpp"
#include "standard_streams.hpp"

int main(int argc, char **) {
    if (!serial::reserve_standard_streams()) {
        return 2;
    }
    return demo_main(argc);
}
