// A camera fed through a drop folder: smart cameras upload by FTP, host
// systems save into a share, and every image file that lands here becomes
// one frame, oldest first.
//
// What matters most is that a file still being written never becomes a
// frame (half an image turns a good part into NG), and that no file is
// consumed twice or lost. The ready policy decides when a file is complete;
// an unreadable file is retried a few times (its sender may only have paused)
// and then left alone so that it cannot hold up the folder.
#include "kit/kit.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

constexpr const char* MODULE = "oxbel.io.camera.hotdir";
const kit::Logger logger("oxbel.camera.hotdir");

py::handle HotdirCamera;

template <class... Args>
[[noreturn]] void camera_error(py::handle self, const char* fmt, Args&&... args) {
    kit::raise_for(kit::attr(MODULE, "CameraError"), self, fmt, std::forward<Args>(args)...);
}


py::object lower_text(py::handle value) { return py::str(value).attr("lower")(); }

bool is_text(py::handle value, const char* text) { return py::str(value).equal(py::str(text)); }

bool is_oserror(const py::error_already_set& error) { return error.matches(PyExc_OSError); }

// The sentinel of x.png is x.png followed by sentinel_ext, beside it. The
// extension comes from the site configuration and is joined to a path that is
// later deleted, so it must not be able to point anywhere else.
py::str sentinel_ext(py::handle self) {
    py::str ext = py::str(kit::setting(self, "sentinel_ext", py::str(".done")));
    bool unsafe = kit::contains(ext, "/") || kit::contains(ext, "..") || kit::contains(ext, kit::attr("os", "sep"));
    py::object altsep = kit::attr("os", "altsep");
    if (!altsep.is_none() && kit::contains(ext, altsep)) unsafe = true;
    if (unsafe) {
        kit::raise(PyExc_ValueError,
                   "sentinel_ext must be a plain suffix such as '.done', without a path separator or '..' (got {!r})",
                   ext);
    }
    return ext;
}

py::object sentinel_of(py::handle self, py::handle fpath) {
    return kit::join(fpath.attr("parent"), py::object(fpath.attr("name")) + sentinel_ext(self));
}

// A sentinel that is not there is no error, nor is one whose name would be
// too long to exist beside a long image name.
void remove_sentinel(py::handle sentinel) {
    try {
        sentinel.attr("unlink")(py::arg("missing_ok") = true);
    } catch (py::error_already_set& error) {
        if (!is_oserror(error)) throw;
        py::object code = error.value().attr("errno");
        if (code.is_none() || kit::to_int(code) != ENAMETOOLONG) throw;
    }
}

// ------------------------------------------------------------------ moving

// Moves src to dst unless dst exists; a clash raises FileExistsError, a move
// across file systems raises the platform's EXDEV error.
void rename_noreplace(py::object src, py::object dst) {
    py::object os = kit::import("os");
#ifdef RENAME_NOREPLACE
    {
        py::bytes s = os.attr("fsencode")(src), d = os.attr("fsencode")(dst);
        std::string from = s, to = d;
        // Announced as the host's own rename is, to whoever watches renames.
        if (PySys_Audit("os.rename", "OOii", src.ptr(), dst.ptr(), -1, -1) < 0) throw py::error_already_set();
        int rc, saved;
        {
            kit::GilRelease released;
            rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
            saved = errno;
        }
        if (rc == 0) return;
        // File systems without the flag (some network shares) say EINVAL.
        if (saved != EINVAL && saved != ENOSYS && saved != ENOTSUP) {
            errno = saved;
            PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, src.ptr(), dst.ptr());
            throw py::error_already_set();
        }
    }
#endif
    // A hard link fails when dst exists, so the check and the move are one step.
    try {
        os.attr("link")(src, dst);
    } catch (py::error_already_set& error) {
        if (!is_oserror(error) || error.matches(PyExc_FileExistsError)) throw;
        py::object code = error.value().attr("errno");
        if (!code.is_none() && kit::to_int(code) == EXDEV) throw;
        // No hard links here either: the platform's rename, after a last look.
        if (py::bool_(kit::attr("os.path", "lexists")(dst))) {
            errno = EEXIST;
            PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, src.ptr(), dst.ptr());
            throw py::error_already_set();
        }
        os.attr("rename")(src, dst);
        return;
    }
    os.attr("unlink")(src);
}

// Places src at dst without ever replacing a file. Across file systems the
// copy goes to a hidden temporary name first, so dst never holds half a file.
void place(py::object src, py::object dst) {
    py::object rename = kit::attr(MODULE, "_rename_noreplace");
    try {
        rename(src, dst);
        return;
    } catch (py::error_already_set& error) {
        if (!is_oserror(error)) throw;
        py::object code = error.value().attr("errno");
        if (code.is_none() || kit::to_int(code) != EXDEV) throw;
    }
    py::tuple made = kit::attr("tempfile", "mkstemp")(
        py::arg("dir") = dst.attr("parent"), py::arg("prefix") = py::str(".{}.").format(dst.attr("name")),
        py::arg("suffix") = ".part");
    kit::attr("os", "close")(made[0]);
    py::object temp = made[1];
    // Off only where a benchmark measures what the syncs cost.
    bool durable = py::bool_(kit::attr(MODULE, "_SYNC"));
    try {
        kit::attr("shutil", "copy2")(src, temp);
        if (durable) kit::sync_path(temp);
        rename(temp, dst);
    } catch (...) {
        kit::quietly([&] { kit::attr("os", "unlink")(temp); });
        throw;
    }
    // The copy is on the disk under its name before the only other one goes.
    if (durable) kit::sync_path(dst.attr("parent"));
    kit::attr("os", "unlink")(src);
}

// The longest file name, in bytes, that `folder` takes (255 where the
// platform cannot tell). Asked here, not through os.pathconf, which holds
// the GIL while a share that does not answer keeps it waiting.
Py_ssize_t name_limit(py::handle folder) {
    std::string raw = kit::fsencode(folder);
    long found = kit::without_gil([&] { return ::pathconf(raw.c_str(), _PC_NAME_MAX); });
    return found > 0 ? static_cast<Py_ssize_t>(found) : 255;
}

// stem + tail, with the stem cut at a character boundary until the name fits
// `limit` bytes: a long upload name plus a clash stamp may exceed what the
// file system takes, and a move that fails for its name would leave the file
// behind to be consumed again after the next open.
py::object fitted_name(const py::str& stem, const py::str& tail, Py_ssize_t limit) {
    Py_ssize_t tail_size = static_cast<Py_ssize_t>(py::len(kit::attr("os", "fsencode")(tail)));
    return kit::fit_name(stem, limit - tail_size) + tail;
}

// Clash names: x.png, then x_<ms>.png, then x_<ms>_1.png, x_<ms>_2.png ...,
// each with the stem shortened where the name would be too long.
// Names are put together as Python text: a name that is not valid UTF-8 (an
// upload from an old Windows PC) must move like any other.
void move_consumed(py::object self, py::object fpath, py::object named) {
    py::object folder = self.attr("_processed_dir");
    py::str stem = named.attr("stem"), suffix = named.attr("suffix");
    py::object lexists = kit::attr("os.path", "lexists");
    Py_ssize_t limit = name_limit(folder);
    py::object stamp = py::none();
    constexpr int LIMIT = 10000;
    for (int attempt = 0; attempt < LIMIT; ++attempt) {
        py::object dest;
        if (attempt == 0) {
            dest = kit::join(folder, fitted_name(stem, suffix, limit));
        } else {
            if (stamp.is_none()) {
                double now = kit::wall_time() * 1000.0;
                stamp = std::isfinite(now) ? py::reinterpret_steal<py::object>(PyLong_FromDouble(std::floor(now)))
                                           : py::object(py::int_(0));
                if (!stamp) throw py::error_already_set();
            }
            py::str count = attempt == 1 ? py::str("") : py::str("_" + std::to_string(attempt - 1));
            dest = kit::join(folder, fitted_name(stem, kit::format("_{}{}{}", stamp, count, suffix), limit));
        }
        if (py::bool_(lexists(dest))) continue;
        try {
            place(fpath, dest);
            return;
        } catch (py::error_already_set& error) {
            // Taken between the look and the move: try the next name.
            if (!error.matches(PyExc_FileExistsError)) throw;
        }
    }
    errno = EEXIST;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, fpath.ptr(), kit::join(folder, named.attr("name")).ptr());
    throw py::error_already_set();
}

