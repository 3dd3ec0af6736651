// Keeps the GenTL producers' harmless native chatter ("GenTL producer does
// not implement DSGetNumFlows" ...) off the error stream.
//
// Native code writes those lines straight to descriptor 2, where no logger
// level reaches them, so the guard points the descriptor at an anonymous
// temporary file while the block runs, then writes back every captured line
// that is neither chatter nor blank. The capture is written back on every
// way out, a raising block included: the producer's own error text is
// exactly what a failed open needs to show.
//
// The descriptor is process-wide: guards of different threads are
// serialised by one re-entrant lock (nested guards of one thread restore in
// turn what they found).
#include "kit/kit.hpp"

#include <mutex>

namespace {

constexpr const char* MODULE = "oxbel.io.camera.mutestd";

std::recursive_mutex guard_lock;

// The recursive mutex is taken without ever blocking while holding the GIL:
// the thread that holds it may need the GIL to finish its block.
void lock_guard_released() {
    if (guard_lock.try_lock()) return;
    kit::GilRelease released;
    guard_lock.lock();
}

// The guard's file and stream calls wait in the operating system, and the
// stream's own code runs Python: drivers list and open cameras on worker
// threads, so the exiting interpreter may stop a daemon thread inside any of
// them, and each goes through the exit-safe path.
template <class... Args>
py::object blocking(py::handle obj, const char* name, Args&&... args) {
    return kit::call_blocking(obj.attr(name), std::forward<Args>(args)...);
}

bool is_value_or_os_error(const py::error_already_set& error) {
    return error.matches(PyExc_ValueError) || error.matches(PyExc_OSError);
}

// Runs `fn`; a ValueError or OSError is dropped, anything else propagates.
template <class F>
void ignoring_io_errors(F&& fn) {
    try {
        fn();
    } catch (py::error_already_set& error) {
        if (!is_value_or_os_error(error)) throw;
    }
}

class ChatterGuard {
public:
    py::object enter() {
        if (entered_) kit::raise(PyExc_RuntimeError, "quiet_gentl_chatter: a guard is entered only once");
        entered_ = true;

        py::object stream;
        py::object fd_obj;
        try {
            stream = kit::attr("sys", "stderr");
            fd_obj = blocking(stream, "fileno");
        } catch (py::error_already_set& error) {
            // No error stream, an in-memory one or a closed one: run unguarded.
            if (error.matches(PyExc_AttributeError) || is_value_or_os_error(error)) return py::none();
            throw;
        }
        if (fd_obj.is_none()) return py::none();
        long long fd = kit::to_int(fd_obj);
        if (fd < 0) return py::none();

        lock_guard_released();
        locked_ = true;
        py::object os = kit::import("os");
        try {
            saved_ = blocking(os, "dup", fd);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) {
                unlock();
                throw;
            }
            unlock();
            return py::none();
        }
        try {
            captured_ = kit::call_blocking(kit::attr("tempfile", "TemporaryFile"), "w+b");
        } catch (py::error_already_set&) {
            // Nothing is redirected yet; the duplicate would only leak.
            kit::quietly([&] { blocking(os, "close", saved_); });
            saved_ = py::object();
            unlock();
            throw;
        }
        stream_ = stream;
        fd_ = fd;
        try {
            blocking(stream, "flush");
            blocking(os, "dup2", blocking(captured_, "fileno"), fd);
        } catch (py::error_already_set&) {
            // The block does not run; whatever reached the capture goes back out.
            finish(false, true);
            throw;
        }
        redirected_ = true;
        return py::none();
    }

    bool exit(py::object type, py::object value, py::object traceback) {
        if (!locked_) return false;
        bool block_raised = !value.is_none();
        finish(redirected_, block_raised);
        return false;
    }

private:
    void unlock() {
        if (locked_) {
            locked_ = false;
            guard_lock.unlock();
        }
    }

    // Puts the descriptor back, reads and removes the capture and writes the
    // kept lines back. With an error in flight (`quiet`), no ordinary failure
    // here may replace it: the caller must see what the block raised.
    void finish(bool restore, bool quiet) {
        std::unique_ptr<py::error_already_set> first;
        auto step = [&](auto&& fn) {
            try {
                fn();
            } catch (py::error_already_set& error) {
                if (!first) first = std::make_unique<py::error_already_set>(std::move(error));
            }
        };
        py::object os = kit::import("os");
        if (restore) {
            step([&] { ignoring_io_errors([&] { blocking(stream_, "flush"); }); });
            step([&] { blocking(os, "dup2", saved_, fd_); });
        }
        bool saved_closed = false;
        step([&] {
            blocking(os, "close", saved_);
            saved_closed = true;
        });
        py::object text = py::str("");
        if (saved_closed) {
            ignoring_io_errors([&] {
                blocking(captured_, "seek", 0);
                py::object data = blocking(captured_, "read");
                text = data.attr("decode")("utf-8", "replace");
            });
        }
        step([&] { blocking(captured_, "close"); });
        captured_ = py::object();
        saved_ = py::object();
        stream_ = py::object();
        redirected_ = false;

        // The descriptor is back where it was (or restoring failed and that
        // error goes out); the write-back goes to the real destination.
        if (saved_closed) {
            try {
                write_back(text);
            } catch (py::error_already_set& error) {
                if (!quiet || !kit::is_ordinary(error)) {
                    if (!first) first = std::make_unique<py::error_already_set>(std::move(error));
                }
            }
        }
        // Held over the write-back too: another thread's guard must not
        // capture this one's kept lines.
        unlock();
        if (first && !quiet) throw std::move(*first);
        if (first && quiet && !kit::is_ordinary(*first)) throw std::move(*first);
    }

    static void write_back(py::handle text) {
        py::object benign = kit::attr(MODULE, "BENIGN");
        py::list kept;
        for (py::handle line : text.attr("splitlines")()) {
            if (!py::bool_(line.attr("strip")())) continue;
            if (!benign.attr("match")(line).is_none()) continue;
            kept.append(line);
        }
        if (py::len(kept) == 0) return;
        py::object stream = kit::attr("sys", "stderr");
        blocking(stream, "write", py::str("\n").attr("join")(kept) + py::str("\n"));
        blocking(stream, "flush");
    }

    bool entered_ = false;
    bool locked_ = false;
    bool redirected_ = false;
    long long fd_ = -1;
    py::object stream_;
    py::object saved_;
    py::object captured_;
};

}  // namespace

PYBIND11_MODULE(mutestd, m) {
    m.doc() = "Holds back the GenTL producers' native chatter on the error stream and writes the rest back.";
    m.attr("BENIGN") = kit::attr("re", "compile")(R"(^GenTL producer does not implement \w+\s*$)");
    py::class_<ChatterGuard>(m, "_ChatterGuard")
        .def("__enter__", &ChatterGuard::enter)
        .def("__exit__", &ChatterGuard::exit);
    kit::def(m, 
        "quiet_gentl_chatter", [] { return ChatterGuard(); },
        "A guard: while it is active, descriptor 2 goes to a temporary file; afterwards every captured line "
        "that is neither blank nor known producer chatter is written back to sys.stderr.");
}
