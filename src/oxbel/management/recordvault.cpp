// The result log of every product: one JSON line per inspected frame, oldest
// first, and the pictures of the bad frames beside it. A bad part is traced
// through it weeks later, so no line may be lost or torn and no picture
// overwritten; and the newest lines must come back fast from a history that
// grows for months.
#include "kit/kit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace {

constexpr const char* MODULE = "oxbel.management.recordvault";
constexpr long long BLOCK = 65536;
constexpr const char* HISTORY = "results.jsonl";

// ------------------------------------------------------------ raw files

// 0, or the errno of the failure. A write that makes no progress counts as a
// full disk. Called without the GIL.
int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return ENOSPC;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}


// ------------------------------------------------------------------ _crop

py::object crop(py::object image, py::object roi) {
    if (!py::bool_(roi)) return image;
    auto [h, w] = kit::frame_size(image);
    kit::Region r = kit::region_of(roi, w, h);
    // The start is clamped into the frame first and the size measured from
    // it, so a region hanging over the left or top edge keeps its size and
    // one wholly outside still leaves a one-pixel strip at the edge.
    long long x = std::max(0LL, std::min(r.x, w - 1));
    long long y = std::max(0LL, std::min(r.y, h - 1));
    long long cw = std::max(1LL, std::min(r.w, w - x));
    long long ch = std::max(1LL, std::min(r.h, h - y));
    return kit::view(image, x, y, x + cw, y + ch);
}

// -------------------------------------------------------- kept images

// Longest numbered suffix a stem may take ("-99999"); past it the image is
// given up rather than searched for further.
constexpr int MAX_CLASH = 99999;
constexpr size_t NAME_MAX_BYTES = 255;
constexpr size_t SUFFIX_RESERVE = 6;                  // "-99999"
constexpr size_t HEAT_SUFFIX = sizeof("_heat.jpg") - 1;

// The frame id as it may appear inside a file name: one component that
// names nothing above the log folder and fits the file system's name limit.
// `budget` is what is left of 255 bytes for it.
py::str frame_part(py::handle frame_id, long long budget) {
    py::str text = py::str(frame_id);
    // No more characters than bytes can fit: a huge id costs no more than a short one.
    long long longest = std::max(budget, 0LL);
    Py_ssize_t n = static_cast<Py_ssize_t>(std::min<long long>(PyUnicode_GET_LENGTH(text.ptr()), longest));
    int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    std::vector<Py_UCS4> out;
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        bool control = c < 0x20 || (c >= 0x7f && c < 0xa0);
        bool surrogate = c >= 0xd800 && c <= 0xdfff;  // no file system encodes a lone one
        if (c == '/' || c == '\\' || control || surrogate) c = '_';
        if (c == '.' && !out.empty() && out.back() == '.') c = '_';  // never ".."
        out.push_back(c);
    }
    PyObject* safe = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size()));
    if (!safe) throw py::error_already_set();
    return kit::fit_name(py::reinterpret_steal<py::str>(safe), static_cast<Py_ssize_t>(budget));
}

// "<ms>_<frame>_<verdict>"; the milliseconds are truncated, not rounded.
py::str stem_of(py::handle result, py::handle verdict_text) {
    py::object inspected_at = result.attr("inspected_at");
    if (!PyNumber_Check(inspected_at.ptr()) || PyComplex_Check(inspected_at.ptr())) {
        kit::raise(PyExc_TypeError, "inspected_at of the result must be a number of seconds, not {!r}", inspected_at);
    }
    py::str ms = py::str(py::int_(inspected_at * py::int_(1000)));
    py::str verdict = py::str(verdict_text);
    long long fixed = static_cast<long long>(PyUnicode_GET_LENGTH(ms.ptr()) + 2) +
                      static_cast<long long>(kit::fsencode(verdict).size());
    long long budget = static_cast<long long>(NAME_MAX_BYTES - SUFFIX_RESERVE - HEAT_SUFFIX) - fixed;
    py::str frame = frame_part(result.attr("frame_id"), budget);
    return py::str("{}_{}_{}").format(ms, frame, verdict);
}

// One picture to keep: its encoded bytes, and then the file it went to.
struct Picture {
    explicit Picture(const char* suffix_) : suffix(suffix_) {}
    std::optional<py::bytes> data;  // none: nothing to write (failed or not asked)
    const char* suffix;
    py::str name;
    std::string raw;                // its path in the log folder, as bytes
    bool reserved = false;
    kit::Fd file;
    int err = 0;                    // why the file system refused it
};

// Takes back a reserved file that was never completed.
void unreserve(Picture& p) {
    if (!p.reserved) return;
    p.file.reset();
    kit::remove_file(p.raw);
    p.reserved = false;
}

// Removes reserved files that were never completed, whatever ends append.
struct Reservation {
    std::vector<Picture*> pictures;
    ~Reservation() {
        for (Picture* p : pictures) unreserve(*p);
    }
};

// Encoded JPEG bytes, or none when the encoder refuses.
std::optional<py::bytes> jpeg(py::handle cv, py::handle image) {
    py::tuple encoded = cv.attr("imencode")(".jpg", image);
    if (!py::bool_(encoded[0])) return std::nullopt;
    return py::bytes(encoded[1].attr("tobytes")());
}

std::optional<py::bytes> swallowing(const std::function<std::optional<py::bytes>()>& step) {
    std::optional<py::bytes> out;
    kit::catching([&] { out = step(); }, [](py::error_already_set&) {});
    return out;
}

