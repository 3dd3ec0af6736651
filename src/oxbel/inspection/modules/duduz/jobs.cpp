// On-site training of the duduz module: the job registry, the child's
// progress protocol, the launch and supervision of the training child, and
// the preflight that refuses a training which cannot succeed.
//
// A training runs for up to two hours in a child interpreter. The server
// knows it only through its command line, environment, output lines, exit
// code and the files it leaves; this module turns that into a live record
// that the dashboard polls.
#include "duduz.hpp"

#include <csignal>

namespace {

using duduz::is_text;
using duduz::on_windows;
using duduz::now;
using duduz::remove_tree;

constexpr const char* MODULE = "oxbel.inspection.modules.duduz.jobs";
// Output lines carrying this marker follow the protocol "<marker> stage: message". Other lines
// only feed the log tail.
constexpr const char* TAG = "[DUDUZ-TRAIN]";
// Error text that cancel writes. run sees the status is no longer "running" and leaves this text
// in place.
constexpr const char* CANCELLED = "사용자에 의해 중단됨";
constexpr const char* INDENT = "\n        ";
constexpr const char* TRAIN_HINT = "pip install \"oxbel[train]\"";
// log_tail keeps the newest 80 non-blank lines. The public view shows the last 12 of them, and a
// failure message quotes the last 15.
constexpr long long LOG_TAIL_MAX = 80;
// eval_history keeps only the newest 20 evaluation records.
constexpr long long EVAL_MAX = 20;

const kit::Logger logger("oxbel.duduz.jobs");

// own(name) fetches this module's attribute of that name, so the registry, patterns and helpers
// are reached through the module object.
const kit::Own own(MODULE);

[[noreturn]] void fail(PyObject* type, py::handle message) { kit::raise(type, message); }

// ------------------------------------------------------------- the record

py::object public_view(py::object self) {
    // Builds the plain dict the dashboard polls by copying record fields. Example: progress
    // 0.12345 is shown as 0.1235 and percent as round(12.345) = 12.
    py::object round = kit::attr("builtins", "round");
    py::object progress = self.attr("progress");
    py::dict view;
    for (const char* key : {"job_id", "product_id", "module", "status", "stage"}) view[key] = self.attr(key);
    view["progress"] = round(progress, 4);
    view["percent"] = round(progress * py::int_(100));  // from the unrounded fraction
    for (const char* key : {"message", "error", "salad_steps", "seg_epochs", "logic_epochs", "n_good", "n_val",
                            "n_defect", "sigma"}) {
        view[key] = self.attr(key);
    }
    py::object eta = self.attr("eta_sec");
    // eta_sec goes out as whole seconds through int(), which truncates. None stays None.
    view["eta_sec"] = eta.is_none() ? py::object(py::none()) : py::object(py::int_(eta));
    view["estimated_minutes"] = self.attr("estimated_minutes");
    py::object ended = self.attr("ended_at");
    // Elapsed time runs to ended_at once it is set, else to the current clock. Example: started
    // 100.0 and ended 250.7 give int(150.7) = 150.
    py::object until = py::bool_(ended) ? ended : now();
    view["elapsed_sec"] = py::int_(until - self.attr("started_at"));
    py::object tail = self.attr("log_tail");
    // Only the last 12 lines of the tail are sent.
    view["log_tail"] = py::list(tail[py::slice(py::int_(-12), py::none(), py::none())]);
    view["eval_history"] = self.attr("eval_history");
    // The stage ledger is read from disk on every poll. It is an empty dict when there is no
    // usable file.
    view["stages"] = own("_read_ledger")(self.attr("product_id"));
    return std::move(view);
}

// ----------------------------------------------------------- the registry

// A product id that is one plain folder name, as the ledger and the cache
// folders use it; anything that safe_id would change or refuse is not.
bool plain_id(py::handle product_id) {
    // safe_id must hand back exactly the same value. A changed value means false, a ValueError
    // means false, and any other error propagates.
    try {
        return kit::equal(kit::call("oxbel.paths", "safe_id", product_id), product_id);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ValueError)) return false;
        throw;
    }
}

py::object read_ledger(py::object product_id) {
    // The id is joined into a path, so anything but one plain name gets an empty ledger without
    // touching the disk.
    if (!plain_id(product_id)) return py::dict();
    py::object cache = kit::path(kit::call("oxbel.paths", "train_cache_dir", "duduz"));
    // Ledger location is <duduz train cache>/_work/<product_id>/stages.json.
    py::object path = kit::join(kit::join(kit::join(cache, "_work"), product_id), "stages.json");
    try {
        return kit::call("json", "loads", path.attr("read_bytes")().attr("decode")("utf-8"));
    } catch (py::error_already_set& error) {
        // A missing or unreadable file, bad UTF-8 or bad JSON all give an empty dict. Other errors
        // propagate.
        if (error.matches(PyExc_OSError) || error.matches(PyExc_UnicodeDecodeError) ||
            error.matches(kit::attr("json", "JSONDecodeError"))) {
            return py::dict();
        }
        throw;
    }
}

