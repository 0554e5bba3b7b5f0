// Minimal signal/slot classes: a zero-argument signal that calls member slots of objects derived
// from has_slots. Connections are dropped from both ends when either side is destroyed.
#pragma once

#include <algorithm>
#include <functional>
#include <list>
#include <mutex>
#include <set>

namespace sigslot {

// Locking policy: one mutex per object.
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
    virtual void slot_disconnect(has_slots<Policy> *slot) = 0;
};

// Base of every object with slots; disconnects all its signals when destroyed.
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

private:
    std::set<signal_base<Policy> *> senders_;
};

// A zero-argument signal. emit() calls the connected slots synchronously on the emitting
// thread, in connection order, holding the signal's own lock.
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
        std::list<connection> slots;
        {
            std::lock_guard guard(*this);
            slots.swap(slots_);
        }
        for (auto &slot : slots) {
            slot.object->signal_disconnect(this);
        }
    }

    void emit() {
        std::lock_guard guard(*this);
        for (auto &slot : slots_) {
            slot.call();
        }
    }
    void operator()() { emit(); }

    void slot_disconnect(has_slots<Policy> *object) override {
        std::lock_guard guard(*this);
        remove(object);
    }

private:
    struct connection {
        has_slots<Policy> *object;
        std::function<void()> call;
    };
    void remove(has_slots<Policy> *object) {
        slots_.remove_if([object](const connection &c) { return c.object == object; });
    }
    std::list<connection> slots_;
};

} // namespace sigslot