// Creates every picture's file exclusively under the first numbered stem
// whose names are all free ("", "-1", "-2", ...), so an earlier picture of
// the same millisecond, frame and verdict is never replaced.
void reserve(const std::string& folder, py::handle stem, std::vector<Picture*>& pictures) {
    for (int n = 0; n <= MAX_CLASH; ++n) {
        py::str candidate = n == 0 ? py::reinterpret_borrow<py::str>(stem)
                                   : py::str("{}-{}").format(stem, n);
        bool clash = false;
        for (Picture* p : pictures) {
            p->name = py::str("{}{}").format(candidate, p->suffix);
            p->raw = folder + kit::fsencode(p->name);
        }
        for (Picture* p : pictures) {
            if (!p->data) {
                // Not written, yet its name must be free too, so the pair
                // on disk always belongs to one record.
                struct stat st;
                if (kit::status_of(p->raw, st, false) == 0) clash = true;
                continue;
            }
            int fd, err;
            {
                kit::GilRelease released;
                do fd = ::open(p->raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                while (fd < 0 && errno == EINTR);
                err = errno;
            }
            if (fd >= 0) {
                p->file.fd = fd;
                p->reserved = true;
            } else if (err == EEXIST) {
                clash = true;
            } else {
                p->err = err;
                p->data.reset();  // this picture fails; the other may still go
            }
            if (clash) break;
        }
        if (!clash) return;
        for (Picture* p : pictures) unreserve(*p);
    }
    for (Picture* p : pictures) p->data.reset();
}

// Writes a reserved picture, on the disk before it returns when `durable`; a
// failed or short write removes the file.
bool finish(Picture& p, bool durable) {
    if (!p.reserved || !p.data) return false;
    std::string_view bytes = *p.data;
    int err;
    {
        kit::GilRelease released;
        err = write_all(p.file.fd, bytes.data(), bytes.size());
        if (err == 0 && durable) err = kit::sync_data(p.file.fd);
        if (p.file.reset() != 0 && err == 0) err = errno;
        if (err != 0) ::unlink(p.raw.c_str());
    }
    p.reserved = false;
    p.err = err;
    return err == 0;
}

// What a record says of a picture the file system refused.
py::str not_written(int err) {
    return py::str("not written: [Errno {}] {}").format(err, kit::call("os", "strerror", err));
}

// ------------------------------------------------------------- Recordvault

void init(py::object self, py::object root) {
    self.attr("_root") = kit::path(root);
    self.attr("_lock") = kit::attr("threading", "Lock")();
}

py::object log_dir(py::object self, py::object product_id) {
    py::object folder = kit::call("oxbel.paths", "product_logs_dir", product_id, self.attr("_root"));
    // Nearly every call finds the folder in place; mkdir only when it is not.
    struct stat st;
    std::string raw = kit::fsencode(folder);
    if (kit::status_of(raw, st) != 0 || !S_ISDIR(st.st_mode)) {
        folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        // The records written into it must not vanish with the folder's own name.
        kit::sync_path(folder.attr("parent"));
    }
    return folder;
}

// ------------------------------------------------------- lines synced together

// A line faster than its chain drops frames by the hundred a second, and each
// gets its line, and a slow disk takes milliseconds a sync: synced one by one,
// lines and pictures would take the writer's whole time. What append gets on
// one thread inside synced_together() is synced together when it ends (or,
// for a later batch, when other threads ask, while this one gathers the
// next): the pictures first, then the lines, which are written only then, so
// that none reaches the disk before the pictures it names; whoever opened it
// tells no sink of their parts before then.
struct Lines {
    std::string history;  // the history file
    std::string folder;   // its folder, with a trailing slash
    py::object lock;      // the store's lock, which each history write is made under
    std::string data;     // the lines, oldest first
};

struct Together {
    int depth = 0;
    std::vector<std::string> pictures;  // written, not synced
    std::vector<std::string> folders;   // holding such pictures' new names, with a trailing slash
    std::vector<Lines> lines;
};

thread_local Together together;

void remember(std::vector<std::string>& paths, const std::string& path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

void gather_lines(py::handle lock, const std::string& history, const std::string& folder, std::string_view data) {
    for (Lines& waiting : together.lines) {
        if (waiting.history == history) {
            waiting.data += data;
            return;
        }
    }
    together.lines.push_back({history, folder, py::reinterpret_borrow<py::object>(lock), std::string(data)});
}

int sync_named(const std::string& raw, bool folder) {
    if (folder) return kit::sync_folder(raw);
    kit::Fd file;
    do file.fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
    while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) return errno;
    int err = kit::sync_data(file.fd);
    if (file.reset() != 0 && err == 0) err = errno;
    return err;
}

// At most this many syncs wait on the disk at once.
constexpr size_t SYNCS_AT_ONCE = 16;

// Syncs the pictures and their folders, all at once: a disk commits the
// syncs that wait together in one go, where one after another each would
// wait for a commit of its own. The threads are the call's own, touch no
// Python and end before it returns. 0, or the errno of the first that
// failed, whose path is then in `failed`. Called without the GIL.
int sync_pictures(const Together& gathered, std::string& failed) {
    std::vector<std::pair<std::string, bool>> paths;
    for (const std::string& picture : gathered.pictures) paths.emplace_back(picture, false);
    for (const std::string& folder : gathered.folders) paths.emplace_back(folder, true);
    std::vector<int> errors(paths.size(), 0);
    std::atomic<size_t> next{0};
    auto sync_each = [&] {
        for (size_t i; (i = next++) < paths.size();) errors[i] = sync_named(paths[i].first, paths[i].second);
    };
    std::vector<std::thread> helpers;
    try {
        while (helpers.size() + 1 < std::min(paths.size(), SYNCS_AT_ONCE)) helpers.emplace_back(sync_each);
    } catch (const std::system_error&) {
        // No thread to spare: those started and this one share the syncs.
    }
    sync_each();
    for (std::thread& helper : helpers) helper.join();
    for (size_t i = 0; i < paths.size(); ++i) {
        if (errors[i] != 0) {
            failed = paths[i].first;
            return errors[i];
        }
    }
    return 0;
}

// Appends `data` to the history file at `raw` (created if missing, `created`
// then set) in one write, on a line of its own; a write cut short is taken
// back whole. 0, or the errno of the failure; `file` stays open on success.
// Called without the GIL, under the store's lock.
int append_bytes(kit::Fd& file, const std::string& raw, std::string_view data, bool& created) {
    do file.fd = ::open(raw.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0 && errno == ENOENT) {
        created = true;
        do file.fd = ::open(raw.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        while (file.fd < 0 && errno == EINTR);
    }
    struct stat st;
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return errno;
    // A last line cut off by a power cut has no line end: the record starts on
    // a line of its own instead of being glued onto it.
    int err = 0;
    char last = '\n';
    if (st.st_size > 0 && ::pread(file.fd, &last, 1, st.st_size - 1) != 1) last = '\n';
    if (last != '\n') err = write_all(file.fd, "\n", 1);
    if (err == 0) err = write_all(file.fd, data.data(), data.size());
    // A line cut short (a full disk) is taken back whole, so the next record
    // does not start in the middle of this one.
    if (err != 0 && ::ftruncate(file.fd, st.st_size) != 0) {}
    return err;
}

// Writes the gathered lines of one history file and syncs them (and the
// file's name, when it is new). 0, or the errno of the failure.
int write_lines(const Lines& waiting) {
    kit::Fd file;
    bool created = false;
    int err;
    {
        kit::Held held(waiting.lock);
        kit::GilRelease released;
        err = append_bytes(file, waiting.history, waiting.data, created);
    }
    kit::GilRelease released;
    if (err == 0) err = kit::sync_data(file.fd);
    if (file.reset() != 0 && err == 0) err = errno;
    if (err == 0 && created) err = kit::sync_folder(waiting.folder);
    return err;
}

// Writes and syncs each history file's gathered lines; `err` and `failed`
// keep the first failure.
void write_gathered(const std::vector<Lines>& lines, int& err, std::string& failed) {
    for (const Lines& waiting : lines) {
        int written = write_lines(waiting);
        if (written != 0 && err == 0) {
            err = written;
            failed = waiting.history;
        }
    }
}

class SyncedTogether {
public:
    explicit SyncedTogether(bool later) : later_(later) {}

    SyncedTogether& enter() {
        ++together.depth;
        return *this;
    }

    // The pictures and lines appended meanwhile on the disk; OSError naming the
    // file that could not be synced or written (every line of the batch is
    // then in doubt). A batch left by an error still writes and syncs what it
    // gathered, and lets that error go on; so does one whose pictures could
    // not be synced: its lines are the evidence of its parts all the same.
    // With `later`, a batch that ends without an error keeps what it gathered
    // for sync_pictures and sync_lines, so that the thread that gathered it
    // may gather the next batch while this one waits on the disk.
    bool exit(py::object type, py::object, py::object) {
        if (together.depth == 0 || --together.depth > 0) return false;
        Together gathered;
        std::swap(gathered, together);
        if (later_ && type.is_none()) {
            kept_ = std::move(gathered);
            return false;
        }
        std::string failed;
        int err;
        {
            kit::GilRelease released;
            err = ::sync_pictures(gathered, failed);
        }
        write_gathered(gathered.lines, err, failed);
        if (err != 0 && type.is_none()) kit::raise_errno(err, kit::call("os", "fsdecode", py::bytes(failed)));
        return false;
    }

    // Syncs the pictures a `later` batch kept, on whichever thread calls it;
    // a failure is raised by sync_lines, since only the lines' fate tells
    // whether the batch's records were kept.
    void sync_pictures() {
        Together pictures;
        pictures.pictures.swap(kept_.pictures);
        pictures.folders.swap(kept_.folders);
        std::string failed;
        int err;
        {
            kit::GilRelease released;
            err = ::sync_pictures(pictures, failed);
        }
        if (err != 0 && err_ == 0) {
            err_ = err;
            failed_ = std::move(failed);
        }
    }

    // Writes and syncs the lines a `later` batch kept, on whichever thread
    // calls it, once; their pictures first, where sync_pictures has not
    // synced them yet. OSError as its end would have raised.
    void sync_lines() {
        sync_pictures();
        std::vector<Lines> lines;
        lines.swap(kept_.lines);
        int err = std::exchange(err_, 0);
        std::string failed = std::move(failed_);
        write_gathered(lines, err, failed);
        if (err != 0) kit::raise_errno(err, kit::call("os", "fsdecode", py::bytes(failed)));
    }

private:
    bool later_;
    Together kept_;  // what a `later` end kept: the pictures until they are synced, the lines until written
    int err_ = 0;    // the fault of the pictures' sync
    std::string failed_;
};

// What append writes is on the disk before it returns: the PLC is told, and
// a picture leaves its watch folder, as soon as it has, and a power cut must
// not take a record that the line already acted on. Off only where a
// benchmark measures what that costs.
bool durable() { return py::bool_(kit::attr(MODULE, "_SYNC")); }

void append(py::object self, py::object product_id, py::object result, py::object image) {
    bool sync = durable();
    bool later = sync && together.depth > 0;  // synced, and the line written, as synced_together() ends
    py::object folder = self.attr("_log_dir")(product_id);
    std::string folder_raw = kit::fsencode(folder) + "/";

    py::object verdict = result.attr("verdict");
    py::object verdict_text = verdict.attr("value");
    py::dict record;
    record["ts"] = result.attr("inspected_at");
    record["frame_id"] = result.attr("frame_id");
    record["verdict"] = verdict_text;
    record["score"] = result.attr("score");
    record["threshold"] = result.attr("threshold");
    record["module"] = result.attr("module");
    record["elapsed_ms"] = py::reinterpret_borrow<py::object>(PyEval_GetBuiltins())["round"](result.attr("elapsed_ms"), 2);
    py::dict details;
    py::str overlay_key("overlay");
    for (py::handle item : result.attr("details").attr("items")()) {
        py::object key = item[py::int_(0)];
        if (!kit::equal(key, overlay_key)) details[key] = item[py::int_(1)];
    }
    record["details"] = details;
    // Serialised before any file is touched: a value JSON cannot represent
    // fails here and leaves neither a picture nor a history file behind.
    py::object dumps = kit::attr("json", "dumps");
    py::str line = dumps(record, py::arg("ensure_ascii") = false);

    py::list extra;  // ("image", name), ("heatmap", name), in that order
    Picture frame(".jpg"), heat("_heat.jpg");
    bool kept = false;
    if (!image.is_none()) {
        py::object Verdict = kit::attr("oxbel.schemas.common", "Verdict");
        kept = kit::equal(verdict, Verdict.attr("NG")) || kit::equal(verdict, Verdict.attr("ERROR"));
    }
    if (kept) {
        py::str stem = stem_of(result, verdict_text);
        py::object cv = kit::import("cv2");
        frame.data = swallowing([&] {
            return jpeg(cv, kit::attr(MODULE, "_crop")(image, result.attr("roi")));
        });
        heat.data = swallowing([&]() -> std::optional<py::bytes> {
            py::object overlay = result.attr("overlay");
            if (!py::bool_(overlay)) return std::nullopt;
            py::object raw = kit::call("base64", "b64decode", overlay);
            py::object buffer = kit::call("numpy", "frombuffer", raw, py::arg("dtype") = kit::attr("numpy", "uint8"));
            py::object picture = cv.attr("imdecode")(buffer, cv.attr("IMREAD_COLOR"));
            if (picture.is_none()) return std::nullopt;
            return jpeg(cv, picture);
        });
        std::vector<Picture*> pictures{&frame, &heat};
        Reservation guard{pictures};
        if (frame.data || heat.data) {
            kit::catching([&] { reserve(folder_raw, stem, pictures); }, [&](py::error_already_set&) {
                frame.data.reset();
                heat.data.reset();
            });
        }
        for (auto [p, key] : {std::pair{&frame, "image"}, std::pair{&heat, "heatmap"}}) {
            if (!finish(*p, sync && !later)) continue;
            extra.append(py::make_tuple(key, p->name));
            if (later) {
                remember(together.pictures, p->raw);
                remember(together.folders, folder_raw);
            }
        }
        // A picture the disk refused is named in the record with the reason:
        // weeks later, "no picture" must not read as "none was taken".
        for (auto [p, key] : {std::pair{&frame, "image_error"}, std::pair{&heat, "heatmap_error"}}) {
            if (p->err != 0) extra.append(py::make_tuple(key, not_written(p->err)));
        }
    }
    // The pictures' names are on the disk before a record names them.
    if (sync && !later && !extra.empty()) {
        int err;
        {
            kit::GilRelease released;
            err = kit::sync_folder(folder_raw);
        }
        if (err != 0) kit::raise_errno(err, folder);
    }
    if (!extra.empty()) {
        // The keys go last, exactly as the serialiser would write them.
        py::list pieces;
        Py_ssize_t n = PyUnicode_GET_LENGTH(line.ptr());
        pieces.append(line[py::slice(0, n - 1, 1)]);
        for (py::handle pair : extra) {
            pieces.append(py::str(", {}: {}").format(dumps(pair[py::int_(0)]),
                                                    dumps(pair[py::int_(1)], py::arg("ensure_ascii") = false)));
        }
        pieces.append("}");
        line = py::str("").attr("join")(pieces);
    }
    py::str text = line + py::str(kit::attr("os", "linesep"));
    // Text can only hold a lone surrogate (a file name read with
    // surrogateescape, say) inside a JSON string, where its \uXXXX escape
    // reads back as the same text; strict UTF-8 would lose the record.
    PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
    if (!encoded) throw py::error_already_set();
    py::bytes data = py::reinterpret_steal<py::bytes>(encoded);
    std::string_view bytes = data;

    // The path object is made only for an error message.
    std::string raw = folder_raw + HISTORY;
    int err = 0;
    if (later) {
        gather_lines(self.attr("_lock"), raw, folder_raw, bytes);
    } else {
        kit::Held held(self.attr("_lock"));
        kit::GilRelease released;
        kit::Fd file;
        bool created = false;
        err = append_bytes(file, raw, bytes, created);
        if (err == 0 && sync) err = kit::sync_data(file.fd);
        if (file.reset() != 0 && err == 0) err = errno;
        if (err == 0 && sync && created) err = kit::sync_folder(folder_raw);
    }
    if (err != 0) kit::raise_errno(err, kit::join(folder, HISTORY));
    for (Picture* p : {&frame, &heat}) {
        if (p->err != 0) {
            // The record is in the history, and says so; the picture is what
            // was lost, and a full disk must not lose it in silence. The
            // caller tells this apart from a record not kept by its kind.
            py::str reason = py::str("the record was written, but not its picture ({})")
                                 .format(kit::call("os", "strerror", p->err));
            PyErr_SetObject(kit::attr(MODULE, "PictureNotKept").ptr(),
                            py::make_tuple(p->err, reason, py::str(kit::join(folder, p->name))).ptr());
            throw py::error_already_set();
        }
    }
}

// ------------------------------------------------------- reading backwards

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view strip(const char* data, size_t size) {
    size_t begin = 0, end = size;
    while (begin < end && is_space(data[begin])) ++begin;
    while (end > begin && is_space(data[end - 1])) --end;
    return std::string_view(data + begin, end - begin);
}

// The lines of a file, last first, read one block at a time from the end.
// Holds one block plus the line that began before it. No Python inside:
// it runs without the GIL.
class Backwards {
public:
    // `size`: how much of the file to read, from its start; none given, all.
    Backwards(int fd, size_t block, std::optional<off_t> size = std::nullopt) : fd_(fd), block_(block) {
        if (size) {
            pos_ = *size;
            return;
        }
        struct stat st;
        pos_ = ::fstat(fd, &st) == 0 ? st.st_size : 0;
        if (pos_ == 0) {
            off_t end = ::lseek(fd, 0, SEEK_END);
            pos_ = end > 0 ? end : 0;
        }
    }

    // 1 and a stripped, non-blank `line` (valid until the next call); 0 at
    // the start of the file; or -errno.
    int next(std::string_view& line) {
        for (;;) {
            const char* data = buf_.data() + lo_;
            size_t size = end_ - lo_;
            // Only bytes not looked at yet are searched: a line carried
            // through many blocks is scanned once, not once per block.
            if (const void* found = fresh_ ? ::memrchr(data, '\n', fresh_) : nullptr) {
                size_t nl = lo_ + static_cast<size_t>(static_cast<const char*>(found) - data);
                line = strip(buf_.data() + nl + 1, end_ - nl - 1);
                end_ = nl;
                fresh_ = nl - lo_;
                if (!line.empty()) return 1;
                continue;
            }
            fresh_ = 0;
            if (pos_ > 0) {
                int err = refill();
                if (err) return -err;
                continue;
            }
            if (done_) return 0;
            done_ = true;  // what is carried now is the first line of the file
            line = strip(data, size);
            end_ = lo_;
            if (!line.empty()) return 1;
        }
    }

private:
    // The carried bytes stay where they are and each block is read in front
    // of them; room is made by doubling, so a line of any length costs time
    // in proportion to its length, not to its square.
    int refill() {
        size_t step = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(block_), pos_));
        if (lo_ < step) {
            size_t carried = end_ - lo_;
            size_t room = std::max(buf_.size(), 2 * (carried + step));
            if (room > buf_.size()) {
                std::vector<char> wider(room);
                // The first block carries nothing, and an empty buffer has no data pointer at all.
                if (carried > 0) std::memcpy(wider.data() + room - carried, buf_.data() + lo_, carried);
                buf_.swap(wider);
            } else {
                std::memmove(buf_.data() + room - carried, buf_.data() + lo_, carried);
            }
            lo_ = room - carried;
            end_ = room;
        }
        pos_ -= static_cast<off_t>(step);
        char* into = buf_.data() + lo_ - step;
        size_t got = 0;
        while (got < step) {
            ssize_t n = ::pread(fd_, into + got, step - got, pos_ + static_cast<off_t>(got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (n == 0) break;  // shrunk meanwhile: what was read is what there is
            got += static_cast<size_t>(n);
        }
        if (got < step) std::memmove(buf_.data() + lo_ - got, into, got);
        lo_ -= got;
        fresh_ = got;
        return 0;
    }

    int fd_;
    size_t block_;
    off_t pos_ = 0;
    std::vector<char> buf_;
    size_t lo_ = 0;     // the unread bytes are buf_[lo_, end_)
    size_t end_ = 0;
    size_t fresh_ = 0;  // how many of them, from lo_ on, were never searched for a line end
    bool done_ = false;
};

py::str decode(std::string_view line) {
    PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

size_t block_of(py::handle block) {
    long long size = kit::to_int(block);
    if (size < 1) kit::raise(PyExc_ValueError, "block must be a positive number of bytes, not {!r}", block);
    return static_cast<size_t>(size);
}

// The lazy sequence handed out by _reversed_lines: it opens the file at the
// first step, as a generator would, and closes it when exhausted, closed or
// dropped.
class ReversedLines {
public:
    ReversedLines(py::object path, size_t block) : path_(std::move(path)), block_(block) {}

    py::str next() {
        if (busy_) kit::raise(PyExc_ValueError, "generator already executing");
        if (finished_) throw py::stop_iteration();
        busy_ = true;
        struct Clear {
            bool& flag;
            ~Clear() { flag = false; }
        } clear{busy_};
        if (!reader_) {
            std::string raw = kit::fsencode(kit::call("os", "fspath", path_));
            int err;
            {
                kit::GilRelease released;
                do file_.fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
                while (file_.fd < 0 && errno == EINTR);
                err = errno;
                // It asks the file for its size.
                if (file_.fd >= 0) reader_.emplace(file_.fd, block_);
            }
            if (file_.fd < 0) {
                finished_ = true;
                kit::raise_errno(err, path_);
            }
        }
        std::string_view line;
        int got;
        {
            kit::GilRelease released;
            got = reader_->next(line);
        }
        if (got == 1) return decode(line);
        finish();
        if (got < 0) kit::raise_errno(-got, path_);
        throw py::stop_iteration();
    }

    void close() {
        if (busy_) kit::raise(PyExc_ValueError, "generator already executing");
        finish();
    }

private:
    void finish() {
        reader_.reset();
        file_.reset();
        finished_ = true;
    }

private:
    py::object path_;
    size_t block_;
    kit::Fd file_;
    std::optional<Backwards> reader_;
    bool finished_ = false;
    bool busy_ = false;
};

// ------------------------------------------- skipping without parsing

// A JSON number as the host would compare it: an integer within 64 bits or
// a double; anything else is not known here.
struct Number {
    enum Kind { UNKNOWN, INT, REAL } kind = UNKNOWN;
    long long i = 0;
    double d = 0;
};

// -1, 0, 1 as Python compares an int with a float (exactly); d is not NaN.
int compare_int_real(long long a, double d) {
    if (d >= 9223372036854775808.0) return -1;
    if (d < -9223372036854775808.0) return 1;
    double whole = std::trunc(d);
    long long w = static_cast<long long>(whole);
    if (a != w) return a < w ? -1 : 1;
    double frac = d - whole;
    return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

// The sign of a - b, or nullopt when the host's answer is not certain here
// (NaN, or a number beyond what is held exactly).
std::optional<int> compare(const Number& a, const Number& b) {
    if (a.kind == Number::UNKNOWN || b.kind == Number::UNKNOWN) return std::nullopt;
    if (a.kind == Number::INT && b.kind == Number::INT) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    if (a.kind == Number::REAL && std::isnan(a.d)) return std::nullopt;
    if (b.kind == Number::REAL && std::isnan(b.d)) return std::nullopt;
    if (a.kind == Number::REAL && b.kind == Number::REAL) return a.d < b.d ? -1 : a.d > b.d ? 1 : 0;
    if (a.kind == Number::INT) return compare_int_real(a.i, b.d);
    return -compare_int_real(b.i, a.d);
}

// A bound given as a plain int or float; others are left to the host.
std::optional<Number> bound_of(py::handle value) {
    Number n;
    if (PyFloat_CheckExact(value.ptr())) {
        n.kind = Number::REAL;
        n.d = PyFloat_AS_DOUBLE(value.ptr());
        return n;
    }
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow) return std::nullopt;
        n.kind = Number::INT;
        n.i = v;
        return n;
    }
    return std::nullopt;
}

// Reads one line as a JSON object the way the host's json module accepts it
// (strict strings, NaN and Infinity tokens, duplicate keys: last wins) and
// finds its top-level "ts". Any doubt gives false, and the line is then
// parsed by the host.
class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool object_ts(Number& ts, bool& has_ts) {
        has_ts = false;
        skip_ws();
        if (!eat('{')) return false;
        skip_ws();
        if (eat('}')) return at_end();
        for (;;) {
            skip_ws();
            const char* key = p_;
            bool escaped = false;
            if (!string(escaped)) return false;
            std::string_view name(key + 1, static_cast<size_t>(p_ - key - 2));
            if (escaped) return false;  // a key written with escapes could still spell "ts"
            skip_ws();
            if (!eat(':')) return false;
            skip_ws();
            if (name == "ts") {
                has_ts = true;
                if (!number(ts)) {
                    ts.kind = Number::UNKNOWN;
                    if (!value(0)) return false;
                }
            } else if (!value(0)) {
                return false;
            }
            skip_ws();
            if (eat('}')) return at_end();
            if (!eat(',')) return false;
        }
    }

private:
    static constexpr int MAX_DEPTH = 200;

    bool at_end() {
        skip_ws();
        return p_ == end_;
    }
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool eat(char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    bool word(std::string_view w) {
        if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
        p_ += w.size();
        return true;
    }
    static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

    bool string(bool& escaped) {
        if (!eat('"')) return false;
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_++);
            if (c == '"') return true;
            if (c < 0x20) return false;  // the host's strict mode refuses control characters
            if (c != '\\') continue;
            escaped = true;
            if (p_ >= end_) return false;
            char e = *p_++;
            if (e == 'u') {
                for (int k = 0; k < 4; ++k) {
                    if (p_ >= end_ || !hex(*p_)) return false;
                    ++p_;
                }
            } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                return false;
            }
        }
        return false;
    }

    // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?, NaN, Infinity, -Infinity.
    bool number(Number& out) {
        const char* start = p_;
        if (word("NaN")) {
            out = {Number::REAL, 0, std::nan("")};
            return true;
        }
        if (word("Infinity")) {
            out = {Number::REAL, 0, HUGE_VAL};
            return true;
        }
        if (word("-Infinity")) {
            out = {Number::REAL, 0, -HUGE_VAL};
            return true;
        }
        const char* q = p_;
        if (q < end_ && *q == '-') ++q;
        if (q >= end_ || !std::isdigit(static_cast<unsigned char>(*q))) return false;
        if (*q == '0') {
            ++q;
        } else {
            while (q < end_ && std::isdigit(static_cast<unsigned char>(*q))) ++q;
        }
        bool real = false;
        if (q < end_ && *q == '.') {
            const char* digits = ++q;
            while (q < end_ && std::isdigit(static_cast<unsigned char>(*q))) ++q;
            if (q == digits) return false;
            real = true;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            const char* r = q + 1;
            if (r < end_ && (*r == '+' || *r == '-')) ++r;
            const char* digits = r;
            while (r < end_ && std::isdigit(static_cast<unsigned char>(*r))) ++r;
            // The host's number stops before an exponent without digits; what
            // follows then is no valid JSON anyway.
            if (r == digits) return false;
            q = r;
            real = true;
        }
        p_ = q;
        out = Number{};
        if (real) {
            double d = 0;
            auto [ptr, ec] = std::from_chars(start, q, d, std::chars_format::general);
            if (ec == std::errc() && ptr == q) out = {Number::REAL, 0, d};
        } else {
            long long v = 0;
            auto [ptr, ec] = std::from_chars(start, q, v);
            if (ec == std::errc() && ptr == q) out = {Number::INT, v, 0};
        }
        return true;
    }

    bool value(int depth) {
        if (p_ >= end_) return false;
        char c = *p_;
        if (c == '"') {
            bool escaped = false;
            return string(escaped);
        }
        if (c == '{' || c == '[') {
            if (depth >= MAX_DEPTH) return false;
            char close = c == '{' ? '}' : ']';
            ++p_;
            skip_ws();
            if (eat(close)) return true;
            for (;;) {
                skip_ws();
                if (c == '{') {
                    bool escaped = false;
                    if (!string(escaped)) return false;
                    skip_ws();
                    if (!eat(':')) return false;
                    skip_ws();
                }
                if (!value(depth + 1)) return false;
                skip_ws();
                if (eat(close)) return true;
                if (!eat(',')) return false;
            }
        }
        if (word("true") || word("false") || word("null")) return true;
        Number ignored;
        return number(ignored);
    }

    const char* p_;
    const char* end_;
};

