// "Is my owner still here and still current?" — checked after every wait before touching state.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>

namespace vostel::async {

// A counter an owner bumps whenever earlier work must stop applying its results.
class Generation {
public:
    std::uint64_t current() const { return _value; }
    std::uint64_t next() { return ++_value; }

private:
    std::uint64_t _value = 0;
};

class OwnerGuard {
public:
    // Takes a new generation: work started earlier is no longer current.
    static OwnerGuard take(const QObject* owner, Generation& generation) {
        return OwnerGuard(owner, &generation, generation.next());
    }
    // Watches the present generation without invalidating earlier work.
    static OwnerGuard watch(const QObject* owner, const Generation& generation) {
        return OwnerGuard(owner, &generation, generation.current());
    }

    bool alive() const { return !_owner.isNull(); }
    // The generation is read only while the owner (which holds it) is alive.
    bool current() const { return alive() && _generation->current() == _taken; }
    std::uint64_t taken() const { return _taken; }

private:
    OwnerGuard(const QObject* owner, const Generation* generation, std::uint64_t taken)
        : _owner(owner), _generation(generation), _taken(taken) {}
    QPointer<const QObject> _owner;
    const Generation* _generation;
    std::uint64_t _taken;
};

} // namespace vostel::async
