// OK/NG contact outputs, e.g. for a reject gate. The levels go to no hardware
// here: each pin that is set is one debug line; _set_pin is the one place a
// level is set, so an output board only needs to replace it.
#include "kit/kit.hpp"

namespace {

const kit::Logger logger("oxbel.sink.dio");
const kit::Name OK_PIN("ok_pin"), NG_PIN("ng_pin");

void send(py::object self, py::object result, py::object context) {
    // Both read before any pin is set: a bad setting sets nothing.
    py::int_ ok_pin = kit::int_setting(self, OK_PIN, py::int_(0));
    py::int_ ng_pin = kit::int_setting(self, NG_PIN, py::int_(1));
    py::object ok = kit::attr("oxbel.schemas.common", "Verdict").attr("OK");
    bool is_ok = py::object(result.attr("verdict")).equal(ok);
    self.attr("_set_pin")(ok_pin, py::bool_(is_ok));
    self.attr("_set_pin")(ng_pin, py::bool_(!is_ok));
}

void set_pin(py::object self, py::object pin, py::object state) {
    logger.debug("DIO pin %d -> %s", pin, py::bool_(state) ? "HIGH" : "LOW");
}

}  // namespace

PYBIND11_MODULE(pinset, m) {
    m.doc() = "Result sink setting an OK and an NG output pin per result (levels logged).";
    kit::PyClass cls(m, "PinsetSink", {kit::attr("oxbel.io.sink.base", "ResultSink")},
                     "OK result: OK pin HIGH, NG pin LOW; any other verdict: OK pin LOW, NG pin HIGH.");
    cls.def("send", &send, py::arg("result"), py::arg("context"))
        .def("_set_pin", &set_pin, py::arg("pin"), py::arg("state"));
}
