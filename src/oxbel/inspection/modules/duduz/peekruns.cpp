// Segmentation preview of the duduz pipeline as a background job: before a
// two-hour training the technician sees within minutes how the prompt
// segments and clusters the good parts. One preview per product; a new one
// replaces the old one cleanly.
#include "duduz.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using duduz::is_text;
using duduz::on_windows;
using duduz::now;
using duduz::remove_tree;

constexpr const char* MODULE = "oxbel.inspection.modules.duduz.peekruns";
// The reader keeps only the last 40 output lines in log_tail; to_dict shows the last 8 of them,
// and a failed child's error message quotes the last 12.
constexpr long long TAIL_MAX = 40;

// Every function below reaches the module's shared state (_JOBS, _LOCK, _STARTING, the regexes)
// and its helper functions through own(...), all of them set up in PYBIND11_MODULE.
const kit::Own own(MODULE);

// ----------------------------------------------------------------- record

py::dict to_dict(py::object self) {
    py::dict view;
    for (const char* key : {"job_id", "product_id", "status", "stage", "current", "total"}) view[key] = self.attr(key);
    py::object eta = self.attr("eta_sec");
    // int() truncates the float estimate, so an eta of 12.7 s is shown as 12; a missing estimate
    // stays None rather than 0.
    view["eta_sec"] = eta.is_none() ? py::object(py::none()) : py::object(py::int_(eta));
    for (const char* key : {"num_classes", "samples", "error"}) view[key] = self.attr(key);
    // elapsed_sec is measured from started_at, the creation time of the job, so it keeps growing
    // after the job has ended.
    view["elapsed_sec"] = py::int_(now() - self.attr("started_at"));
    py::object tail = self.attr("log_tail");
    // Fewer than 8 lines in the tail yields all of them.
    view["log_tail"] = py::list(tail[py::slice(py::int_(-8), py::none(), py::none())]);
    return view;
}

// --------------------------------------------------------------- registry

py::object get(py::object product_id) {
    // The lock covers only the lookup; the job that comes back is read and changed without it.
    kit::Held held(own("_LOCK"));
    return own("_JOBS").attr("get")(product_id);
}

// Ends the child and everything it started. taskkill is tried everywhere;
// where it cannot run, the process group the child leads is killed, so no
// grandchild keeps writing into the product's cache.
void kill_tree(py::handle proc) {
    // done stays true unless subprocess.run raises, for example when there is no taskkill program
    // or the 10 s timeout runs out. A taskkill that runs but exits with failure still counts as
    // done, because run is not asked to check the exit code.
    bool done = true;
    kit::catching(
        [&] {
            kit::call("subprocess", "run",
                      py::make_tuple("taskkill", "/F", "/T", "/PID", py::str(proc.attr("pid"))),
                      py::arg("capture_output") = true, py::arg("timeout") = 10);
        },
        [&](py::error_already_set&) { done = false; });
    if (done) return;
    if (!on_windows()) {
        kit::quietly([&] { kit::call("os", "killpg", proc.attr("pid"), py::int_(SIGKILL)); });
    }
    // proc.kill comes last and runs in both fallback cases, so the direct child is signalled even
    // when killpg fails or is not tried.
    kit::quietly([&] { proc.attr("kill")(); });
}