// The (product_id, module) tuple is the key of _BY_PRODUCT.
py::tuple key(py::object product_id, py::object module) { return py::make_tuple(product_id, module); }

py::object get_latest(py::object product_id, py::object module) {
    // _BY_PRODUCT holds only the newest job id per key. Older jobs stay in _JOBS but are no longer
    // found from here. A missing or empty id gives None.
    py::object job_id = own("_BY_PRODUCT").attr("get")(own("_key")(product_id, module));
    if (!py::bool_(job_id)) return py::none();
    return own("_JOBS").attr("get")(job_id);
}

bool is_running(py::object product_id, py::object module) {
    py::object job = own("get_latest")(product_id, module);
    // Only the newest job of the pair counts.
    return !job.is_none() && is_text(job.attr("status"), "running");
}

py::object any_running() {
    // Scans a copy of all jobs under the registry lock and returns the first running one of any
    // product or module, or None.
    kit::Held held(own("_LOCK"));
    for (py::handle job : py::list(own("_JOBS").attr("values")())) {
        if (is_text(job.attr("status"), "running")) return py::reinterpret_borrow<py::object>(job);
    }
    return py::none();
}

// Ends the child and everything it started: on Windows through taskkill
// (with a time limit, so a hung tool cannot hold the caller), elsewhere by
// killing the process group the child leads.
void kill_tree(py::handle proc) {
    if (on_windows()) {
        py::object subprocess = kit::import("subprocess");
        try {
            // /T also ends every process the child started, and /F forces it. Output is captured
            // so it does not reach the server's console. An expired time limit is swallowed; any
            // other error propagates.
            subprocess.attr("run")(py::make_tuple("taskkill", "/F", "/T", "/PID", py::str(proc.attr("pid"))),
                                   py::arg("capture_output") = true, py::arg("timeout") = 10);
        } catch (py::error_already_set& error) {
            if (!error.matches(subprocess.attr("TimeoutExpired"))) throw;
        }
        return;
    }
    // Killing the group whose id is the child's pid works because child_options starts the child
    // in a session of its own. Both steps ignore errors, so proc.kill still runs if the group call
    // fails.
    kit::quietly([&] { kit::call("os", "killpg", proc.attr("pid"), py::int_(SIGKILL)); });
    kit::quietly([&] { proc.attr("kill")(); });
}

bool cancel(py::object product_id, py::object module) {
    py::object job = own("get_latest")(product_id, module);
    // A first check without the lock, repeated under the settle lock because run may finish in
    // between.
    if (job.is_none() || !is_text(job.attr("status"), "running")) return false;
    kit::Held settle(job.attr("_settle"));
    if (!is_text(job.attr("status"), "running")) return false;  // it ended meanwhile
    py::object proc = job.attr("_proc");
    // The child is signalled only while poll() says it is alive.
    if (!proc.is_none() && proc.attr("poll")().is_none()) {
        if (on_windows()) {
            kill_tree(proc);
        } else {
            proc.attr("terminate")();  // the polite request; the child winds down its own
        }
    }
    // The job ends as an error at once, without waiting for the child. run, seeing the status
    // under the same lock, keeps these fields, although it later rewrites ended_at.
    job.attr("status") = "error";
    job.attr("error") = CANCELLED;
    job.attr("ended_at") = now();
    return true;
}

// ------------------------------------------------------- progress protocol

py::object scaled(py::handle match, int group) {
    // A group the pattern left unmatched, such as an optional img or maha part, gives None.
    py::object found = match.attr("group")(group);
    if (found.is_none()) return py::none();
    py::object value = kit::attr("builtins", "float")(found);  // "1.2.3" fails here, as it must
    // Values arrive as percentages and are stored as fractions. Example: "87.5" becomes 0.875.
    return kit::attr("builtins", "round")(value * py::float_(0.01), 4);
}

