// Interpreter exit for the inspection backends' entry points.
//
// A backend call holds Python objects in C++ frames while OpenCV, ONNX
// Runtime or an engine runs with the GIL released. When the interpreter
// exits, CPython ends a daemon thread that asks for the GIL back by
// unwinding it, and the unwind would release those objects without the GIL
// in a half torn-down interpreter: the exiting process crashes. So each
// module registers an atexit hook that closes its gate and waits (GIL
// released, at most a few seconds) for the calls in flight to return; a call
// that arrives after that parks its daemon thread for good, without the GIL,
// before it holds anything. atexit runs after the non-daemon threads are
// joined, so only daemon threads ever park.
#pragma once

#include "kit/kit.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace exitgate {

struct State {
    std::atomic<int> active{0};
    std::atomic<bool> closing{false};
};

// One per module: never destroyed, as daemon threads may still look at it.
inline State& state() {
    static State* s = new State;
    return *s;
}

inline thread_local int depth = 0;

// Counts a call in flight; a call arriving after the gate closed parks.
class Call {
public:
    Call() {
        State& s = state();
        s.active.fetch_add(1);
        if (s.closing.load() && depth == 0) {
            s.active.fetch_sub(1);
            PyEval_SaveThread();
            kit::freeze_thread();
        }
        ++depth;
    }
    ~Call() {
        --depth;
        state().active.fetch_sub(1);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
};

// Registers the module's atexit hook; call once from the module's init.
inline void install() {
    py::cpp_function hook([] {
        State& s = state();
        s.closing.store(true);
        kit::GilRelease released;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (s.active.load() > 0 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    kit::call("atexit", "register", hook);
}

// fn wrapped so that each call passes the gate; same signature for pybind11.
template <class R, class... A>
auto gated(R (*fn)(A...)) {
    return [fn](A... args) -> R {
        Call call;
        return fn(std::forward<A>(args)...);
    };
}

}  // namespace exitgate
