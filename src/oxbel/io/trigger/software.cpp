// A picture on command: the HTTP route (or a button) calls fire(), a waiting
// wait_for_trigger() wakes up. Every fire is one event, oldest first; fires
// made while nothing waits are kept for later waits, also across a stop.
#include "kit/kit.hpp"

namespace {

// The stop flag is looked at between slices of this length.
constexpr double SLICE_S = 0.2;

py::handle SoftwareTrigger;

void init(py::object self, py::object params) {
    kit::super(SoftwareTrigger, self).attr("__init__")(params);
    self.attr("_q") = kit::attr("queue", "Queue")();
}

void fire(py::object self, py::object metadata) {
    // The caller's own dict is queued, not a copy; an empty or missing one
    // becomes a new empty dict.
    py::object item = py::bool_(metadata) ? metadata : py::dict();
    // put() may wait for the queue's lock, from a request thread at exit too.
    kit::call_waiting(self.attr("_q").attr("put"), item);
}

py::object wait_for_trigger(py::object self) {
    py::object stop = self.attr("_stop");
    py::object queue = self.attr("_q");
    py::object empty = kit::attr("queue", "Empty");
    while (!py::bool_(stop.attr("is_set")())) {
        py::object item;
        try {
            item = kit::call_waiting(queue.attr("get"), true, SLICE_S);  // get(block=True, timeout)
        } catch (py::error_already_set& error) {
            if (!error.matches(empty)) throw;
            continue;
        }
        return self.attr("_next_event")(item);
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(software, m) {
    m.doc() = "Trigger fired by a call: the HTTP route's POST /runtime/trigger, a button, a test.";
    kit::PyClass cls(m, "SoftwareTrigger", {kit::attr("oxbel.io.trigger.base", "TriggerSource")},
                     "One event per fire(), in the order fired.");
    SoftwareTrigger = cls.type();
    cls.def("__init__", &init, py::arg("params") = py::none())
        .def("fire", &fire, py::arg("metadata") = py::none())
        .def("wait_for_trigger", &wait_for_trigger);
}
