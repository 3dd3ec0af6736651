// Base of the cameras that other programs deliver images to (drop folders,
// uploads, message queues). Arrival of an image is the moment of inspection:
// a subclass runs its receiving loop on a thread of its own and hands every
// image to _emit; the consumer takes frames through _receive.
//
// The queue between the two never holds up the receiver: when inspection
// falls behind, the oldest frame is dropped and counted, so the line always
// inspects the newest parts and memory stays bounded.
#include "kit/kit.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* MODULE = "oxbel.io.camera.push";
const kit::Logger logger("oxbel.camera.push");
const kit::Name MAX_QUEUE("max_queue");

py::handle FrameQueue;
py::handle PushCamera;

template <class... Args>
[[noreturn]] void camera_error(py::handle self, const char* fmt, Args&&... args) {
    kit::raise_for(kit::attr(MODULE, "CameraError"), self, fmt, std::forward<Args>(args)...);
}

// ------------------------------------------------------------ _FrameQueue

void queue_init(py::object self, py::object max_queue) {
    // A Python int: a huge capacity is no error, only pointless.
    py::int_ wanted(max_queue);
    self.attr("_max") = wanted > py::int_(1) ? py::object(wanted) : py::int_(1);
    self.attr("_dq") = kit::attr("collections", "deque")();
    self.attr("_cv") = kit::attr("threading", "Condition")();
    self.attr("dropped") = py::int_(0);
}

void queue_put(py::object self, py::object item) {
    py::object cv = self.attr("_cv");
    kit::Held held(cv);
    if (kit::append_dropping_oldest(self.attr("_dq"), item, kit::to_int_clamped(self.attr("_max"), PY_SSIZE_T_MAX))) {
        py::object dropped = py::object(self.attr("dropped")) + py::int_(1);
        self.attr("dropped") = dropped;
        logger.warning("push queue full - dropping the oldest frame, %d total", dropped);
    }
    cv.attr("notify")();
}

py::object queue_get(py::object self, py::object timeout_s) {
    // Condition.wait refuses a time-out beyond what the platform lock accepts.
    double timeout = std::min(kit::to_float(timeout_s), kit::to_float(kit::attr("threading", "TIMEOUT_MAX")));
    py::object cv = self.attr("_cv");
    kit::Held held(cv);
    py::object dq = self.attr("_dq");
    // One wait only: a wake or a frame taken by another consumer ends the call.
    if (py::len(dq) == 0) kit::call_blocking(cv.attr("wait"), timeout);
    if (py::len(dq) == 0) return py::none();
    py::object item = dq.attr("popleft")();
    // A receiver that waits for room (a source keeping its originals) goes on.
    cv.attr("notify_all")();
    return item;
}

void queue_wake(py::object self) {
    py::object cv = self.attr("_cv");
    kit::Held held(cv);
    cv.attr("notify_all")();
}

void queue_clear(py::object self) {
    py::object cv = self.attr("_cv");
    kit::Held held(cv);
    self.attr("_dq").attr("clear")();
}

void build_frame_queue(py::module_& m) {
    kit::PyClass cls(m, "_FrameQueue", {},
                     "Bounded frame queue: drops the oldest frame when full and counts the drops.");
    FrameQueue = cls.type();
    cls.def("__init__", &queue_init, py::arg("max_queue") = 4)
        .def("put", &queue_put, py::arg("item"))
        .def("get", &queue_get, py::arg("timeout_s"))
        .def("wake", &queue_wake)
        .def("clear", &queue_clear);
}

// ------------------------------------------------------------- PushCamera
//
// The receiver of each open is known by its own record: the thread and an
// event (`_rx_done`) that the receiver sets as its very last step. The
// record is never read from Thread.is_alive, which says False for a thread
// that still runs once a join of it was interrupted (Ctrl-C): a receiver
// must never be left running at exit nor beside a new one.