// ----------------------------------------------------------------- listing
//
// A watch folder often holds thousands of files that are none of ours (a
// sender's logs, result tables). Every pass looks at names only, in C++, and
// builds a path, or asks for a file's status, only for a name with one of the
// accepted suffixes.

struct Named {
    std::string name;    // as the file system holds it
    unsigned char type;  // d_type: DT_REG, DT_LNK, DT_UNKNOWN ...
    bool ascii_suffix;   // false: the suffix has bytes beyond ASCII and is compared as Python text
};

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Entries of `folder` (one level) whose last suffix, lower-cased, is one of
// `suffixes` (lower-case, each with its dot, as file-system bytes). A name
// that is nothing but a suffix (".png") never matches, nor, unless `hidden`,
// one that begins with a dot: a sender's temporary (.tmp.png, renamed once
// whole) or a copy's resource fork (._x.png) is no picture. OSError when the
// folder cannot be read.
enum class Hidden { left_out, listed };

std::vector<Named> names_with_suffix(py::handle folder, const std::vector<std::string>& suffixes,
                                     Hidden hidden = Hidden::left_out) {
    std::string where = kit::fsencode(folder);
    std::vector<Named> found;
    int failed = 0;
    {
        kit::GilRelease released;
        DIR* dir = ::opendir(where.c_str());
        if (!dir) {
            failed = errno;
        } else {
            for (;;) {
                errno = 0;
                struct dirent* entry = ::readdir(dir);
                if (!entry) {
                    failed = errno;
                    break;
                }
                const char* name = entry->d_name;
                if (hidden == Hidden::left_out && name[0] == '.') continue;
                const char* dot = std::strrchr(name, '.');
                if (!dot || dot == name || dot[1] == '\0') continue;
                bool ascii = true;
                for (const char* c = dot; *c; ++c) ascii = ascii && static_cast<unsigned char>(*c) < 0x80;
                if (ascii) {
                    std::string suffix = ascii_lower(dot);
                    bool wanted = false;
                    for (const std::string& s : suffixes) wanted = wanted || s == suffix;
                    if (!wanted) continue;
                }
                found.push_back({name, entry->d_type, ascii});
            }
            ::closedir(dir);
        }
    }
    if (failed) kit::raise_errno(failed, folder);
    return found;
}

std::vector<std::string> suffix_bytes(py::handle exts) {
    std::vector<std::string> out;
    for (py::handle ext : exts) out.push_back(kit::fsencode(py::str(ext)));
    return out;
}

