// ONNX Runtime sessions of the model-backed modules: which execution
// providers to ask for, and what the session ended up running on.
//
//   py::list requested = kit::onnx::providers(device, log);
//   py::object session = ort.attr("InferenceSession")(path, py::arg("sess_options") = kit::onnx::session_options(),
//                                                     py::arg("providers") = requested);
//   py::object provider = kit::onnx::record_provider(self, session, requested, log);
//
// onnxruntime is imported at each call (late bound, and optional: a PC
// without it gets the import error of the caller's own choosing first).
#pragma once

#include "kit.hpp"
#include "processors.hpp"

namespace kit::onnx {

// The providers to ask for, best first: the CPU only for "cpu"; CUDA, then
// the CPU as fallback, whenever this onnxruntime offers CUDA; otherwise the
// CPU, with a warning when CUDA was asked for by name. "cpu" never asks
// onnxruntime what it offers.
inline py::list providers(py::handle device, const Logger& log) {
    py::object ort = import("onnxruntime");
    py::list chosen;
    if (!equal(device, py::str("cpu"))) {
        py::object offered = ort.attr("get_available_providers")();
        if (contains(offered, "CUDAExecutionProvider")) {
            chosen.append("CUDAExecutionProvider");
        } else if (equal(device, py::str("cuda"))) {
            log.warning("CUDA requested but onnxruntime-gpu is not installed; running on CPU");
        }
    }
    chosen.append("CPUExecutionProvider");
    return chosen;
}

// A session's options. Its own threads number the processors this process may
// run on: left to itself, onnxruntime starts one per core of the machine and
// pins each to its core, so a server given some cores of a line PC (taskset,
// a service's CPU affinity) would compute, and spin, on all of them.
inline py::object session_options() {
    py::object options = import("onnxruntime").attr("SessionOptions")();
    options.attr("intra_op_num_threads") = py::int_(usable_processors());
    return options;
}

// Sets self.provider (the session's first provider) and self.device ("cuda"
// for a CUDA or TensorRT provider, else "cpu"), warns when that is not the
// first provider asked for (a GPU build without its CUDA libraries falls
// back silently), and returns the provider.
inline py::object record_provider(py::handle self, py::handle session, py::handle requested, const Logger& log) {
    py::object in_use = session.attr("get_providers")();
    py::object provider = py::bool_(in_use) ? py::object(in_use[py::int_(0)]) : py::object(py::str("CPUExecutionProvider"));
    self.attr("provider") = provider;
    bool gpu = py::bool_(provider.attr("startswith")(py::make_tuple("CUDA", "Tensorrt")));
    self.attr("device") = py::str(gpu ? "cuda" : "cpu");
    py::object first = py::reinterpret_borrow<py::object>(requested)[py::int_(0)];
    if (!equal(first, provider)) {
        log.warning("%s requested but %s is in use \u2014 CUDA runtime (cuBLAS/cuDNN) may be missing", first,
                    provider);
    }
    return provider;
}

}  // namespace kit::onnx
