// OK/NG contact outputs, e.g. for a reject gate. The levels go to no hardware
// here: each pin that is set is one debug line; _set_pin is the one place a
// level is set, so an output board only needs to replace it.
#include "kit/kit.hpp"

namespace {

const kit::Logger logger("oxbel.sink.dio");

void send(py::object self, py::object result, py::object context) {
    py::object params = self.attr("params");
    // Both read before any pin is set: a bad setting sets nothing.
    py::int_ ok_pin = kit::to_pyint(params.attr("get")("ok_pin", 0));
    py::int_ ng_pin = kit::to_pyint(params.attr("get")("ng_pin", 1));
    py::object ok = kit::attr("oxbel.schemas.common", "Verdict").attr("OK");
    int is_ok = PyObject_RichCompareBool(result.attr("verdict").ptr(), ok.ptr(), Py_EQ);
    if (is_ok < 0) throw py::error_already_set();
    self.attr("_set_pin")(ok_pin, py::bool_(is_ok == 1));
    self.attr("_set_pin")(ng_pin, py::bool_(is_ok != 1));
}

void set_pin(py::object self, py::object pin, py::object state) {
    logger.debug("DIO pin %d -> %s", pin, kit::truthy(state) ? "HIGH" : "LOW");
}

}  // namespace

PYBIND11_MODULE(pinset, m) {
    m.doc() = "Result sink setting an OK and an NG output pin per result (levels logged).";
    kit::PyClass cls(m, "PinsetSink", {kit::attr("oxbel.io.sink.base", "ResultSink")},
                     "OK result: OK pin HIGH, NG pin LOW; any other verdict: OK pin LOW, NG pin HIGH.");
    cls.def("send", &send, py::arg("result"), py::arg("context"))
        .def("_set_pin", &set_pin, py::arg("pin"), py::arg("state"));
}
