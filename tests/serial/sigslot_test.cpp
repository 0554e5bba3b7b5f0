/*
 * Checks the order in which a signal calls its slots, disconnection from either side, changes to
 * the slot list during an emission, and emission from several threads. Receivers append their
 * names to a shared log, so one comparison shows which slots ran and in what order. The log is
 * declared before the receivers that refer to it and so outlives them. The threaded test uses
 * counters instead, because the log has no lock of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sigslot.hpp"

namespace {

struct Receiver : sigslot::has_slots<> {
    // The log is kept by reference and has to outlive the receiver; the name is the receiver's
    // own.
    Receiver(std::vector<std::string> &log, std::string name) : log(log), name(std::move(name)) {}
    void slot() { log.push_back(name); }
    std::vector<std::string> &log;
    std::string name;
};

TEST(SigSlot, SlotsRunInConnectionOrderOnEveryEmit) {
    std::vector<std::string> log;
    Receiver a(log, "a"), b(log, "b"), c(log, "c");
    sigslot::signal0<> signal;
    // Connected as b, a, c, which is neither the order of construction nor that of the names, so
    // only connection order can give the expected log.
    signal.connect(&b, &Receiver::slot);
    signal.connect(&a, &Receiver::slot);
    signal.connect(&c, &Receiver::slot);
    signal.emit();
    signal();
    EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "c", "b", "a", "c"}));
}

TEST(SigSlot, DestroyingEitherSideDisconnects) {
    std::vector<std::string> log;
    Receiver stays(log, "stays");
    auto goes = std::make_unique<Receiver>(log, "goes");
    sigslot::signal0<> signal;
    signal.connect(goes.get(), &Receiver::slot);
    signal.connect(&stays, &Receiver::slot);
    goes.reset();
    EXPECT_EQ(signal.slot_count(), 1u);
    signal.emit();
    EXPECT_EQ(log, (std::vector<std::string>{"stays"}));

    // The other way round: the receiver forgets a signal that is gone, so its own destruction
    // does not reach back into freed memory.
    auto short_lived = std::make_unique<sigslot::signal0<>>();
    short_lived->connect(&stays, &Receiver::slot);
    // Counts the signals this receiver is connected to: the long-lived one and the short-lived
    // one.
    EXPECT_EQ(stays.sender_count(), 2u);
    short_lived.reset();
    EXPECT_EQ(stays.sender_count(), 1u);
    signal.disconnect(&stays);
    EXPECT_EQ(stays.sender_count(), 0u);
    EXPECT_EQ(signal.slot_count(), 0u);
}

// A slot that disconnects itself, or another slot, while the signal is walking its list.
TEST(SigSlot, DisconnectingDuringEmission) {
    std::vector<std::string> log;
    sigslot::signal0<> signal;
    // On its first call it removes itself and then the slot that comes next. The emission must
    // survive losing the entry it is on, skip "after", which it has not reached yet, and still get
    // to "last". The second emission finds just "before" and "last".
    struct Quitter : sigslot::has_slots<> {
        sigslot::signal0<> *signal = nullptr;
        has_slots<> *also = nullptr;
        int calls = 0;
        void slot() {
            ++calls;
            signal->disconnect(this);
            if (also != nullptr) {
                signal->disconnect(also);
            }
        }
    } quitter;
    Receiver before(log, "before"), after(log, "after"), last(log, "last");
    quitter.signal = &signal;
    quitter.also = &after;
    signal.connect(&before, &Receiver::slot);
    signal.connect(&quitter, &Quitter::slot);
    signal.connect(&after, &Receiver::slot);
    signal.connect(&last, &Receiver::slot);
    signal.emit();
    signal.emit();
    EXPECT_EQ(quitter.calls, 1);
    EXPECT_EQ(log, (std::vector<std::string>{"before", "last", "before", "last"}));
    EXPECT_EQ(signal.slot_count(), 2u);
}

// Emitting from several threads runs the slot on each emitting thread, never two at once.
TEST(SigSlot, OneSignalNeverRunsItsSlotTwiceAtOnce) {
    struct Counter : sigslot::has_slots<> {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        int calls = 0; // plain: the signal's lock is what keeps it consistent
        void slot() {
            // fetch_add returns the value from before, so anything but zero means another thread
            // is inside the slot right now.
            if (inside.fetch_add(1) != 0) {
                overlapped = true;
            }
            ++calls;
            // Giving up the processor while inside makes an overlap more likely to show if the
            // signal allowed one.
            std::this_thread::yield();
            inside.fetch_sub(1);
        }
    } counter;
    sigslot::signal0<> signal;
    signal.connect(&counter, &Counter::slot);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                signal.emit();
            }
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(counter.overlapped.load());
    // Four threads of 500 emissions each; a lost update of the plain counter would leave the sum
    // short.
    EXPECT_EQ(counter.calls, 2000);
}

} // namespace