py::str name_text(const Named& named) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(named.name.data(), static_cast<Py_ssize_t>(named.name.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// A name whose suffix is not plain ASCII is compared as the host does it.
bool suffix_accepted(const Named& named, const py::str& name, py::handle exts) {
    if (named.ascii_suffix) return true;
    return kit::contains(exts, kit::path(name).attr("suffix").attr("lower")());
}

// A regular file, or a link to one. The listing says so for most entries
// without a look at the file itself.
bool is_regular(const Named& named, py::handle fpath) {
    if (named.type == DT_REG) return true;
    if (named.type != DT_LNK && named.type != DT_UNKNOWN) return false;
    return py::bool_(kit::attr("os.path", "isfile")(fpath));
}

// ------------------------------------------------------------ HotdirCamera

void init(py::object self, py::object params) {
    kit::super(HotdirCamera, self).attr("__init__")(params);
    self.attr("_folder") = py::none();
    self.attr("_processed_dir") = py::none();
    self.attr("_seen") = py::set();
    self.attr("_sizes") = py::dict();
    self.attr("_decode_fails") = py::dict();
    self.attr("_excluded") = py::dict();
    // What each file of _seen was when it was put there: a new picture under
    // the same name (a sender that always writes cam.png) is a new picture.
    self.attr("_identities") = py::dict();
    self.attr("_listing_failed") = false;
    // Pictures handed over whose result is not written yet: in the folder, not
    // to be taken again. Kept across a reconnection's close and open.
    self.attr("_taken") = py::set();
    // The identities handed over under each name of _taken, oldest first: a
    // name re-used while its picture is inspected is in flight twice.
    self.attr("_taken_ids") = py::dict();
    // Identities of pictures the result log answered already (a kill came
    // between the log and the put-away): the next open puts them away.
    self.attr("_answered") = py::set();
    self.attr("_max_megapixels") = py::none();
    // Triggers whose grab ended without a picture, each as (its number or
    // None, the time the next grab began or infinity), oldest first: the
    // pictures that came before that time are theirs, late.
    self.attr("_owed") = py::list();
    // When each picture not yet taken was first listed: (the start of the
    // listing before, the end of the one that showed it).
    self.attr("_shown") = py::dict();
    self.attr("_listed_at") = py::none();
    // Both written by the receiver and by the run's threads.
    self.attr("_lock") = kit::attr("threading", "Lock")();
    self.attr("_put_away_failing") = false;
    // Inspected pictures whose put-away failed, by their inspected path, with
    // the name each came under, oldest first; and when to try them again.
    self.attr("_put_away_waiting") = py::dict();
    self.attr("_retry_at") = 0.0;
    self.attr("_retry_delay") = 0.0;
    self.attr("waiting_at_open") = py::list();
    self.attr("_idle_state") = py::none();
    self.attr("_idle_until") = 0.0;
}

// In a run: originals stay in the folder until their result is written.
bool keeps(py::handle self) { return py::bool_(self.attr("_keeps_originals")); }

// Every table that remembers a file by its path text.
constexpr const char* TABLES[] = {"_seen", "_sizes", "_decode_fails", "_excluded", "_identities", "_shown"};

void clear_tables(py::handle self) {
    for (const char* table : TABLES) self.attr(table).attr("clear")();
    self.attr("_idle_state") = py::none();
    self.attr("_listed_at") = py::none();
    kit::Held held(self.attr("_lock"));
    self.attr("_owed") = py::list();
}

// What a picture is, from its status: a file renamed in under a name used
// before is another inode, one written in place has another size or time.
// Text (device:inode:size:mtime in ns, as os.stat gives them), so that it
// travels in a result's metadata to the result log. Made here, not from
// os.stat's result: it is asked several times for every picture.
py::str identity_of(const struct stat& st) {
    long long mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    std::string text = std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
                       std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" +
                       std::to_string(static_cast<long long>(st.st_size)) + ":" + std::to_string(mtime_ns);
    return py::str(text);
}

// The identity of the file at `fpath` now; OSError (naming it) when it has
// no status.
py::str identity_here(py::handle fpath) {
    std::string raw = kit::fsencode(fpath);
    struct stat st;
    int rc, err;
    {
        kit::GilRelease released;
        rc = ::stat(raw.c_str(), &st);
        err = errno;
    }
    if (rc != 0) kit::raise_errno(err, fpath);
    return identity_of(st);
}

// The identity of the file at `fpath` now; None when it has no status.
py::object identity_at(py::handle fpath) {
    py::object found = py::none();
    kit::catching([&] { found = identity_here(fpath); },
                  [](py::error_already_set& error) {
                      if (!is_oserror(error)) throw error;
                  });
    return found;
}

// A picture handed over under `key` as `identity`, until its result is written.
void take(py::handle self, const py::str& key, py::handle identity) {
    self.attr("_taken").attr("add")(key);
    py::object ids = self.attr("_taken_ids").attr("setdefault")(key, py::list());
    ids.attr("append")(identity);
}

// The picture handed over under `key` as `identity` is settled (answered, or
// its frame discarded); with no identity, the oldest under that name.
void untake(py::handle self, py::handle key, py::handle identity) {
    py::dict all = self.attr("_taken_ids");
    py::object ids = all.attr("get")(key);
    if (!ids.is_none()) {
        py::list list = ids;
        if (!identity.is_none() && kit::contains(list, identity)) {
            list.attr("remove")(identity);
        } else if (py::len(list)) {
            list.attr("pop")(0);
        }
        if (py::len(list)) return;
        all.attr("pop")(key, py::none());
    }
    self.attr("_taken").attr("discard")(key);
}

py::object after(py::object self) { return lower_text(kit::setting(self, "after", py::str("move"))); }

py::object extensions(py::object self) {
    // A text is refused by the reader: taken letter by letter, it would
    // never match a file.
    py::object defaults = kit::attr(MODULE, "_EXTS");
    py::object value = kit::list_setting(self, py::str("extensions"), defaults);
    if (value.ptr() == defaults.ptr()) return defaults;
    py::set result;
    for (py::handle item : value) {
        if (!PyUnicode_Check(item.ptr())) {
            kit::raise(PyExc_TypeError, "extensions must be a list of texts such as '.png', got {!r}", item);
        }
        py::object suffix = py::reinterpret_borrow<py::str>(item).attr("lower")();
        if (!py::bool_(suffix.attr("startswith")("."))) suffix = py::str(".") + suffix;
        result.add(suffix);
    }
    return std::move(result);
}

bool same_folder(py::handle a, py::handle b) {
    if (kit::equal(a.attr("resolve")(), b.attr("resolve")())) return true;
    try {
        return py::bool_(kit::attr("os.path", "samefile")(a, b));
    } catch (py::error_already_set& error) {
        if (!is_oserror(error)) throw;
        return false;
    }
}

double poll_seconds(py::handle self) {
    double poll_s = kit::float_setting(self, py::str("poll_ms"), py::int_(100)) / 1000.0;
    return poll_s >= 0.01 ? poll_s : 0.01;
}

double stable_seconds(py::handle self) { return kit::float_setting(self, py::str("stable_ms"), py::int_(300)) / 1000.0; }

py::int_ retry_limit(py::handle self) { return kit::int_setting(self, py::str("max_decode_retries"), py::int_(3)); }

// How long a receiver waiting for room in the queue waits between looks at
// the put-aways waiting.
constexpr double ROOM_WAIT_S = 0.5;

// True when `path` lies inside `folder` (both as they resolve now).
bool inside(py::handle path, py::handle folder) {
    py::object resolved = path.attr("resolve")();
    py::object base = folder.attr("resolve")();
    return py::bool_(resolved.attr("is_relative_to")(base));
}

// The pictures already in the folder, oldest first by name: what a run will
// take before anything that arrives later.
py::list waiting_pictures(py::handle self, py::handle folder) {
    py::object exts = self.attr("_extensions");
    py::list names;
    for (const Named& named : names_with_suffix(folder, suffix_bytes(exts))) {
        py::str name = name_text(named);
        if (suffix_accepted(named, name, exts) && is_regular(named, kit::join(folder, name))) names.append(name);
    }
    names.attr("sort")();
    return names;
}

void put_away_answered(py::object self, py::object folder);

void prepare(py::object self) {
    py::object value = kit::setting(self, "path", py::none());
    if (value.is_none() || !py::bool_(value)) camera_error(self, "'path' parameter is required");
    py::object folder = kit::path(value);
    if (!py::bool_(folder.attr("is_dir")())) camera_error(self, "watch folder not found: {}", folder);
    // Settings of the wrong shape are refused here: found by the receiver,
    // they would end it, and the run would wait for frames that never come.
    py::object extensions = self.attr("_extensions");
    sentinel_ext(self);
    poll_seconds(self);
    stable_seconds(self);
    retry_limit(self);
    py::object processed = py::none();
    if (is_text(self.attr("_after"), "move")) {
        py::object wanted = kit::setting(self, "processed_dir", py::none());
        processed = py::bool_(wanted) ? kit::path(wanted) : kit::join(folder, py::str("_processed"));
        // Files moved into the watch folder itself would be consumed for ever.
        if (same_folder(processed, folder)) {
            camera_error(self,
                         "processed_dir {} is the watch folder itself - name another folder, or leave processed_dir "
                         "empty for {}",
                         processed, kit::join(folder, py::str("_processed")));
        }
    }
    if (!processed.is_none() && !py::bool_(processed.attr("is_dir")()) && !inside(processed, folder)) {
        // Made anew under a share that is not mounted, it would fill the local
        // disk unseen while the share's own folder waits empty.
        camera_error(self,
                     "processed folder not found: {} - create it, or mount the share it lies on (only a folder inside "
                     "the watch folder is made by the camera)",
                     processed);
    }
    self.attr("_folder") = folder;
    clear_tables(self);
    self.attr("_listing_failed") = false;
    if (!processed.is_none()) {
        self.attr("_processed_dir") = processed;
        processed.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        if (same_folder(processed, folder)) {
            camera_error(self, "processed_dir {} is the watch folder itself - name another folder", processed);
        }
    }
    // Read once per open: the site's file is parsed at every read.
    self.attr("_max_megapixels") = kit::call("oxbel.config", "limit", "max_image_megapixels");
    put_away_answered(self, folder);
    self.attr("waiting_at_open") = waiting_pictures(self, folder);
}

void release(py::object self) {
    // Frames that close discards never reached the consumer: their pictures
    // are taken again after the next open.
    auto discarded = [&](py::handle frame) {
        if (frame.is_none()) return;
        py::object meta = py::reinterpret_borrow<py::tuple>(frame)[1];
        if (PyDict_Check(meta.ptr())) untake(self, meta.attr("get")("source_path"), meta.attr("get")("source_id"));
    };
    for (py::handle frame : py::list(self.attr("_queue").attr("_dq"))) discarded(frame);
    discarded(self.attr("_pending"));
    self.attr("_folder") = py::none();
    clear_tables(self);
}

void retry_put_aways(py::object self);

// Room in the queue for the next frame; while the run keeps it full, the
// put-aways waiting still get their turns. False once told to stop.
bool room_for_a_frame(py::object self, py::handle stop) {
    for (;;) {
        if (py::bool_(self.attr("_wait_for_room")(ROOM_WAIT_S))) return true;
        if (py::bool_(stop.attr("is_set")())) return false;
        retry_put_aways(self);
    }
}

void receive_loop(py::object self) {
    double poll_s = poll_seconds(self);
    py::object stop = self.attr("_rx_stop");
    self.attr("_sweep_leftovers")();
    while (!py::bool_(stop.attr("is_set")())) {
        retry_put_aways(self);
        long consumed = 0;
        py::object candidates = self.attr("_scan")();
        for (py::handle fpath : candidates) {
            // A source keeping its originals reads a picture only when it can
            // hand it over: until then it waits in the folder.
            if (!room_for_a_frame(self, stop)) return;
            if (py::bool_(self.attr("_consume")(fpath))) {
                ++consumed;
            } else if (keeps(self) && kit::contains(self.attr("_decode_fails"), py::str(fpath))) {
                // Taken in order: a picture to be tried again goes before any
                // newer one, which would otherwise answer its part.
                break;
            }
        }
        // A backlog drains without pause; only an idle pass waits.
        if (consumed == 0) kit::call_waiting(stop.attr("wait"), poll_s);
    }
}

// True when an excluded file has changed since it was excluded: an upload
// whose sender paused beyond the tries has been completed since, or the file
// was replaced. It then gets a new set of tries.
bool changed_since_excluded(py::handle self, py::handle entry, py::handle key) {
    py::object recorded = self.attr("_excluded").attr("get")(key);
    py::object now = identity_at(entry);
    if (now.is_none() || (!recorded.is_none() && kit::equal(recorded, now))) return false;
    for (const char* table : TABLES) {
        py::object store = self.attr(table);
        if (PyAnySet_Check(store.ptr())) store.attr("discard")(key); else store.attr("pop")(key, py::none());
    }
    logger.info("changed since it was excluded - trying it again: %s", key);
    return true;
}

// Files that left the folder (consumed by hand, renamed, deleted by their
// sender) are forgotten, so that the tables do not grow for as long as the
// camera stays open and a new file of the same name is a new file. A picture
// a grab's own listing showed after this listing began is not known to be gone.
void forget_vanished(py::handle self, const py::set& listed, double listing_began) {
    for (const char* table : TABLES) {
        py::object store = self.attr(table);
        if (!py::bool_(store)) continue;
        if (PyAnySet_Check(store.ptr())) {
            store.attr("intersection_update")(listed);
            continue;
        }
        bool shown = store.ptr() == self.attr("_shown").ptr();
        for (py::handle key : py::list(store)) {
            if (kit::contains(listed, key)) continue;
            if (shown && kit::to_float(py::tuple(store[key])[1]) >= listing_began) continue;
            store.attr("pop")(key, py::none());
        }
    }
}

// Not to be taken in this pass: consumed and kept, excluded, or handed over
// and waiting for its result.
bool passed_over(py::handle self, py::handle key) {
    return kit::contains(self.attr("_seen"), key) || kit::contains(self.attr("_taken"), key);
}

// A name passed over that holds another picture now: an excluded upload
// completed since, or a new picture under the name of one consumed (or still
// being inspected), which is a picture of its own.
bool taken_anew(py::handle self, py::handle fpath, py::handle key) {
    bool taken = kit::contains(self.attr("_taken"), key);
    if (kit::contains(self.attr("_excluded"), key) && !taken) return changed_since_excluded(self, fpath, key);
    py::list known(self.attr("_taken_ids").attr("get")(key, py::tuple()));
    py::object seen_as = self.attr("_identities").attr("get")(key);
    if (!seen_as.is_none()) known.append(seen_as);
    if (py::len(known) == 0) return false;
    py::object now = identity_at(fpath);
    if (now.is_none() || kit::contains(known, now)) return false;
    self.attr("_seen").attr("discard")(key);
    for (const char* table : {"_identities", "_sizes", "_decode_fails", "_shown"}) {
        self.attr(table).attr("pop")(key, py::none());
    }
    logger.debug("a new picture under a name taken before: %s", key);
    return true;
}

// An idle folder is not listed again while it stays as it was: a folder
// changes its modification time with every file that arrives, leaves or is
// renamed in it. The time is trusted only once it lies well in the past (two
// changes within one tick of the file system's clock share a time), and a
// full listing still comes every few seconds whatever the time says (a share
// whose clock runs behind).
constexpr double SETTLED_S = 2.0;
constexpr double RELIST_S = 10.0;

py::object folder_state(py::handle folder) {
    try {
        py::object st = kit::attr("os", "stat")(folder);
        return py::make_tuple(st.attr("st_mtime_ns"), st.attr("st_ino"), st.attr("st_dev"));
    } catch (py::error_already_set& error) {
        if (!is_oserror(error)) throw;
        return py::none();  // the listing says what is wrong
    }
}

bool unchanged_since_idle(py::handle self, py::handle state, double now) {
    py::object idle = self.attr("_idle_state");
    return !state.is_none() && !idle.is_none() && kit::equal(idle, state) &&
           now < kit::to_float(self.attr("_idle_until"));
}

void note_idle(py::handle self, py::handle state, double now, bool idle) {
    bool settled = idle && !state.is_none() &&
                   now - kit::to_float(py::reinterpret_borrow<py::tuple>(state)[0]) / 1e9 > SETTLED_S;
    self.attr("_idle_state") = settled ? py::reinterpret_borrow<py::object>(state) : py::none();
    self.attr("_idle_until") = now + RELIST_S;
}

// Pictures listed for the first time are said to have come between the start
// of the listing before (they were not in it) and the end of this one. The
// listing before may be the one made as a grab began (listed_as_grab_begins).
double listed_before(py::handle self) {
    py::object before = self.attr("_listed_at");
    return before.is_none() ? -INFINITY : kit::to_float(before);
}

void note_listing(py::handle self, double began) {
    if (began > listed_before(self)) self.attr("_listed_at") = began;
}

void note_shown(py::handle self, const py::list& found, double listing_began) {
    kit::Held held(self.attr("_lock"));
    double before = listed_before(self);
    note_listing(self, listing_began);
    py::dict shown = self.attr("_shown");
    py::object bounds;
    for (py::handle fpath : found) {
        py::str key(fpath);
        if (shown.contains(key)) continue;
        if (!bounds) bounds = py::make_tuple(before, kit::wall_time());
        shown[key] = bounds;
    }
}

py::list scan(py::object self) {
    py::object exts = self.attr("_extensions");
    py::object folder = self.attr("_folder");
    double now = kit::wall_time();
    py::object state = folder_state(folder);
    if (unchanged_since_idle(self, state, now)) return py::list();
    py::list found;
    py::set listed;
    auto error = kit::failure_of([&] {
        for (const Named& named : names_with_suffix(folder, suffix_bytes(exts))) {
            py::str name = name_text(named);
            if (!suffix_accepted(named, name, exts)) continue;
            py::object fpath = kit::join(folder, name);
            py::str key(fpath);
            listed.add(key);
            bool regular = false;
            try {
                regular = is_regular(named, fpath);
            } catch (py::error_already_set& error) {
                if (!is_oserror(error)) throw;
            }
            if (!regular) continue;
            if (passed_over(self, key) && !taken_anew(self, fpath, key)) continue;
            found.append(fpath);
        }
    });
    if (error) {
        if (!is_oserror(*error)) throw *error;
        // Once per outage: a share that stays away must not fill the log.
        if (py::bool_(self.attr("_listing_failed"))) {
            logger.debug("cannot list the watch folder (will retry): %s", kit::exception_of(*error));
        } else {
            logger.warning("cannot list the watch folder (will retry): %s", kit::exception_of(*error));
            self.attr("_listing_failed") = true;
        }
        return py::list();
    }
    if (py::bool_(self.attr("_listing_failed"))) {
        logger.info("the watch folder can be listed again: %s", folder);
        self.attr("_listing_failed") = false;
    }
    forget_vanished(self, listed, now);
    note_shown(self, found, now);
    // Nothing to take and nothing on the way (a file growing, one to be tried
    // again): until the folder changes, the next passes need no listing.
    note_idle(self, state, now, py::len(found) == 0);
    // Oldest first; equal times in name order. A file gone meanwhile makes the
    // times of this pass unreliable, so the pass goes by name alone.
    py::list keyed;
    py::object stat = kit::attr("os", "stat");
    try {
        for (py::handle fpath : found) {
            keyed.append(py::make_tuple(stat(fpath).attr("st_mtime_ns"), fpath.attr("name"), fpath));
        }
    } catch (py::error_already_set& error) {
        if (!is_oserror(error)) throw;
        keyed = py::list();
        for (py::handle fpath : found) keyed.append(py::make_tuple(fpath.attr("name"), fpath));
    }
    keyed.attr("sort")();
    py::list ordered;
    for (py::handle item : keyed) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        ordered.append(t[t.size() - 1]);
    }
    return ordered;
}

bool is_ready(py::object self, py::object fpath) {
    py::object policy = lower_text(kit::setting(self, "ready_policy", py::str("stable")));
    if (is_text(policy, "none")) return true;
    if (is_text(policy, "sentinel")) return py::bool_(kit::attr("os.path", "exists")(sentinel_of(self, fpath)));
    py::object size;
    try {
        size = kit::attr("os", "stat")(fpath).attr("st_size");
    } catch (py::error_already_set& error) {
        if (!is_oserror(error)) throw;
        return false;
    }
    // An empty file counts its time like any other size: a sender that
    // never writes into it gets an ERROR naming it, not silence.
    double now = kit::wall_time();
    py::str key(fpath);
    py::dict sizes = self.attr("_sizes");
    py::object seen_before = sizes.attr("get")(key);
    bool same_size = !seen_before.is_none() && py::object(seen_before[py::int_(0)]).equal(size);
    if (!same_size) {
        // The clock starts at the first sighting of this size, not at the file's mtime.
        sizes[key] = py::make_tuple(size, now);
        return false;
    }
    double since = kit::to_float(seen_before[py::int_(1)]);
    double stable_s = stable_seconds(self);
    return now - since >= stable_s;
}

// A picture that came into the folder after a trigger's grab gave up, and
// before the next grab began, is that trigger's late picture, however long
// the ready policy then keeps it waiting: said in its metadata (with the
// trigger's number), so that the run answers it on its own and never takes
// it for the next part.
//
// When a picture came is told by the listings of the folder: after the start
// of the one before the one that first showed it, before the end of that one.
// A trigger's window closes with a listing of its own (listed_as_grab_begins),
// so every picture lies wholly on one side of it, whatever the file system's
// clock: its change time, which a rename into the folder sets, is rounded
// down to whole seconds (two on FAT) or runs behind on many a share, and a
// picture written just after the grab began would read as written before it.
// Only where that listing could not be made does the change time decide,
// held within the listings' bounds.
double came_of(py::handle self, py::handle key, const struct stat& st) {
    double changed = static_cast<double>(st.st_ctim.tv_sec) + st.st_ctim.tv_nsec / 1e9;
    py::object shown = self.attr("_shown").attr("get")(key);
    if (shown.is_none()) return changed;
    py::tuple bounds = py::reinterpret_borrow<py::tuple>(shown);
    return std::min(std::max(changed, kit::to_float(bounds[0])), kit::to_float(bounds[1]));
}

// The same for a file by its path: now when it has no status (gone).
double came_at(py::handle self, py::handle fpath) {
    std::string raw = kit::fsencode(fpath);
    struct stat st;
    if (kit::status_of(raw, st) != 0) return kit::wall_time();
    return came_of(self, py::str(fpath), st);
}

// As many triggers as the run itself remembers as owed a picture.
constexpr Py_ssize_t OWED_LIMIT = 16;

// The oldest trigger owed a picture whose window the picture came in settles
// its debt with it.
void stamp_late(py::handle self, py::dict& meta, double came) {
    kit::Held held(self.attr("_lock"));
    py::list owed = self.attr("_owed");
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(owed.size()); ++i) {
        py::tuple entry = owed[i];
        if (!(came < kit::to_float(entry[1]))) continue;
        meta["late"] = true;
        if (!entry[0].is_none()) meta["late_for"] = entry[0];
        owed.attr("pop")(i);
        return;
    }
}

