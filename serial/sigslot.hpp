// Minimal signal/slot classes: a zero-argument signal that calls member slots of objects derived
// from has_slots. Connections are dropped from both ends when either side is destroyed.
//
// Lock order is always signal before slot holder, and neither end holds its own lock while it
// calls into the other's disconnect, so connecting, disconnecting and emitting from different
// threads cannot deadlock. Destroying the two ends of one connection at the same time on two
// threads is not supported.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <vector>

namespace sigslot {

// Locking policy: one mutex per object. Recursive, so that a slot may connect or disconnect the
// signal that is calling it.
class multi_threaded_local {
public:
    multi_threaded_local() = default;
    multi_threaded_local(const multi_threaded_local &) {}
    multi_threaded_local &operator=(const multi_threaded_local &) { return *this; }
    virtual ~multi_threaded_local() = default;
    virtual void lock() { mutex_.lock(); }
    virtual void unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

template <class Policy> class has_slots;

template <class Policy> class signal_base : public Policy {
public:
    // Called by a slot holder that is going away; drops its connections without calling back.
    virtual void slot_disconnect(has_slots<Policy> *slot) = 0;
};

// Base of every object with slots; disconnects all its signals when destroyed. A derived class
// whose slots could still be running on another thread must stop that source in its own
// destructor: this base runs only after the derived members are gone.
template <class Policy = multi_threaded_local> class has_slots : public Policy {
public:
    has_slots() = default;
    has_slots(const has_slots &) = delete;
    has_slots &operator=(const has_slots &) = delete;
    ~has_slots() override { disconnect_all(); }

    void signal_connect(signal_base<Policy> *sender) {
        std::lock_guard guard(*this);
        senders_.insert(sender);
    }
    void signal_disconnect(signal_base<Policy> *sender) {
        std::lock_guard guard(*this);
        senders_.erase(sender);
    }
    // Returns once no connected signal is calling a slot of this object any more.
    void disconnect_all() {
        std::set<signal_base<Policy> *> senders;
        {
            std::lock_guard guard(*this);
            senders.swap(senders_);
        }
        for (auto *sender : senders) {
            sender->slot_disconnect(this);
        }
    }
    std::size_t sender_count() {
        std::lock_guard guard(*this);
        return senders_.size();
    }

private:
    std::set<signal_base<Policy> *> senders_;
};

// A zero-argument signal. emit() calls the connected slots synchronously on the emitting
// thread, in connection order, holding the signal's own lock, so one signal never runs its
// slots twice at the same time. A slot must not throw, and must not destroy the signal that is
// calling it (emit still holds its lock and walks its slots when the slot returns); destroying
// the slot's own object or disconnecting is allowed.
template <class Policy = multi_threaded_local> class signal0 : public signal_base<Policy> {
public:
    signal0() = default;
    signal0(const signal0 &) = delete;
    signal0 &operator=(const signal0 &) = delete;
    ~signal0() override { disconnect_all(); }

    template <class Object> void connect(Object *object, void (Object::*method)()) {
        std::lock_guard guard(*this);
        slots_.push_back(connection{object, [object, method] { (object->*method)(); }});
        object->signal_connect(this);
    }

    void disconnect(has_slots<Policy> *object) {
        std::lock_guard guard(*this);
        remove(object);
        object->signal_disconnect(this);
    }

    void disconnect_all() {
        std::vector<has_slots<Policy> *> objects;
        {
            std::lock_guard guard(*this);
            for (auto &slot : slots_) {
                if (slot.object != nullptr) {
                    objects.push_back(slot.object);
                }
            }
            remove_if([](const connection &) { return true; });
        }
        for (auto *object : objects) {
            object->signal_disconnect(this);
        }
    }

    void emit() {
        std::lock_guard guard(*this);
        emission scope(*this);
        // Slots connected during the emission are appended and run in this emission too; slots
        // disconnected during it are only marked, so the walk stays valid.
        for (auto it = slots_.begin(); it != slots_.end(); ++it) {
            if (it->object != nullptr) {
                it->call();
            }
        }
    }
    void operator()() { emit(); }

    void slot_disconnect(has_slots<Policy> *object) override {
        std::lock_guard guard(*this);
        remove(object);
    }

    std::size_t slot_count() {
        std::lock_guard guard(*this);
        return static_cast<std::size_t>(std::count_if(
            slots_.begin(), slots_.end(), [](const connection &c) { return c.object != nullptr; }));
    }

private:
    struct connection {
        has_slots<Policy> *object; // null once disconnected during an emission
        std::function<void()> call;
    };

    struct emission {
        explicit emission(signal0 &s) : signal(s) { ++signal.emitting_; }
        ~emission() {
            if (--signal.emitting_ == 0) {
                signal.slots_.remove_if([](const connection &c) { return c.object == nullptr; });
            }
        }
        emission(const emission &) = delete;
        emission &operator=(const emission &) = delete;
        signal0 &signal;
    };

    template <class Pred> void remove_if(Pred pred) {
        if (emitting_ == 0) {
            slots_.remove_if(pred);
            return;
        }
        for (auto &slot : slots_) {
            if (pred(slot)) {
                slot.object = nullptr;
            }
        }
    }
    void remove(has_slots<Policy> *object) {
        remove_if([object](const connection &c) { return c.object == object; });
    }

    std::list<connection> slots_;
    int emitting_ = 0; // nesting depth of emit() on the thread holding the lock
};

} // namespace sigslot
