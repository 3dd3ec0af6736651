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
    py::object params = self.attr("params");
    for (const char* key : {"line", "activation"}) {
        py::str name(key);
        int wanted = PySequence_Contains(params.ptr(), name.ptr());
        if (wanted < 0) throw py::error_already_set();
        if (!wanted) continue;
        py::object camera_params = camera.attr("params");
        py::str camera_key = kit::format("trigger_{}", key);
        int present = PySequence_Contains(camera_params.ptr(), camera_key.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) camera_params[camera_key] = params[name];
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