// The grab of trigger `seq` (None: not told) ended without a picture.
void frame_missed(py::object self, py::object seq) {
    kit::Held held(self.attr("_lock"));
    py::list owed = self.attr("_owed");
    owed.append(py::make_tuple(seq, INFINITY));
    if (py::len(owed) > OWED_LIMIT) owed.attr("pop")(0);
}

// The folder listed at `now`, as a grab begins: every picture in it came
// before (its first showing ends just before now, so it is late), and every
// other picture came after (the listing before it starts at now). The
// listing is made without the lock, which a folder on a share that stops
// answering would otherwise keep from the close of the camera for as long;
// a picture the receiver shows meanwhile keeps the bounds it showed it with.
void listed_as_grab_begins(py::handle self, double now) {
    py::object folder = self.attr("_folder");
    if (folder.is_none()) return;
    py::object exts = self.attr("_extensions");
    std::vector<Named> names;
    try {
        names = names_with_suffix(folder, suffix_bytes(exts));
    } catch (py::error_already_set& error) {
        if (!is_oserror(error)) throw;
        // The receiver says what is wrong; the change times decide meanwhile.
        logger.debug("cannot list the watch folder as a grab begins: %s", kit::exception_of(error));
        return;
    }
    kit::Held held(self.attr("_lock"));
    py::dict shown = self.attr("_shown");
    py::tuple came_before = py::make_tuple(listed_before(self), std::nextafter(now, -INFINITY));
    for (const Named& named : names) {
        py::str name = name_text(named);
        if (!suffix_accepted(named, name, exts)) continue;
        py::str key(kit::join(folder, name));
        if (!shown.contains(key)) shown[key] = came_before;
    }
    note_listing(self, now);
}

