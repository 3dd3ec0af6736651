// Base of the cameras that other programs deliver images to (drop folders,
// uploads, message queues). Arrival of an image is the moment of inspection:
// a subclass runs its receiving loop on a thread of its own and hands every
// image to _emit; the consumer takes frames through _receive.
//
// The queue between the two never holds up the receiver: when inspection
// falls behind, the oldest frame is dropped and counted, so the line always
// inspects the newest parts and memory stays bounded.
#include "kit/kit.hpp"

#include <cmath>

namespace {

constexpr const char* MODULE = "oxbel.io.camera.push";
const kit::Logger logger("oxbel.camera.push");

py::handle FrameQueue;
py::handle PushCamera;

std::string class_name(py::handle self) { return kit::str(py::type::handle_of(self).attr("__name__")); }

[[noreturn]] void camera_error(py::handle self, py::handle message) {
    kit::raise_for(kit::attr(MODULE, "CameraError"), self, message);
}

// Holds the lock of a threading.Condition for one scope.
class Held {
public:
    explicit Held(py::object cv) : cv_(std::move(cv)) { cv_.attr("acquire")(); }
    ~Held() {
        try {
            cv_.attr("release")();
        } catch (py::error_already_set& error) {
            error.discard_as_unraisable("releasing the push queue's lock");
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

private:
    py::object cv_;
};

// ------------------------------------------------------------ _FrameQueue

bool compare(py::handle a, py::handle b, int op) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

void queue_init(py::object self, py::object max_queue) {
    py::int_ wanted = kit::to_pyint(max_queue);
    // Compared as Python ints: a huge capacity is no error, only pointless.
    self.attr("_max") = compare(wanted, py::int_(1), Py_GT) ? py::object(wanted) : py::object(py::int_(1));
    self.attr("_dq") = kit::attr("collections", "deque")();
    self.attr("_cv") = kit::attr("threading", "Condition")();
    self.attr("dropped") = py::int_(0);
}

void queue_put(py::object self, py::object item) {
    py::object cv = self.attr("_cv");
    Held held(cv);
    py::object dq = self.attr("_dq");
    py::object cap = self.attr("_max");
    if (compare(py::int_(py::len(dq)), cap, Py_GE)) {
        dq.attr("popleft")();
        py::int_ dropped(kit::to_int(self.attr("dropped")) + 1);
        self.attr("dropped") = dropped;
        logger.warning("push queue full - dropping the oldest frame, %d total", dropped);
    }
    dq.attr("append")(item);
    cv.attr("notify")();
}

py::object queue_get(py::object self, py::object timeout_s) {
    double timeout = kit::to_float(timeout_s);
    // Condition.wait refuses a time-out beyond what the platform lock accepts.
    double longest = kit::to_float(kit::attr("threading", "TIMEOUT_MAX"));
    if (timeout > longest) timeout = longest;
    py::object cv = self.attr("_cv");
    Held held(cv);
    py::object dq = self.attr("_dq");
    if (py::len(dq) == 0) kit::call_blocking(cv.attr("wait"), timeout);
    // One wait only: a wake or a frame taken by another consumer ends the call.
    if (py::len(dq) == 0) return py::none();
    return dq.attr("popleft")();
}

void queue_wake(py::object self) {
    py::object cv = self.attr("_cv");
    Held held(cv);
    cv.attr("notify_all")();
}

void queue_clear(py::object self) {
    py::object cv = self.attr("_cv");
    Held held(cv);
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

double join_timeout() { return kit::to_float(kit::attr(MODULE, "_JOIN_TIMEOUT_S")); }

bool alive(py::handle thread) { return !thread.is_none() && kit::truthy(thread.attr("is_alive")()); }

void camera_init(py::object self, py::object params) {
    kit::super(PushCamera, self).attr("__init__")(params);
    py::object depth = self.attr("params").attr("get")("max_queue", 4);
    self.attr("_queue") = kit::attr(MODULE, "_FrameQueue")(kit::to_pyint(depth));
    self.attr("_rx_thread") = py::none();
    self.attr("_rx_stop") = kit::attr("threading", "Event")();
    self.attr("_rx_error") = py::none();
    self.attr("_rx_abandoned") = py::none();
}

void receive_loop(py::object self) {
    kit::raise(PyExc_NotImplementedError, class_name(self) + ": _receive_loop() is not implemented");
}

void emit(py::object self, py::object image, py::object meta) {
    if (meta.is_none() || !kit::truthy(meta)) meta = py::dict();
    self.attr("_queue").attr("put")(py::make_tuple(image, meta));
}

// A receiver abandoned by an earlier close may still be finishing its last
// item. It must never run beside a new one (a drop folder would be consumed
// twice), so open waits for it a while and refuses while it lives on.
void wait_for_abandoned(py::object self) {
    py::object old = self.attr("_rx_abandoned");
    if (old.is_none()) return;
    if (alive(old)) old.attr("join")(join_timeout());
    if (alive(old)) {
        camera_error(self, py::str("the receiver of the previous open (thread {}) is still busy - close() and "
                                   "open() again later")
                               .format(old.attr("name")));
    }
    self.attr("_rx_abandoned") = py::none();
}

void camera_open(py::object self) {
    // A second receiver beside the first would consume the same source twice.
    if (kit::truthy(self.attr("_opened")) || !self.attr("_rx_thread").is_none()) self.attr("close")();
    wait_for_abandoned(self);
    self.attr("_prepare")();
    // A stop signal of its own for every open: setting or clearing it can never
    // touch a loop that belongs to an earlier open.
    self.attr("_rx_stop") = kit::attr("threading", "Event")();
    self.attr("_rx_error") = py::none();
    self.attr("_queue").attr("clear")();
    py::object thread = kit::attr("threading", "Thread")(
        py::arg("target") = self.attr("_run_receiver"), py::arg("name") = "rx-" + class_name(self),
        py::arg("daemon") = true);
    self.attr("_rx_thread") = thread;
    thread.attr("start")();
    self.attr("_opened") = true;
    kit::attr(MODULE, "_OPEN_CAMERAS").attr("add")(self);
}

// Registered with atexit: receivers are stopped while the interpreter is
// still whole. A daemon receiver caught in C++ code by the interpreter's
// teardown would otherwise be unwound there and crash the exiting process.
void close_open_cameras() {
    py::list cameras = py::list(kit::attr(MODULE, "_OPEN_CAMERAS"));
    for (py::handle camera : cameras) {
        kit::guarded(logger, "closing a push camera at exit failed", [&] { camera.attr("close")(); });
    }
}

void run_receiver(py::object self) {
    auto wake = [&] { self.attr("_queue").attr("wake")(); };
    try {
        try {
            self.attr("_receive_loop")();
        } catch (py::error_already_set& error) {
            if (!kit::is_ordinary(error)) throw;
            // The text first: the consumer woken below must find it.
            self.attr("_rx_error") = py::str(kit::exception_of(error));
            logger.exception(error, "%s 수신 스레드 중단", class_name(self));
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
    if (!kit::truthy(self.attr("_opened"))) camera_error(self, py::str("call open() first"));
    py::object item = self.attr("_queue").attr("get")(timeout_s);
    if (item.is_none()) {
        py::object failure = self.attr("_rx_error");
        if (!failure.is_none()) camera_error(self, py::str("receiver stopped - {}").format(failure));
    }
    return item;
}

py::object camera_dropped(py::object self) { return self.attr("_queue").attr("dropped"); }

void camera_close(py::object self) {
    kit::attr(MODULE, "_OPEN_CAMERAS").attr("discard")(self);
    self.attr("_rx_stop").attr("set")();
    self.attr("_queue").attr("wake")();
    py::object thread = self.attr("_rx_thread");
    if (!thread.is_none()) {
        thread.attr("join")(join_timeout());
        if (alive(thread)) self.attr("_rx_abandoned") = thread;
        self.attr("_rx_thread") = py::none();
    }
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
        .def_property("dropped", &camera_dropped)
        .def("close", &camera_close);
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
    m.attr("_OPEN_CAMERAS") = kit::attr("weakref", "WeakSet")();
    m.def("_close_open_cameras", &close_open_cameras);
    kit::call("atexit", "register", m.attr("_close_open_cameras"));
    logger.get();
    build_frame_queue(m);
    build_push_camera(m);
}