double join_timeout() { return kit::to_float(kit::attr(MODULE, "_JOIN_TIMEOUT_S")); }

bool is_set(py::handle event) { return py::bool_(event.attr("is_set")()); }

// Waits for a receiver's end, then for its thread, which is gone soon after;
// both within `timeout_s` together (negative: the receiver without a limit,
// its thread the join limit). True when the thread has ended: one still in its
// last steps when the time is up (a loaded machine) is not over yet.
bool wait_for_receiver(py::handle thread, py::handle done, double timeout_s) {
    py::object clock = kit::attr("time", "monotonic");
    double deadline = kit::to_float(clock()) + timeout_s;
    if (!is_set(done)) {
        if (timeout_s < 0) {
            kit::call_waiting(done.attr("wait"));
        } else if (!py::bool_(kit::call_waiting(done.attr("wait"), timeout_s))) {
            return false;
        }
    }
    double left = timeout_s < 0 ? join_timeout() : std::max(0.0, deadline - kit::to_float(clock()));
    kit::call_waiting(thread.attr("join"), left);
    return !py::bool_(thread.attr("is_alive")());
}

void camera_init(py::object self, py::object params) {
    kit::super(PushCamera, self).attr("__init__")(params);
    self.attr("_queue") = kit::attr(MODULE, "_FrameQueue")(kit::int_setting(self, MAX_QUEUE, py::int_(4)));
    self.attr("_rx_thread") = py::none();
    self.attr("_rx_done") = py::none();
    self.attr("_rx_stop") = kit::attr("threading", "Event")();
    self.attr("_rx_error") = py::none();
    self.attr("_rx_abandoned") = py::none();
    self.attr("_rx_abandoned_done") = py::none();
    self.attr("_keeps_originals") = false;
}

// A push source holds each frame's original (a file, a message not yet
// acknowledged) until the run has written its result.
py::bool_ keep_originals(py::object self) {
    self.attr("_keeps_originals") = true;
    return py::bool_(true);
}

void receive_loop(py::object self) { kit::raise_for(PyExc_NotImplementedError, self, "_receive_loop() is not implemented"); }

void emit(py::object self, py::object image, py::object meta) {
    if (meta.is_none() || !py::bool_(meta)) meta = py::dict();
    self.attr("_queue").attr("put")(py::make_tuple(image, meta));
}

// A receiver abandoned by an earlier close may still be finishing its last
// item. It must never run beside a new one (a drop folder would be consumed
// twice), so open waits for it a while and refuses while it lives on.
void wait_for_abandoned(py::object self) {
    py::object old = self.attr("_rx_abandoned");
    if (old.is_none()) return;
    if (!wait_for_receiver(old, self.attr("_rx_abandoned_done"), join_timeout())) {
        camera_error(self, "the receiver of the previous open (thread {}) is still busy - close() and open() again later",
                     old.attr("name"));
    }
    self.attr("_rx_abandoned") = py::none();
    self.attr("_rx_abandoned_done") = py::none();
}

// The target of a receiver thread. Its stop signal and its record are its
// own from the start, so a later open can never hand it a new one.
py::object receiver_target(py::object self, py::object stop, py::object done, py::object launched) {
    return py::cpp_function([self, stop, done, launched]() {
        try {
            launched.attr("set")();
            // An open undone before the receiver ran: it never touches the source.
            if (!is_set(stop)) self.attr("_run_receiver")();
        } catch (...) {
            kit::call_blocking(done.attr("set"));
            throw;
        }
        // The last step: nothing after it releases the GIL in C++ code.
        kit::call_blocking(done.attr("set"));
    });
}

