// Product packages: a product taught on one PC reaches the line PCs as one
// zip file on a USB stick. A package holds exactly what was packed, with the
// digest of every file; an import never writes outside its product folder,
// and a damaged package never destroys the product a line runs on.
#include "kit/kit.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* MODULE = "oxbel.portability";
constexpr const char* MANIFEST = "oxbel-product.json";
constexpr long long FORMAT = 1;
constexpr long long CHUNK = 1 << 20;
constexpr const char* INDENT = "\n        ";
// The manifest and a bundle's metadata are small JSON texts; a package whose
// entry claims more is refused before it is read, so a small zip cannot make
// the reader hold gigabytes.
constexpr long long METADATA_LIMIT = 4 << 20;
// The manifest grows with the zip's list of entries, as the exporter writes
// it: a few fields of its own, then for each entry its digest and size
// (at most 135 bytes as written) and its name, each character of which takes
// at most 6 bytes in JSON. A product with months of kept pictures has tens of
// thousands of entries: the bound grows with them, and no faster.
constexpr long long MANIFEST_BASE = 64 << 10;
constexpr long long MANIFEST_PER_ENTRY = 160;
constexpr long long MANIFEST_PER_NAME_CHAR = 6;
// What a parse holds grows with the values it makes, not with the bytes: an
// empty list costs some 70 bytes for its 3. The exporter writes six values
// for each file (its name, an object, two keys and their values), a few of
// its own, and nests them three deep. A file's six take at least 91 bytes,
// 64 of them its digest: a manifest may list files the zip lacks (a package
// a zip tool took files out of), so the values may also grow with the bytes,
// as a genuine manifest's do and no faster.
constexpr long long MANIFEST_VALUES_PER_ENTRY = 6;
constexpr long long MANIFEST_VALUES_OWN = 32;
constexpr long long MANIFEST_BYTES_PER_VALUE = 15;
constexpr int MANIFEST_DEPTH = 8;
// The result log of a product, in its logs folder: a line that runs appends
// to it while it is packed.
constexpr const char* HISTORY = "results.jsonl";
constexpr size_t NAME_MAX_BYTES = 255;
// Work folders beside the products, and the one step that puts a product in place.
constexpr const char* STAGING = "oxbel.management.staging";

py::handle PortabilityError;

// ------------------------------------------------------------------ errors

[[noreturn]] void fail(py::handle message) { kit::raise(PortabilityError, message); }

[[noreturn]] void fail_from(py::handle message, const py::error_already_set& cause) {
    kit::raise_from(PortabilityError, cause, message);
}


// --------------------------------------------------------------- raw files

int open_raw(const std::string& path, int flags, int& err) {
    int fd;
    kit::GilRelease released;
    do fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    err = errno;
    return fd;
}

