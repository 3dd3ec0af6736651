// The camera's own trigger input: a sensor wired to the camera's trigger pin,
// no software between signal and exposure. Waiting for frames is the base's;
// this class only switches the bound camera into hardware trigger mode.
#include "kit/kit.hpp"

namespace {

py::handle HardwareTrigger;

void bind_camera(py::object self, py::object camera) {
    kit::super(HardwareTrigger, self).attr("bind_camera")(camera);
    // The trigger's line and activation fill in what the camera's own
    // configuration leaves open; a value there wins. Copied before the mode
    // is set, so they are in place whenever the camera applies it.
    for (const char* key : {"line", "activation"}) {
        if (!kit::has_setting(self, key)) continue;
        py::object given = camera.attr("params");
        py::str name = kit::format("trigger_{}", key);
        if (!kit::contains(given, name)) given[name] = kit::setting(self, key, py::none());
    }
    // A camera whose frame arrival is the trigger and that has no trigger
    // modes (a watch folder, an upload) has nothing to switch: each picture
    // that arrives is one part.
    if (!py::hasattr(camera, "set_trigger_mode") &&
        py::isinstance(camera, kit::attr("oxbel.io.camera.base", "TriggerCoupledCamera"))) {
        return;
    }
    camera.attr("set_trigger_mode")(kit::attr("oxbel.io.camera.base", "TriggerMode").attr("HARDWARE"));
}

}  // namespace

PYBIND11_MODULE(hardware, m) {
    m.doc() = "Trigger by the camera's own input line: the arrival of a frame is the event.";
    kit::PyClass cls(m, "HardwareTrigger", {kit::attr("oxbel.io.trigger.base", "CameraCoupledTrigger")},
                     "Switches the bound camera into hardware trigger mode.");
    HardwareTrigger = cls.type();
    cls.def("bind_camera", &bind_camera, py::arg("camera"));
}
