// Every result into the bound result log, for traceability and quality data.
// The storing (which images are kept, the file lock) is the result log's.
#include "kit/kit.hpp"

namespace {

py::handle Textdrain;
const kit::Name NG_IMAGE_SAVE("ng_image_save");

void init(py::object self, py::object params) {
    kit::super(Textdrain, self).attr("__init__")(params);
    self.attr("_store") = py::none();
}

void bind_store(py::object self, py::object store) { self.attr("_store") = store; }

void send(py::object self, py::object result, py::object context) {
    py::object store = self.attr("_store");
    if (store.is_none()) return;
    bool with_image = kit::flag_setting(self, NG_IMAGE_SAVE, py::bool_(true));
    py::object product_id = context.attr("get")("product_id", "unknown");
    py::object image = with_image ? py::object(context.attr("get")("image")) : py::none();
    // A record or picture that could not be written (a full disk) is a failed
    // send, counted by the run with its reason, never lost in silence. A
    // record that went in without its picture is a partial one: the result
    // is in the log (which says what it lacks), so what the line is told of
    // it stands.
    kit::catching(
        [&] {
            store.attr("append")(py::arg("product_id") = product_id, py::arg("result") = result,
                                 py::arg("image") = image);
        },
        [&](py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw error;
            bool kept = py::bool_(kit::attr_or(error.value(), "record_kept", py::bool_(false)));
            if (kept) {
                kit::raise_from(kit::attr("oxbel.io.sink.base", "PartialSend"), error,
                                kit::format("Textdrain: result of product {} kept without its picture: {}",
                                            product_id, error.value()));
            }
            kit::raise_from(kit::attr("oxbel.io.sink.base", "SinkError"), error,
                            kit::format("Textdrain: result of product {} not kept: {}", product_id, error.value()));
        });
}

}  // namespace

PYBIND11_MODULE(textdrain, m) {
    m.doc() = "Result sink appending every result to the bound result log.";
    kit::PyClass cls(m, "Textdrain", {kit::attr("oxbel.io.sink.base", "ResultSink")},
                     "Appends each result to the result log bound with bind_store (none bound: dropped).");
    Textdrain = cls.type();
    cls.def("__init__", &init, py::arg("params") = py::none())
        .def("bind_store", &bind_store, py::arg("store"))
        .def("send", &send, py::arg("result"), py::arg("context"));
}
