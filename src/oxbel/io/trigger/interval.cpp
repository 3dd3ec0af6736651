// A trigger every interval_ms, measured from each call: the engine's own time
// between calls adds to the period, and nothing is caught up.
#include "kit/kit.hpp"

#include <cmath>

namespace {

py::handle IntervalTrigger;
const kit::Name INTERVAL_MS("interval_ms");

void init(py::object self, py::object params) {
    kit::super(IntervalTrigger, self).attr("__init__")(params);
    double seconds = kit::float_setting(self, INTERVAL_MS, py::int_(1000)) / 1000.0;
    // inf (or anything past what a wait can take) would make every wait fail,
    // NaN would spin; a short or negative period is the site's choice.
    double longest = kit::to_float(kit::attr("threading", "TIMEOUT_MAX"));
    if (!std::isfinite(seconds) || seconds > longest)
        kit::raise_for(PyExc_ValueError, self, "interval_ms must be a finite number of milliseconds, got {!r}",
                       kit::setting(self, INTERVAL_MS, py::none()));
    self.attr("_interval_s") = seconds;
}

py::object wait_for_trigger(py::object self) {
    py::object wait = self.attr("_stop").attr("wait");
    if (py::bool_(kit::call_waiting(wait, self.attr("_interval_s")))) return py::none();
    return self.attr("_next_event")();
}

}  // namespace

PYBIND11_MODULE(interval, m) {
    m.doc() = "Trigger at a fixed period, for continuous inspection and tests.";
    kit::PyClass cls(m, "IntervalTrigger", {kit::attr("oxbel.io.trigger.base", "TriggerSource")},
                     "One event per interval_ms after each call of wait_for_trigger.");
    IntervalTrigger = cls.type();
    cls.def("__init__", &init, py::arg("params") = py::none()).def("wait_for_trigger", &wait_for_trigger);
}
