// The server's liveness signal: a daemon thread that beats once per interval,
// records the wall-clock time of the beat and hands it to a callback (which
// tells the PLC or a supervisor that the server still runs).
//
// The beat thread sleeps in the stop event's wait, so stop() ends a pause at
// once; only a callback that hangs can hold it up, and stop() gives up on it
// after two seconds.
#include "kit/kit.hpp"

namespace {

const kit::Logger logger("oxbel.heartbeat");

constexpr double MIN_INTERVAL_S = 0.2;
constexpr double STOP_JOIN_S = 2.0;

void init(py::object self, py::object interval_s, py::object beat_fn) {
    double interval = kit::to_float(interval_s);
    // Written as a "greater than" test so that NaN falls to the floor too.
    self.attr("_interval") = interval > MIN_INTERVAL_S ? interval : MIN_INTERVAL_S;
    self.attr("_beat_fn") = beat_fn;
    self.attr("_thread") = py::none();
    self.attr("_stop") = kit::attr("threading", "Event")();
    self.attr("_last_beat") = 0.0;
}

bool thread_alive(py::handle thread) {
    return !thread.is_none() && py::bool_(thread.attr("is_alive")());
}

void start(py::object self) {
    if (thread_alive(self.attr("_thread"))) return;
    self.attr("_stop").attr("clear")();
    self.attr("_thread") = kit::start_thread(py::str("heartbeat"), self.attr("_run"));
    kit::stop_at_exit(self, "stop");
}

void stop(py::object self) {
    self.attr("_stop").attr("set")();
    py::object thread = self.attr("_thread");
    if (!thread.is_none()) kit::call_waiting(thread.attr("join"), STOP_JOIN_S);
    kit::forget_at_exit(self);
}

void run(py::object self) {
    py::object stop_flag = self.attr("_stop");
    while (!py::bool_(stop_flag.attr("is_set")())) {
        // Recorded before the callback, so a failing callback still shows the server alive.
        py::object now = py::float_(kit::wall_time());
        self.attr("_last_beat") = now;
        py::object beat_fn = self.attr("_beat_fn");
        if (py::bool_(beat_fn)) {
            kit::guarded(logger, "하트비트 콜백 오류", [&] { kit::call_blocking(beat_fn, now); });
        }
        kit::call_waiting(stop_flag.attr("wait"), self.attr("_interval"));
    }
}

bool is_alive(py::object self, py::object max_age_s) {
    if (kit::to_float(self.attr("_last_beat")) == 0.0) return false;
    double now = kit::wall_time();  // the clock first, then the beat: a beat in between reads as alive
    double last = kit::to_float(self.attr("_last_beat"));
    py::object limit = max_age_s.is_none()
                           ? py::object(py::float_(kit::to_float(self.attr("_interval")) * 3.0))
                           : max_age_s;
    return py::float_(now - last) <= limit;
}

}  // namespace

PYBIND11_MODULE(heartbeat, m) {
    m.doc() = "Periodic liveness signal on a daemon thread, with a watchdog test of the last beat.";

    kit::PyClass cls(m, "Heartbeat", {}, "Beats every interval on a daemon thread named 'heartbeat'.");
    cls.def("__init__", &init, py::arg("interval_s") = 2.0, py::arg("beat_fn") = py::none())
        .def_property("last_beat", [](py::object self) { return self.attr("_last_beat"); })
        .def("is_alive", &is_alive, py::arg("max_age_s") = py::none(),
             "Whether the last beat is at most `max_age_s` old (default: three intervals); false before the first beat.")
        .def("start", &start, "Start the beat thread unless one is alive; the first beat comes at once.")
        .def("stop", &stop, "Stop the beat thread, waiting at most 2.0 s for it to end.")
        .def("_run", &run);
}
