// The PatchCore memory bank: the representative patch embeddings of one
// product's good samples, as teaching builds them and every inspection
// restores them from the stored model.
#include "kit/kit.hpp"

namespace {

const char* const CORESET = "oxbel.inspection.modules.patchcore.coreset";
const char* const SELF = "oxbel.inspection.modules.patchcore.patchvault";

py::object numpy() { return kit::import("numpy"); }

void init(py::object self, py::object bank) {
    // Always a copy of its own, in the source's memory order: the bank must
    // not change when the caller's array does.
    py::object np = numpy();
    self.attr("bank") = np.attr("array")(bank, py::arg("dtype") = np.attr("float32"), py::arg("copy") = true,
                                         py::arg("order") = "K");
}

py::object to_arrays(py::object self) {
    py::dict arrays;
    arrays["bank"] = self.attr("bank");
    return std::move(arrays);
}

py::object from_arrays(py::object cls, py::object arrays) {
    PyObject* bank = PyObject_GetItem(arrays.ptr(), py::str("bank").ptr());
    if (!bank) throw py::error_already_set();
    return cls(py::reinterpret_steal<py::object>(bank));
}

py::object build(py::object cls, py::object feature_maps, py::object coreset_ratio, py::object coreset_max,
                 py::object device) {
    if (!py::bool_(feature_maps)) {
        kit::raise(PyExc_ValueError, "PatchPatchvault.build: good-sample features are empty");
    }
    py::object first = feature_maps[py::int_(0)];
    py::object c = first.attr("shape")[py::int_(-1)];
    py::list rows;
    py::ssize_t position = 0;
    for (py::handle fmap : feature_maps) {
        // A map of another width whose size happens to be a multiple of C
        // would be cut into rows that mix patches: a garbled bank that still
        // teaches and inspects. Refuse it.
        py::object width = fmap.attr("shape")[py::int_(-1)];
        if (!kit::equal(width, c)) {
            kit::raise(PyExc_ValueError,
                       "PatchPatchvault.build: feature map {} has shape {} but the first map has C = {}; every "
                       "feature map must come from the same backbone settings",
                       position, fmap.attr("shape"), c);
        }
        rows.append(fmap.attr("reshape")(-1, c));
        ++position;
    }
    py::object features = numpy().attr("concatenate")(rows, py::arg("axis") = 0);
    py::object selected = kit::attr(SELF, "greedy_coreset")(features, py::arg("ratio") = coreset_ratio,
                                                            py::arg("max_size") = coreset_max,
                                                            py::arg("device") = device);
    return cls(selected);
}

}  // namespace

PYBIND11_MODULE(patchvault, m) {
    m.doc() = "The PatchCore memory bank of representative patch embeddings.";
    kit::import("numpy");
    m.attr("greedy_coreset") = kit::attr(CORESET, "greedy_coreset");

    kit::PyClass cls(m, "PatchPatchvault", {}, "Representative patch-embedding set (M, C), float32.");
    cls.def("__init__", &init, py::arg("bank"));
    cls.def("to_arrays", &to_arrays);
    cls.def_classmethod("build", &build, py::arg("feature_maps"), py::arg("coreset_ratio") = 0.25,
                        py::arg("coreset_max") = 8000, py::arg("device") = "cpu");
    cls.def_classmethod("from_arrays", &from_arrays, py::arg("arrays"));
}