// The grab that begins now closes the window of every trigger still open.
py::object receive(py::object self, py::object timeout_s) {
    double now;
    bool closing = false;
    {
        kit::Held held(self.attr("_lock"));
        now = kit::wall_time();
        py::list owed = self.attr("_owed");
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(owed.size()); ++i) {
            py::tuple entry = owed[i];
            if (!std::isinf(kit::to_float(entry[1]))) continue;
            owed[i] = py::make_tuple(entry[0], now);
            closing = true;
        }
    }
    if (closing) listed_as_grab_begins(self, now);
    return kit::super(HotdirCamera, self).attr("_receive")(timeout_s);
}

// In a run, a picture that cannot be used answers its part with an ERROR
// result naming it, so that no later picture is taken for it; it then goes
// like any other. Outside a run it is left in the folder until it changes.
bool give_up(py::object self, py::object fpath, py::object reason, py::object identity, double came) {
    py::str key(fpath);
    self.attr("_sizes").attr("pop")(key, py::none());
    if (keeps(self)) {
        self.attr("_decode_fails").attr("pop")(key, py::none());
        py::dict meta;
        meta["source_file"] = fpath.attr("name");
        meta["source_path"] = key;
        meta["source_id"] = identity;
        meta["error"] = kit::format("cannot use the picture {}: {}", fpath.attr("name"), reason);
        stamp_late(self, meta, came);
        take(self, key, identity);
        self.attr("_emit")(py::none(), meta);
        return true;
    }
    self.attr("_seen").attr("add")(key);
    // What the file was when it was given up: a later change (the rest of
    // a paused upload) earns it a new set of tries.
    self.attr("_excluded")[key] = identity;
    return false;
}