void parse_line(py::object job, py::object line) {
    // Trailing whitespace and the newline go. A line that is then empty is ignored entirely.
    py::str text_line = line.attr("rstrip")();
    if (PyUnicode_GET_LENGTH(text_line.ptr()) == 0) return;
    py::list tail = job.attr("log_tail");
    tail.append(text_line);
    if (static_cast<long long>(py::len(tail)) > LOG_TAIL_MAX) {
        job.attr("log_tail") = py::list(tail[py::slice(py::int_(-LOG_TAIL_MAX), py::none(), py::none())]);
    }
    // Untagged lines stop here, after reaching the tail.
    if (!kit::contains(text_line, TAG)) return;
    // Takes the text after the first marker and splits it at its first colon. Example: "<marker>
    // struct: step 500/20000" gives stage "struct" and message "step 500/20000"; with no colon the
    // message is "".
    py::str body = text_line.attr("split")(TAG, 1)[py::int_(1)].attr("strip")();
    py::object parts = body.attr("split")(":", 1);
    py::str stage = parts[py::int_(0)].attr("strip")();
    py::str message = py::len(parts) > 1 ? py::str(parts[py::int_(1)].attr("strip")()) : py::str("");
    // stage is taken from every tagged line, even one with no band in _STAGE_RANGE.
    job.attr("stage") = stage;

    // The per-evaluation pattern is tried first, then the summary pattern. A match adds an eval
    // record and returns without changing message or progress.
    py::object match = own("_AUC_RE").attr("search")(message);
    if (match.is_none()) match = own("_AUC_SUMMARY_RE").attr("search")(message);
    if (!match.is_none()) {
        py::dict record;
        // The record is placed at the last struct step seen, which is 0 before any step line.
        record["step"] = job.attr("last_step");
        record["auroc"] = scaled(match, 1);
        record["structural"] = scaled(match, 2);
        record["mahalanobis"] = scaled(match, 3);
        py::list history = job.attr("eval_history");
        history.append(record);
        job.attr("eval_history") = py::list(history[py::slice(py::int_(-EVAL_MAX), py::none(), py::none())]);
        return;
    }
    job.attr("message") = message;

    py::object ranges = own("_STAGE_RANGE");
    // Progress only ever rises: every candidate value is compared with this one first.
    double progress = py::float_(job.attr("progress"));
    if (is_text(stage, "struct")) {
        // Only struct lines with an "i / n" step counter take this path. Other struct lines fall
        // through to the generic prefix rules.
        py::object step = own("_STEP_RE").attr("search")(message);
        if (!step.is_none()) {
            py::int_ i(step.attr("group")(1));
            py::int_ n(step.attr("group")(2));
            job.attr("last_step") = i;
            py::tuple band = ranges["struct"];
            double low = py::float_(band[0]), high = py::float_(band[1]);
            double prep = py::float_(own("_PREP_FRAC"));
            // The host's int / int, exact for any size of counter.
            double f = py::int_(0).equal(n) ? 0.0 : double(py::float_(i / n));
            // The first _PREP_FRAC of the band is given at step 0. Example: band (0.02, 0.75),
            // prep 0.3, step 10000 of 20000 gives f = 0.5 and p = 0.02 + 0.65 * 0.73 = 0.4945.
            double p = low + (prep + (1 - prep) * f) * (high - low);
            if (p > progress) job.attr("progress") = p;
            double t = py::float_(now());
            // The rate anchor is the first step above 0 with its clock time. Step 0 never anchors.
            if (job.attr("_salad_anchor").is_none() && py::int_(0) < i) {
                job.attr("_salad_anchor") = py::make_tuple(t, i);
            }
            py::object anchor = job.attr("_salad_anchor");
            if (!anchor.is_none()) {
                double t0 = py::float_(anchor[py::int_(0)]);
                py::object i0 = anchor[py::int_(1)];
                // The ETA needs a later step than the anchor. Example: anchor (1000 s, step 100),
                // now (1100 s, step 600), n 20000: rate 5 steps/s, 19400 left, giving 3880 + 600 =
                // 4480 s.
                if (i > i0) {
                    double span = t - t0;
                    // The span is floored at a microsecond, so two steps read at the same clock
                    // time cannot divide by zero.
                    if (span <= 0.000001) span = 0.000001;
                    double rate = double(py::float_(i - i0)) / span;
                    double left = py::float_(n - i);
                    job.attr("eta_sec") = left / rate + double(py::float_(own("_FINISH_BUFFER_SEC")));
                }
            }
            // Step lines return here so the prefix rules below do not move progress again.
            return;
        }
    }
    // For a stage without a band, low and high equal the current progress, so nothing moves.
    py::object band = ranges.attr("get")(stage);
    double low = progress, high = progress;
    if (!band.is_none()) {
        low = py::float_(band[py::int_(0)]);
        high = py::float_(band[py::int_(1)]);
    }
    double target;
    // "done"/"skip" jump to the top of the band, "start" to its bottom, and anything else to 40%
    // of it. Example: logic (0.75, 0.93) with "epoch 3" gives 0.822.
    if (py::bool_(message.attr("startswith")(py::make_tuple("done", "skip")))) {
        target = high;
    } else if (py::bool_(message.attr("startswith")("start"))) {
        target = low;
    } else {
        target = low + 0.4 * (high - low);
    }
    if (target > progress) job.attr("progress") = target;
    // Any assemble line sets a fixed 60 s ETA. A DONE line forces 1.0 and an ETA of 0, above its
    // 0.99 band.
    if (is_text(stage, "assemble")) {
        job.attr("eta_sec") = 60.0;
    } else if (is_text(stage, "DONE")) {
        job.attr("progress") = 1.0;
        job.attr("eta_sec") = 0.0;
    }
}

// ------------------------------------------------------------- preflight

