// Runs a piece of clean-up when a scope is left, unless the scope reached the
// point where what it made is kept: the undo of a creation sequence that has
// no owner object of its own.
#pragma once

#include <utility>

namespace krt {

template <class Undo>
class ScopeExit {
public:
    explicit ScopeExit(Undo undo) : undo_(std::move(undo)) {}
    ~ScopeExit() {
        if (armed_) undo_();
    }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

    // Everything is kept: the clean-up does not run.
    void release() { armed_ = false; }

private:
    Undo undo_;
    bool armed_ = true;
};

}  // namespace krt
