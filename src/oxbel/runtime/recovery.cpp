// Recovery of line parts that fail on site (an unplugged camera, a broken PLC
// link): the reconnect step is run again with doubling pauses until it
// succeeds, the attempts run out or the caller asks to stop.
#include "kit/kit.hpp"

namespace {

const kit::Logger logger("oxbel.recovery");

constexpr double MAX_PAUSE_S = 30.0;

// The pause after a failure: at most 30 s, and never negative. A negative
// back-off lies outside the contract; it would make the plain sleep raise
// mid-recovery, so it counts as no pause at all. NaN compares false and so
// gets the cap, as a plain "<=" test gives.
double pause_for(double backoff) {
    double pause = backoff <= MAX_PAUSE_S ? backoff : MAX_PAUSE_S;
    return pause < 0.0 ? 0.0 : pause;
}

double real_number(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

bool retry_with_backoff(py::object action, py::object max_retries, py::object backoff_s, py::object stop_event,
                        py::object label) {
    // The count must be a true integer, as a range() of attempts would demand.
    PyObject* index = PyNumber_Index(max_retries.ptr());
    if (!index) throw py::error_already_set();
    py::int_ attempts = py::reinterpret_steal<py::int_>(index);
    long long total = kit::to_int_clamped(attempts);
    if (total < 1) return false;

    double backoff = 0.0;
    bool backoff_read = false;
    for (long long n = 1; n <= total; ++n) {
        if (!stop_event.is_none() && py::bool_(stop_event.attr("is_set")())) return false;
        auto error = kit::failure_of([&] { kit::call_blocking(action); });
        if (!error) {
            if (n > 1) logger.info("%s recovered (after %d attempts)", label, n);
            return true;
        }
        logger.warning("%s failed (attempt %d/%d): %s", label, n, attempts, py::str(kit::exception_of(*error)));
        if (n >= total) {
            logger.error("%s could not be recovered: retries exhausted", label);
            return false;
        }
        if (!backoff_read) {
            backoff = real_number(backoff_s);
            backoff_read = true;
        }
        double pause = pause_for(backoff);
        if (!stop_event.is_none()) {
            if (py::bool_(kit::call_waiting(stop_event.attr("wait"), pause))) return false;
        } else {
            kit::call_waiting(kit::attr("time", "sleep"), pause);
        }
        backoff *= 2.0;
    }
    return false;
}

}  // namespace

PYBIND11_MODULE(recovery, m) {
    m.doc() = "Retry of a failing step with doubling pauses, stoppable from another thread.";
    kit::def(m, "retry_with_backoff", &retry_with_backoff, py::arg("action"), py::arg("max_retries") = 5,
             py::arg("backoff_s") = 1.0, py::arg("stop_event") = py::none(), py::arg("label") = "operation",
             "Run `action` up to `max_retries` times with pauses of `backoff_s`, doubling (each at most 30 s); "
             "true as soon as one attempt succeeds, false when the attempts run out or `stop_event` is set.");
}