// Up to `size` bytes into `buffer` with the GIL released; the count, 0 at the
// end of the file.
size_t read_some(int fd, char* buffer, size_t size, py::handle path) {
    ssize_t n;
    int err;
    for (;;) {
        {
            kit::GilRelease released;
            n = ::read(fd, buffer, size);
            err = errno;
        }
        if (n >= 0) return static_cast<size_t>(n);
        if (err != EINTR) kit::raise_errno(err, path);
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

void write_fully(int fd, const char* data, size_t size, py::handle path) {
    while (size > 0) {
        ssize_t n;
        int err;
        {
            kit::GilRelease released;
            n = ::write(fd, data, size);
            err = errno;
        }
        if (n < 0 && err == EINTR) {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            continue;
        }
        if (n <= 0) kit::raise_errno(n < 0 ? err : ENOSPC, path);
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Whether the open file `fd` is still the one `path` names; needs no GIL.
bool still_named(int fd, const std::string& path) {
    struct stat a, b;
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool same_file(int fd, const std::string& path) {
    return kit::without_gil([&] { return still_named(fd, path); });
}

// 0, or the errno of a lock that cannot be taken at once (EWOULDBLOCK: another holds it).
int lock_now(int fd) {
    return kit::without_gil([fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; });
}

// A zero-filled bytearray used as the read buffer, and a pointer to its bytes.
std::pair<py::object, char*> byte_buffer(long long size) {
    py::object buffer = kit::attr("builtins", "bytearray")(size);
    return {buffer, PyByteArray_AS_STRING(buffer.ptr())};
}

// ------------------------------------------------------------------ digest

py::str sha256(py::object path, py::object chunk) {
    long long block = kit::to_int(chunk);
    if (block < 1) kit::raise(PyExc_ValueError, "chunk must be a positive number of bytes, not {!r}", chunk);
    int err;
    kit::Fd file(open_raw(kit::fsencode(path), O_RDONLY, err));
    if (file.fd < 0) kit::raise_errno(err, path);
    auto [buffer, data] = byte_buffer(block);
    py::object view = kit::attr("builtins", "memoryview")(buffer);
    // The interpreter's SHA-256 (OpenSSL behind hashlib) hashes every block
    // with the GIL released; the reads release it here.
    py::object digest = kit::call("hashlib", "sha256");
    py::object update = digest.attr("update");
    while (size_t n = read_some(file.fd, data, static_cast<size_t>(block), path)) {
        update(n == static_cast<size_t>(block) ? view : view[py::slice(0, static_cast<Py_ssize_t>(n), 1)]);
    }
    return digest.attr("hexdigest")();
}

// ---------------------------------------------------------------- collect

// Every regular file below `top` (links to files too; links to folders not
// descended; folders that may not be read passed over), without the
// excluded components unless images are asked for, in component order.
py::list collect(py::object folder, py::object with_images) {
    py::object top = kit::path(folder);
    bool everything = py::bool_(with_images);
    py::object skip = kit::attr(MODULE, "_SKIP_DIRS");
    py::object scandir = kit::attr("os", "scandir");
    py::list found;  // (components, path)
    std::vector<std::pair<py::object, py::tuple>> pending{{top, py::tuple()}};
    while (!pending.empty()) {
        auto [dir, parts] = pending.back();
        pending.pop_back();
        py::list entries;
        try {
            entries = py::list(scandir(dir));
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_PermissionError)) continue;
            throw;
        }
        for (py::handle entry : entries) {
            py::object name = entry.attr("name");
            if (!everything && kit::contains(skip, name)) continue;
            // The work folder of a change under way in a product folder that is a file system of its own.
            if (parts.empty() && py::bool_(name.attr("startswith")(kit::attr(STAGING, "PREFIX")))) continue;
            py::tuple components = parts + py::make_tuple(name);
            py::object path = kit::join(dir, name);
            if (py::bool_(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
                pending.emplace_back(path, components);
            } else if (py::bool_(entry.attr("is_file")())) {
                found.append(py::make_tuple(components, path));
            }
        }
    }
    // Component by component, each by character code (folded on Windows,
    // where names are compared without case).
    if (kit::str(kit::attr("sys", "platform")).equal(py::str("win32"))) {
        py::list keyed;
        for (py::handle item : found) {
            py::list folded;
            for (py::handle c : item[py::int_(0)]) folded.append(c.attr("casefold")());
            keyed.append(py::make_tuple(py::tuple(folded), item[py::int_(0)], item[py::int_(1)]));
        }
        keyed.attr("sort")();
        py::list paths;
        for (py::handle item : keyed) paths.append(item[py::int_(2)]);
        return paths;
    }
    found.attr("sort")(py::arg("key") = kit::attr("operator", "itemgetter")(0));
    py::list paths;
    for (py::handle item : found) paths.append(item[py::int_(1)]);
    return paths;
}

// ----------------------------------------------------------------- export

// The temporary package file "<dest>.part", created by this export alone and
// locked for as long as it is written: a second export to the same
// destination is refused instead of writing into the first one's file, and a
// file that nobody holds (left by a killed export) is cleared away.
struct Claim {
    kit::Fd file;
    std::string raw;
    py::object path;

    void take(py::object part, py::object dest) {
        path = part;
        raw = kit::fsencode(part);
        for (int attempt = 0; attempt < 100; ++attempt) {
            int err;
            int fd = open_raw(raw, O_RDWR | O_CREAT | O_EXCL, err);
            if (fd >= 0) {
                kit::Fd mine(fd);
                if (lock_now(fd) == 0 && same_file(fd, raw)) {
                    file.fd = fd;
                    mine.fd = -1;
                    return;
                }
                continue;  // cleared away as stale before it was locked: start over
            }
            if (err != EEXIST) kit::raise_errno(err, part);
            kit::Fd other(open_raw(raw, O_RDWR, err));
            if (other.fd < 0) {
                if (err == ENOENT) continue;
                kit::raise_errno(err, part);
            }
            if (int locked = lock_now(other.fd)) {
                if (locked != EWOULDBLOCK) kit::raise_errno(locked, part);
                fail(kit::format("another export is writing {} right now ({} is in use){}wait for it to finish, then export "
                          "again",
                          dest, part, INDENT));
            }
            if (same_file(other.fd, raw)) kit::remove_file(raw);
        }
        fail(kit::format("could not create {} for the export to {}", part, dest));
    }

    // The package whole on the disk, then under its own name, and that name on
    // the disk too: "exported" means a stick pulled now holds the package.
    void commit(py::object dest) {
        int err;
        {
            kit::GilRelease released;
            err = kit::sync_file(file.fd);
        }
        if (err != 0) kit::raise_errno(err, path);
        kit::call("os", "replace", path, dest);
        kit::sync_path(dest.attr("parent"));
    }

    // Removes the file if it is still this export's.
    void drop() {
        if (file.fd >= 0 && same_file(file.fd, raw)) kit::remove_file(raw);
        file.reset();
    }
};

py::str entry_name(py::handle path, py::handle top) {
    py::object parts = path.attr("relative_to")(top).attr("parts");
    return py::str("/").attr("join")(parts);
}

// One file into its entry and its digest together, read once: what is
// packed is what is described, even for a file that grows meanwhile.
py::dict pack_file(py::handle zip, py::handle path, py::handle name, char* data, py::handle view,
                   std::optional<long long> limit = std::nullopt) {
    py::object zipfile = kit::import("zipfile");
    py::object info = zipfile.attr("ZipInfo").attr("from_file")(path, name, py::arg("strict_timestamps") = false);
    info.attr("compress_type") = zipfile.attr("ZIP_DEFLATED");
    int err;
    kit::Fd source(open_raw(kit::fsencode(path), O_RDONLY, err));
    if (source.fd < 0) kit::raise_errno(err, path);
    py::object digest = kit::call("hashlib", "sha256");
    py::object update = digest.attr("update");
    long long size = 0;
    // What the file holds when packing starts is packed: a file that keeps
    // growing (the result log of a running line) cannot hold the export up.
    struct stat st;
    if (int failed = kit::status_of(source.fd, st)) kit::raise_errno(failed, path);
    long long left = static_cast<long long>(st.st_size);
    if (limit) left = std::min(left, *limit);
    info.attr("file_size") = left;  // decides whether the entry needs ZIP64
    py::object out = zip.attr("open")(info, "w");
    kit::catching(
        [&] {
            py::object write = out.attr("write");
            while (left > 0) {
                size_t n = read_some(source.fd, data, static_cast<size_t>(std::min(left, CHUNK)), path);
                if (n == 0) break;
                left -= static_cast<long long>(n);
                py::object piece = n == static_cast<size_t>(CHUNK) ? py::reinterpret_borrow<py::object>(view)
                                                                   : py::object(view[py::slice(0, static_cast<Py_ssize_t>(n), 1)]);
                update(piece);
                write(piece);
                size += static_cast<long long>(n);
            }
        },
        [&](py::error_already_set& error) {
            kit::quietly([&] { out.attr("close")(); });
            throw error;
        });
    out.attr("close")();
    py::dict member;
    member["sha256"] = digest.attr("hexdigest")();
    member["size"] = size;
    return member;
}

// The identity of the product folder and of every folder below it. A
// teaching or an import puts a new folder in place in one step; files packed
// while that happened may come from both states, and are packed again.
py::dict folder_identities(py::handle top) {
    py::object scandir = kit::attr("os", "scandir");
    py::object stat = kit::attr("os", "stat");
    py::dict found;
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(top)};
    while (!pending.empty()) {
        py::object dir = pending.back();
        pending.pop_back();
        py::list entries;
        try {
            py::object st = stat(dir);
            found[py::str(dir)] = py::make_tuple(st.attr("st_dev"), st.attr("st_ino"));
            entries = py::list(scandir(dir));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;
            found[py::str(dir)] = py::none();  // gone or unreadable: a later look must find the same
            continue;
        }
        for (py::handle entry : entries) {
            if (py::bool_(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
                pending.push_back(kit::path(entry.attr("path")));
            }
        }
    }
    return found;
}

// How much of the result log at `history` holds whole lines, or none when
// there is no log. Taken before the pictures are listed: each picture is on
// the disk before the record that names it, so every record packed names
// pictures that are packed too, while the line goes on appending.
std::optional<long long> whole_lines(py::handle history) {
    int err;
    kit::Fd file(open_raw(kit::fsencode(history), O_RDONLY | O_NOFOLLOW, err));
    struct stat st;
    if (file.fd < 0 || kit::status_of(file.fd, st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    kit::GilRelease released;
    char block[4096];
    off_t end = st.st_size;
    // A line still being written is left for the next export.
    while (end > 0) {
        off_t start = std::max<off_t>(0, end - static_cast<off_t>(sizeof block));
        ssize_t n = ::pread(file.fd, block, static_cast<size_t>(end - start), start);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;  // unreadable here: packing reports it
        if (const void* nl = ::memrchr(block, '\n', static_cast<size_t>(n))) {
            return static_cast<long long>(start + (static_cast<const char*>(nl) - block) + 1);
        }
        end = start;
    }
    return 0;
}

// The result log of the product in `folder`, and what of it to pack.
struct History {
    py::str name;                    // its entry name
    py::object path;
    std::optional<long long> whole;  // none: there was no log when it was measured

    History(py::handle folder) {
        path = kit::join(folder, kit::attr("oxbel.paths", "LOGS_DIRNAME"), HISTORY);
        name = entry_name(path, folder);
    }
    void measure() { whole = whole_lines(path); }
};

// The collected files and the manifest into the claimed temporary, from its
// start; the members are filled in.
void pack(const Claim& claim, const py::list& files, py::handle folder, const History& history,
          const py::dict& manifest, py::dict& members) {
    int emptied = kit::without_gil([&] {
        return ::ftruncate(claim.file.fd, 0) != 0 || ::lseek(claim.file.fd, 0, SEEK_SET) != 0 ? errno : 0;
    });
    if (emptied != 0) kit::raise_errno(emptied, claim.path);
    py::object zipfile = kit::import("zipfile");
    py::object stream = kit::attr("builtins", "open")(claim.file.fd, "w+b", py::arg("closefd") = false);
    py::object zip = zipfile.attr("ZipFile")(stream, "w", py::arg("compression") = zipfile.attr("ZIP_DEFLATED"));
    auto [buffer, data] = byte_buffer(CHUNK);
    py::object view = kit::attr("builtins", "memoryview")(buffer);
    kit::catching(
        [&] {
            for (py::handle path : files) {
                py::str name = entry_name(path, folder);
                if (!name.equal(history.name)) {
                    members[name] = pack_file(zip, path, name, data, view);
                } else if (history.whole) {  // a log begun after it was measured waits for the next export
                    members[name] = pack_file(zip, path, name, data, view, history.whole);
                }
            }
            py::str json = kit::call("json", "dumps", manifest, py::arg("indent") = 2, py::arg("ensure_ascii") = false);
            zip.attr("writestr")(MANIFEST, json.attr("encode")("utf-8"));
        },
        [&](py::error_already_set& error) {
            kit::quietly([&] { zip.attr("close")(); });
            throw error;
        });
    zip.attr("close")();
    stream.attr("close")();
}

// The package temporaries that killed exports left in `folder`: "<name><suffix>.part"
// files beside a package of the same suffix that no export holds, empty or
// holding the start of a zip file. Anything else of that name is left alone.
void sweep_parts(py::object folder, py::object suffix) {
    if (!py::bool_(suffix)) return;  // no kind to tell packages by
    py::str ending = py::str(suffix) + py::str(".part");
    py::list names;
    kit::catching([&] { names = py::list(kit::call("os", "listdir", folder)); }, [](py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw error;
    });
    for (py::handle name : names) {
        if (!py::bool_(name.attr("endswith")(ending))) continue;
        std::string raw = kit::fsencode(kit::join(folder, name));
        kit::without_gil([&] {
            // Not followed, and a pipe of that name does not hold the export up.
            kit::Fd file(::open(raw.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st;
            if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
            if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return;  // an export at work
            char magic[4] = {};
            bool zip_start = ::pread(file.fd, magic, 4, 0) == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0;
            if ((st.st_size == 0 || zip_start) && still_named(file.fd, raw)) ::unlink(raw.c_str());
        });
    }
}

py::object export_product(py::object product_id, py::object dest, py::object with_images, py::object root) {
    py::object version = kit::attr("oxbel", "__version__");
    py::object paths = kit::import("oxbel.paths");
    py::object folder = paths.attr("product_dir")(product_id, root);
    if (!py::bool_(folder.attr("is_dir")())) fail(kit::format("no such product: {}{}looked in {}", product_id, INDENT, folder));
    py::dict identities = folder_identities(folder);
    History history(folder);
    history.measure();
    py::list files = kit::attr(MODULE, "_collect")(folder, with_images);
    if (files.empty()) fail(kit::format("product '{}' has no files to export: {}", product_id, folder));
    py::object definition = paths.attr("PRODUCT_DEF_FILENAME");
    if (!py::bool_(kit::join(folder, definition).attr("is_file")())) {
        fail(kit::format("product '{}' has no {} - there is a trained bundle here but no product definition.{}"
                  "The receiving machine would unpack it and still not list the product.{}"
                  "Create the product in the dashboard (or via the API) first, then export.",
                  product_id, definition, INDENT, INDENT));
    }

    py::dict manifest;
    manifest["format"] = FORMAT;
    manifest["oxbel"] = version;
    manifest["product_id"] = product_id;
    manifest["with_images"] = py::bool_(with_images);
    py::dict members;
    manifest["files"] = members;

    py::object target = kit::path(dest);
    target.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object part = target.attr("with_name")(py::str(target.attr("name")) + py::str(".part"));
    Claim claim;
    claim.take(part, target);
    sweep_parts(target.attr("parent"), target.attr("suffix"));
    try {
        for (int attempt = 1;; ++attempt) {
            bool torn = false;
            try {
                pack(claim, files, folder, history, manifest, members);
            } catch (py::error_already_set& error) {
                // A file that went missing is a fault of its own unless the product was replaced meanwhile.
                if (!error.matches(PyExc_FileNotFoundError) || kit::equal(identities, folder_identities(folder))) throw;
                torn = true;
            }
            if (!torn && kit::equal(identities, folder_identities(folder))) break;
            if (attempt == 3) {
                fail(kit::format("product '{}' was taught or imported again three times while it was exported{}"
                                 "export it again once that is done",
                                 product_id, INDENT));
            }
            identities = folder_identities(folder);
            history.measure();
            files = kit::attr(MODULE, "_collect")(folder, with_images);
            members.clear();
        }
        claim.commit(target);
    } catch (py::error_already_set& error) {
        claim.drop();
        // The zip writer's own failures (a full disk) name no file: the
        // package is what could not be written, and where is told.
        if (error.matches(PyExc_OSError)) {
            py::object value = error.value();
            py::object err = value.attr("errno");
            if (value.attr("filename").is_none() && !err.is_none()) kit::raise_errno(kit::to_int(err), target);
        }
        throw;
    } catch (...) {
        claim.drop();
        throw;
    }
    claim.file.reset();  // the rename is done: the lock goes with the descriptor
    return manifest;
}

// ------------------------------------------------------------------- peek

py::object archive_name(py::handle archive) { return kit::path(archive).attr("name"); }

bool unreadable(const py::error_already_set& error) {
    return error.matches(kit::attr("zipfile", "BadZipFile")) || error.matches(kit::attr("zlib", "error")) ||
           error.matches(PyExc_EOFError);
}

[[noreturn]] void unusable(py::handle archive, py::handle why) {
    fail(kit::format("{} is not a usable oxbel product package: {}", archive_name(archive), why));
}

// A metadata entry's bytes, refused when it is larger than any such file.
py::object read_capped(py::handle zip, py::handle archive, py::handle info, long long limit = METADATA_LIMIT) {
    py::object name = info.attr("filename");
    if (kit::compare(info.attr("file_size"), Py_GT, py::int_(limit))) {
        unusable(archive, kit::format("{} holds {} bytes, far more than such a file ever does", name,
                                      info.attr("file_size")));
    }
    py::object entry = zip.attr("open")(info);
    py::object data;
    kit::catching([&] { data = entry.attr("read")(limit + 1); },
                  [&](py::error_already_set& error) {
                      kit::quietly([&] { entry.attr("close")(); });
                      throw error;
                  });
    entry.attr("close")();
    return data;
}

// The most a manifest of this zip's entries may hold: every package an
// export writes is read, and a forged manifest still cannot be much larger
// than the zip's own list of entries.
long long manifest_limit(py::handle zip) {
    long long limit = MANIFEST_BASE;
    for (py::handle info : zip.attr("infolist")()) {
        limit += MANIFEST_PER_ENTRY + MANIFEST_PER_NAME_CHAR * static_cast<long long>(py::len(info.attr("filename")));
    }
    return limit;
}

// Refuses a manifest that would make more values, or nest deeper, than a
// genuine manifest of `entries` entries or of its length does: read once,
// before it is parsed. A text that is no JSON is left for the parser to say
// so.
void check_manifest_values(py::handle data, long long entries, py::handle archive) {
    char* text = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(data.ptr(), &text, &length) != 0) throw py::error_already_set();
    const long long most = MANIFEST_VALUES_OWN + MANIFEST_VALUES_PER_ENTRY * entries +
                           static_cast<long long>(length) / MANIFEST_BYTES_PER_VALUE;
    long long values = 0;
    int depth = 0;
    bool in_string = false, in_scalar = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        const bool scalar = (c >= '0' && c <= '9') || c == '-' || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
                            (c >= 'A' && c <= 'Z');
        if (scalar && !in_scalar) ++values;
        in_scalar = scalar;
        if (c == '"') {
            in_string = true;
            ++values;
        } else if (c == '{' || c == '[') {
            ++values;
            if (++depth > MANIFEST_DEPTH) {
                unusable(archive, kit::format("its {} nests values more than {} deep, which no manifest does", MANIFEST,
                                              MANIFEST_DEPTH));
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
        if (values > most) {
            unusable(archive, kit::format("its {} holds more than {} values in {} bytes, far more than a manifest "
                                          "of its {} entries ever does", MANIFEST, most, length, entries));
        }
    }
}

py::object peek(py::object archive) {
    py::object zip;
    try {
        zip = kit::call("zipfile", "ZipFile", archive);
    } catch (py::error_already_set& error) {
        if (!unreadable(error)) throw;
        fail_from(kit::format("{} is not a readable zip file", archive_name(archive)), error);
    }
    py::object data;
    long long entries = 0;
    try {
        data = read_capped(zip, archive, zip.attr("getinfo")(MANIFEST), manifest_limit(zip));
        entries = static_cast<long long>(py::len(zip.attr("infolist")()));
    } catch (py::error_already_set& error) {
        kit::quietly([&] { zip.attr("close")(); });
        if (error.matches(PyExc_KeyError)) {
            fail_from(kit::format("{} is not an oxbel product package (no {} inside)", archive_name(archive), MANIFEST), error);
        }
        if (!unreadable(error)) throw;
        fail_from(kit::format("{} is not a readable zip file", archive_name(archive)), error);
    }
    zip.attr("close")();
    check_manifest_values(data, entries, archive);
    return kit::call("json", "loads", data.attr("decode")("utf-8"));
}

// ------------------------------------------------------------- modules_in

void module_keys(py::object list, py::list& out, const char* what) {
    if (!py::bool_(list)) return;
    if (!PyList_Check(list.ptr())) {
        kit::raise(PyExc_TypeError, "\"{}\" of a product definition must be a list, not {!r}", what, list);
    }
    for (py::handle entry : list) {
        out.append(PyUnicode_Check(entry.ptr()) ? py::reinterpret_borrow<py::object>(entry)
                                                : py::object(entry.attr("get")("type", "")));
    }
}

py::list modules_in(py::object source) {
    py::object definition = source;
    if (PyUnicode_Check(source.ptr()) || PyObject_HasAttrString(source.ptr(), "__fspath__")) {
        py::object file = kit::join(kit::path(source), kit::attr("oxbel.paths", "PRODUCT_DEF_FILENAME"));
        if (!py::bool_(file.attr("is_file")())) return py::list();
        py::object raw;
        try {
            raw = file.attr("read_bytes")();
        } catch (py::error_already_set& error) {
            if (error.matches(PyExc_OSError)) return py::list();
            throw;
        }
        py::object decoded = raw.attr("decode")("utf-8");  // not UTF-8: the caller hears of it
        try {
            definition = kit::call("json", "loads", decoded);
        } catch (py::error_already_set& error) {
            if (error.matches(kit::attr("json", "JSONDecodeError"))) return py::list();
            throw;
        }
    }
    py::list keys;
    module_keys(definition.attr("get")("modules"), keys, "modules");
    py::object regions = definition.attr("get")("regions");
    if (py::bool_(regions)) {
        if (!PyList_Check(regions.ptr())) {
            kit::raise(PyExc_TypeError, "\"regions\" of a product definition must be a list, not {!r}", regions);
        }
        for (py::handle region : regions) module_keys(region.attr("get")("modules"), keys, "modules");
    }
    py::set unique;
    for (py::handle key : keys) {
        if (!key.is_none() && !(PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) == 0)) unique.add(key);
    }
    return kit::attr("builtins", "sorted")(unique);
}

// ---------------------------------------------------------- version check

// Version text to a tuple, exactly as stored packages expect: the digits of
// each dot-separated part joined across letters ("3rc1" is 31), a part
// without digits 0.
py::tuple version_tuple(py::handle v) {
    py::str text = py::str(v);
    py::list out;
    for (py::handle part : text.attr("split")(".")) {
        py::list digits;
        for (py::handle c : part) {
            if (py::bool_(c.attr("isdecimal")())) digits.append(c);
        }
        py::str joined = py::str("").attr("join")(digits);
        out.append(PyUnicode_GET_LENGTH(joined.ptr()) ? py::int_(joined) : py::int_(0));
    }
    return py::tuple(out);
}

[[noreturn]] void not_an_object(py::handle archive, py::handle entry) {
    unusable(archive, kit::format("{} is not a JSON object", entry));
}

void check_version(py::object archive) {
    py::object meta;
    py::object entry;
    try {
        py::object zip = kit::call("zipfile", "ZipFile", archive);
        kit::catching(
            [&] {
                py::object info;
                for (py::handle item : zip.attr("infolist")()) {
                    py::object name = item.attr("filename");
                    if (py::bool_(name.attr("endswith")("duduz_meta.json"))) {
                        entry = name;
                        info = py::reinterpret_borrow<py::object>(item);
                        break;
                    }
                }
                if (entry) {
                    py::object data = read_capped(zip, archive, info);
                    meta = kit::call("json", "loads", data.attr("decode")("utf-8"));
                }
            },
            [&](py::error_already_set& error) {
                kit::quietly([&] { zip.attr("close")(); });
                throw error;
            });
        zip.attr("close")();
    } catch (py::error_already_set& error) {
        // A bundle description that cannot be read never blocks an import.
        if (error.matches(PyExc_OSError) || error.matches(kit::attr("zipfile", "BadZipFile")) ||
            error.matches(kit::attr("json", "JSONDecodeError")) || error.matches(PyExc_UnicodeDecodeError)) {
            return;
        }
        throw;
    }
    if (!entry) return;
    if (!PyDict_Check(meta.ptr())) not_an_object(archive, entry);
    py::object required = meta.attr("get")("requires_oxbel");
    if (!py::bool_(required)) return;
    py::object running = kit::attr("oxbel", "__version__");
    if (kit::compare(version_tuple(running), Py_GE, version_tuple(required))) return;
    py::object branches = meta.attr("get")("branches");
    if (!py::bool_(branches)) branches = py::list();
    if (!PyList_Check(branches.ptr())) {
        unusable(archive, kit::format("\"branches\" in {} is not a list of branch names", entry));
    }
    bool logical = kit::contains(branches, "logical");
    py::str reason(logical ? "" : " It has no logical branch, which older versions require.");
    fail(kit::format("this package needs oxbel {} or newer (this is {}).{}{}Upgrade oxbel on this machine, then import it "
              "again.",
              required, running, reason, INDENT));
}

// ----------------------------------------------------------------- import

struct Entry {
    py::object info;
    py::str name;
    py::list parts;   // the name's components below the product folder
    long long size;   // what the manifest lists: no more is unpacked
};

bool is_link(py::handle info) {
    long long mode = kit::to_int(info.attr("external_attr")) >> 16;
    return (mode & 0170000) == 0120000;
}

// Every entry is checked to stay inside the product folder: no absolute
// name, no ".." anywhere (the zip reader would quietly rewrite "a/../b" to
// "a/b" and write elsewhere than verified), no link member, and nothing that
// resolves outside the folder through a link already there.
void check_containment(py::handle zip, py::handle folder) {
    py::object resolved = folder.attr("resolve")();
    for (py::handle info : zip.attr("infolist")()) {
        py::str name = info.attr("filename");
        if (name.equal(py::str(MANIFEST))) continue;
        bool escapes = py::bool_(name.attr("startswith")("/")) || is_link(info);
        for (py::handle c : name.attr("split")("/")) {
            if (py::str(c).equal(py::str(".."))) escapes = true;
        }
        if (!escapes) {
            py::object target = kit::join(folder, name).attr("resolve")();
            escapes = !(kit::equal(target, resolved) ||
                        kit::contains(target.attr("parents"), resolved));
        }
        if (escapes) fail(kit::format("package entry escapes the product folder: {!r}", name));
    }
}

// The manifest's "files" as a mapping of names to their digest and size.
py::dict listed_files(py::handle manifest, py::handle archive) {
    py::object files = manifest.attr("get")("files");
    if (files.is_none()) unusable(archive, kit::format("its {} lists no files (\"files\" is missing)", MANIFEST));
    if (!PyDict_Check(files.ptr())) {
        unusable(archive, kit::format("\"files\" in its {} is not an object of file names", MANIFEST));
    }
    return py::reinterpret_borrow<py::dict>(files);
}

// The listed files, each a plain path of file names that can exist here,
// none of them a folder of another.
std::vector<Entry> entries_of(py::handle zip, py::handle archive, const py::dict& files) {
    std::vector<Entry> entries;
    py::set folders;
    for (auto item : files) {
        py::handle member = item.second;
        bool usable = PyDict_Check(member.ptr());
        if (usable) {
            PyObject* digest = PyDict_GetItemString(member.ptr(), "sha256");
            PyObject* size = PyDict_GetItemString(member.ptr(), "size");
            usable = digest && PyUnicode_Check(digest) && size && PyLong_Check(size) && !PyBool_Check(size) &&
                     kit::compare(size, Py_GE, py::int_(0));
        }
        if (!usable) {
            unusable(archive, kit::format("the {} member {!r} has no text \"sha256\" and whole \"size\"", MANIFEST,
                                          item.first));
        }
        py::str name = py::reinterpret_borrow<py::str>(item.first);
        Entry e{zip.attr("getinfo")(name), name, py::list(), kit::to_int(item.second["size"])};
        for (py::handle c : name.attr("split")("/")) {
            py::str part = py::reinterpret_borrow<py::str>(c);
            if (!py::bool_(part) || part.equal(py::str("."))) {
                fail(kit::format("package entry {!r} is not a path of file names", name));
            }
            PyObject* encoded = PyUnicode_AsEncodedString(part.ptr(), "utf-8", "strict");
            if (!encoded) {
                PyErr_Clear();
                fail(kit::format("package entry {!r} is not a path of file names", name));
            }
            size_t bytes = static_cast<size_t>(PyBytes_GET_SIZE(encoded));
            Py_DECREF(encoded);
            if (bytes > NAME_MAX_BYTES) {
                fail(kit::format("package entry {!r} has a name longer than {} bytes, which no file system here holds",
                                 name, NAME_MAX_BYTES));
            }
            e.parts.append(part);
        }
        for (Py_ssize_t i = 1; i < static_cast<Py_ssize_t>(py::len(e.parts)); ++i) {
            folders.add(py::str("/").attr("join")(e.parts[py::slice(0, i, 1)]));
        }
        entries.push_back(std::move(e));
    }
    for (const Entry& e : entries) {
        if (kit::contains(folders, e.name)) {
            fail(kit::format("package entry {!r} is both a file and the folder of other entries", e.name));
        }
        if (kit::compare(e.info.attr("file_size"), Py_GT, py::int_(e.size))) {
            fail(kit::format("package entry {!r} holds {} bytes, more than the {} its manifest lists", e.name,
                             e.info.attr("file_size"), e.size));
        }
    }
    return entries;
}

py::object below(py::handle base, const py::list& parts) {
    py::object path = py::reinterpret_borrow<py::object>(base);
    for (py::handle c : parts) path = kit::join(path, c);
    return path;
}

// Every listed entry written by this program to the path that was checked,
// never more than its listed size. The names of entries whose data the zip
// reader finds damaged are returned; their files are not left behind.
py::set unpack(py::handle zip, const std::vector<Entry>& entries, py::handle base) {
    py::set broken;
    for (const Entry& e : entries) {
        py::object path = below(base, e.parts);
        path.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        int err;
        kit::Fd out(open_raw(kit::fsencode(path), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, err));
        if (out.fd < 0) kit::raise_errno(err, path);
        py::object source = zip.attr("open")(e.info);
        long long written = 0;
        bool damaged = false;
        kit::catching(
            [&] {
                py::object read = source.attr("read");
                for (;;) {
                    py::bytes piece = read(CHUNK);  // the reader checks the entry's CRC at its end
                    std::string_view bytes = piece;
                    if (bytes.empty()) break;
                    written += static_cast<long long>(bytes.size());
                    if (written > e.size) {
                        fail(kit::format("package entry {!r} holds more than the {} bytes its manifest lists", e.name,
                                         e.size));
                    }
                    write_fully(out.fd, bytes.data(), bytes.size(), path);
                }
            },
            [&](py::error_already_set& error) {
                kit::quietly([&] { source.attr("close")(); });
                if (!unreadable(error)) throw error;
                damaged = true;
            });
        if (!damaged) {
            source.attr("close")();
            {
                kit::GilRelease released;
                err = kit::sync_file(out.fd);  // the swap that puts it in place relies on it
            }
            if (err != 0) kit::raise_errno(err, path);
        }
        if (out.reset() != 0) kit::raise_errno(errno, path);
        if (damaged) {
            kit::remove_file(kit::fsencode(path));
            broken.add(e.name);
        }
    }
    return broken;
}

// The listed files that are not where they should be, or differ, in
// manifest order.
py::list damaged(py::handle files, py::handle base, const py::set& broken) {
    py::list bad;
    py::object digest = kit::attr(MODULE, "_sha256");
    for (py::handle name : files) {
        if (kit::contains(broken, name)) {
            bad.append(name);
            continue;
        }
        py::object path = kit::join(base, name);
        bool good = py::bool_(path.attr("is_file")()) &&
                    kit::equal(digest(path), files[name]["sha256"]);
        if (!good) bad.append(name);
    }
    return bad;
}

[[noreturn]] void transfer_error(const py::list& bad) {
    fail(kit::format("{} file(s) did not survive the transfer: {}{}copy the package again - it was damaged on the way",
              py::len(bad), py::str(", ").attr("join")(bad[py::slice(0, 3, 1)]), INDENT));
}

// The files of the product that the package does not replace go along into
// `fresh`, the product as it is to be: hard links, or copies where the file
// system has none, so that nothing of the product in place is touched
// before the one step that puts the new one there.
void carry_over(py::handle folder, py::handle fresh) {
    py::object scandir = kit::attr("os", "scandir");
    py::object lexists = kit::attr("os.path", "lexists");
    py::object isdir = kit::attr("os.path", "isdir");
    std::vector<std::pair<py::object, py::object>> pending{{py::reinterpret_borrow<py::object>(folder),
                                                            py::reinterpret_borrow<py::object>(fresh)}};
    py::object work_folder = kit::attr(STAGING, "PREFIX");
    while (!pending.empty()) {
        auto [from, to] = pending.back();
        pending.pop_back();
        bool top = from.is(folder);
        for (py::handle entry : py::list(scandir(from))) {
            // This import's own work folder, where the product folder is a file system of its own.
            if (top && py::bool_(entry.attr("name").attr("startswith")(work_folder))) continue;
            py::object source = kit::path(entry.attr("path"));
            py::object target = kit::join(to, entry.attr("name"));
            bool there = py::bool_(lexists(target));
            // A folder of the product where the package has a file, or the other way round, cannot be
            // merged: the import is refused and the product stays as it is.
            bool folder_there = there && py::bool_(isdir(target));
            if (py::bool_(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
                if (there && !folder_there) kit::raise_errno(EISDIR, source);
                if (!there) target.attr("mkdir")();
                pending.emplace_back(source, target);
            } else if (there) {
                if (folder_there) kit::raise_errno(ENOTDIR, source);
                // a file the package brings anew
            } else if (py::bool_(entry.attr("is_symlink")())) {
                kit::call("os", "symlink", kit::call("os", "readlink", source), target);
            } else if (py::bool_(entry.attr("is_file")(py::arg("follow_symlinks") = false))) {
                kit::call(STAGING, "link_or_copy", source, target);
            }
        }
    }
}

// The line's own result log, where a forced import brings the package's
// log in its place: kept in `fresh`, the product as it is to be, under a
// dated name in the logs folder, where the pictures it names stay too.
// Months of evidence never vanish in silence. The path it will have in the
// product folder, or none when there was no log of the line to keep.
py::object keep_line_log(py::handle folder, py::handle fresh) {
    py::object logs = kit::attr("oxbel.paths", "LOGS_DIRNAME");
    py::object own = kit::join(folder, logs, HISTORY);
    struct stat st;
    if (kit::status_of(kit::fsencode(own), st, false) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return py::none();
    py::object lexists = kit::attr("os.path", "lexists");
    if (!py::bool_(lexists(kit::join(fresh, logs, HISTORY)))) return py::none();  // the line's log stays as it is
    py::object stamp = kit::call("time", "strftime", "%Y-%m-%d_%H%M%S");
    for (int n = 1;; ++n) {
        py::str name = n == 1 ? py::str("results-until-{}.jsonl").format(stamp)
                              : py::str("results-until-{}-{}.jsonl").format(stamp, n);
        py::object kept = kit::join(folder, logs, name);
        py::object target = kit::join(fresh, logs, name);
        if (py::bool_(lexists(kept)) || py::bool_(lexists(target))) continue;
        kit::call(STAGING, "link_or_copy", own, target);
        return kept;
    }
}

long long sweep_stages(py::object root) {
    py::object products = kit::call("oxbel.paths", "products_root", root);
    return kit::to_int(kit::call(STAGING, "sweep", products));
}

// ----------------------------------------------------------------- import

// A copy imported under another id names that id in its definition, which
// is where the product routes and the PLC's product register take it from.
// Done in the staging folder, after the package's own files were verified.
void name_the_id(py::handle unpacked, py::handle id) {
    py::object path = kit::join(unpacked, kit::attr("oxbel.paths", "PRODUCT_DEF_FILENAME"));
    if (!py::bool_(path.attr("is_file")())) return;
    py::object definition = py::none();
    // A definition that does not parse is imported as it came; the product's own checks report it.
    kit::catching([&] { definition = kit::call("json", "loads", path.attr("read_bytes")()); },
                  [](py::error_already_set& error) {
                      if (!error.matches(PyExc_ValueError)) throw error;
                  });
    // A definition that names no id is left byte for byte as packed.
    if (!PyDict_Check(definition.ptr()) || !kit::contains(definition, "id") || kit::equal(definition["id"], id)) return;
    definition[py::str("id")] = id;
    py::object text = kit::call("json", "dumps", definition, py::arg("ensure_ascii") = false, py::arg("indent") = 2);
    path.attr("write_bytes")(text.attr("encode")("utf-8"));
    kit::sync_path(path);
}

// Every export packs the definition: a product without it would be listed nowhere, and still take its id.
void require_definition(const py::dict& files, py::handle archive) {
    py::object definition = kit::attr("oxbel.paths", "PRODUCT_DEF_FILENAME");
    if (!kit::contains(files, definition)) {
        unusable(archive, kit::format("its {} lists no {}, the product's definition, which every export packs",
                                      MANIFEST, definition));
    }
}

py::object import_product(py::object archive, py::object product_id, py::object force, py::object root) {
    py::object manifest = kit::attr(MODULE, "peek")(archive);
    if (!PyDict_Check(manifest.ptr())) not_an_object(archive, py::str(MANIFEST));
    py::object format = manifest.attr("get")("format");
    if (!kit::equal(format, py::int_(FORMAT))) {
        fail(kit::format("unsupported package format {!r} (this oxbel reads {}).{}The package was made by oxbel {}", format,
                  FORMAT, INDENT, manifest.attr("get")("oxbel", "?")));
    }
    kit::attr(MODULE, "_check_version")(archive);
    py::object id = product_id;
    if (kit::is_none_or_empty_text(product_id)) {
        id = manifest.attr("get")("product_id");
        if (!PyUnicode_Check(id.ptr()) || !py::bool_(id)) {
            unusable(archive, kit::format("its {} names no product id; import it under an id of your choice",
                                          MANIFEST));
        }
    }
    py::object folder = kit::call("oxbel.paths", "product_dir", id, root);
    // What a killed import or teach left goes first: a product it had moved aside is back before it is looked at.
    kit::attr(MODULE, "_sweep_stages")(root);
    kit::call(STAGING, "sweep_beside", folder);
    bool occupied = py::bool_(folder.attr("exists")()) &&
                    py::bool_(kit::attr("builtins", "any")(folder.attr("iterdir")()));
    if (occupied && !py::bool_(force)) {
        fail(kit::format("product '{}' already exists here: {}{}replace it (?force=true over HTTP, "
                         "--force for `oxbel product import`), or import it under a different id", id, folder,
                  INDENT));
    }
    // A new product beside one whose id differs only in case would be its folder on a disk that ignores case,
    // where the folder is there already.
    kit::call("oxbel.management.product", "unlike_stored", id, root);
    py::dict files = listed_files(manifest, archive);

    py::object zip = kit::call("zipfile", "ZipFile", archive);
    std::vector<Entry> entries;
    try {
        check_containment(zip, folder);
        py::set present;
        for (py::handle name : zip.attr("namelist")()) present.add(name);
        py::list missing;
        for (auto item : files) {
            if (!kit::contains(present, item.first)) missing.append(item.first);
        }
        if (!missing.empty()) {
            missing.attr("sort")();
            fail(kit::format("package is incomplete - {} file(s) listed but not present: {}", py::len(missing),
                      py::str(", ").attr("join")(missing[py::slice(0, 3, 1)])));
        }
        entries = entries_of(zip, archive, files);
    } catch (...) {
        kit::quietly([&] { zip.attr("close")(); });
        throw;
    }

    // Only the listed files are unpacked, beside the products in a folder no
    // product list shows, and verified there; with the files of the product
    // that stay, it takes the product's place in one step. A damaged or
    // refused package leaves nothing, a kill at any instant the former
    // product or the new one, and a working product stays as it was.
    py::object stage, hold;
    py::object kept_log = py::none();
    try {
        // A run of this product in another process would write into the folder this import replaces.
        hold = kit::call(STAGING, "ProductHold", folder, id, py::arg("writer") = true);
        stage = kit::call(STAGING, "Stage", kit::call(STAGING, "home", folder));
        py::object fresh = kit::join(stage.attr("path"), "new");
        fresh.attr("mkdir")();
        py::set broken = unpack(zip, entries, fresh);
        zip.attr("close")();
        py::list bad = damaged(files, fresh, broken);
        if (!bad.empty()) transfer_error(bad);
        require_definition(files, archive);
        name_the_id(fresh, id);
        if (occupied) {
            kept_log = keep_line_log(folder, fresh);
            carry_over(folder, fresh);
        }
        // Its taught states meet the checks a load makes, before one of them can be unpacked.
        kit::call("oxbel.inspection.service", "admit_import", fresh, id);
        stage.attr("swap")(fresh, folder);
    } catch (...) {
        kit::quietly([&] { zip.attr("close")(); });
        if (stage) kit::quietly([&] { stage.attr("close")(); });
        if (hold) kit::quietly([&] { hold.attr("release")(); });
        throw;
    }
    stage.attr("close")();
    hold.attr("release")();
    py::object imported = kit::attr(MODULE, "ImportedFolder")(folder);
    imported.attr("kept_log") = kept_log;
    return imported;
}

}  // namespace

PYBIND11_MODULE(portability, m) {
    m.doc() = "Product packages: a product folder as one verified zip file, and back.";
    kit::import("oxbel.paths");
    m.attr("MANIFEST_NAME") = MANIFEST;
    m.attr("FORMAT_VERSION") = FORMAT;
    py::set skip;
    for (const char* name : {"_train", "images", "samples", "good", "ng"}) skip.add(py::str(name));
    m.attr("_SKIP_DIRS") = skip;
    PortabilityError = kit::new_exception(m, "PortabilityError", PyExc_RuntimeError,
                                          "A product package could not be made, read or imported.")
                           .release();

    // The folder an import filled, which tells where the line's own result
    // log went when a forced import brought another in its place.
    kit::PyClass imported(m, "ImportedFolder", {py::type::of(kit::call("pathlib", "Path"))},
                          "The product folder an import filled; kept_log: where the line's own result log was kept "
                          "(a forced import that brought a log of its own), or None.");
    imported.type().attr("kept_log") = py::none();

    kit::def(m, "_sha256", &sha256, py::arg("path"), py::arg("chunk") = CHUNK,
             "SHA-256 of a file as lowercase hex, read in chunks.");
    kit::def(m, "_collect", &collect, py::arg("product_dir"), py::arg("with_images"),
             "The files a package of this product folder holds, in packing order.");
    kit::def(m, "export_product", &export_product, py::arg("product_id"), py::arg("dest"), py::kw_only(),
             py::arg("with_images") = false, py::arg("root") = py::none(),
             "Packs a product into a zip package at `dest`; returns the manifest as written.");
    kit::def(m, "peek", &peek, py::arg("archive"), "The manifest of a package, without unpacking it.");
    kit::def(m, "modules_in", &modules_in, py::arg("manifest_or_dir"),
             "The inspection-module keys a product definition names, sorted, without repeats.");
    kit::def(m, "_check_version", &check_version, py::arg("archive"),
             "Refuses a package whose bundle needs a newer oxbel than this one.");
    kit::def(m, "_sweep_stages", &sweep_stages, py::arg("root") = py::none(),
             "Removes the work folders that killed imports and teachings left beside the products; returns how many.");
    kit::def(m, "import_product", &import_product, py::arg("archive"), py::kw_only(), py::arg("product_id") = py::none(),
             py::arg("force") = false, py::arg("root") = py::none(),
             "Unpacks a package into its product folder and verifies every listed file; returns the folder.");
}
