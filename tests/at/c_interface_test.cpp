/*
 * Runs the C side's smoke check, then compares structure sizes and offsets as the C and C++
 * compilers compute them. The two arrays are matched by index alone, so a new entry needs the same
 * place in both and a larger KVAT_LAYOUT_FIELDS.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "at_protocol.h"
#include "c_layout.h"

TEST(CInterface, EngineIsUsableFromC) {
    // A nonzero result is the number of the step that failed in the C function.
    EXPECT_EQ(kvat_c_interface_smoke(), 0);
}

TEST(CInterface, CAndCppAgreeOnTheLayout) {
    size_t c[KVAT_LAYOUT_FIELDS];
    kvat_c_layout(c);
    const size_t cpp[KVAT_LAYOUT_FIELDS] = {
        sizeof(at_context),
        offsetof(at_context, rx_buffer),
        offsetof(at_context, encrypt),
        offsetof(at_context, write_fn),
        offsetof(at_context, event_fn),
        offsetof(at_context, event),
        offsetof(at_context, last_error),
        offsetof(at_context, rx_frame),
        offsetof(at_context, tx_frame),
        offsetof(at_writer_config, limit_number),
        offsetof(at_writer_config, reset_pin_ctrl),
        offsetof(at_broadcast_msg, length),
        offsetof(at_project_info, crc32),
        sizeof(at_offline_status),
        offsetof(at_context, wait_fn),
        offsetof(at_context, user),
        offsetof(at_context, options),
    };
    for (size_t i = 0; i < KVAT_LAYOUT_FIELDS; ++i) {
        EXPECT_EQ(c[i], cpp[i]) << "field " << i;
    }
    // The packed records' odd offsets, as the link has them.
    EXPECT_EQ(c[9], 54u);
    // Fixed numbers catch a change that both compilers would agree on.
    EXPECT_EQ(c[10], 69u);
    EXPECT_EQ(c[11], 5u);
    EXPECT_EQ(c[12], 5u);
}