py::object decode_failed(py::object self, py::object fpath, py::object reason) {
    py::str key(fpath);
    py::dict fails = self.attr("_decode_fails");
    long long count = kit::to_int(fails.attr("get")(key, 0)) + 1;
    fails[key] = py::int_(count);
    // Compared as Python ints: a limit too large for a C integer means "never exclude".
    py::int_ limit = retry_limit(self);
    if (py::int_(count) < limit) {
        logger.debug("%s — 재시도 %d/%d: %s", reason, count, limit, fpath);
        self.attr("_sizes").attr("pop")(key, py::none());
        return py::bool_(false);
    }
    if (keeps(self)) {
        logger.warning("%s - given up after %d failures: %s", reason, count, fpath);
    } else {
        logger.warning("%s - excluded after %d failures: %s", reason, count, fpath);
    }
    return py::bool_(give_up(self, fpath, reason, identity_at(fpath), came_at(self, fpath)));
}

// The whole file and what it was when read (its status into `st`): the
// identity comes from the open file, so it names the very bytes that are
// inspected.
std::pair<py::object, py::object> read_picture(const py::str& key, struct stat& st) {
    py::object os = kit::import("os");
    py::object fd = os.attr("open")(key, os.attr("O_RDONLY"));
    py::object data, identity;
    int raw_fd = static_cast<int>(kit::to_int(fd));
    auto error = kit::failure_of([&] {
        if (int err = kit::status_of(raw_fd, st)) kit::raise_errno(err, key);
        py::object read = os.attr("read");
        // One read for the whole file; one more byte tells a file that grew meanwhile.
        py::bytes whole = read(fd, static_cast<long long>(st.st_size) + 1);
        if (static_cast<long long>(py::len(whole)) != static_cast<long long>(st.st_size)) {
            py::list parts;
            parts.append(whole);
            for (py::bytes more = read(fd, 1 << 20); py::len(more); more = read(fd, 1 << 20)) parts.append(more);
            whole = py::bytes("").attr("join")(parts);
            if (int err = kit::status_of(raw_fd, st)) kit::raise_errno(err, key);
        }
        data = whole;
        identity = identity_of(st);
    });
    kit::quietly([&] { os.attr("close")(fd); });
    if (error) throw *error;
    return {data, identity};
}

bool consume(py::object self, py::object fpath) {
    if (!py::bool_(self.attr("_is_ready")(fpath))) return false;
    py::str key(fpath);
    py::object data, identity;
    struct stat st;
    try {
        std::tie(data, identity) = read_picture(key, st);
    } catch (py::error_already_set& error) {
        // The sender still holds the file: not complete yet, not a failure.
        if (error.matches(PyExc_PermissionError)) return false;
        if (!is_oserror(error)) throw;
        py::object reason = kit::format("cannot read the file: {}", kit::exception_of(error));
        return py::bool_(self.attr("_decode_failed")(fpath, reason));
    }
    if (py::len(data) == 0) return py::bool_(self.attr("_decode_failed")(fpath, "the file is empty"));
    py::object image;
    try {
        image = kit::attr("oxbel.utils.imaging", "decode_bounded")(data, self.attr("_max_megapixels"));
    } catch (py::error_already_set& error) {
        // The decoder's own errors are a picture it cannot read.
        if (error.matches(kit::attr("cv2", "error"))) {
            return py::bool_(
                self.attr("_decode_failed")(fpath, "cannot decode the image (corrupt or unsupported format?)"));
        }
        // Over the site's bound: it will not get smaller, and decoding it could
        // take more memory than the machine has.
        if (!error.matches(PyExc_ValueError)) throw;
        py::object reason = kit::exception_of(error);
        logger.warning("%s: %s", fpath, reason);
        return give_up(self, fpath, reason, identity, came_of(self, key, st));
    }
    if (image.is_none()) {
        return py::bool_(self.attr("_decode_failed")(fpath, "cannot decode the image (corrupt or unsupported format?)"));
    }
    self.attr("_sizes").attr("pop")(key, py::none());
    self.attr("_decode_fails").attr("pop")(key, py::none());
    py::dict meta;
    meta["source_file"] = fpath.attr("name");
    meta["source_path"] = key;
    meta["source_id"] = identity;
    if (keeps(self)) {
        // Put away once its result is written (frame_done).
        stamp_late(self, meta, came_of(self, key, st));
        take(self, key, identity);
        self.attr("_emit")(image, meta);
        return true;
    }
    self.attr("_emit")(image, meta);
    self.attr("_identities")[key] = identity;
    // The frame is queued before the file goes: a failed move loses no frame.
    self.attr("_dispose")(fpath);
    return true;
}

void dispose(py::object self, py::object fpath) {
    py::object how = self.attr("_after");
    py::object sentinel = sentinel_of(self, fpath);
    py::str key(fpath);
    auto error = kit::failure_of([&] {
        if (is_text(how, "delete")) {
            fpath.attr("unlink")(py::arg("missing_ok") = true);
            remove_sentinel(sentinel);
        } else if (is_text(how, "move")) {
            move_consumed(self, fpath, fpath);
            remove_sentinel(sentinel);
        } else {
            self.attr("_seen").attr("add")(key);
        }
    });
    if (error) {
        if (!is_oserror(*error)) throw *error;
        logger.warning("post-processing failed (%s): %s (%s)", how, fpath, kit::exception_of(*error));
        // Wherever the file is now, it must not become a second frame.
        self.attr("_seen").attr("add")(key);
    }
}

// ------------------------------------------------- originals kept until done
//
// A picture whose result is written is first renamed in place to its
// "inspected" name (x.png -> x.png.inspected; one rename, same folder), then
// moved. A kill between the two, a move that fails (an unwritable or missing
// processed folder) or a cross-filesystem copy cut short leaves the picture
// under a name no scan takes, and the next open finishes the move: a picture
// answered once is never inspected again.

constexpr const char* MARK = ".inspected";

// x.png.inspected, then x_<ms>_1.png.inspected ...; the stem is shortened
// where a long upload name would no longer fit with the mark.
py::object marked_name(const py::str& name, long attempt, py::handle stamp, Py_ssize_t limit) {
    py::object p = kit::path(name);
    py::str stem = p.attr("stem"), suffix = p.attr("suffix");
    py::str tail = attempt == 0 ? py::str(suffix + py::str(MARK))
                                : kit::format("_{}_{}{}{}", stamp, attempt, suffix, MARK);
    return fitted_name(stem, tail, limit);
}

