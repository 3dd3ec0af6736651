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

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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
    try {
        kit::attr("shutil", "copy2")(src, temp);
        rename(temp, dst);
    } catch (...) {
        kit::quietly([&] { kit::attr("os", "unlink")(temp); });
        throw;
    }
    kit::attr("os", "unlink")(src);
}

// The longest file name, in bytes, that `folder` takes (255 where the
// platform cannot tell).
Py_ssize_t name_limit(py::handle folder) {
    Py_ssize_t limit = 255;
    kit::catching(
        [&] {
            long long found = kit::to_int(kit::attr("os", "pathconf")(folder, "PC_NAME_MAX"));
            if (found > 0) limit = static_cast<Py_ssize_t>(found);
        },
        [](py::error_already_set&) {});  // no pathconf (Windows), or the file system does not say
    return limit;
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
// that is nothing but a suffix (".png") never matches. OSError when the
// folder cannot be read.
std::vector<Named> names_with_suffix(py::handle folder, const std::vector<std::string>& suffixes) {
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
    self.attr("_listing_failed") = false;
    // Pictures handed over whose result is not written yet: in the folder, not
    // to be taken again. Kept across a reconnection's close and open.
    self.attr("_taken") = py::set();
    self.attr("_put_away_failing") = false;
    self.attr("waiting_at_open") = py::list();
    self.attr("_idle_state") = py::none();
    self.attr("_idle_until") = 0.0;
}

// In a run: originals stay in the folder until their result is written.
bool keeps(py::handle self) { return py::bool_(self.attr("_keeps_originals")); }

// Every table that remembers a file by its path text.
constexpr const char* TABLES[] = {"_seen", "_sizes", "_decode_fails", "_excluded"};

void clear_tables(py::handle self) {
    for (const char* table : TABLES) self.attr(table).attr("clear")();
    self.attr("_idle_state") = py::none();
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
    self.attr("waiting_at_open") = waiting_pictures(self, folder);
}

void release(py::object self) {
    // Frames that close discards never reached the consumer: their pictures
    // are taken again after the next open.
    py::object taken = self.attr("_taken");
    auto untake = [&](py::handle frame) {
        if (frame.is_none()) return;
        py::object meta = py::reinterpret_borrow<py::tuple>(frame)[1];
        if (PyDict_Check(meta.ptr())) taken.attr("discard")(meta.attr("get")("source_path"));
    };
    for (py::handle frame : py::list(self.attr("_queue").attr("_dq"))) untake(frame);
    untake(self.attr("_pending"));
    self.attr("_folder") = py::none();
    clear_tables(self);
}

void receive_loop(py::object self) {
    double poll_s = poll_seconds(self);
    py::object stop = self.attr("_rx_stop");
    self.attr("_sweep_leftovers")();
    while (!py::bool_(stop.attr("is_set")())) {
        long consumed = 0;
        py::object candidates = self.attr("_scan")();
        for (py::handle fpath : candidates) {
            // A source keeping its originals reads a picture only when it can
            // hand it over: until then it waits in the folder.
            if (!py::bool_(self.attr("_wait_for_room")())) return;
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

// (size, mtime in ns) from a file's status: what tells a changed file.
py::object identity_of(py::handle stat_result) {
    return py::make_tuple(stat_result.attr("st_size"), stat_result.attr("st_mtime_ns"));
}

// True when an excluded file has changed since it was excluded: an upload
// whose sender paused beyond the tries has been completed since, or the file
// was replaced. It then gets a new set of tries.
bool changed_since_excluded(py::handle self, py::handle entry, py::handle key) {
    py::object recorded = self.attr("_excluded").attr("get")(key);
    py::object now = py::none();
    kit::catching([&] { now = identity_of(kit::attr("os", "stat")(entry)); }, [](py::error_already_set&) {});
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
// camera stays open and a new file of the same name is a new file.
void forget_vanished(py::handle self, const py::set& listed) {
    for (const char* table : TABLES) {
        py::object store = self.attr(table);
        if (!py::bool_(store)) continue;
        if (PyAnySet_Check(store.ptr())) {
            store.attr("intersection_update")(listed);
            continue;
        }
        for (py::handle key : py::list(store)) {
            if (!kit::contains(listed, key)) store.attr("pop")(key, py::none());
        }
    }
}

// Not to be taken in this pass: consumed and kept, excluded, or handed over
// and waiting for its result.
bool passed_over(py::handle self, py::handle key) {
    return kit::contains(self.attr("_seen"), key) || kit::contains(self.attr("_taken"), key);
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
            if (passed_over(self, key) &&
                !(kit::contains(self.attr("_excluded"), key) && !kit::contains(self.attr("_taken"), key) &&
                  changed_since_excluded(self, fpath, key))) {
                continue;
            }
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
    forget_vanished(self, listed);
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
    if (!py::bool_(size)) return false;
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

py::object decode_failed(py::object self, py::object fpath, py::object reason) {
    py::str key(fpath);
    py::dict fails = self.attr("_decode_fails");
    long long count = kit::to_int(fails.attr("get")(key, 0)) + 1;
    fails[key] = py::int_(count);
    // Compared as Python ints: a limit too large for a C integer means "never exclude".
    py::int_ limit = retry_limit(self);
    if (py::int_(count) >= limit && keeps(self)) {
        // Its part is answered with an ERROR result naming the file, so that
        // no later picture is taken for it; it then goes like any other.
        logger.warning("%s - given up after %d failures: %s", reason, count, fpath);
        self.attr("_sizes").attr("pop")(key, py::none());
        fails.attr("pop")(key, py::none());
        py::dict meta;
        meta["source_file"] = fpath.attr("name");
        meta["source_path"] = key;
        meta["error"] = kit::format("cannot use the picture {}: {}", fpath.attr("name"), reason);
        self.attr("_taken").attr("add")(key);
        self.attr("_emit")(py::none(), meta);
        return py::bool_(true);
    }
    if (py::int_(count) >= limit) {
        logger.warning("%s - excluded after %d failures: %s", reason, count, fpath);
        self.attr("_seen").attr("add")(key);
        // What the file was when it was given up: a later change (the rest of
        // a paused upload) earns it a new set of tries.
        py::object identity = py::none();
        kit::catching([&] { identity = identity_of(kit::attr("os", "stat")(fpath)); },
                      [](py::error_already_set&) {});
        self.attr("_excluded")[key] = identity;
    } else {
        logger.debug("%s — 재시도 %d/%d: %s", reason, count, limit, fpath);
    }
    self.attr("_sizes").attr("pop")(key, py::none());
    return py::bool_(false);
}

bool consume(py::object self, py::object fpath) {
    if (!py::bool_(self.attr("_is_ready")(fpath))) return false;
    py::str key(fpath);
    py::object np = kit::import("numpy");
    py::object data;
    try {
        data = np.attr("fromfile")(key, py::arg("dtype") = np.attr("uint8"));
    } catch (py::error_already_set& error) {
        // The sender still holds the file: not complete yet, not a failure.
        if (error.matches(PyExc_PermissionError)) return false;
        if (!is_oserror(error)) throw;
        py::object reason = kit::format("cannot read the file: {}", kit::exception_of(error));
        return py::bool_(self.attr("_decode_failed")(fpath, reason));
    }
    py::object cv2 = kit::import("cv2");
    py::object image = py::none();
    try {
        image = cv2.attr("imdecode")(data, cv2.attr("IMREAD_COLOR"));
    } catch (py::error_already_set& error) {
        // An empty buffer makes the decoder raise instead of returning nothing.
        if (!error.matches(cv2.attr("error"))) throw;
    }
    if (image.is_none()) {
        return py::bool_(self.attr("_decode_failed")(fpath, "cannot decode the image (corrupt or unsupported format?)"));
    }
    self.attr("_sizes").attr("pop")(key, py::none());
    self.attr("_decode_fails").attr("pop")(key, py::none());
    py::dict meta;
    meta["source_file"] = fpath.attr("name");
    meta["source_path"] = key;
    if (keeps(self)) {
        // Put away once its result is written (frame_done).
        self.attr("_taken").attr("add")(key);
        self.attr("_emit")(image, meta);
        return true;
    }
    self.attr("_emit")(image, meta);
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

// Renames fpath to its inspected name beside it; the new path.
py::object mark_inspected(py::object fpath) {
    py::object rename = kit::attr(MODULE, "_rename_noreplace");
    py::str name = fpath.attr("name");
    py::object folder = fpath.attr("parent");
    py::object stamp = py::int_(static_cast<long long>(kit::wall_time() * 1000.0));
    Py_ssize_t limit = name_limit(folder);
    for (long attempt = 0;; ++attempt) {
        py::object marked = kit::join(folder, marked_name(name, attempt, stamp, limit));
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

[[noreturn]] void put_away_failed(py::object self, py::object fpath, py::object at, py::error_already_set& error) {
    py::object how = self.attr("_after");
    py::object where = is_text(how, "move") ? self.attr("_processed_dir") : fpath.attr("parent");
    bool marked = !kit::equal(at, fpath);
    py::str fate = marked ? kit::format("it waits in the watch folder as {} and is put away at the next start, never "
                                        "inspected again",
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

void frame_done(py::object self, py::object metadata) {
    if (metadata.is_none() || !PyDict_Check(metadata.ptr())) return;
    py::object key = py::reinterpret_borrow<py::dict>(metadata).attr("get")("source_path");
    if (key.is_none() || !kit::contains(self.attr("_taken"), key)) return;
    py::object fpath = kit::path(key);
    py::object seen = self.attr("_seen");
    py::object taken = self.attr("_taken");
    // In _seen before it leaves _taken: a scan under way never finds it in neither.
    auto settle = [&] {
        seen.attr("add")(key);
        taken.attr("discard")(key);
    };
    py::object how = self.attr("_after");
    if (!is_text(how, "move") && !is_text(how, "delete")) {
        settle();
        return;
    }
    py::object at = fpath;
    auto error = kit::failure_of([&] {
        if (is_text(how, "move")) at = mark_inspected(fpath);
        put_away_marked(self, at, fpath.attr("name"));
    });
    if (error) {
        if (!is_oserror(*error)) throw *error;
        settle();
        put_away_failed(self, fpath, at, *error);
    }
    settle();
    if (py::bool_(self.attr("_put_away_failing"))) {
        self.attr("_put_away_failing") = false;
        logger.warning("inspected pictures are put away again (%s)", how);
    }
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
            marked = names_with_suffix(folder, {MARK});
        } catch (py::error_already_set& error) {
            if (!is_oserror(error)) throw;
        }
        for (const Named& named : marked) {
            py::str name = name_text(named);
            py::object original = original_of(self, name);
            if (original.is_none()) continue;
            auto error = kit::failure_of([&] {
                py::object marked = kit::join(folder, name);
                if (copied_already(self, marked, original)) {
                    // A cut between a move's copy and its unlink: the copy is whole.
                    marked.attr("unlink")();
                    remove_sentinel(sentinel_of(self, kit::join(folder, original)));
                } else {
                    put_away_marked(self, marked, original);
                }
            });
            if (!error) {
                ++done;
                continue;
            }
            if (!is_oserror(*error)) throw *error;
            if (!failed++) first_error = kit::exception_of(*error);
        }
    }
    if (done) logger.info("put away %d pictures inspected by an earlier run: %s", done, folder);
    if (failed) {
        logger.warning("%d pictures inspected by an earlier run could not be put away (%s): %s", failed, folder,
                       first_error);
    }
    py::object processed = self.attr("_processed_dir");
    if (!is_text(how, "move") || processed.is_none()) return;
    // Another camera may be copying into the same folder: only a temporary
    // left for a while is a leftover.
    double stale_before = kit::wall_time() - kit::to_float(kit::attr(MODULE, "_PART_STALE_S"));
    std::vector<Named> parts;
    try {
        parts = names_with_suffix(processed, {".part"});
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
        .def("_receive_loop", &receive_loop)
        .def("_scan", &scan)
        .def("_is_ready", &is_ready, py::arg("fpath"))
        .def("_consume", &consume, py::arg("fpath"))
        .def("_decode_failed", &decode_failed, py::arg("fpath"), py::arg("reason"))
        .def("_dispose", &dispose, py::arg("fpath"))
        .def("frame_done", &frame_done, py::arg("metadata"))
        .def("_sweep_leftovers", &sweep_leftovers);
}

}  // namespace

PYBIND11_MODULE(hotdir, m) {
    m.doc() = "Watch-folder camera: image files dropped into a folder become frames.";
    m.attr("CameraError") = kit::attr("oxbel.io.camera.base", "CameraError");
    m.attr("PushCamera") = kit::attr("oxbel.io.camera.push", "PushCamera");
    m.attr("_EXTS") = kit::attr("builtins", "frozenset")(
        py::make_tuple(".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"));
    // A copy's temporary older than this is a leftover of one cut short.
    m.attr("_PART_STALE_S") = 60.0;
    kit::def(m, "_rename_noreplace", &rename_noreplace, py::arg("src"), py::arg("dst"),
             "Moves src to dst; FileExistsError when dst exists, EXDEV across file systems.");
    logger.get();
    build_camera(m);
}