py::dict preflight(py::object product_id) {
    // 1. An inspection run holds the GPU; only the refusal (or the engine's
    // own runtime error) may stop the training here.
    try {
        // oxbel.deps is imported at call time. Its refusal is a RuntimeError and propagates. Other
        // ordinary errors, such as no context, let the preflight go on.
        py::object context = kit::call("importlib", "import_module", "oxbel.deps").attr("get_context")();
        py::object engine = context.attr("engine");
        if (!engine.is_none() && py::bool_(engine.attr("is_running")())) {
            fail(PyExc_RuntimeError, py::str("a run is active - stop it before training. Training needs the GPU and "
                                             "would slow down the inspection that is running."));
        }
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_RuntimeError) || !kit::is_ordinary(error)) throw;
    }

    // 2. Packages of the child, found without importing them.
    py::object find_spec = kit::attr("importlib.util", "find_spec");
    // Each package is looked for without importing it. Hints are kept once each, so packages
    // sharing a hint produce one install line.
    py::list missing, hints;
    for (py::handle pair : own("_TRAIN_IMPORTS")) {
        py::object name = pair[py::int_(0)], hint = pair[py::int_(1)];
        if (!find_spec(name).is_none()) continue;
        missing.append(name);
        if (!kit::contains(hints, hint)) hints.append(hint);
    }
    if (!missing.empty()) {
        py::list lines;
        lines.append(py::str("duduz training needs these Python packages: ") + py::str(", ").attr("join")(missing));
        for (py::handle hint : hints) lines.append(py::str("        ") + py::str(hint));
        fail(PyExc_RuntimeError, py::str("\n").attr("join")(lines));
    }

    // 3-4. PyTorch and its GPU.
    py::object torch;
    try {
        // Only an ImportError becomes the install message, chained to the original. Other errors
        // propagate unchanged.
        torch = kit::call("importlib", "import_module", "torch");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        kit::raise_from(PyExc_RuntimeError, error,
                        "PyTorch is not installed. Install a CUDA build from https://pytorch.org/get-started/locally/, "
                        "then: {}",
                        TRAIN_HINT);
    }
    py::object cuda = torch.attr("cuda");
    if (!py::bool_(cuda.attr("is_available")())) {
        fail(PyExc_RuntimeError, py::str("no usable GPU. duduz training needs one - on the CPU this would take days "
                                         "instead of about two hours. Inspection still works without a GPU."));
    }
    // mem_get_info yields (free, total) in bytes, which are floored to MiB.
    py::object memory = cuda.attr("mem_get_info")();
    py::object mib = py::int_(1048576);
    py::object free_mb = kit::floordiv(memory[py::int_(0)], mib);
    py::object total_mb = kit::floordiv(memory[py::int_(1)], mib);
    py::dict result;
    result["gpu"] = cuda.attr("get_device_name")(0);
    result["vram_free_mb"] = free_mb;
    result["vram_total_mb"] = total_mb;
    py::object need = own("_VRAM_NEED_MB");
    // Example: 10240 MiB free against an 11800 MiB need refuses the training.
    if (free_mb < need) {
        fail(PyExc_RuntimeError,
             kit::format("not enough free VRAM: {}MB free of {}MB, about {}MB needed.{}Measured on a 24GB card: the logical "
                  "stage holds ~11.5GB for 14 minutes.{}Close whatever else is using the GPU and try again.",
                  free_mb, total_mb, need, INDENT, INDENT));
    }

    // 5. Disk, measured where the cache will be (or its nearest existing
    // ancestor on a first training).
    py::object probe = kit::path(kit::call("oxbel.paths", "train_cache_dir", "duduz"));
    while (!py::bool_(probe.attr("exists")()) && !kit::equal(probe.attr("parent"), probe)) probe = probe.attr("parent");
    // Climbs to the nearest existing ancestor, stopping at the root, where parent equals itself.
    py::object free_bytes;
    try {
        free_bytes = kit::call("shutil", "disk_usage", probe).attr("free");
    } catch (py::error_already_set& error) {
        // An OSError leaves free_bytes unset. The disk check is then skipped and disk_free is
        // absent from the result.
        if (!error.matches(PyExc_OSError)) throw;
    }
    // Tests whether a value was obtained, not whether it is non-zero: a reading of 0 bytes is
    // still checked.
    if (free_bytes) {
        result["disk_free"] = free_bytes;
        py::object disk_need = own("_DISK_NEED_BYTES");
        if (free_bytes < disk_need) {
            py::object gib = py::float_(1073741824.0);
            fail(PyExc_RuntimeError,
                 kit::format("not enough disk space at {}: {:.1f}GB free, about {:.0f}GB needed (training cache ~1.1GB plus "
                      "the bundle, with room to work).",
                      probe, free_bytes / py::int_(1073741824), disk_need / py::int_(1073741824)));
        }
    }
    // Holds gpu, vram_free_mb, vram_total_mb and, when measured, disk_free.
    return result;
}

py::object estimate_minutes(py::object n_images, py::object salad_steps) {
    // Example: 20000 steps and 50 images give 100 + 0.33 + 14 = 114.33, rounded to 114 minutes.
    py::object minutes = salad_steps / py::int_(20000) * py::int_(100) + n_images * py::float_(0.4) / py::int_(60) +
                         py::int_(14);
    return kit::attr("builtins", "round")(minutes);
}

// ---------------------------------------------------------------- launch