// Renames fpath to its inspected name beside it; the new path. A name that
// is waiting to be put away is not taken, even once its picture has left: the
// receiver forgets a name only after its move, and would forget a newer
// picture marked under it meanwhile, which then waited unseen.
py::object mark_inspected(py::handle self, py::object fpath) {
    py::object rename = kit::attr(MODULE, "_rename_noreplace");
    py::str name = fpath.attr("name");
    py::object folder = fpath.attr("parent");
    py::object stamp = py::int_(static_cast<long long>(kit::wall_time() * 1000.0));
    Py_ssize_t limit = name_limit(folder);
    py::dict waiting = self.attr("_put_away_waiting");
    for (long attempt = 0;; ++attempt) {
        py::object marked = kit::join(folder, marked_name(name, attempt, stamp, limit));
        if (kit::contains(waiting, py::str(marked)) && attempt < 100) continue;
        try {
            rename(fpath, marked);
            return marked;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
}

// The original name of an inspected picture, or none for another file.
py::object original_of(py::handle self, const py::str& name) {
    py::str mark(MARK);
    if (!py::bool_(name.attr("endswith")(mark))) return py::none();
    py::str original = name[py::slice(0, py::len(name) - py::len(mark), 1)];
    if (!kit::contains(self.attr("_extensions"), kit::path(original).attr("suffix").attr("lower")())) return py::none();
    return std::move(original);
}

// Moves or deletes a picture already answered (fpath may be its inspected
// name; `original` is the name it came under). OSError when that fails.
void put_away_marked(py::object self, py::object fpath, py::object original) {
    py::object how = self.attr("_after");
    py::object sentinel = sentinel_of(self, kit::join(fpath.attr("parent"), original));
    if (is_text(how, "move")) {
        move_consumed(self, fpath, kit::path(original));
    } else {
        fpath.attr("unlink")(py::arg("missing_ok") = true);
    }
    remove_sentinel(sentinel);
}

// ------------------------------------------------------ put-aways waiting
//
// An inspected picture whose put-away failed (the processed folder full,
// read-only or away) waits in the watch folder under its inspected name, and
// the receiver tries again while the run goes on: later each time it still
// fails, and at once after any put-away has succeeded. The oldest goes first
// and the first that fails ends the round, so a folder that is still full
// costs one try, not one for each picture.

double monotonic() { return kit::to_float(kit::attr("time", "monotonic")()); }

void wait_to_put_away(py::handle self, py::handle marked, py::handle original) {
    kit::Held held(self.attr("_lock"));
    py::dict waiting = self.attr("_put_away_waiting");
    if (!py::len(waiting)) {
        double first = kit::to_float(kit::attr(MODULE, "_RETRY_FIRST_S"));
        self.attr("_retry_delay") = first;
        self.attr("_retry_at") = monotonic() + first;
    }
    waiting[py::str(marked)] = original;
}

// A put-away succeeded: the folder takes pictures again.
void put_away_works(py::handle self) {
    kit::Held held(self.attr("_lock"));
    if (!py::len(self.attr("_put_away_waiting"))) return;
    self.attr("_retry_delay") = kit::attr(MODULE, "_RETRY_FIRST_S");
    self.attr("_retry_at") = 0.0;
}

void put_away_later(py::handle self) {
    kit::Held held(self.attr("_lock"));
    double longest = kit::to_float(kit::attr(MODULE, "_RETRY_MAX_S"));
    double delay = std::min(2 * kit::to_float(self.attr("_retry_delay")), longest);
    self.attr("_retry_delay") = delay;
    self.attr("_retry_at") = monotonic() + delay;
}

bool copied_already(py::handle self, py::handle marked, py::handle original);

// Puts away a picture found under its inspected name. OSError when that fails.
void put_away_leftover(py::object self, py::object marked, py::object original) {
    if (copied_already(self, marked, original)) {
        // A cut between a move's copy and its unlink: the copy is whole.
        marked.attr("unlink")();
        remove_sentinel(sentinel_of(self, kit::join(marked.attr("parent"), original)));
    } else {
        put_away_marked(self, marked, original);
    }
}

void retry_put_aways(py::object self) {
    py::dict waiting = self.attr("_put_away_waiting");
    if (!py::len(waiting) || monotonic() < kit::to_float(self.attr("_retry_at"))) return;
    long done = 0;
    for (py::handle item : py::list(waiting.attr("items")())) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object marked = kit::path(pair[0]);
        auto error = kit::failure_of([&] { put_away_leftover(self, marked, pair[1]); });
        if (error) {
            if (!is_oserror(*error)) throw *error;
            if (py::bool_(kit::attr("os.path", "lexists")(marked))) {
                logger.debug("cannot put away %s yet (will retry): %s", marked, kit::exception_of(*error));
                put_away_later(self);
                break;
            }
            logger.warning("the inspected picture %s left the watch folder before it could be put away", marked);
        } else {
            ++done;
        }
        waiting.attr("pop")(pair[0], py::none());
    }
    if (done) logger.info("put away %d inspected pictures that waited in the watch folder", done);
}

py::int_ put_aways_waiting(py::object self) { return py::int_(py::len(self.attr("_put_away_waiting"))); }

[[noreturn]] void put_away_failed(py::object self, py::object fpath, py::object at, py::error_already_set& error) {
    py::object how = self.attr("_after");
    py::object where = is_text(how, "move") ? self.attr("_processed_dir") : fpath.attr("parent");
    bool marked = !kit::equal(at, fpath);
    if (marked) wait_to_put_away(self, at, fpath.attr("name"));
    py::str fate = marked ? kit::format("it waits in the watch folder as {} and is put away as soon as the folder "
                                        "takes it, never inspected again",
                                        at.attr("name"))
                          : py::str("it stays in the watch folder and is taken again at the next start");
    py::str verb = is_text(how, "move") ? py::str("move") : py::str("delete");
    // The system's words only: the paths are said once, as the line knows them.
    py::object reason = kit::attr_or(error.value(), "strerror", py::none());
    if (reason.is_none()) reason = kit::exception_of(error);
    py::str text = kit::format("cannot {} the inspected picture {} {} {}: {} - {}", verb, fpath.attr("name"),
                               is_text(how, "move") ? "to" : "in", where, reason, fate);
    self.attr("_put_away_failing") = true;
    kit::raise_for(kit::attr(MODULE, "CameraError"), self, "{}", text);
}

// A picture that is not the one inspected goes back into the watch folder to
// be taken: under its name, or, when a newer picture holds that already,
// under the name with a time stamp.
void give_back(py::object marked, py::object fpath) {
    py::object rename = kit::attr(MODULE, "_rename_noreplace");
    py::object folder = fpath.attr("parent");
    py::str stem = fpath.attr("stem"), suffix = fpath.attr("suffix");
    Py_ssize_t limit = name_limit(folder);
    py::object stamp = py::int_(static_cast<long long>(kit::wall_time() * 1000.0));
    for (int attempt = 0;; ++attempt) {
        py::object to = fpath;
        if (attempt > 0) {
            py::str count = attempt == 1 ? py::str("") : py::str("_" + std::to_string(attempt - 1));
            to = kit::join(folder, fitted_name(stem, kit::format("_{}{}{}", stamp, count, suffix), limit));
        }
        try {
            rename(marked, to);
            return;
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_FileExistsError) || attempt >= 100) throw;
        }
    }
}

// Renames fpath to its inspected name if it is still the picture `identity`
// (none: whatever it is); the new path, or None when the name holds another
// picture now, which stays to be taken. The rename comes first and the look
// after it: what is marked is then surely what is put away.
py::object mark_if_same(py::handle self, py::object fpath, py::handle identity) {
    py::object marked = mark_inspected(self, fpath);
    if (identity.is_none() || kit::equal(identity_at(marked), identity)) return marked;
    give_back(marked, fpath);
    return py::none();
}

void frame_done(py::object self, py::object metadata) {
    if (metadata.is_none() || !PyDict_Check(metadata.ptr())) return;
    py::dict meta = py::reinterpret_borrow<py::dict>(metadata);
    py::object key = meta.attr("get")("source_path");
    if (key.is_none() || !kit::contains(self.attr("_taken"), key)) return;
    py::object identity = meta.attr("get")("source_id");
    py::object fpath = kit::path(key);
    // In _seen before it leaves _taken: a scan under way never finds it in neither.
    auto settle = [&] {
        self.attr("_seen").attr("add")(key);
        if (!identity.is_none()) self.attr("_identities")[key] = identity;
        untake(self, key, identity);
    };
    py::object how = self.attr("_after");
    if (!is_text(how, "move") && !is_text(how, "delete")) {
        settle();
        return;
    }
    py::object at = fpath;
    bool replaced = false;
    auto error = kit::failure_of([&] {
        py::object marked = mark_if_same(self, fpath, identity);
        if (marked.is_none()) {
            replaced = true;
            return;
        }
        at = marked;
        put_away_marked(self, at, fpath.attr("name"));
    });
    py::object gone = kit::attr(MODULE, "OriginalGone");
    if (replaced) {
        // The sender wrote a new picture under the name while this one was
        // inspected: that one is a part of its own and stays to be taken.
        untake(self, key, identity);
        kit::raise_for(gone, self,
                       "the inspected picture {} was written over by a new picture under its name before it could be "
                       "put away (the new one is a part of its own); to keep every picture, have its sender wait "
                       "until the name is free, or give each picture a name of its own",
                       fpath.attr("name"));
    }
    if (error) {
        if (!is_oserror(*error)) throw *error;
        settle();
        if (error->matches(PyExc_FileNotFoundError) && kit::equal(at, fpath)) {
            kit::raise_for(gone, self,
                           "the inspected picture {} was removed from the watch folder before it could be put away",
                           fpath.attr("name"));
        }
        put_away_failed(self, fpath, at, *error);
    }
    settle();
    put_away_works(self);
    if (py::bool_(self.attr("_put_away_failing"))) {
        self.attr("_put_away_failing") = false;
        logger.warning("inspected pictures are put away again (%s)", how);
    }
}