// Whether a line may be passed over unparsed: a JSON object whose top-level
// time is certainly at or above `until` and certainly not below `since`.
bool certainly_after(std::string_view line, const Number& until, const std::optional<Number>& since) {
    Number ts;
    bool has_ts = false;
    if (!Scanner(line).object_ts(ts, has_ts) || !has_ts) return false;
    std::optional<int> above = compare(ts, until);
    if (!above || *above < 0) return false;
    if (since) {
        std::optional<int> below = compare(ts, *since);
        if (!below || *below < 0) return false;
    }
    return true;
}

bool is_time(PyObject* value) { return PyLong_Check(value) || PyFloat_Check(value); }

py::object tail(py::object self, py::object product_id, py::object limit, py::object since, py::object until) {
    py::object folder = self.attr("_log_dir")(product_id);
    py::object history = kit::join(folder, HISTORY);
    if (!py::bool_(history.attr("exists")())) return kit::attr(MODULE, "Records")();

    py::object loads = kit::attr("json", "loads");
    // The lines that need no parsing are found without the GIL; every other
    // line is the host's json to parse.
    std::optional<Number> until_bound, since_bound;
    bool fast = !until.is_none() && (until_bound = bound_of(until)).has_value();
    if (fast && !since.is_none()) fast = (since_bound = bound_of(since)).has_value();
    py::str ts_key("ts");
    std::string raw = kit::fsencode(history);

    // The lock is held only to learn where the last whole line ends: an
    // append in progress would otherwise be seen half-written. The reading
    // runs without it, so a verdict never waits for a long scan, and the
    // open file survives a clear_logs or delete meanwhile.
    kit::Fd file;
    int err = 0;
    off_t size = 0;
    {
        kit::Held held(self.attr("_lock"));
        kit::GilRelease released;
        do file.fd = ::open(raw.c_str(), O_RDONLY | O_CLOEXEC);
        while (file.fd < 0 && errno == EINTR);
        struct stat st;
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0) err = errno;
        else size = st.st_size;
    }
    if (err != 0) kit::raise_errno(err, history);
    py::object records = kit::attr(MODULE, "Records")();
    long long skipped = 0;
    Backwards lines(file.fd, static_cast<size_t>(BLOCK), size);
    for (;;) {
        std::string_view line;
        int got;
        {
            kit::GilRelease released;
            do got = lines.next(line);
            while (got == 1 && fast && certainly_after(line, *until_bound, since_bound));
        }
        if (got < 0) kit::raise_errno(-got, history);
        if (got == 0) break;

        py::object record;
        bool parsed = true;
        py::str text = decode(line);
        try {
            record = loads(text);
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_RecursionError)) throw;
            parsed = false;
        }
        // Only objects are records; anything else (a line torn by a power
        // cut) cannot come from append whole.
        if (!parsed || !PyDict_Check(record.ptr())) {
            ++skipped;
            continue;
        }
        PyObject* ts = PyDict_GetItemWithError(record.ptr(), ts_key.ptr());
        if (!ts && PyErr_Occurred()) throw py::error_already_set();
        bool timed = ts && is_time(ts);
        if (timed && !since.is_none() && kit::compare(ts, Py_LT, since)) break;
        if (timed && !until.is_none() && kit::compare(ts, Py_GE, until)) continue;
        if (PyList_Append(records.ptr(), record.ptr()) != 0) throw py::error_already_set();
        if (kit::compare(py::int_(py::len(records)), Py_GE, limit)) break;
    }
    records.attr("skipped") = skipped;
    return records;
}