py::str write_images(py::object images) {
    py::object cv = kit::import("cv2");
    // A fresh folder is made on each call. Files are numbered 0000.png, 0001.png and so on, in
    // input order.
    py::str folder = kit::call("tempfile", "mkdtemp", py::arg("prefix") = "duduz_good_");
    try {
        long long index = 0;
        for (py::handle image : images) {
            py::object path = kit::call("os.path", "join", folder, kit::format("{:04d}.png", index));
            // A picture that did not reach the disk would silently train on
            // fewer samples than the user gave.
            if (!py::bool_(cv.attr("imwrite")(path, image))) {
                fail(PyExc_RuntimeError,
                     kit::format("could not write training image {} to {}: the image writer refused it", index, folder));
            }
            ++index;
        }
    } catch (...) {
        // Any failure, including a refused write, removes the partly filled folder before the
        // error goes on.
        remove_tree(folder);
        throw;
    }
    return folder;
}

py::dict subprocess_env() {
    // A copy of the server's environment, so changes never reach the server itself.
    py::dict env(kit::attr("os", "environ"));
    env["OXBEL_DUDUZ_CKPT"] = kit::call("oxbel.config", "duduz_train_assets")["logic_ckpt_dir"];
    // UTF-8 output from the child matches the UTF-8 decoding child_options sets on the pipe.
    env["PYTHONUTF8"] = "1";
    env["PYTHONIOENCODING"] = "utf-8";
    env["TQDM_DISABLE"] = "1";
    for (const char* name : {"OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMEXPR_NUM_THREADS",
                             "VECLIB_MAXIMUM_THREADS", "LOKY_MAX_CPU_COUNT"}) {
        // Each thread-count variable is capped at 8 for the child.
        env[name] = "8";
    }
    return env;
}

// The job's thread: starts the child, follows its output, records the end.
void run(py::object job, py::object command, py::object cleanup) {
    py::object job_id = job.attr("job_id");
    logger.info("DUDUZ training job started %s: %s", job_id, py::str(" ").attr("join")(command));
    py::object proc = py::none();
    // The handler that kit::catching gets for a Python error raised in the body.
    auto settle_error = [&](py::error_already_set& error) {
        // A failure while the child lives: the child and all it started go,
        // or it would keep the GPU for hours with nobody reading it.
        if (!proc.is_none() && proc.attr("poll")().is_none()) {
            kit::quietly([&] { kill_tree(proc); });
            kit::quietly([&] { proc.attr("wait")(); });
        }
        // Taken after the kill so that a concurrent cancel and this failure settle on one final
        // state.
        kit::Held settle(job.attr("_settle"));
        if (!is_text(job.attr("status"), "running")) return;  // cancelled: its text stays
        job.attr("status") = "error";
        job.attr("error") = py::str(kit::exception_of(error));
        logger.exception(error, "DUDUZ 학습 잡 실패 %s", job_id);
    };
    try {
        kit::catching(
            [&] {
                // The environment is built before the lock is taken.
                py::object env = own("_subprocess_env")();
                py::object subprocess = kit::import("subprocess");
                {
                    // Starting the child and recording _proc under the settle lock means cancel
                    // and end_children either see no child yet or see it recorded.
                    kit::Held settle(job.attr("_settle"));
                    if (!is_text(job.attr("status"), "running")) return;  // cancelled before it began
                    py::dict options = duduz::child_options(env);
                    proc = subprocess.attr("Popen")(command, **options);
                    job.attr("_proc") = proc;
                }
                py::object parse = own("_parse_line");
                py::object readline = proc.attr("stdout").attr("readline");
                for (;;) {
                    // readline returns an empty string only at the end of output, which ends the
                    // loop.
                    py::object line = kit::call_waiting(readline);
                    if (!py::bool_(line)) break;
                    parse(job, line);
                }
                // The exit code is collected after the output ends.
                py::object code = kit::call_waiting(proc.attr("wait"));
                proc.attr("stdout").attr("close")();
                kit::Held settle(job.attr("_settle"));
                if (!is_text(job.attr("status"), "running")) return;  // cancel decided the end
                // A non-zero exit is raised inside the body, so settle_error records it like any
                // failure.
                if (!py::int_(0).equal(code)) {
                    // Handled as every other failure, with the child's last
                    // output (its traceback, if any) in the text.
                    py::list tail = job.attr("log_tail");
                    py::object last = tail[py::slice(py::int_(-15), py::none(), py::none())];
                    fail(PyExc_RuntimeError, kit::format("duduz_train_entry 종료코드 {}. 마지막 로그:\n{}", code,
                                                  py::str("\n").attr("join")(last)));
                }
                // Success is written under the settle lock, after the status was checked.
                job.attr("status") = "done";
                job.attr("stage") = "DONE";
                job.attr("message") = "완료";
                job.attr("progress") = 1.0;
            },
            settle_error);
    } catch (...) {
        // An interrupt or exit: the child must not outlive the supervision.
        if (!proc.is_none()) kit::quietly([&] { kill_tree(proc); });
        // The escape path for non-Python exceptions: set the end time, remove the temporary
        // folders, then rethrow.
        job.attr("ended_at") = now();
        for (py::handle folder : cleanup) remove_tree(folder);
        throw;
    }
    // Reached after success, a handled failure or a cancel. It overwrites cancel's ended_at. Empty
    // cleanup entries are skipped by remove_tree.
    job.attr("ended_at") = now();
    for (py::handle folder : cleanup) remove_tree(folder);
}