// Pictures the result log answered already, for the next open to put away:
// a kill between a result's write and its picture's put-away must not have
// the picture inspected a second time.
void answered_before(py::object self, py::object identities) {
    self.attr("_answered") = py::set(identities);
}

void put_away_answered(py::object self, py::object folder) {
    py::set answered = self.attr("_answered");
    self.attr("_answered") = py::set();
    py::object how = self.attr("_after");
    if (!py::len(answered) || (!is_text(how, "move") && !is_text(how, "delete"))) return;
    long done = 0;
    for (py::handle name : waiting_pictures(self, folder)) {
        py::object fpath = kit::join(folder, name);
        py::object identity = identity_at(fpath);
        if (identity.is_none() || !kit::contains(answered, identity)) continue;
        auto error = kit::failure_of([&] {
            py::object at = mark_if_same(self, fpath, identity);
            if (!at.is_none()) put_away_marked(self, at, fpath.attr("name"));
        });
        if (error) {
            if (!is_oserror(*error)) throw *error;
            logger.warning("cannot put away %s, whose result the log holds already: %s", fpath,
                           kit::exception_of(*error));
            continue;
        }
        ++done;
    }
    if (done) logger.info("put away %d pictures whose results the log holds already: %s", done, folder);
}

// True when the processed folder holds `original` with the very bytes of the
// marked picture.
bool copied_already(py::handle self, py::handle marked, py::handle original) {
    if (!is_text(self.attr("_after"), "move")) return false;
    py::object there = kit::join(self.attr("_processed_dir"), original);
    if (!py::bool_(there.attr("is_file")())) return false;
    return py::bool_(kit::attr("filecmp", "cmp")(marked, there, py::arg("shallow") = false));
}

// The first step of every receiver: pictures an earlier run inspected but did
// not put away are put away now, and temporaries of a copy cut short are
// removed from the processed folder.
void sweep_leftovers(py::object self) {
    py::object folder = self.attr("_folder");
    py::object how = self.attr("_after");
    long done = 0, failed = 0;
    py::object first_error = py::none();
    if (is_text(how, "move") || is_text(how, "delete")) {
        std::vector<Named> marked;
        try {
            // One an earlier build took under a hidden name too.
            marked = names_with_suffix(folder, {MARK}, Hidden::listed);
        } catch (py::error_already_set& error) {
            if (!is_oserror(error)) throw;
        }
        for (const Named& named : marked) {
            py::str name = name_text(named);
            py::object original = original_of(self, name);
            if (original.is_none()) continue;
            py::object marked = kit::join(folder, name);
            auto error = kit::failure_of([&] { put_away_leftover(self, marked, original); });
            if (!error) {
                self.attr("_put_away_waiting").attr("pop")(py::str(marked), py::none());
                ++done;
                continue;
            }
            if (!is_oserror(*error)) throw *error;
            wait_to_put_away(self, marked, original);
            if (!failed++) first_error = kit::exception_of(*error);
        }
    }
    if (done) logger.info("put away %d pictures inspected by an earlier run: %s", done, folder);
    if (failed) {
        logger.warning("%d pictures inspected by an earlier run could not be put away yet (%s): %s", failed, folder,
                       first_error);
    }
    py::object processed = self.attr("_processed_dir");
    if (!is_text(how, "move") || processed.is_none()) return;
    // Another camera may be copying into the same folder: only a temporary
    // left for a while is a leftover.
    double stale_before = kit::wall_time() - kit::to_float(kit::attr(MODULE, "_PART_STALE_S"));
    std::vector<Named> parts;
    try {
        parts = names_with_suffix(processed, {".part"}, Hidden::listed);
    } catch (py::error_already_set& error) {
        if (!is_oserror(error)) throw;
    }
    for (const Named& named : parts) {
        if (named.name[0] != '.') continue;
        py::object temp = kit::join(processed, name_text(named));
        kit::catching(
            [&] {
                if (kit::to_float(kit::attr("os", "stat")(temp).attr("st_mtime")) < stale_before) {
                    temp.attr("unlink")(py::arg("missing_ok") = true);
                    logger.info("removed the temporary of a copy cut short: %s", temp);
                }
            },
            [](py::error_already_set& error) {
                if (!is_oserror(error)) throw error;
            });
    }
}

void build_camera(py::module_& m) {
    kit::PyClass cls(m, "HotdirCamera", {kit::attr(MODULE, "PushCamera")},
                     "Consumes the image files dropped into a watch folder, oldest first.");
    HotdirCamera = cls.type();
    cls.def("__init__", &init, py::arg("params") = py::none())
        .def("_prepare", &prepare)
        .def("_release", &release)
        .def_property("_after", &after)
        .def_property("_extensions", &extensions)
        .def_property("put_aways_waiting", &put_aways_waiting)
        .def("_receive_loop", &receive_loop)
        .def("_scan", &scan)
        .def("_is_ready", &is_ready, py::arg("fpath"))
        .def("_consume", &consume, py::arg("fpath"))
        .def("_decode_failed", &decode_failed, py::arg("fpath"), py::arg("reason"))
        .def("_dispose", &dispose, py::arg("fpath"))
        .def("frame_done", &frame_done, py::arg("metadata"))
        .def("answered_before", &answered_before, py::arg("identities"))
        .def("frame_missed", &frame_missed, py::arg("seq") = py::none())
        .def("_receive", &receive, py::arg("timeout_s"))
        .def("_sweep_leftovers", &sweep_leftovers);
}

}  // namespace

PYBIND11_MODULE(hotdir, m) {
    m.doc() = "Watch-folder camera: image files dropped into a folder become frames.";
    m.attr("CameraError") = kit::attr("oxbel.io.camera.base", "CameraError");
    m.attr("OriginalGone") = kit::attr("oxbel.io.camera.base", "OriginalGone");
    m.attr("PushCamera") = kit::attr("oxbel.io.camera.push", "PushCamera");
    m.attr("_SYNC") = true;
    m.attr("_EXTS") = kit::attr("builtins", "frozenset")(
        py::make_tuple(".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"));
    // A copy's temporary older than this is a leftover of one cut short.
    m.attr("_PART_STALE_S") = 60.0;
    // A put-away that failed is tried again after the first, then after twice
    // as long each time it fails again, up to the second.
    m.attr("_RETRY_FIRST_S") = 1.0;
    m.attr("_RETRY_MAX_S") = 30.0;
    kit::def(m, "_rename_noreplace", &rename_noreplace, py::arg("src"), py::arg("dst"),
             "Moves src to dst; FileExistsError when dst exists, EXDEV across file systems.");
    logger.get();
    build_camera(m);
}