// ------------------------------------------------------------- upkeep

py::object image_path(py::object self, py::object product_id, py::object filename) {
    py::object folder = self.attr("_log_dir")(product_id);
    py::object name = kit::call("os", "fspath", filename);
    if (PyBytes_Check(name.ptr())) name = kit::call("os", "fsdecode", name);
    // The text after the last separator, whatever pathlib would make of it:
    // "x/" names nothing, not "x".
    for (const char* sep_name : {"sep", "altsep"}) {
        py::object sep = kit::attr("os", sep_name);
        if (!sep.is_none()) name = name.attr("rpartition")(sep)[py::int_(2)];
    }
    py::str text = py::str(name);
    if (!py::bool_(text) || text.equal(py::str(".")) || text.equal(py::str("..")) ||
        kit::contains(text, py::str("\0", 1))) {
        return py::none();
    }
    py::object path = kit::join(folder, text);
    // Only a kept picture is handed out: no folder, no link to elsewhere.
    std::string raw = kit::fsencode(path);
    struct stat st;
    if (kit::status_of(raw, st, false) != 0 || !S_ISREG(st.st_mode)) return py::none();
    return path;
}

// The log folder without creating it, or none for an invalid product id.
py::object existing_logs(py::object self, py::object product_id, bool quiet_on_invalid) {
    try {
        return kit::call("oxbel.paths", "product_logs_dir", product_id, self.attr("_root"));
    } catch (py::error_already_set& error) {
        if (quiet_on_invalid && error.matches(PyExc_ValueError)) return py::none();
        throw;
    }
}