// Children still running when the server exits are ended with it. A job
// whose child is being started holds its lock until the child is recorded:
// that is waited for (briefly), or a child started just before the exit
// would outlive the server unseen.
void end_children() {
    // Runs at interpreter exit over a snapshot of every job, without taking the registry lock.
    for (py::handle job : py::list(own("_JOBS").attr("values")())) {
        py::object settle = job.attr("_settle");
        // Waits up to 2 s for a job that may be mid-launch. _proc is read either way, and the lock
        // is released only if it was acquired.
        bool held = py::bool_(settle.attr("acquire")(py::arg("timeout") = 2.0));
        py::object proc = job.attr("_proc");
        if (held) settle.attr("release")();
        if (!proc.is_none() && proc.attr("poll")().is_none()) kit::quietly([&] { kill_tree(proc); });
    }
}

py::object start(py::object product_id, py::object good_images, py::object out_dir, py::object models_dir,
                 py::object pretrained_dir, py::object teacher_weights, py::object imagenet_path,
                 py::object val_images, py::object defect_images, py::object salad_steps, py::object seg_epochs,
                 py::object logic_epochs, py::object sigma, py::object amp, py::object skip_existing,
                 py::object force_stage, py::object prompt_override, py::object background_prompt,
                 py::object box_threshold, py::object max_hyper, py::object no_sam, py::object roi) {
    // The id names folders of the child and the ledger: one plain name only.
    if (!plain_id(product_id)) {
        // Refused before any check touches the disk or the GPU.
        fail(PyExc_ValueError, kit::format("invalid product id for training: {!r} (it must be one plain folder name)",
                                    product_id));
    }
    py::object entry = own("_TRAIN_ENTRY");
    py::object exists = kit::attr("os.path", "exists");
    // The entry script, then each asset path, must exist.
    if (!py::bool_(exists(entry))) fail(PyExc_RuntimeError, kit::format("training entry point not found: {}", entry));
    std::pair<const char*, py::object> assets[] = {
        {"SAM directory", pretrained_dir}, {"teacher weights", teacher_weights}, {"ImageNet penalty set", imagenet_path}};
    for (auto& [label, path] : assets) {
        if (!py::bool_(exists(path))) fail(PyExc_ValueError, kit::format("{} path does not exist: {}", label, path));
    }
    // The GPU, package, VRAM and disk checks run before any image is written.
    own("preflight")(product_id);
    // None or an empty set fails here, as do fewer than 16 images.
    if (!py::bool_(good_images) || py::len(good_images) < 16) {
        fail(PyExc_ValueError, py::str("duduz training needs at least 16 good samples (50+ recommended)."));
    }
    // None skips validation, but an empty list is refused, since its length 0 is below 3.
    if (!val_images.is_none() && py::len(val_images) < 3) {
        fail(PyExc_ValueError, py::str("at least 3 validation samples are required (10+ recommended)."));
    }

    py::list cleanup;  // good, validation, defect: "" for a set not written
    // Three fixed slots, so the command can find each set by position.
    for (int i = 0; i < 3; ++i) cleanup.append("");
    py::object write = own("_write_good_images");
    py::object job;
    try {
        // If a later set fails to write, the outer catch removes the folders already written.
        cleanup[0] = write(good_images);
        if (py::bool_(val_images)) cleanup[1] = write(val_images);
        if (py::bool_(defect_images)) cleanup[2] = write(defect_images);

        {
            // The running check and the registration happen under one lock, so two starts for the
            // same product cannot both register.
            kit::Held held(own("_LOCK"));
            if (py::bool_(own("is_running")(product_id))) {
                fail(PyExc_ValueError, kit::format("training is already running (product {}).", product_id));
            }
            py::dict fields;
            // The job id is the first 12 hex characters of a random UUID.
            fields["job_id"] = kit::call("uuid", "uuid4").attr("hex")[py::slice(0, 12, 1)];
            fields["product_id"] = product_id;
            fields["salad_steps"] = salad_steps;
            fields["seg_epochs"] = seg_epochs;
            fields["logic_epochs"] = logic_epochs;
            fields["n_good"] = py::len(good_images);
            fields["n_val"] = py::bool_(val_images) ? py::len(val_images) : 0;
            fields["n_defect"] = py::bool_(defect_images) ? py::len(defect_images) : 0;
            fields["sigma"] = sigma;
            fields["estimated_minutes"] = own("estimate_minutes")(py::len(good_images), salad_steps);
            job = own("TrainJob")(**fields);
            own("_JOBS")[job.attr("job_id")] = job;
            // The product key now points at the new job, replacing any older id.
            own("_BY_PRODUCT")[own("_key")(product_id, "duduz")] = job.attr("job_id");
        }
    } catch (...) {
        // Images are written before the duplicate check, so a refused start still removes them.
        for (py::handle folder : cleanup) remove_tree(folder);
        throw;
    }

    try {
        py::str cache = py::str(kit::call("oxbel.paths", "train_cache_dir", "duduz"));
        py::list command;
        auto add = [&](py::object item) { command.append(item); };
        // The child runs on the server's own interpreter with the entry script, followed by the
        // option/value pairs.
        add(kit::attr("sys", "executable"));
        add(py::str(entry));
        const std::pair<const char*, py::object> fixed[] = {
            {"--category", product_id},          {"--good_dir", cleanup[0]},
            {"--out_dir", out_dir},              {"--models_dir", models_dir},
            {"--train_data_dir", cache},         {"--pretrained_dir", pretrained_dir},
            {"--teacher_weights", teacher_weights}, {"--imagenet_path", imagenet_path},
            {"--salad_steps", py::str(salad_steps)}, {"--seg_epochs", py::str(seg_epochs)},
            {"--logic_epochs", py::str(logic_epochs)}, {"--sigma", py::str(sigma)},
            {"--box_threshold", py::str(box_threshold)}, {"--max_hyper", py::str(max_hyper)},
            {"--no_sam", py::str(py::bool_(no_sam) ? "true" : "false")},
        };
        for (auto& [option, value] : fixed) {
            add(py::str(option));
            add(value);
        }
        // A falsy value leaves the option out, so the "" defaults and None add nothing.
        auto optional = [&](const char* option, py::object value) {
            if (!py::bool_(value)) return;
            add(py::str(option));
            add(value);
        };
        optional("--val_dir", cleanup[1]);
        optional("--defect_dir", cleanup[2]);
        optional("--prompt_override", prompt_override);
        optional("--background_prompt", background_prompt);
        // roi is passed as JSON text with non-ASCII characters kept.
        if (py::bool_(roi)) optional("--roi_json", kit::call("json", "dumps", roi, py::arg("ensure_ascii") = false));
        if (py::bool_(amp)) add(py::str("--amp"));
        if (py::bool_(skip_existing)) add(py::str("--skip_existing"));
        optional("--force_stage", force_stage);

        // The supervising thread runs _run with the job, the command and the cleanup list. Launch
        // errors land in the catch below.
        kit::start_thread(kit::format("duduz-train-{}", job.attr("job_id")), own("_run"),
                          py::make_tuple(job, command, cleanup));
    } catch (...) {
        // A job nobody supervises would stay "running" for ever: no new
        // training of the product, and the GPU guard stuck on.
        py::object reason = py::str("could not launch the training");
        try {
            throw;
        } catch (py::error_already_set& error) {
            reason = py::str(error.value());
        } catch (...) {
        }
        // Marking the job as an error clears is_running, so a new start of the product is
        // accepted.
        job.attr("status") = "error";
        job.attr("error") = reason;
        job.attr("ended_at") = now();
        for (py::handle folder : cleanup) remove_tree(folder);
        throw;
    }
    // The caller gets the live record that _parse_line and _run keep updating.
    return job;
}

}  // namespace

