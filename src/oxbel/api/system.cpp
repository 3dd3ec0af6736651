// GET /system: the status badge. One answer on what the server really runs
// on: the inference device of the sessions already opened (never a model
// loaded for the badge), PyTorch, the configured camera and sinks (never a
// camera touched), the modules whose weights are present (or the weights
// folder that did not answer), whether a run is active, and who made it.
//
// The badge must answer whatever is broken: a missing or damaged ONNX
// Runtime or PyTorch shows in its own object instead of failing the request.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.api.system";
constexpr Py_ssize_t ERROR_CHARS = 200;

const char* const GPU_PREFIXES[] = {"CUDA", "Tensorrt", "DML", "ROCm"};
const char* const RUNNERS[] = {
    "oxbel.inspection.modules.patchcore.backbone",
    "oxbel.inspection.detect.boxseer",
    "oxbel.inspection.modules.crane.runner",
};

py::str error_text(const py::error_already_set& error) {
    py::str text = py::str(kit::exception_of(error));
    return py::str(text[py::slice(0, ERROR_CHARS, 1)]);
}

bool is_mapping(py::handle value) {
    return py::bool_(kit::call("builtins", "isinstance", value, kit::attr("collections.abc", "Mapping")));
}

// The first provider a runner's loaded models use, or "". The cache is read
// without its lock (held for seconds while a model loads) through a snapshot
// of its values: a concurrent insertion cannot change a list being walked.
py::str provider_from(py::str module_path) {
    py::object runner;
    bool imported = true;
    kit::catching([&] { runner = kit::call("importlib", "import_module", module_path); },
                  [&](py::error_already_set&) { imported = false; });
    if (!imported) return py::str("");
    py::object cache = py::getattr(runner, "_CACHE", py::none());
    if (!py::bool_(cache)) return py::str("");
    py::list models = py::list(cache.attr("values")());
    for (py::handle model : models) {
        py::object provider = py::getattr(model, "provider", py::none());
        if (py::bool_(provider)) return py::str(provider);
    }
    return py::str("");
}

py::list provider_probes() {
    py::list probes;
    for (const char* module_path : RUNNERS) {
        std::string path = module_path;
        probes.append(py::cpp_function([path]() { return provider_from(py::str(path)); }, py::name("_from")));
    }
    return probes;
}

bool on_gpu(py::handle provider) {
    py::object lowered = provider.attr("lower")();
    for (const char* prefix : GPU_PREFIXES) {
        if (py::bool_(lowered.attr("startswith")(py::str(prefix).attr("lower")()))) return true;
    }
    return false;
}

py::dict onnx_device() {
    py::dict out;
    py::object ort;
    kit::catching([&] { ort = kit::import("onnxruntime"); },
                  [&](py::error_already_set& error) {
                      out["device"] = "unknown";
                      out["provider"] = "";
                      out["version"] = "";
                      out["build"] = py::list();
                      out["error"] = error_text(error);
                  });
    if (!ort) return out;

    py::object provider = py::none();
    for (py::handle probe : kit::attr(MODULE, "_provider_probes")()) {
        kit::catching([&] {
            py::object found = probe();
            if (provider.is_none() && py::bool_(found)) provider = found;
        }, [](py::error_already_set&) {});
    }
    out["device"] = provider.is_none() ? "unknown" : (on_gpu(provider) ? "gpu" : "cpu");
    out["provider"] = provider.is_none() ? py::str("") : py::str(provider);
    out["version"] = py::str(ort.attr("__version__"));
    out["build"] = kit::call("builtins", "sorted", kit::call("builtins", "set", ort.attr("get_available_providers")()));
    return out;
}

py::dict torch_state(const char* device, py::object version, py::object gpu_name) {
    py::dict out;
    out["available"] = py::bool_(std::string(device) == "gpu" || std::string(device) == "cpu");
    out["device"] = device;
    out["version"] = version;
    out["gpu_name"] = gpu_name;
    return out;
}

// Looked up before it is imported: importing PyTorch takes seconds and sets up CUDA.
py::dict probe_torch() {
    py::object torch;
    py::dict broken;
    bool installed = true;
    kit::catching([&] {
        if (kit::call("importlib.util", "find_spec", "torch").is_none()) {
            installed = false;
            return;
        }
        torch = kit::import("torch");
    }, [&](py::error_already_set& error) {
        broken = torch_state("broken", py::str(""), py::str(""));
        broken["error"] = error_text(error);
    });
    if (!installed) return torch_state("none", py::str(""), py::str(""));
    if (!torch) return broken;

    bool cuda = false;
    py::str gpu_name("");
    kit::catching([&] {
        py::object torch_cuda = torch.attr("cuda");
        cuda = py::bool_(torch_cuda.attr("is_available")());
        if (cuda) gpu_name = py::str(torch_cuda.attr("get_device_name")(0));
    }, [&](py::error_already_set&) {
        cuda = false;
        gpu_name = py::str("");
    });
    return torch_state(cuda ? "gpu" : "cpu", py::str(py::getattr(torch, "__version__", py::str(""))), gpu_name);
}