// Whether a process of the process group `group` is left that has not
// ended (a zombie has: it holds no file, no lock, no GPU memory). Read from
// /proc where there is one; elsewhere, whether the group is there at all.
bool group_lives(long group) {
    std::error_code error;
    std::filesystem::directory_iterator processes("/proc", error);
    // /proc cannot be opened here, so the only check left is whether any process of the group
    // exists. Signal 0 raises once the group is gone. On this path a zombie still counts as alive.
    if (error) {
        bool there = false;
        kit::quietly([&] {
            kit::call("os", "killpg", py::int_(group), py::int_(0));
            there = true;
        });
        return there;
    }
    for (const auto& entry : processes) {
        const std::string name = entry.path().filename().string();
        // Only numeric entries are processes; entries such as self or sys are skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // ended meanwhile
        // pid (command) state ppid pgrp ...: the command may hold blanks and brackets of its own.
        const std::size_t closing = line.rfind(')');
        if (closing == std::string::npos) continue;
        char state = 0;
        long parent = 0, its_group = 0;
        // The three fields after the last ')' are state, parent pid and process group. For "1234
        // (odd) name) S 1 1234 ...", rfind lands on the second ')', which gives state S, parent 1
        // and group 1234. Z (zombie) and X (dead) do not count as alive.
        if (std::sscanf(line.c_str() + closing + 1, " %c %ld %ld", &state, &parent, &its_group) == 3 &&
            its_group == group && state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

// Waits, for `seconds` at most, until the process group the ended child led
// is all ended: its grandchildren die of the kill in their own time, and one
// that still holds the product's cache would meet the next preview there.
void wait_for_group(long group, double seconds) {
    if (on_windows()) return;  // taskkill /T has ended the tree
    py::object monotonic = kit::attr("time", "monotonic");
    // The deadline uses the monotonic clock, so wall-clock changes cannot shorten or stretch it.
    // The loop polls every 5 ms and returns without any error if the group outlives the deadline.
    const double until = kit::to_float(monotonic()) + seconds;
    while (group_lives(group) && kit::to_float(monotonic()) < until) kit::call("time", "sleep", 0.005);
}

bool cancel(py::object product_id) {
    py::object job;
    {
        kit::Held held(own("_LOCK"));
        job = own("_JOBS").attr("get")(product_id);
    }
    // cancel returns false when no job was ever started for the product, when the job is no longer
    // running, or when it has no child.
    if (job.is_none()) return false;
    // The settle lock is held while the child is killed and the status is set. The reader's own
    // settle section therefore waits, then sees "cancelled" and leaves the status alone.
    kit::Held settle(job.attr("_settle"));
    py::object proc = job.attr("proc");
    if (!is_text(job.attr("status"), "running") || proc.is_none()) return false;
    kill_tree(proc);
    job.attr("status") = "cancelled";
    remove_tree(job.attr("work"));
    return true;
}

// -------------------------------------------------------------- progress

py::object label(py::handle key) { return own("_STAGE_LABEL").attr("get")(key, key); }

void update_progress(py::object job, py::object stage_key, py::object cur, py::object total) {
    // The stage clock restarts only when the stage key changes, so the rate is measured within the
    // current stage.
    if (!kit::equal(stage_key, job.attr("_stage_key"))) {
        job.attr("_stage_key") = stage_key;
        job.attr("_stage_t0") = now();
    }
    job.attr("stage") = label(stage_key);
    job.attr("current") = cur;
    job.attr("total") = total;
    py::object dt = now() - job.attr("_stage_t0");
    py::int_ zero(0);
    // Example: cur 10, total 30, 5 s into the stage gives a rate of 2 per s and an eta of 10 s. In
    // the first 0.5 s of a stage, or while cur is 0, the eta is None.
    if (cur > zero && total > zero && dt > py::float_(0.5)) {
        py::object rate = cur / dt;
        py::object eta = (total - cur) / rate;
        // When cur exceeds total the estimate would be negative, so it is clamped to 0.
        job.attr("eta_sec") = eta > py::float_(0.0) ? eta : py::object(py::float_(0.0));
    } else {
        job.attr("eta_sec") = py::none();
    }
}

void stage_line(py::object job, py::object key) {
    if (!kit::equal(key, job.attr("_stage_key"))) {
        job.attr("_stage_key") = key;
        job.attr("_stage_t0") = now();
    }
    job.attr("stage") = label(key);
    // Recluster lines carry no counts, so a fixed 8 s estimate is shown instead. Other stage lines
    // keep whatever eta was there before.
    if (is_text(key, "recluster")) job.attr("eta_sec") = 8.0;
}

void result_line(py::object job, py::object text) {
    // Anything unusable (no JSON, no object, no count, a count that is no
    // integer) is ignored: the last valid line counts.
    kit::catching(
        [&] {
            py::object data = kit::call("json", "loads", text);
            // A JSON array, string or number has no get, so it is skipped here.
            if (!PyDict_Check(data.ptr())) return;
            py::object value = data.attr("get")("num_classes");
            if (value.is_none()) return;
            // int() truncates a float count (3.9 becomes 3). A value int() rejects raises and is
            // swallowed, which keeps the earlier count.
            job.attr("num_classes") = py::int_(value);
        },
        [](py::error_already_set&) {});
}

py::str b64(py::object path) {
    py::bytes data = kit::call("pathlib", "Path", path).attr("read_bytes")();
    py::object encoded = kit::call("base64", "b64encode", data).attr("decode")("ascii");
    // The data URL is labelled PNG regardless of what the file holds.
    return py::str("data:image/png;base64,") + py::str(encoded);
}

py::list collect_samples(py::object out_dir) {
    py::object join = kit::attr("os.path", "join");
    py::object exists = kit::attr("os.path", "exists");
    py::object encode = own("_b64");
    py::list samples;
    // Samples are numbered from 0 and the scan stops at the first missing _orig file. With 0, 1
    // and 3 present, only 0 and 1 are returned.
    for (long long i = 0;; ++i) {
        py::object orig = join(out_dir, kit::format("{}_orig.png", i));
        if (!py::bool_(exists(orig))) break;
        py::dict entry;
        entry["orig"] = encode(orig);
        for (const char* key : {"sam", "cluster"}) {
            py::object path = join(out_dir, kit::format("{}_{}.png", i, key));
            // The sam and cluster pictures are optional; an entry without them carries only orig.
            if (py::bool_(exists(path))) entry[key] = encode(path);
        }
        samples.append(entry);
    }
    return samples;
}

// The reader thread: follows the child's output, then settles the job.
void reader(py::object job, py::object out_dir) {
    py::object proc = job.is_none() ? py::object(py::none()) : py::object(job.attr("proc"));
    // These checks run before the try below.
    if (proc.is_none() || py::object(proc.attr("stdout")).is_none() || !py::bool_(out_dir)) {
        kit::raise(PyExc_AssertionError, "the reader needs a job with a running child and its out folder");
    }
    try {
        kit::catching(
            [&] {
                py::object readline = proc.attr("stdout").attr("readline");
                py::object prog = own("_PROG_RE"), stage = own("_STAGE_RE"), sample = own("_SAMPLE_RE"),
                           result = own("_RESULT_RE");
                py::object update = own("_update_progress");
                for (;;) {
                    py::object raw = kit::call_waiting(readline);
                    // An empty read means the child's output has ended.
                    if (!py::bool_(raw)) break;
                    py::str line = raw.attr("rstrip")();
                    // Blank lines are neither logged nor matched.
                    if (PyUnicode_GET_LENGTH(line.ptr()) == 0) continue;
                    py::list tail = job.attr("log_tail");
                    tail.append(line);
                    job.attr("log_tail") = py::list(tail[py::slice(py::int_(-TAIL_MAX), py::none(), py::none())]);
                    // The patterns are tried in a fixed order and each line takes at most one
                    // branch. "[PL-PROG] grounding 5/20" updates stage grounding to 5 of 20, and
                    // "[PREVIEW] sample 3/20" becomes stage assemble at 3 of 20.
                    py::object m = prog.attr("search")(line);
                    if (!m.is_none()) {
                        update(job, m.attr("group")(1), py::int_(m.attr("group")(2)), py::int_(m.attr("group")(3)));
                        continue;
                    }
                    m = stage.attr("search")(line);
                    if (!m.is_none()) {
                        stage_line(job, m.attr("group")(1));
                        continue;
                    }
                    m = sample.attr("search")(line);
                    if (!m.is_none()) {
                        update(job, py::str("assemble"), py::int_(m.attr("group")(1)), py::int_(m.attr("group")(2)));
                        continue;
                    }
                    m = result.attr("search")(line);
                    if (!m.is_none()) result_line(job, m.attr("group")(1));
                }
                // The exit code is collected only after the output ends, and before the settle
                // lock is taken, so cancel is never blocked by a long wait.
                py::object code = kit::call_waiting(proc.attr("wait"));
                kit::quietly([&] { proc.attr("stdout").attr("close")(); });
                kit::Held settle(job.attr("_settle"));
                // A cancelled child was killed and exits with a nonzero code; the cancelled status
                // must win over error.
                if (is_text(job.attr("status"), "cancelled")) return;
                if (!py::int_(0).equal(code)) {
                    py::object tail = job.attr("log_tail");
                    // The message quotes the child's last 12 output lines.
                    job.attr("error") = py::str("미리보기 실패:\n") +
                                        py::str(py::str("\n").attr("join")(tail[py::slice(py::int_(-12), py::none(), py::none())]));
                    job.attr("status") = "error";
                    return;
                }
                py::object samples;
                bool collected = true;
                kit::catching([&] { samples = own("_collect_samples")(out_dir); },
                              [&](py::error_already_set& error) {
                                  job.attr("error") = py::str("결과 수집 실패: ") + py::str(kit::exception_of(error));
                                  job.attr("status") = "error";
                                  collected = false;
                              });
                if (!collected) return;
                job.attr("samples") = samples;
                // On success current and total are zeroed and eta set to 0.0, so a finished job
                // reports no pending work.
                job.attr("stage") = "완료";
                job.attr("current") = 0;
                job.attr("total") = 0;
                job.attr("eta_sec") = 0.0;
                job.attr("status") = "done";
            },
            [&](py::error_already_set& error) {
                // An unexpected failure of the supervision: the child goes,
                // and the job says why instead of running for ever.
                if (proc.attr("poll")().is_none()) {
                    kill_tree(proc);
                    kit::quietly([&] { proc.attr("wait")(); });
                }
                kit::Held settle(job.attr("_settle"));
                // Only a running job gets the error, so a job already settled as done, cancelled
                // or error keeps its state.
                if (!is_text(job.attr("status"), "running")) return;
                job.attr("error") = py::str(kit::exception_of(error));
                job.attr("status") = "error";
            });
    } catch (...) {
        remove_tree(job.attr("work"));
        throw;
    }
    remove_tree(job.attr("work"));
}

// ------------------------------------------------------------------ start

py::dict env() {
    // The child gets a copy of the server's environment, so these settings do not leak back into
    // os.environ.
    py::dict out(kit::attr("os", "environ"));
    out["PYTHONUTF8"] = "1";
    out["PYTHONIOENCODING"] = "utf-8";
    out["TQDM_DISABLE"] = "1";
    out["OMP_NUM_THREADS"] = "8";
    out["MKL_NUM_THREADS"] = "8";
    // The child finds the training cache through this variable, not through its arguments.
    out["OXBEL_DUDUZ_TRAIN_DATA"] = py::str(kit::call("oxbel.paths", "train_cache_dir", "duduz"));
    return out;
}

// One start at a time per product: two overlapping starts would each launch
// a child writing into the same cache.
py::object start_lock(py::handle product_id) {
    // Under _LOCK each product gets exactly one start lock, created on first use and then kept for
    // reuse.
    kit::Held held(own("_LOCK"));
    py::object locks = own("_STARTING");
    py::object lock = locks.attr("get")(product_id);
    if (lock.is_none()) {
        lock = kit::attr("threading", "Lock")();
        locks[product_id] = lock;
    }
    return lock;
}

py::object start(py::object product_id, py::object images, py::object prompt, py::object n, py::object box_threshold,
                 py::object background_prompt, py::object max_hyper, py::object no_sam, py::object reuse_features) {
    // Starts for the same product run one after the other for the whole of start; starts for
    // different products do not block each other.
    kit::Held serial(start_lock(product_id));
    // The product's running preview goes first, with all it started, and
    // is waited for, so two children of one product never overlap.
    py::object previous = own("get")(product_id);
    // previous is read before cancel. Cancel only acts on a running job, but a finished previous
    // child is still waited for below, where wait returns at once.
    own("cancel")(product_id);
    if (!previous.is_none() && !py::object(previous.attr("proc")).is_none()) {
        py::object old = previous.attr("proc");
        py::object subprocess = kit::import("subprocess");
        try {
            // The old child gets 10 s to exit after the kill. After that its tree is killed again
            // and waited for without limit; any other exception propagates.
            old.attr("wait")(py::arg("timeout") = 10);
        } catch (py::error_already_set& error) {
            if (!error.matches(subprocess.attr("TimeoutExpired"))) throw;
            kill_tree(old);
            old.attr("wait")();
        }
        // The old child's pid is its process group, the one that must empty before the new child
        // starts.
        wait_for_group(py::cast<long>(old.attr("pid")), 10);
    }

    py::str work = kit::call("tempfile", "mkdtemp", py::arg("prefix") = "duduz_pv_");
    py::object proc = py::none();
    py::object job = py::none();
    bool registered = false;
    try {
        py::object join = kit::attr("os.path", "join");
        py::object good = join(work, "good"), out = join(work, "out");
        py::object makedirs = kit::attr("os", "makedirs");
        makedirs(good, py::arg("exist_ok") = true);
        makedirs(out, py::arg("exist_ok") = true);
        py::object imwrite = kit::attr("cv2", "imwrite");
        long long index = 0;
        // Images are written as 000.png, 001.png and so on; from index 1000 the names simply have
        // more digits.
        for (py::handle image : images) imwrite(join(good, kit::format("{:03d}.png", index++)), image);

        py::list command;
        for (py::object item : {py::object(kit::attr("sys", "executable")), py::object(py::str(own("_SCRIPT"))),
                                py::object(py::str("--good_dir")), good, py::object(py::str("--prompt")), prompt,
                                py::object(py::str("--out_dir")), out, py::object(py::str("--n")),
                                py::object(py::str(n)), py::object(py::str("--box_threshold")),
                                py::object(py::str(box_threshold)), py::object(py::str("--max_hyper")),
                                py::object(py::str(max_hyper)), py::object(py::str("--no_sam")),
                                py::object(py::str(py::bool_(no_sam) ? "true" : "false"))}) {
            command.append(item);
        }
        // A background prompt of only whitespace adds no argument.
        py::object background = background_prompt.attr("strip")();
        if (py::bool_(background)) {
            command.append("--background_prompt");
            command.append(background);
        }
        // --reuse_features is a bare flag; its absence means false.
        if (py::bool_(reuse_features)) command.append("--reuse_features");

        py::dict fields;
        // The id is the start time in milliseconds, so now() of 12.3456 gives "pv_12345".
        fields["job_id"] = py::str("pv_") + py::str(py::int_(now() * py::int_(1000)));
        fields["product_id"] = product_id;
        fields["work"] = work;
        job = own("PreviewJob")(**fields);
        // total starts at the number of images the child will actually use: n 20 with 7 images
        // gives 7.
        job.attr("total") = kit::attr("builtins", "min")(n, py::len(images));

        py::object subprocess = kit::import("subprocess");
        py::dict options = duduz::child_options(own("_env")());
        options["cwd"] = py::str(own("_LOGIC_DIR"));
        proc = subprocess.attr("Popen")(command, **options);
        job.attr("proc") = proc;
        {
            kit::Held held(own("_LOCK"));
            // The job is registered only after Popen succeeds, so get and cancel never see it
            // without its child. It replaces any earlier job of the product.
            own("_JOBS")[product_id] = job;
            registered = true;
        }
        kit::start_thread(py::none(), own("_reader"), py::make_tuple(job, out));
    } catch (...) {
        if (!proc.is_none()) {
            kit::quietly([&] { kill_tree(proc); });
            kit::quietly([&] { proc.attr("wait")(); });
        }
        // A registered job whose reader never started would stay "running" for ever, so it is
        // marked as error.
        if (registered) {
            kit::quietly([&] {
                job.attr("error") = py::str("the preview could not be started");
                job.attr("status") = "error";
            });
        }
        // The temporary folder goes on every failure, and the exception is raised again to the
        // caller.
        remove_tree(work);
        throw;
    }
    return job;
}

// Previews still running when the server exits end with it (Ctrl-C
// included): their children lead process groups of their own, which no
// terminal signal reaches.
void end_children() {
    // Iteration runs over a copied list, so other threads changing _JOBS cannot disturb it.
    for (py::handle job : py::list(own("_JOBS").attr("values")())) {
        py::object proc = job.attr("proc");
        if (!proc.is_none() && proc.attr("poll")().is_none()) kit::quietly([&] { kill_tree(proc); });
    }
}

}  // namespace

PYBIND11_MODULE(peekruns, m) {
    m.doc() = "duduz segmentation preview jobs: start, progress, sample pictures and cancel.";
    // cv2 is imported at load time, so a missing library fails the module import rather than the
    // first start.
    kit::import("cv2");
    py::object re = kit::import("re");
    py::object here = kit::path(m.attr("__file__")).attr("resolve")().attr("parent");
    m.attr("_HERE") = here;
    m.attr("_LOGIC_DIR") = kit::join(kit::join(here, "_train"), "logic");
    m.attr("_SCRIPT") = kit::join(m.attr("_LOGIC_DIR"), "preview_segmentation");
    // _JOBS maps product id to its latest job; entries are replaced, never removed.
    m.attr("_JOBS") = py::dict();
    m.attr("_LOCK") = kit::attr("threading", "Lock")();
    m.attr("_STARTING") = py::dict();
    m.attr("_PROG_RE") = re.attr("compile")(R"(\[PL-PROG\]\s+(\w+)\s+(\d+)/(\d+))");
    m.attr("_STAGE_RE") = re.attr("compile")(R"(\[PREVIEW\]\s+STAGE\s+(\w+))");
    m.attr("_SAMPLE_RE") = re.attr("compile")(R"(\[PREVIEW\]\s+sample\s+(\d+)/(\d+))");
    // The greedy braces take everything from the first "{" to the last "}" on the line.
    m.attr("_RESULT_RE") = re.attr("compile")(R"(\[PREVIEW-RESULT\]\s+(\{.*\}))");
    py::dict labels;
    labels["full"] = "준비";
    labels["recluster"] = "재클러스터(max_hyper)";
    labels["assemble"] = "결과 수집";
    labels["grounding"] = "검출(GDINO)";
    labels["segmentation"] = "분할(SAM)";
    labels["cluster"] = "클러스터(MeanShift)";
    // A stage key with no label here is shown as the key itself.
    m.attr("_STAGE_LABEL") = labels;

    py::object list = kit::attr("builtins", "list");
    // A factory rather than a value, so each job gets its own creation time.
    py::cpp_function started_at([]() { return now(); }, py::name("now"));
    py::dict ns;
    // The settle lock orders cancel against the end of the job: one final state.
    ns["to_dict"] = kit::method(&to_dict, "to_dict");
    ns["__post_init__"] = kit::method(&duduz::add_settle_lock, "__post_init__");
    kit::make_dataclass(
        m, "PreviewJob",
        {kit::field("job_id", kit::attr("builtins", "str")), kit::field("product_id", kit::attr("builtins", "str")),
         kit::field("status", py::none(), py::str("running")), kit::field("stage", py::none(), py::str("모델 로드")),
         kit::field("current", py::none(), py::int_(0)), kit::field("total", py::none(), py::int_(0)),
         kit::field("eta_sec", py::none(), py::none()), kit::field("num_classes", py::none(), py::none()),
         kit::field_factory("samples", py::none(), list), kit::field("error", py::none(), py::none()),
         kit::field_factory("started_at", py::none(), started_at), kit::field_factory("log_tail", py::none(), list),
         kit::field("proc", py::none(), py::none()), kit::field("work", py::none(), py::str("")),
         kit::field("_stage_key", py::none(), py::str("")), kit::field("_stage_t0", py::none(), py::float_(0.0))},
        ns);

    // start and reader call the helpers through own(...), so they are looked up as module
    // attributes at each call.
    kit::def(m, "get", &get, py::arg("product_id"));
    kit::def(m, "cancel", &cancel, py::arg("product_id"));
    kit::def(m, "_env", &env);
    kit::def(m, "_update_progress", &update_progress, py::arg("job"), py::arg("stage_key"), py::arg("cur"),
             py::arg("total"));
    kit::def(m, "_collect_samples", &collect_samples, py::arg("out_dir"));
    kit::def(m, "_b64", &b64, py::arg("path"));
    kit::def(m, "_reader", &reader, py::arg("job"), py::arg("out_dir"));
    kit::def(m, "start", &start, py::arg("product_id"), py::arg("images"), py::arg("prompt"), py::kw_only(),
             py::arg("n") = 20, py::arg("box_threshold") = 0.25, py::arg("background_prompt") = "",
             py::arg("max_hyper") = 3.5, py::arg("no_sam") = true, py::arg("reuse_features") = false);
    // end_children runs at interpreter exit, after the server stops.
    kit::call("atexit", "register", py::cpp_function(&end_children, py::name("_end_children")));
}