void camera_open(py::object self) {
    // A second receiver beside the first would consume the same source twice.
    if (py::bool_(self.attr("_opened")) || !self.attr("_rx_thread").is_none()) self.attr("close")();
    wait_for_abandoned(self);
    self.attr("_prepare")();
    // All or nothing from here: an open cut short (Ctrl-C included) leaves
    // no receiver behind and the camera closed, ready to be opened again.
    py::object stop = kit::attr("threading", "Event")();
    py::object done = kit::attr("threading", "Event")();
    py::object launched = kit::attr("threading", "Event")();
    py::object thread;
    try {
        // A stop signal of its own for every open: setting or clearing it can
        // never touch a loop that belongs to an earlier open.
        self.attr("_rx_stop") = stop;
        self.attr("_rx_done") = done;
        self.attr("_rx_error") = py::none();
        self.attr("_queue").attr("clear")();
        kit::start_thread(kit::format("rx-{}", py::type::handle_of(self).attr("__name__")),
                          receiver_target(self, stop, done, launched), &thread);
        self.attr("_rx_thread") = thread;
        self.attr("_opened") = true;
        kit::stop_at_exit(self, "_stop_at_exit");
    } catch (...) {
        // Set before looking at `launched`, which the receiver sets before it
        // looks at the stop signal: either it is seen as launched here, or it
        // sees the signal and ends at once.
        kit::quietly([&] { stop.attr("set")(); });
        kit::quietly([&] {
            bool running = is_set(launched);
            self.attr("_rx_thread") = running ? thread : py::object(py::none());
            self.attr("_rx_done") = running ? done : py::object(py::none());
            self.attr("close")();
        });
        throw;
    }
}

void run_receiver(py::object self) {
    auto wake = [&] { self.attr("_queue").attr("wake")(); };
    try {
        if (auto error = kit::failure_of([&] { self.attr("_receive_loop")(); })) {
            // The text first: the consumer woken below must find it.
            self.attr("_rx_error") = kit::str(kit::exception_of(*error));
            logger.exception(*error, "%s 수신 스레드 중단", py::type::handle_of(self).attr("__name__"));
        }
    } catch (...) {
        // Even an error that cannot be recorded (an exception whose text
        // cannot be made) must not leave a consumer waiting out its time-out.
        wake();
        throw;
    }
    wake();
}

py::object camera_receive(py::object self, py::object timeout_s) {
    if (!py::bool_(self.attr("_opened"))) camera_error(self, "call open() first");
    py::object item = self.attr("_queue").attr("get")(timeout_s);
    if (item.is_none()) {
        py::object failure = self.attr("_rx_error");
        if (!failure.is_none()) camera_error(self, "receiver stopped - {}", failure);
    }
    return item;
}

// A source that keeps its originals takes a new frame only when the queue has
// room: the original stays where it is until the consumer can take it, so
// nothing is dropped. False once the receiver is told to stop, or when there
// is still no room after `timeout_s` (negative: no limit).
bool wait_for_room(py::object self, double timeout_s) {
    py::object stop = self.attr("_rx_stop");
    if (!py::bool_(self.attr("_keeps_originals"))) return !is_set(stop);
    py::object queue = self.attr("_queue");
    py::object cv = queue.attr("_cv");
    Py_ssize_t capacity = kit::to_int_clamped(queue.attr("_max"), PY_SSIZE_T_MAX);
    py::object clock = kit::attr("time", "monotonic");
    double deadline = timeout_s < 0 ? INFINITY : kit::to_float(clock()) + timeout_s;
    kit::Held held(cv);
    while (!is_set(stop)) {
        if (py::len(queue.attr("_dq")) < capacity) return true;
        double left = deadline - kit::to_float(clock());
        if (left <= 0) return false;
        // close() wakes this wait; the slice only bounds a wake-up missed.
        kit::call_blocking(cv.attr("wait"), std::min(0.1, left));
    }
    return false;
}

py::object camera_dropped(py::object self) { return self.attr("_queue").attr("dropped"); }