bool remove_logs(py::object self, py::object product_id) {
    py::object folder = existing_logs(self, product_id, true);
    if (folder.is_none()) return false;
    kit::Held held(self.attr("_lock"));
    if (!py::bool_(folder.attr("exists")())) return false;
    kit::call("shutil", "rmtree", folder, py::arg("ignore_errors") = true);
    return true;
}

long long clear_logs(py::object self, py::object product_id) {
    py::object folder = existing_logs(self, product_id, false);
    kit::Held held(self.attr("_lock"));
    if (!py::bool_(folder.attr("exists")())) return 0;
    // Names are compared as the platform compares them: normcase folds case
    // where the file system does.
    py::object normcase = kit::attr("os.path", "normcase");
    bool folds = !kit::attr("os", "name").equal(py::str("posix"));
    py::str suffix(".jpg");
    std::string base = kit::fsencode(folder) + "/";
    std::vector<std::string> doomed;
    for (py::handle name : py::list(kit::call("os", "listdir", folder))) {
        py::object compared = folds ? normcase(name) : py::reinterpret_borrow<py::object>(name);
        if (py::bool_(compared.attr("endswith")(suffix))) doomed.push_back(base + kit::fsencode(name));
    }
    long long removed = 0;
    std::string history = base + HISTORY;
    {
        kit::GilRelease released;
        // An entry that is a folder, in use or already gone is passed over.
        for (const std::string& path : doomed) {
            if (::unlink(path.c_str()) == 0) ++removed;
        }
        ::unlink(history.c_str());
    }
    return removed;
}

}  // namespace

