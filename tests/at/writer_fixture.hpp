// A context served by the scripted writer on its own thread, as a serial monitor would.
#pragma once

#include <gtest/gtest.h>

#include "at_engine.h"
#include "scripted_writer.hpp"

namespace kvat_test {

// A last error no outcome produces, to tell "unchanged" apart from every written value.
constexpr uint32_t unchanged_error = 0xDEADBEEF;

class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(at_init(&ctx, 0, ScriptedWriter::write, nullptr));
        at_set_error(&ctx, unchanged_error);
    }

    // Every request gets the same answer.
    void answer_all(Reply reply) {
        writer.set_responder([reply](const Request &) { return reply; });
    }
    void answer_with(Responder responder) { writer.set_responder(std::move(responder)); }

    at_context ctx{};
    ScriptedWriter writer{&ctx};
};

} // namespace kvat_test