// Ends the receiver within the join limit, or leaves it as abandoned: the
// record is dropped only once the receiver has ended or is abandoned, so a
// close interrupted while it waits is repeated by the next close.
void end_receiver(py::object self, double timeout_s) {
    self.attr("_rx_stop").attr("set")();
    self.attr("_queue").attr("wake")();
    py::object thread = self.attr("_rx_thread");
    if (thread.is_none()) return;
    py::object done = self.attr("_rx_done");
    if (!wait_for_receiver(thread, done, timeout_s)) {
        self.attr("_rx_abandoned") = thread;
        self.attr("_rx_abandoned_done") = done;
    }
    self.attr("_rx_thread") = py::none();
    self.attr("_rx_done") = py::none();
}

void camera_close(py::object self) {
    end_receiver(self, join_timeout());
    // An abandoned receiver is still waited for at interpreter exit.
    if (self.attr("_rx_abandoned").is_none()) kit::forget_at_exit(self);
    auto settle = [&] {
        self.attr("_queue").attr("clear")();
        // A frame held for the next grab belongs to the connection that ends
        // here; after a reconnect it would be taken for a new part.
        self.attr("_pending") = py::none();
        self.attr("_opened") = false;
    };
    try {
        self.attr("_release")();
    } catch (...) {
        settle();
        throw;
    }
    settle();
}

// Called by the kit's exit hook while the interpreter is still whole: the
// camera is closed and every receiver of it, abandoned ones included, is
// waited for within the join limit. One that still waits in the kernel then
// (a watch folder on a share that stopped answering) is a call in flight,
// which the exit waits for a while longer before it ends under it: a stopped
// server ends however long a share hangs.
void stop_at_exit(py::object self) {
    py::object clock = kit::attr("time", "monotonic");
    double deadline = kit::to_float(clock()) + join_timeout();
    self.attr("_rx_stop").attr("set")();
    end_receiver(self, join_timeout());
    kit::quietly([&] { self.attr("close")(); });
    py::object old = self.attr("_rx_abandoned");
    if (!old.is_none()) {
        wait_for_receiver(old, self.attr("_rx_abandoned_done"), std::max(0.0, deadline - kit::to_float(clock())));
    }
}

void build_push_camera(py::module_& m) {
    kit::PyClass cls(m, "PushCamera", {kit::attr(MODULE, "TriggerCoupledCamera")},
                     "A camera that other programs deliver images to; subclasses supply _receive_loop.");
    PushCamera = cls.type();
    cls.def("__init__", &camera_init, py::arg("params") = py::none())
        .def("_receive_loop", &receive_loop)
        .def("_prepare", [](py::object) {})
        .def("_release", [](py::object) {})
        .def("_emit", &emit, py::arg("image"), py::arg("meta") = py::none())
        .def("open", &camera_open)
        .def("_run_receiver", &run_receiver)
        .def("_receive", &camera_receive, py::arg("timeout_s"))
        .def("_wait_for_room", &wait_for_room, py::arg("timeout_s") = -1.0)
        .def("keep_originals", &keep_originals)
        .def_property("dropped", &camera_dropped)
        .def("close", &camera_close)
        .def("_stop_at_exit", &stop_at_exit);
}

}  // namespace

PYBIND11_MODULE(push, m) {
    m.doc() = "Push sources: cameras whose images are delivered by other programs.";
    m.attr("CameraError") = kit::attr("oxbel.io.camera.base", "CameraError");
    m.attr("TriggerCoupledCamera") = kit::attr("oxbel.io.camera.base", "TriggerCoupledCamera");
    py::object any = kit::attr("typing", "Any");
    py::object meta = kit::attr("builtins", "dict").attr("__class_getitem__")(py::make_tuple(kit::attr("builtins", "str"), any));
    m.attr("Frame") = kit::attr("builtins", "tuple").attr("__class_getitem__")(py::make_tuple(any, meta));
    // How long close waits for a receiver before abandoning it, and how long
    // open then waits for an abandoned one before refusing.
    m.attr("_JOIN_TIMEOUT_S") = 5.0;
    logger.get();
    build_frame_queue(m);
    build_push_camera(m);
}