PYBIND11_MODULE(jobs, m) {
    m.doc() = "duduz training jobs: registry, progress protocol, launch and supervision, preflight.";
    py::object re = kit::import("re");

    py::object here = kit::path(m.attr("__file__")).attr("resolve")().attr("parent");
    // The entry script is resolved next to this extension file, under _train/duduz_train_entry.
    m.attr("_TRAIN_ENTRY") = kit::join(kit::join(here, "_train"), "duduz_train_entry");

    py::dict ranges;
    // Progress bands per stage. struct covers most of the range.
    ranges["BEGIN"] = py::make_tuple(0.01, 0.02);
    ranges["struct"] = py::make_tuple(0.02, 0.75);
    ranges["logic"] = py::make_tuple(0.75, 0.93);
    ranges["assemble"] = py::make_tuple(0.93, 0.98);
    ranges["DONE"] = py::make_tuple(0.99, 0.99);
    m.attr("_STAGE_RANGE") = ranges;
    // Matches counters such as "step 12 / 400".
    m.attr("_STEP_RE") = re.attr("compile")(R"(step\s+(\d+)\s*/\s*(\d+))");
    m.attr("_AUC_RE") =
        re.attr("compile")(R"(Intermediate image auc:\s*([\d.]+)(?:.*?img\s+([\d.]+))?(?:.*?maha\s+([\d.]+))?)");
    // The summary pattern is anchored at the start of the message and needs all three numbers.
    m.attr("_AUC_SUMMARY_RE") = re.attr("compile")(R"(^all\s+([\d.]+),\s*img\s+([\d.]+),\s*maha\s+([\d.]+))");
    m.attr("_PREP_FRAC") = 0.3;
    // Added to every struct ETA.
    m.attr("_FINISH_BUFFER_SEC") = 600.0;

    py::list imports;
    for (const char* name : {"timm", "transformers", "scipy", "segment_anything", "segment_anything_hq", "addict",
                             "pycocotools", "albumentations", "einops", "empatches", "positional_encodings", "sklearn",
                             "tensorboardX"}) {
        imports.append(py::make_tuple(name, TRAIN_HINT));
    }
    m.attr("_TRAIN_IMPORTS") = py::tuple(imports);
    // VRAM need is in MiB. Disk need is in bytes (3 GiB).
    m.attr("_VRAM_NEED_MB") = 11800;
    m.attr("_DISK_NEED_BYTES") = 3221225472LL;

    py::object list = kit::attr("builtins", "list");
    // A factory, so each record takes the clock at its own creation.
    py::cpp_function started_at([]() { return now(); }, py::name("now"));
    py::dict ns;
    // The settle lock orders cancel against the end of the job: one final state.
    ns["public"] = kit::method(&public_view, "public");
    // Every TrainJob gets its own settle lock as it is constructed.
    ns["__post_init__"] = kit::method(&duduz::add_settle_lock, "__post_init__");
    // job_id and product_id have no default and must be given. The list fields use a factory so
    // that jobs never share a list.
    kit::make_dataclass(m, "TrainJob",
                        {kit::field("job_id", kit::attr("builtins", "str")), kit::field("product_id", kit::attr("builtins", "str")),
                         kit::field("module", py::none(), py::str("duduz")),
                         kit::field("salad_steps", py::none(), py::int_(20000)),
                         kit::field("seg_epochs", py::none(), py::int_(10)),
                         kit::field("logic_epochs", py::none(), py::int_(40)),
                         kit::field("n_good", py::none(), py::int_(0)), kit::field("n_val", py::none(), py::int_(0)),
                         kit::field("n_defect", py::none(), py::int_(0)),
                         kit::field("sigma", py::none(), py::float_(1.0)),
                         kit::field("status", py::none(), py::str("running")),
                         kit::field("stage", py::none(), py::str("BEGIN")),
                         kit::field("progress", py::none(), py::float_(0.0)),
                         kit::field("message", py::none(), py::str("")), kit::field("error", py::none(), py::none()),
                         kit::field_factory("started_at", py::none(), started_at),
                         kit::field("ended_at", py::none(), py::none()), kit::field("eta_sec", py::none(), py::none()),
                         kit::field("estimated_minutes", py::none(), py::none()),
                         kit::field_factory("log_tail", py::none(), list),
                         kit::field_factory("eval_history", py::none(), list),
                         kit::field("last_step", py::none(), py::int_(0)), kit::field("_proc", py::none(), py::none()),
                         kit::field("_salad_anchor", py::none(), py::none())},
                        ns);

    // Process-wide registry shared by the API calls and the job threads. _LOCK guards registration
    // in start and the scan in any_running.
    m.attr("_JOBS") = py::dict();
    m.attr("_BY_PRODUCT") = py::dict();
    m.attr("_LOCK") = kit::attr("threading", "Lock")();

    kit::def(m, "_read_ledger", &read_ledger, py::arg("product_id"));
    kit::def(m, "_key", &key, py::arg("product_id"), py::arg("module"));
    kit::def(m, "get_latest", &get_latest, py::arg("product_id"), py::arg("module") = "duduz");
    kit::def(m, "is_running", &is_running, py::arg("product_id"), py::arg("module") = "duduz");
    kit::def(m, "any_running", &any_running);
    kit::def(m, "cancel", &cancel, py::arg("product_id"), py::arg("module") = "duduz");
    kit::def(m, "_parse_line", &parse_line, py::arg("job"), py::arg("line"));
    kit::def(m, "preflight", &preflight, py::arg("product_id"));
    kit::def(m, "estimate_minutes", &estimate_minutes, py::arg("n_images"), py::arg("salad_steps") = 20000);
    kit::def(m, "_write_good_images", &write_images, py::arg("images"));
    kit::def(m, "_subprocess_env", &subprocess_env);
    kit::def(m, "_run", &run, py::arg("job"), py::arg("command"), py::arg("cleanup"));
    // Arguments after models_dir must be passed by keyword.
    kit::def(m, "start", &start, py::arg("product_id"), py::arg("good_images"), py::arg("out_dir"), py::arg("models_dir"),
             py::kw_only(), py::arg("pretrained_dir"), py::arg("teacher_weights"), py::arg("imagenet_path"),
             py::arg("val_images") = py::none(), py::arg("defect_images") = py::none(),
             py::arg("salad_steps") = 20000, py::arg("seg_epochs") = 10, py::arg("logic_epochs") = 40,
             py::arg("sigma") = 1.0, py::arg("amp") = true, py::arg("skip_existing") = false,
             py::arg("force_stage") = "", py::arg("prompt_override") = "", py::arg("background_prompt") = "",
             py::arg("box_threshold") = 0.25, py::arg("max_hyper") = 3.5, py::arg("no_sam") = true,
             py::arg("roi") = py::none());
    // Registers end_children so that running children are ended when the interpreter exits
    // normally.
    kit::call("atexit", "register", py::cpp_function(&end_children, py::name("_end_children")));
}