PYBIND11_MODULE(recordvault, m) {
    m.doc() = "The per-product result log: one JSON line per result, the pictures of bad frames, newest first.";
    kit::import("oxbel.paths");
    kit::import("oxbel.schemas.common");
    m.attr("_SYNC") = true;
    m.attr("InspectionResult") = kit::attr("oxbel.schemas.common", "InspectionResult");
    m.attr("Verdict") = kit::attr("oxbel.schemas.common", "Verdict");

    kit::def(m, "_crop", &crop, py::arg("image"), py::arg("roi"),
             "The part of `image` that `roi` names, clamped into the frame; a view, never empty.");

    py::class_<ReversedLines>(m, "_ReversedLines")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &ReversedLines::next)
        .def("close", &ReversedLines::close);
    kit::def(m, 
        "_reversed_lines",
        [](py::object path, py::object block) { return std::make_unique<ReversedLines>(std::move(path), block_of(block)); },
        py::arg("path"), py::arg("block") = BLOCK,
        "The file's non-blank lines as text, last first, read in blocks from the end.");

    kit::PyClass records(m, "Records", {py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyList_Type))},
                         "Records read from a history, newest first; `skipped` counts the damaged lines passed over.");
    records.type().attr("skipped") = 0;

    py::object not_kept = kit::new_exception(
        m, "PictureNotKept", PyExc_OSError,
        "The record is in the result log, and names the picture it lacks; the picture could not be written.");
    // The mark a sink reads to tell a record kept without its picture from a
    // record not kept, without knowing this module.
    not_kept.attr("record_kept") = true;

    py::class_<SyncedTogether>(m, "_SyncedTogether")
        .def("__enter__", &SyncedTogether::enter, py::return_value_policy::reference_internal)
        .def("__exit__", kit::exit_gated([](SyncedTogether& self, py::object type, py::object value,
                                            py::object traceback) { return self.exit(type, value, traceback); }))
        .def("sync_pictures", kit::exit_gated([](SyncedTogether& self) { self.sync_pictures(); }),
             "Syncs the pictures a later batch kept at its end (on any thread); a failure is raised by sync_lines.")
        .def("sync_lines", kit::exit_gated([](SyncedTogether& self) { self.sync_lines(); }),
             "Writes and syncs the lines a later batch kept at its end (once, on any thread), its pictures first.");
    kit::def(m, "synced_together", [](bool later) { return SyncedTogether(later); },
             "A context in which the pictures and lines appended on this thread are written and synced together "
             "at its end, the pictures first: tell no one of their parts before it has ended. With later its end "
             "syncs nothing: the pictures wait for its sync_pictures(), the lines for its sync_lines().",
             py::arg("later") = false);

    kit::PyClass cls(m, "Recordvault", {}, "The result log of every product under one artefact root.");
    cls.def("__init__", &init, py::arg("root"))
        .def("_log_dir", &log_dir, py::arg("product_id"))
        .def("append", &append, py::arg("product_id"), py::arg("result"),
             py::arg("image") = py::none())
        .def("tail", &tail, py::arg("product_id"), py::arg("limit") = 100,
             py::arg("since") = py::none(), py::arg("until") = py::none())
        .def("image_path", &image_path, py::arg("product_id"), py::arg("filename"))
        .def("delete", &remove_logs, py::arg("product_id"))
        .def("clear_logs", &clear_logs, py::arg("product_id"));
}
