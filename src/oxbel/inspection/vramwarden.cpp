// GPU memory guard: while a training child holds the GPU, an inference asks
// here whether the device as a whole still has room for the product's chain
// of inspection modules. Only the device-wide figure sees the child's memory.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.inspection.vramwarden";

const kit::Own own(MODULE);

// The chain needs its largest module plus headroom: modules run one after
// another, so their needs do not add up.
py::object required_mb(py::object modules) {
    // The requirement table, default and headroom are read from this module's attributes on each
    // call.
    py::object table = own("_MODULE_REQ_MB");
    py::object fallback = own("_DEFAULT_REQ_MB");
    py::object largest = py::none();
    if (!modules.is_none()) {
        // A bare text would be judged letter by letter.
        for (py::handle key : kit::as_list(modules, py::str("modules"))) {
            // A name missing from the table counts as _DEFAULT_REQ_MB (1024 MiB); it is not
            // skipped.
            py::object need = table.attr("get")(key, fallback);
            // Keeps the maximum, not a sum. For example, ["patchcore", "ocr"] gives max(2560,
            // 1024) = 2560, and adding 512 headroom makes 3072.
            if (largest.is_none() || need > largest) largest = need;
        }
    }
    // None or an empty chain falls back to the default, giving 1024 + 512 = 1536 MiB.
    if (largest.is_none()) largest = fallback;
    return largest + own("_HEADROOM_MB");
}

py::object gpu_status() {
    py::object status = py::none();
    // Any Python error raised inside, such as torch not being importable or a failing driver
    // query, is swallowed and status stays None.
    kit::catching(
        [&] {
            py::object cuda = kit::call("importlib", "import_module", "torch").attr("cuda");
            // Without CUDA it returns early, leaving status None.
            if (!py::bool_(cuda.attr("is_available")())) return;
            // mem_get_info returns (free, total) in bytes for the device.
            py::object memory = cuda.attr("mem_get_info")();
            py::object mib = py::float_(1048576.0);
            // py::int_ truncates the float. For example, 3,000,000,000 bytes / 1,048,576 =
            // 2861.02, which becomes 2861.
            py::int_ free_mb(py::object(memory[py::int_(0)]) / mib);
            py::int_ total_mb(py::object(memory[py::int_(1)]) / mib);
            py::object used_mb = total_mb - free_mb;
            py::object used_pct = py::float_(0.0);
            // A zero total keeps used_pct at 0.0 instead of dividing by zero.
            if (!py::int_(0).equal(total_mb)) {
                // For example, 6000 used of 8192 MiB gives 73.2.
                used_pct = kit::attr("builtins", "round")(used_mb / total_mb * py::int_(100), 1);
            }
            py::dict result;
            result["free_mb"] = free_mb;
            result["total_mb"] = total_mb;
            result["used_mb"] = used_mb;
            result["used_pct"] = used_pct;
            status = std::move(result);
        },
        [](py::error_already_set&) {});
    return status;
}

py::dict check(py::object modules) {
    py::object need = own("required_mb")(modules);
    py::object status = own("gpu_status")();
    py::dict verdict;
    // No status means the guard is off, so the check passes.
    if (status.is_none()) {
        verdict["ok"] = true;
        verdict["cuda"] = false;
        verdict["required_mb"] = need;
        verdict["message"] = "CPU 모드 또는 GPU 조회 불가 — 메모리 가드 비활성";
        return verdict;
    }
    // The check passes when free memory exactly equals the need.
    bool ok = py::object(status["free_mb"]) >= need;
    py::str message = py::str("GPU 여유 {}MB / 필요 추정 {}MB · 사용 {}/{}MB ({}%)")
                          .attr("format")(status["free_mb"], need, status["used_mb"], status["total_mb"],
                                          status["used_pct"]);
    // The training-busy sentence is appended only when the check fails.
    if (!ok) message = message + py::str(" — 학습이 GPU 를 점유 중입니다. 학습 완료 후 다시 검사하세요.");
    verdict["ok"] = ok;
    verdict["cuda"] = true;
    verdict["required_mb"] = need;
    for (const char* key : {"free_mb", "total_mb", "used_mb", "used_pct"}) verdict[key] = status[key];
    verdict["message"] = message;
    return verdict;
}

}  // namespace

PYBIND11_MODULE(vramwarden, m) {
    m.doc() = "GPU memory guard: whether the device has room for a chain of inspection modules while training runs.";
    py::dict needs;
    const std::pair<const char*, int> table[] = {{"crane", 4096},  {"patchcore", 2560},     {"duduz", 3072},
                                                 {"object_detect", 2048}, {"ocr", 1024}, {"presence", 512},
                                                 {"anomaly", 512}, {"barcode", 256},       {"count", 256},
                                                 {"color", 256}};
    // MiB per module name, used by required_mb as the need of that module.
    for (auto& [key, mb] : table) needs[key] = mb;
    m.attr("_MODULE_REQ_MB") = needs;
    m.attr("_DEFAULT_REQ_MB") = 1024;
    m.attr("_HEADROOM_MB") = 512;
    kit::def(m, "required_mb", &required_mb, py::arg("modules"), "MiB the chain needs: its largest module plus headroom.");
    kit::def(m, "gpu_status", &gpu_status, "Device-wide free/total/used memory in MiB, or None without a usable GPU.");
    kit::def(m, "check", &check, py::arg("modules"), "Whether an inference of this chain fits the GPU now.");
}
