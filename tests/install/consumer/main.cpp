// A program outside the tree that links the installed kvat::at.
#include <cstdio>

#include "at_protocol.h"
#include "engine_from_c.h"

int main() {
    if (at_crc32("123456789", 9) != 0xCBF43926u) {
        std::puts("crc mismatch");
        return 1;
    }
    if (const int failed = consumer_transaction_from_c(); failed != 0) {
        std::printf("transaction step %d failed\n", failed);
        return 1;
    }
    std::puts("kvat consumer ok");
    return 0;
}
