// The bounded frame queue between frame acquisition and inspection.
//
// When inspection falls behind the trigger rate, frames must not pile up: a
// full queue drops its oldest frame, refuses the new one, or makes the
// producer wait, and every dropped frame is counted for the engine's alarm.
//
// The queue's condition variable (`_lock`) is native so that producers and
// consumers hand frames over without running Python code for the locking,
// while the items stay in a real deque (`_dq`), stored and handed out as they
// came. Two rules keep the GIL and the native locks from ever deadlocking:
// a thread holding the GIL never blocks on a native lock without releasing
// the GIL first, and no thread waits for the GIL while it holds the internal
// mutex `m_`.
#include "kit/kit.hpp"
#include "kit/processors.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>

namespace {

const kit::Logger logger("oxbel.backpressure");

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Longer waits than this count as waits without a limit; it keeps the
// deadline arithmetic far from overflow.
constexpr double LONGEST_TIMED_WAIT_S = 1e9;

// The thread that runs the host's signal handlers.
unsigned long main_thread_ident = 0;

Deadline deadline_after(double seconds) {
    if (!(seconds < LONGEST_TIMED_WAIT_S)) return std::nullopt;
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// A condition variable with its (reentrant) lock, like the host's
// threading.Condition: acquire/release, wait, notify one or all. Waiters are
// woken in the order they began to wait, and only notified ones report true.
//
// The lock's owner and depth are written only by threads that hold the GIL,
// so taking a free lock costs no atomic read-modify-write at all. Threads
// that have released the GIL (contenders for the lock, waiters for a
// notification) meet the others under `m_`, which is never held while
// Python runs or while the GIL is awaited.
//
// Handing a frame from one thread to the other is bounded by how fast the
// GIL and the notification travel between them, not by the queue's own work.
// A waiter therefore spins briefly before it sleeps, and a notified waiter
// spins briefly until the thread that holds the GIL parks itself, so that a
// steady producer and consumer pass the GIL to each other without a trip
// through the kernel each time. Both spins are short and bounded; on a
// single processor there is no spinning at all.
class Monitor {
public:
    bool acquire(bool blocking, double timeout_s) {
        auto me = std::this_thread::get_id();
        Deadline deadline;
        bool timed = blocking && timeout_s >= 0;
        if (timed) deadline = deadline_after(timeout_s);
        for (;;) {
            if (depth_ == 0) {
                owner_ = me;
                depth_ = 1;
                free_.store(false);
                return true;
            }
            if (owner_ == me) {
                ++depth_;
                return true;
            }
            if (!blocking) return false;
            bool freed;
            PyThreadState* state = PyEval_SaveThread();
            {
                std::unique_lock<std::mutex> lk(m_);
                ++contenders_;
                auto pred = [this] { return free_.load(); };
                freed = deadline ? freed_.wait_until(lk, *deadline, pred) : (freed_.wait(lk, pred), true);
                --contenders_;
            }
            kit::regain_gil(state);
            // Another thread may have taken the lock first; the loop looks again.
            if (!freed && depth_ != 0) return false;
        }
    }

    // For kit::Held.
    void lock() { acquire(true, -1); }
    void unlock() { release(); }

    void release() {
        if (!owned_by_caller()) kit::raise(PyExc_RuntimeError, "cannot release un-acquired lock");
        if (--depth_ == 0) give_up();
    }

    // Gives the lock up, waits for a notification (at most `timeout_s`; none
    // waits without a limit, zero or less does not wait), takes the lock back
    // at its former depth and tells whether it was notified.
    bool wait(std::optional<double> timeout_s) {
        if (!owned_by_caller()) kit::raise(PyExc_RuntimeError, "cannot wait on un-acquired lock");
        Waiter waiter;
        bool waits = !timeout_s || *timeout_s > 0;
        Deadline deadline = waits && timeout_s ? deadline_after(*timeout_s) : std::nullopt;
        if (waits) {
            // Listed while the lock is still ours, so no notify can slip in unseen.
            auto lk = lock_shared();
            waiters_.push_back(&waiter);
            waiting_.fetch_add(1);
        }
        unsigned long saved = depth_;
        depth_ = 0;
        give_up();
        bool interrupted = false;
        if (waits) {
            // Only the main thread runs signal handlers; it wakes now and then
            // to run them, so Ctrl-C does not wait for the end of the wait.
            bool signals = PyThread_get_thread_ident() == main_thread_ident;
            PyThreadState* state = PyEval_SaveThread();
            parked_.fetch_add(1);
            bool notified = spin([&] { return waiter.notified.load(std::memory_order_acquire); }, deadline);
            {
                // Taken even after a spin that saw the notification: the
                // notifier signals the waiter under m_, so the waiter must not
                // leave (and free itself) before the notifier lets go.
                std::unique_lock<std::mutex> lk(m_);
                if (!notified) {
                    auto pred = [&waiter] { return waiter.notified.load(std::memory_order_relaxed); };
                    if (!signals) {
                        notified = deadline ? waiter.cv.wait_until(lk, *deadline, pred) : (waiter.cv.wait(lk, pred), true);
                    } else {
                        for (;;) {
                            auto until = Clock::now() + SIGNAL_SLICE;
                            bool last = deadline && *deadline <= until;
                            notified = waiter.cv.wait_until(lk, last ? *deadline : until, pred);
                            if (notified || last) break;
                            // Still listed: a notify meanwhile is seen below.
                            lk.unlock();
                            kit::regain_gil(state);
                            interrupted = PyErr_CheckSignals() != 0;  // the error stays set until thrown
                            state = PyEval_SaveThread();
                            lk.lock();
                            if (interrupted) {
                                notified = pred();
                                break;
                            }
                        }
                    }
                    if (!notified) {
                        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
                        waiting_.fetch_sub(1);
                    }
                }
            }
            parked_.fetch_sub(1);
            // The thread that notified us most likely holds the GIL and is
            // about to park; meeting it there spares a sleep on the GIL.
            if (notified) spin([this] { return parked_.load(std::memory_order_relaxed) > 0; }, std::nullopt);
            kit::regain_gil(state);
        }
        acquire(true, -1);
        depth_ = saved;
        // A wait on the main thread must not swallow Ctrl-C; the lock is
        // held again here, as the caller expects when the error leaves.
        if (interrupted || PyErr_CheckSignals() != 0) throw py::error_already_set();
        return waiter.notified.load();
    }

    void notify(long long n) {
        if (!owned_by_caller()) kit::raise(PyExc_RuntimeError, "cannot notify on un-acquired lock");
        if (waiting_.load() == 0) return;
        auto lk = lock_shared();
        // A waiter lives on its own stack until it has m_ back, so it is
        // signalled while m_ is held.
        while (n-- > 0 && !waiters_.empty()) {
            Waiter* waiter = waiters_.front();
            waiters_.pop_front();
            waiting_.fetch_sub(1);
            waiter->notified.store(true, std::memory_order_release);
            waiter->cv.notify_one();
        }
    }

    void notify_all() { notify(std::numeric_limits<long long>::max()); }

private:
    struct Waiter {
        std::condition_variable cv;
        std::atomic<bool> notified{false};
    };

    bool owned_by_caller() const { return depth_ > 0 && owner_ == std::this_thread::get_id(); }

    void give_up() {
        owner_ = std::thread::id();
        free_.store(true);
        if (contenders_.load() == 0) return;
        auto lk = lock_shared();
        freed_.notify_all();
    }

    // m_, taken by a thread that holds the GIL. When it is busy the GIL is
    // let go meanwhile, and m_ is not held while the GIL is awaited.
    std::unique_lock<std::mutex> lock_shared() {
        std::unique_lock<std::mutex> lk(m_, std::try_to_lock);
        while (!lk.owns_lock()) {
            PyThreadState* state = PyEval_SaveThread();
            { std::lock_guard<std::mutex> turn(m_); }
            kit::regain_gil(state);
            lk.try_lock();
        }
        return lk;
    }

    // Polls `done` without the GIL for a few tens of microseconds at most.
    template <class Done>
    static bool spin(Done done, const Deadline& deadline) {
        static const bool worthwhile = kit::usable_processors() > 1;
        if (!worthwhile) return done();
        auto until = Clock::now() + SPIN;
        if (deadline && *deadline < until) until = *deadline;
        for (unsigned i = 0;; ++i) {
            if (done()) return true;
            if ((i & 63) == 63 && Clock::now() >= until) return done();
            relax();
        }
    }

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    static constexpr auto SPIN = std::chrono::microseconds(50);
    static constexpr auto SIGNAL_SLICE = std::chrono::milliseconds(50);

    // Owned by the thread holding the GIL.
    std::thread::id owner_;
    unsigned long depth_ = 0;

    // Shared with threads that have released the GIL.
    std::atomic<bool> free_{true};
    std::atomic<unsigned> contenders_{0};
    std::atomic<unsigned> waiting_{0};
    std::atomic<unsigned> parked_{0};
    std::mutex m_;  // guards waiters_ and the sleeps on freed_ and on each waiter's cv
    std::condition_variable freed_;
    std::deque<Waiter*> waiters_;
};

const kit::Name name_append("append"), name_popleft("popleft"), name_is_enabled_for("isEnabledFor"),
    text_drop_oldest("drop_oldest"), text_drop_newest("drop_newest");

// None waits without a limit; otherwise a real number of seconds.
std::optional<double> timeout_of(py::handle value) {
    if (value.is_none()) return std::nullopt;
    double seconds = PyFloat_AsDouble(value.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return seconds;
}

struct Queue {
    long long max = 1;
    py::object max_value;  // the capacity as given, converted: beyond long long it no longer fits `max`
    py::object policy;
    py::object dq;
    py::object lock;  // the Monitor, as the Python object that owns it
    Monitor* monitor = nullptr;
    std::atomic<long long> dropped{0};
    bool closed = false;

    Queue(py::object max_queue, py::object policy_) : policy(std::move(policy_)) {
        int overflow = 0;
        py::int_ converted = py::int_(max_queue);
        long long wanted = PyLong_AsLongLongAndOverflow(converted.ptr(), &overflow);
        if (wanted == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow > 0) wanted = std::numeric_limits<long long>::max();
        max = overflow < 0 || wanted < 1 ? 1 : wanted;
        max_value = overflow > 0 ? py::object(converted) : py::object(py::int_(max));
        dq = kit::attr("collections", "deque")();
        lock = py::cast(std::make_shared<Monitor>());
        monitor = lock.cast<Monitor*>();
    }

    Py_ssize_t size() const {
        Py_ssize_t n = PyObject_Size(dq.ptr());
        if (n < 0) throw py::error_already_set();
        return n;
    }
    bool full() const { return size() >= max; }

    void call(PyObject* method, PyObject* arg = nullptr) {
        PyObject* result =
            arg ? PyObject_CallMethodOneArg(dq.ptr(), method, arg) : PyObject_CallMethodNoArgs(dq.ptr(), method);
        if (!result) throw py::error_already_set();
        Py_DECREF(result);
    }

    // A drop can come with every frame when inspection falls far behind; the
    // level test first spares building a record nobody will see.
    static void warn(const char* message, long long total) {
        static PyObject* warning_level = PyLong_FromLong(kit::WARNING);
        PyObject* enabled = PyObject_CallMethodOneArg(logger.get().ptr(), name_is_enabled_for.get(), warning_level);
        if (!enabled) throw py::error_already_set();
        int shown = PyObject_IsTrue(enabled);
        Py_DECREF(enabled);
        if (shown < 0) throw py::error_already_set();
        if (shown) logger.warning(message, total);
    }

    bool put(py::object item) {
        kit::Held held(*monitor);
        if (policy.equal(text_drop_oldest)) {
            if (kit::append_dropping_oldest(dq, item, max)) {
                long long total = dropped.fetch_add(1) + 1;
                warn("backpressure: dropping the oldest frame, %d total", total);
            }
        } else {
            if (full() && policy.equal(text_drop_newest)) {
                long long total = dropped.fetch_add(1) + 1;
                warn("backpressure: dropping the new frame (queue full), %d total", total);
                return false;
            }
            // In slices, so a producer whose consumer is gone looks again at
            // the queue and at close() every second.
            while (!closed && full()) monitor->wait(1.0);
            call(name_append.get(), item.ptr());
        }
        monitor->notify(1);
        return true;
    }

    py::object get(py::object timeout) {
        std::optional<double> seconds = timeout_of(timeout);
        kit::Held held(*monitor);
        if (size() == 0) {
            if (!seconds || *seconds > 0) monitor->wait(seconds);
            if (size() == 0) return py::none();
        }
        PyObject* item = PyObject_CallMethodNoArgs(dq.ptr(), name_popleft.get());
        if (!item) throw py::error_already_set();
        py::object result = py::reinterpret_steal<py::object>(item);
        monitor->notify(1);
        return result;
    }

    void close() {
        kit::Held held(*monitor);
        closed = true;
        monitor->notify_all();
    }
};

// The queue holds Python objects (its items among them), so the collector
// must see through it: an item that refers back to its queue is no leak.
void collectable(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
        Py_VISIT(Py_TYPE(self));
        if (py::detail::is_holder_constructed(self)) {
            auto& queue = py::cast<Queue&>(py::handle(self));
            Py_VISIT(queue.dq.ptr());
            Py_VISIT(queue.policy.ptr());
        }
        return 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
        if (py::detail::is_holder_constructed(self)) {
            auto& queue = py::cast<Queue&>(py::handle(self));
            // Only the items: the queue stays usable by a finalizer that still reaches it.
            if (!queue.dq) return 0;
            PyObject* result = PyObject_CallMethod(queue.dq.ptr(), "clear", nullptr);
            if (result)
                Py_DECREF(result);
            else
                PyErr_Clear();
        }
        return 0;
    };
}

}  // namespace

PYBIND11_MODULE(backpressure, m) {
    m.doc() = "Bounded FIFO queue of frames that drops or blocks when full and counts every drop.";
    main_thread_ident = kit::attr("threading", "main_thread")().attr("ident").cast<unsigned long>();

    py::class_<Monitor, std::shared_ptr<Monitor>>(m, "_Condition",
                                                  "Condition variable with its reentrant lock; waits release the GIL.")
        .def(
            "acquire",
            [](Monitor& self, bool blocking, double timeout) { return self.acquire(blocking, timeout); },
            py::arg("blocking") = true, py::arg("timeout") = -1.0)
        .def("release", &Monitor::release)
        .def("__enter__", [](Monitor& self) { return self.acquire(true, -1); })
        .def("__exit__", [](Monitor& self, py::args) { self.release(); })
        .def(
            "wait", [](Monitor& self, py::object timeout) { return self.wait(timeout_of(timeout)); },
            py::arg("timeout") = py::none())
        .def("notify", &Monitor::notify, py::arg("n") = 1)
        .def("notify_all", &Monitor::notify_all);

    py::class_<Queue>(m, "BackpressureQueue", py::custom_type_setup(collectable),
                      "Bounded FIFO between frame acquisition and inspection; a full queue drops its oldest item "
                      "(\"drop_oldest\"), refuses the new one (\"drop_newest\") or makes the producer wait.")
        .def(py::init<py::object, py::object>(), py::arg("max_queue") = 4, py::arg("policy") = "drop_oldest")
        .def("put", &Queue::put, py::arg("item"),
             "Queue `item`; false when the policy threw it away (a full \"drop_newest\" queue).")
        .def("get", &Queue::get, py::arg("timeout") = 0.5,
             "The oldest item, or None when the queue is still empty after one wait of at most `timeout` s.")
        .def("close", &Queue::close, "Wake every waiter; blocked producers then queue their item at once.")
        .def_property_readonly("dropped", [](const Queue& q) { return q.dropped.load(); },
                               "How many items the queue has thrown away since it was built.")
        .def_property_readonly("_max", [](const Queue& q) { return q.max_value; })
        .def_property_readonly("_policy", [](const Queue& q) { return q.policy; })
        .def_property_readonly("_dq", [](const Queue& q) { return q.dq; })
        .def_property_readonly("_lock", [](const Queue& q) { return q.lock; })
        .def_property_readonly("_dropped", [](const Queue& q) { return q.dropped.load(); })
        .def_property_readonly("_closed", [](const Queue& q) { return q.closed; });
}