py::dict about() {
    py::object identity = kit::attr("oxbel.api", "IDENTITY");
    py::dict out;
    for (const char* key : {"product", "version", "vendor", "contact", "homepage", "pypi", "tagline", "python", "platform"}) {
        std::string name = key;
        if (name == "version") out[key] = kit::attr("oxbel", "__version__");
        else if (name == "python") out[key] = kit::call("platform", "python_version");
        else if (name == "platform")
            out[key] = kit::format("{} {}", kit::call("platform", "system"), kit::call("platform", "release"));
        else out[key] = identity[key];
    }
    return out;
}

py::object entry_of(py::handle block, const char* key) {
    if (block.is_none() || !is_mapping(block)) return py::none();
    return block.attr("get")(key);
}

py::dict camera_of(py::handle io) {
    py::object cam = entry_of(io, "camera");
    py::object driver = entry_of(cam, "driver");
    py::dict out;
    out["driver"] = driver.is_none() ? py::object(py::str("file")) : driver;
    out["configured"] = py::bool_(py::bool_(cam));
    return out;
}

py::list sinks_of(py::handle io) {
    py::object sinks = entry_of(io, "sinks");
    py::list out;
    if (!py::bool_(kit::call("builtins", "isinstance", sinks, py::make_tuple(kit::attr("builtins", "list"),
                                                                                kit::attr("builtins", "tuple")))))
        return out;
    for (py::handle sink : sinks) {
        if (is_mapping(sink)) out.append(sink.attr("get")("type"));
    }
    return out;
}

// The weights folders are asked first, each within the bound of a path check:
// on a share that does not answer, the lookup would hold a thread for as long,
// one more at each poll of the badge. A folder that did not answer, or whose
// share cannot be reached, is named in "error".
py::dict models() {
    long long ready = 0, total = 0;
    py::object error = py::none();
    kit::catching([&] {
        py::object silent = kit::call("oxbel.upkeep", "silent_weights_folders");
        if (py::bool_(silent)) {
            error = kit::format("{}; {}", py::str("; ").attr("join")(silent.attr("values")()),
                                kit::attr("oxbel.upkeep", "NOT_LOOKED_FOR"));
            return;
        }
        long long r = 0, t = 0;
        py::object status = kit::call("oxbel.weights", "status");
        for (py::handle entry : py::list(status.attr("values")())) {
            ++t;
            if (py::bool_(entry[py::str("ready")])) ++r;
        }
        ready = r;
        total = t;
    }, [&](py::error_already_set& failure) {
        error = kit::call("oxbel.config", "disk_unreachable", kit::exception_of(failure));
    });
    py::dict out;
    out["ready"] = ready;
    out["total"] = total;
    if (!error.is_none()) out["error"] = error;
    return out;
}

py::dict status_badge() {
    py::object ctx = kit::call("oxbel.deps", "get_context");
    // Both members from one moment: a rewiring call swaps them under this lock.
    py::object config, engine;
    {
        kit::Held held(ctx.attr("lock"));
        config = ctx.attr("config");
        engine = ctx.attr("engine");
    }
    py::object io = config.is_none() ? py::object(py::none()) : config.attr("io");

    py::dict out;
    out["onnx"] = kit::attr(MODULE, "_onnx_device")();
    out["torch"] = kit::attr(MODULE, "_torch")();
    out["camera"] = camera_of(io);
    out["sinks"] = sinks_of(io);
    out["models"] = models();
    out["running"] = py::bool_(!engine.is_none() && py::bool_(engine.attr("is_running")()));
    out["about"] = kit::attr(MODULE, "_about")();
    return out;
}

}  // namespace

PYBIND11_MODULE(system, m) {
    m.doc() = "GET /system: inference devices in use, PyTorch, configured I/O, model files, run state, identity.";
    py::tuple prefixes(std::size(GPU_PREFIXES));
    for (std::size_t i = 0; i < std::size(GPU_PREFIXES); ++i) prefixes[i] = py::str(GPU_PREFIXES[i]);
    m.attr("_GPU_PREFIXES") = prefixes;

    {
        // FastAPI reads the handler's signature: the text signature "()" in
        // the docstring makes it an empty one, and the handler stays an
        // ordinary synchronous function run on the server's worker threads.
        py::options options;
        options.disable_function_signatures();
        kit::def(m, "system", &status_badge,
                 "system()\n--\n\nThe status badge: one JSON object, keys in a fixed order.");
    }
    // The badge is asked on the server's daemon worker threads and runs host code: exit-gated.
    kit::def(m, "_onnx_device", &onnx_device,
             "The ONNX Runtime device and provider of the sessions already opened.");
    kit::def(m, "_provider_probes", &provider_probes,
             "One probe per model runner, in the order they decide the device.");
    kit::def(m, "_about", &about,
             "Product, version, maker and addresses, interpreter and operating system.");
    m.attr("_torch") = kit::attr("functools", "lru_cache")(py::arg("maxsize") = 1)(
        py::cpp_function(&probe_torch, py::name("_torch"), py::doc("PyTorch and its GPU, probed once per process.")));

    py::list tags;
    tags.append("system");
    py::object router = kit::attr("fastapi", "APIRouter")(py::arg("prefix") = "/system", py::arg("tags") = tags);
    py::list methods;
    methods.append("GET");
    router.attr("add_api_route")("", m.attr("system"), py::arg("methods") = methods);
    m.attr("router") = router;
}
