// Model weights: which files each inspection module needs (the manifest
// shipped beside this module), where they are on disk, and how a missing one
// is fetched so that nothing unverified ever stands under its final name.
//
// Everything runs on the caller's thread. Several processes may fill one
// cache at once: they stay apart through temporaries that carry the process
// id and meet only through atomic renames.
//
// Helpers that a test or a site may replace (_open_url, sha256, verify,
// _place ...) are looked up on the module at every call.
#include "kit/kit.hpp"

#include <cerrno>
#include <memory>
#include <string>

#if defined(__linux__)
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

namespace {

constexpr const char* MODULE = "oxbel.weights";
constexpr long long BLOCK = 1048576;  // 1 MiB: reads, writes, joins and the default hash block
constexpr const char* NOT_FOUND_FIX =
    "\n        fix: oxbel models download --module ";

py::handle WeightsError, WeightsNotFound, ChecksumMismatch;

// ----------------------------------------------------------------- helpers

const kit::Own own(MODULE);

bool is_file(py::handle path) { return py::bool_(path.attr("is_file")()); }

// The model set a call means: the given one when it is a non-empty value.
py::object set_key(const py::object& model_set) {
    if (!model_set.is_none() && py::bool_(model_set)) return py::reinterpret_borrow<py::object>(model_set);
    return own("MODEL_SET");
}

// ['a', 'b']: the sorted names as a list literal, for "known: ..." messages.
py::str sorted_names(py::handle mapping) { return kit::repr(kit::attr("builtins", "sorted")(mapping)); }

// Removes a file, with no error when it is gone. Used on the way out of a
// failed call, where the first error is the one the caller must see: a
// second failure here is dropped. An interrupt is never dropped.
void remove_quietly(py::handle path) {
    kit::quietly([&] { path.attr("unlink")(py::arg("missing_ok") = true); });
}

void close_quietly(py::handle stream_) {
    kit::quietly([&] { stream_.attr("close")(); });
}

// Runs `fn`, then closes `file`. When `fn` fails the file is closed quietly
// and the failure of `fn` is what propagates.
template <class F>
void closing(py::handle file, F&& fn) {
    try {
        fn();
    } catch (...) {
        close_quietly(file);
        throw;
    }
    file.attr("close")();
}

bool matches(const py::error_already_set& error, py::handle type) { return error.matches(type.ptr()); }

// ---------------------------------------------------------------- manifest

py::object load_manifest() {
    py::object m = own.module();
    py::object cached = m.attr("_manifest_cache");
    if (!cached.is_none()) return cached;
    py::object path = kit::path(m.attr("_MANIFEST_PATH"));
    if (!is_file(path)) kit::raise(WeightsError, "weights manifest is missing from the package: {}", path);
    py::object text = path.attr("read_text")(py::arg("encoding") = "utf-8");
    py::object parsed = kit::call("json", "loads", text);
    // A failed load stored nothing above, so the next call tries again.
    m.attr("_manifest_cache") = parsed;
    return parsed;
}

py::object get_or_empty(py::handle mapping, const char* key) {
    py::object value = mapping.attr("get")(key);
    return value.is_none() ? py::object(py::dict()) : value;
}

py::object manifest(py::object model_set) {
    py::object data = load_manifest();
    py::object key = set_key(model_set);
    py::object sets = get_or_empty(data, "sets");
    if (!kit::contains(sets, key))
        kit::raise(WeightsError, "unknown model set '{}'. known: {}", key, sorted_names(sets));
    return sets[key];
}

py::object module_files(py::object module, py::object model_set) {
    py::object modules = get_or_empty(own("manifest")(model_set), "modules");
    if (!kit::contains(modules, module))
        kit::raise(WeightsError, "unknown module '{}'. known: {}", module, sorted_names(modules));
    return modules[module]["files"];
}

py::object module_files_for(py::object module, py::object needs, py::object model_set) {
    py::object files = own("module_files")(module, model_set);
    if (needs.is_none()) return files;
    py::dict kept;
    for (py::handle name : files) {
        py::object entry = files[name];
        // An entry without "needs" is needed for every use.
        if (entry.attr("get")("needs", needs).equal(needs)) kept[name] = entry;
    }
    return kept;
}

py::object module_size(py::object module, py::object needs, py::object model_set) {
    py::object files = own("module_files_for")(module, needs, model_set);
    py::object total = py::int_(0);
    for (py::handle name : files) total = total + py::int_(files[name].attr("get")("size", 0));
    return total;
}

py::list known_modules(py::object model_set) {
    return kit::attr("builtins", "sorted")(get_or_empty(own("manifest")(model_set), "modules"));
}

// ------------------------------------------------------------------ lookup

py::object cache_dir(py::object module, py::object model_set) {
    py::object root = kit::path(kit::call("oxbel.homespots", "cache_dir"));
    return kit::join(kit::join(kit::join(root, py::str("models")), set_key(model_set)), module);
}

py::list search_paths(py::object module, py::object filename, py::object model_set) {
    py::object root = kit::path(kit::call("oxbel.config", "weights_root"));
    py::list out;
    out.append(kit::join(kit::join(root, module), filename));
    out.append(kit::join(own("cache_dir")(module, model_set), filename));
    return out;
}

// The first candidate that is an existing regular file (a link to one
// counts), or None. Existence only: nothing is opened, so a damaged file
// counts as present.
py::object first_file(py::handle candidates) {
    for (py::handle candidate : candidates)
        if (is_file(candidate)) return py::reinterpret_borrow<py::object>(candidate);
    return py::none();
}

// Whether the manifest lists the file, so that a download or an import can
// bring it. Asked only once a file is missing, never on the way to one found.
bool listed(py::object module, py::object filename, py::object model_set) {
    try {
        return kit::contains(own("module_files")(module, model_set), filename);
    } catch (py::error_already_set& error) {
        if (!kit::is_ordinary(error)) throw;
        return false;  // no manifest, or a module it does not list
    }
}

py::object model_path(py::object module, py::object filename, py::object model_set) {
    py::list candidates = own("search_paths")(module, filename, model_set);
    py::object found = first_file(candidates);
    if (!found.is_none()) return found;
    py::object message = kit::format("'{}' weights not found: {}\n        looked in:", module, filename);
    for (py::handle candidate : candidates) message = message + kit::format("\n          {}", candidate);
    if (listed(module, filename, model_set))
        kit::raise(WeightsNotFound, message + kit::format("{}{}\n          or oxbel models import <folder>", NOT_FOUND_FIX, module));
    // Neither command can bring a file the manifest does not list: the step that works is said instead.
    kit::raise(WeightsNotFound,
               message + kit::format("\n        fix: place the file by hand at one of these paths (a file placed "
                                     "there counts as present;\n          this build's weights manifest lists "
                                     "no download or import of it)"));
}

bool available(py::object module, py::object filename, py::object model_set) {
    return !first_file(own("search_paths")(module, filename, model_set)).is_none();
}

// ------------------------------------------------------------ verification

// ---------------------------------------------------------------- hashing
//
// The digest is the interpreter's own SHA-256: OpenSSL, the library behind
// hashlib. Where the OpenSSL that hashlib has loaded can be found in the
// process, the whole file is read and hashed in one stretch with the GIL
// released; otherwise hashlib is fed block by block (each read and each
// update still release the GIL, but it is taken back between blocks, so a
// busy Python thread slows the hash down a great deal).

struct OpenSsl {
    void* (*ctx_new)();
    void (*ctx_free)(void*);
    const void* (*md_sha256)();
    int (*init)(void*, const void*, void*);
    int (*update)(void*, const void*, size_t);
    int (*final)(void*, unsigned char*, unsigned int*);
};

#if defined(__linux__)
int find_libcrypto(struct dl_phdr_info* info, size_t, void* data) {
    std::string name = info->dlpi_name ? info->dlpi_name : "";
    size_t slash = name.rfind('/');
    if (name.compare(slash == std::string::npos ? 0 : slash + 1, 9, "libcrypto") != 0) return 0;
    *static_cast<std::string*>(data) = name;
    return 1;
}

const OpenSsl* load_openssl() {
    try {
        kit::import("_hashlib");  // loads the interpreter's libcrypto
    } catch (py::error_already_set& error) {
        if (!kit::is_ordinary(error)) throw;
        return nullptr;
    }
    std::string path;
    dl_iterate_phdr(find_libcrypto, &path);
    if (path.empty()) return nullptr;
    // Only ever the copy already in the process: RTLD_NOLOAD loads nothing new.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return nullptr;
    static OpenSsl api;
    bool ok = true;
    auto bind = [&](auto& fn, const char* symbol) {
        void* found = dlsym(lib, symbol);
        ok = ok && found;
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(found);
    };
    bind(api.ctx_new, "EVP_MD_CTX_new");
    bind(api.ctx_free, "EVP_MD_CTX_free");
    bind(api.md_sha256, "EVP_sha256");
    bind(api.init, "EVP_DigestInit_ex");
    bind(api.update, "EVP_DigestUpdate");
    bind(api.final, "EVP_DigestFinal_ex");
    return ok ? &api : nullptr;
}
#else
const OpenSsl* load_openssl() { return nullptr; }
#endif

// Looked up once, with the GIL held.
const OpenSsl* openssl() {
    static bool tried = false;
    static const OpenSsl* api = nullptr;
    if (!tried) {
        api = load_openssl();
        tried = true;
    }
    return api;
}

std::string hex(const unsigned char* bytes, unsigned int n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

#if defined(__linux__)
// The file behind `fd`, hashed in reads of `block` bytes with the GIL released.
py::str sha256_fd(const OpenSsl& api, int fd, long long block, py::handle path) {
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[static_cast<size_t>(block)]);
    if (!buffer) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    std::unique_ptr<void, void (*)(void*)> ctx(api.ctx_new(), api.ctx_free);
    if (!ctx || api.init(ctx.get(), api.md_sha256(), nullptr) != 1)
        kit::raise(PyExc_RuntimeError, "OpenSSL could not start a SHA-256 digest");
    for (;;) {
        ssize_t got = 0;
        int error = 0;
        bool hashed = true;
        {
            kit::GilRelease released;
            while ((got = read(fd, buffer.get(), static_cast<size_t>(block))) > 0)
                if (api.update(ctx.get(), buffer.get(), static_cast<size_t>(got)) != 1) {
                    hashed = false;
                    break;
                }
            error = errno;
        }
        if (!hashed) kit::raise(PyExc_RuntimeError, "OpenSSL failed while hashing {}", path);
        if (got == 0) break;
        if (error == EINTR) {
            // As Python's own reads do: run the signal handlers, then go on.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            continue;
        }
        kit::raise_errno(error, path);
    }
    unsigned char digest[64];
    unsigned int n = 0;
    if (api.final(ctx.get(), digest, &n) != 1) kit::raise(PyExc_RuntimeError, "OpenSSL could not finish a digest");
    return py::str(hex(digest, n));
}
#endif

py::str sha256(py::object path, py::object chunk) {
    long long block = kit::to_int(chunk);
    if (block < 1) kit::raise(PyExc_ValueError, "chunk must be a positive number of bytes, got {!r}", chunk);
    py::object file = kit::attr("builtins", "open")(path, "rb", py::arg("buffering") = 0);
    py::str result;
    closing(file, [&] {
#if defined(__linux__)
        const OpenSsl* api = openssl();
        if (api && py::isinstance(file, kit::attr("io", "FileIO"))) {
            result = sha256_fd(*api, static_cast<int>(kit::to_int(file.attr("fileno")())), block, path);
            return;
        }
#endif
        py::object digest = kit::call("hashlib", "sha256");
        py::object buffer = kit::attr("builtins", "bytearray")(block);
        py::object view = kit::attr("builtins", "memoryview")(buffer);
        py::object readinto = file.attr("readinto");
        py::object update = digest.attr("update");
        for (;;) {
            py::object got = readinto(buffer);
            long long n = got.is_none() ? 0 : kit::to_int(got);
            if (n <= 0) break;
            update(n == block ? view : view[py::slice(0, n, 1)]);
        }
        result = digest.attr("hexdigest")();
    });
    return result;
}

void verify(py::object path, py::object expected, py::object size) {
    py::object p = kit::path(path);
    py::object name = p.attr("name");
    if (!size.is_none()) {
        py::object actual = p.attr("stat")().attr("st_size");
        if (!actual.equal(size)) kit::raise(ChecksumMismatch, "{}: size {} != expected {}", name, actual, size);
    }
    py::object got = own("sha256")(p);
    if (!got.equal(expected)) {
        py::slice head(0, 16, 1);
        kit::raise(ChecksumMismatch, "{}: sha256 {}\u2026 != expected {}\u2026", name, got[head], expected[head]);
    }
}

// ----------------------------------------------------------------- sources

py::str url(py::object repo, py::object tag, py::object name) {
    py::object base = kit::attr("os", "environ").attr("get")("OXBEL_WEIGHTS_BASE_URL");
    if (!base.is_none() && py::bool_(base))
        return kit::format("{}/{}", base.attr("rstrip")("/"), name);
    return kit::format("{}{}/releases/download/{}/{}", own("_RELEASE_BASE"), repo, tag, name);
}

py::list sources(py::object repo, py::object tag, py::object name, py::object meta, py::object mirror_first) {
    py::object mirror = own("_url")(repo, tag, name);
    py::object origin = meta.attr("get")("origin");
    py::list out;
    if (origin.is_none() || !py::bool_(origin)) {
        out.append(mirror);
    } else if (py::bool_(mirror_first)) {
        out.append(mirror);
        out.append(origin);
    } else {
        out.append(origin);
        out.append(mirror);
    }
    return out;
}

// Opens one URL. Credentials written into an http(s) address are taken out
// of it and sent as a Basic Authorization header that is not repeated on a
// redirect to another host; left in the address, urllib would put them into
// the host name and repeat them in its error text. The login ends where the
// kit's masker says it does, so a password holding an unencoded "/", "?" or
// "#" is taken out whole instead of becoming a host name or a port.
py::object open_url(py::object address, py::object headers) {
    py::object parse = kit::import("urllib.parse");
    py::object request_mod = kit::import("urllib.request");
    py::object scheme = parse.attr("urlsplit")(address).attr("scheme").attr("lower")();
    py::object auth = py::none();
    auto [bare, login] = kit::split_login(address);
    if ((scheme.equal(py::str("http")) || scheme.equal(py::str("https"))) && !login.is_none()) {
        py::tuple split = login.attr("partition")(":");
        py::object user = parse.attr("unquote")(split[0]);
        py::object password = parse.attr("unquote")(split[2]);
        py::object pair = kit::format("{}:{}", user, password).attr("encode")("utf-8");
        auth = kit::format("Basic {}", kit::call("base64", "b64encode", pair).attr("decode")("ascii"));
        address = bare;
    }
    py::dict all_headers;
    if (!headers.is_none()) all_headers.attr("update")(headers);
    py::object request = request_mod.attr("Request")(address, py::arg("headers") = all_headers);
    if (!auth.is_none()) request.attr("add_unredirected_header")("Authorization", auth);
    return request_mod.attr("urlopen")(request, py::arg("timeout") = own("_TIMEOUT"));
}

py::dict agent_headers() {
    py::dict headers;
    headers["User-Agent"] = "oxbel";
    return headers;
}

// The opener of one URL: called without an argument it opens that URL, with
// one it opens that instead.
py::object make_opener(py::object bound) {
    return py::cpp_function(
        [](py::object u) { return own("_open_url")(u, agent_headers()); }, py::name("opener"),
        py::arg("u") = bound);
}

// --------------------------------------------------------------- placement

// Streams `source` into the open file `out` in 1 MiB blocks; returns the new
// byte count.
//
// An HTTP reply whose connection drops before the announced length has
// arrived reads like a normal end of the body. Taken as such, a broken
// transfer would surface as a checksum failure: a resumable download would
// throw away the bytes it must continue from, and a module download would
// move on to the next source instead of stopping. It is raised as the broken
// transfer it is.
py::object stream(py::handle source, py::handle out, py::object done, py::handle size, py::handle on_progress) {
    py::object read = source.attr("read");
    py::object write = out.attr("write");
    for (;;) {
        py::object block = read(BLOCK);
        if (block.is_none() || py::len(block) == 0) break;
        write(block);
        done = done + py::int_(py::len(block));
        if (!on_progress.is_none()) on_progress(done, size);
    }
    py::object missing = py::getattr(source, "length", py::none());
    if (!missing.is_none() && missing > py::int_(0)) {
        kit::raise(kit::attr("http.client", "IncompleteRead")(py::bytes(), missing));
    }
    return done;
}

py::object temporary_beside(py::object dest, py::handle suffix) {
    return dest.attr("with_name")(kit::format("{}{}", dest.attr("name"), suffix));
}

py::str pid_suffix(const char* ending) { return kit::format(".{}{}", kit::call("os", "getpid"), ending); }

py::object placement_temporary(py::object dest) { return temporary_beside(dest, pid_suffix(".part")); }

void place(py::object src_open, py::object dest_in, py::object expected, py::object size, py::object on_progress) {
    py::object dest = kit::path(dest_in);
    dest.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object tmp = placement_temporary(dest);
    try {
        py::object source = src_open();
        // The temporary is created only once the source is open.
        closing(source, [&] {
            py::object out = kit::attr("builtins", "open")(tmp, "wb");
            closing(out, [&] { stream(source, out, py::int_(0), size, on_progress); });
        });
        own("verify")(tmp, expected, size);
        kit::call("os", "replace", tmp, dest);
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
}

// A progress line on a terminal: "\r  name     5.0 / 100.0MB    5.0%".
void show_progress(py::object name, py::object done, py::object total) {
    py::object format = kit::attr("builtins", "format");
    py::object mib = py::float_(1048576.0);
    py::object pct = py::bool_(total) ? (done / total) * py::int_(100) : py::object(py::int_(0));
    py::str text = kit::format("\r  {}  {:7.1f} / {:.1f}MB  {:5.1f}%", name, done / mib, total / mib, pct);
    py::object err = kit::attr("sys", "stderr");
    err.attr("write")(text);
    err.attr("flush")();
}

py::object progress(py::object name) {
    py::object err = kit::attr("sys", "stderr");
    bool terminal = false;
    // A stream without isatty, or a closed one, is no terminal.
    kit::quietly([&] { terminal = !err.is_none() && py::bool_(err.attr("isatty")()); });
    if (!terminal)
        return py::cpp_function([](py::object, py::object) {}, py::name("quiet"), py::arg("done"), py::arg("total"));
    return py::cpp_function([name](py::object done, py::object total) { show_progress(name, done, total); },
                            py::name("show"), py::arg("done"), py::arg("total"));
}

void place_resumable(py::object address, py::object dest_in, py::object expected, py::object size,
                     py::object on_progress) {
    py::object dest = kit::path(dest_in);
    dest.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object partial = temporary_beside(dest, py::str(".resume"));
    py::object have = py::int_(0);
    if (is_file(partial)) have = partial.attr("stat")().attr("st_size");
    if (have > size) {
        partial.attr("unlink")(py::arg("missing_ok") = true);
        have = py::int_(0);
    }
    py::dict headers = agent_headers();
    bool have_some = have > py::int_(0);
    if (have_some) headers["Range"] = kit::format("bytes={}-", have);

    py::object reply = py::none();
    try {
        reply = own("_open_url")(address, headers);
    } catch (py::error_already_set& error) {
        py::object http_error = kit::attr("urllib.error", "HTTPError");
        if (!matches(error, http_error)) throw;
        py::object value = error.value();
        py::object code = value.attr("code");
        // Range not satisfiable while the partial file is already whole: the
        // content is verified below without a transfer.
        if (!(code.equal(py::int_(416)) && have.equal(size))) throw;
        close_quietly(value);
    }
    if (!reply.is_none()) {
        closing(reply, [&] {
            py::object out, done;
            if (py::int_(206).equal(reply.attr("status"))) {
                out = kit::attr("builtins", "open")(partial, "ab");
                done = have;
            } else {
                // The server sends the whole file: appending it would corrupt.
                if (have_some) partial.attr("unlink")(py::arg("missing_ok") = true);
                out = kit::attr("builtins", "open")(partial, "wb");
                done = py::int_(0);
            }
            // Closed on failure too: every byte received stays for the next attempt.
            closing(out, [&] { stream(reply, out, done, size, on_progress); });
        });
    }
    try {
        own("verify")(partial, expected, size);
    } catch (py::error_already_set& error) {
        if (matches(error, WeightsError)) remove_quietly(partial);
        throw;
    }
    kit::call("os", "replace", partial, dest);
}

// ----------------------------------------------------------- split files

template <class... Args>
void line(const char* fmt, Args&&... args) {
    py::object err = kit::attr("sys", "stderr");
    if (!err.is_none()) err.attr("write")(kit::format(fmt, std::forward<Args>(args)...) + py::str("\n"));
}

py::str shown(py::handle address) { return kit::masked_url(address); }

py::object part_path(py::object dest, py::object part) {
    py::object name = part["name"];
    // with_name refuses empty names and separators but takes "..", which
    // would put the part beside the module folder.
    if (name.equal(py::str(".")) || name.equal(py::str("..")))
        kit::raise(PyExc_ValueError, "invalid part name {!r}", name);
    return kit::path(dest).attr("with_name")(name);
}

void fetch_parts(py::object base_url, py::object dest_in, py::object meta, py::object show) {
    py::object dest = kit::path(dest_in);
    bool talk = py::bool_(show);
    py::list parts = py::list(meta["parts"]);
    size_t n = py::len(parts);
    py::object base = base_url.attr("rstrip")("/");
    py::list joined;
    size_t i = 0;
    for (py::handle part : parts) {
        py::str pos = kit::format("{}/{}", ++i, n);
        py::object p = own("_part_path")(dest, part);
        py::object name = part["name"];
        if (is_file(p)) {
            try {
                own("verify")(p, part["sha256"], part.attr("get")("size"));
                if (talk) line("    part {}  {}  already present", pos, name);
                joined.append(p);
                continue;
            } catch (py::error_already_set& error) {
                if (!matches(error, WeightsError)) throw;
                p.attr("unlink")(py::arg("missing_ok") = true);
            }
        }
        py::str address = kit::format("{}/{}", base, name);
        if (talk) line("    part {}  <- {}", pos, shown(address));
        py::object on_progress = talk ? own("_progress")(name) : py::none();
        own("_place")(own("_opener")(address), p, part["sha256"], part["size"], on_progress);
        if (talk) line("");
        joined.append(p);
    }
    py::object tmp = temporary_beside(dest, pid_suffix(".joined"));
    try {
        py::object out = kit::attr("builtins", "open")(tmp, "wb");
        closing(out, [&] {
            for (py::handle p : joined) {
                py::object in = kit::attr("builtins", "open")(p, "rb");
                closing(in, [&] { stream(in, out, py::int_(0), py::none(), py::none()); });
            }
        });
        own("verify")(tmp, meta["sha256"], meta.attr("get")("size"));
        kit::call("os", "replace", tmp, dest);
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
    for (py::handle p : joined) remove_quietly(p);
}

// ---------------------------------------------------------------- archives

template <class... Args>
[[noreturn]] void refuse_entry(const char* fmt, Args&&... args) {
    kit::raise(WeightsError, "{}\n        refusing to extract. This archive is not safe.",
               kit::format(fmt, std::forward<Args>(args)...));
}

void safe_members(py::object names, py::object dest) {
    py::object base = kit::path(dest);
    py::object root = base.attr("resolve")();
    for (py::handle name : names) {
        py::object target = kit::join(base, name).attr("resolve")();
        if (!py::bool_(target.attr("is_relative_to")(root)))
            refuse_entry("archive entry escapes the destination folder: {!r}", name);
    }
}

bool inside(py::handle real, py::handle root) {
    py::object common = kit::call("os.path", "commonpath", py::make_tuple(real, root));
    return common.equal(root);
}

// The vetting of one tar member where the interpreter's tarfile has no
// "data" filter: the same rules, checked against what is on disk now, so a
// link extracted earlier is followed as the system would follow it.
void vet_member(py::handle member, py::handle out) {
    py::object ospath = kit::import("os.path");
    py::object root = ospath.attr("realpath")(out);
    py::object name = member.attr("name");
    if (py::bool_(member.attr("ischr")()) || py::bool_(member.attr("isblk")()) ||
        py::bool_(member.attr("isfifo")()))
        refuse_entry("archive entry is a device or pipe: {!r}", name);
    if (!inside(ospath.attr("realpath")(ospath.attr("join")(root, name)), root))
        refuse_entry("archive entry escapes the destination folder: {!r}", name);
    bool sym = py::bool_(member.attr("issym")());
    if (sym || py::bool_(member.attr("islnk")())) {
        py::object link = member.attr("linkname");
        py::object start = sym ? ospath.attr("join")(root, ospath.attr("dirname")(name)) : root;
        if (py::bool_(ospath.attr("isabs")(link)) ||
            !inside(ospath.attr("realpath")(ospath.attr("join")(start, link)), root))
            refuse_entry("archive link escapes the destination folder: {!r} -> {!r}", name, link);
    }
    // No set-id or sticky bits, no writing by group or others.
    if (py::bool_(member.attr("isreg")()))
        member.attr("mode") = py::int_(kit::to_int(member.attr("mode")) & 0755);
}

void extract_tar(py::object src, py::object out) {
    py::object tarfile = kit::import("tarfile");
    py::object archive = tarfile.attr("open")(src);
    closing(archive, [&] {
        py::list members = archive.attr("getmembers")();
        py::list names;
        for (py::handle member : members) names.append(member.attr("name"));
        own("_safe_members")(names, out);
        // Links, devices and owners are judged for every member before the
        // first one is written; the extraction judges each again against
        // the disk as it then is. There is never an unfiltered extraction.
        py::object data_filter = py::getattr(tarfile, "data_filter", py::none());
        py::str where = kit::str(out);
        for (py::handle member : members) {
            if (data_filter.is_none())
                vet_member(member, where);
            else
                data_filter(member, where);
        }
        if (!data_filter.is_none()) {
            archive.attr("extractall")(out, py::arg("filter") = "data");
        } else {
            for (py::handle member : members) {
                vet_member(member, where);
                archive.attr("extract")(member, out, py::arg("set_attrs") = false);
            }
        }
    });
}

void extract_archive(py::object src, py::object dest, py::object spec, py::object show) {
    bool talk = py::bool_(show);
    py::object target = spec.attr("get")("extract_to");
    py::object name = (!target.is_none() && py::bool_(target)) ? target : kit::path(src).attr("stem");
    py::object out = kit::join(kit::path(dest), name);
    py::object stamp = kit::join(out.attr("parent"), kit::format("{}.extracted", out.attr("name")));
    py::object expected = spec.attr("get")("sha256");
    if (expected.is_none() || !py::bool_(expected)) expected = py::str("");
    if (is_file(stamp) &&
        stamp.attr("read_text")(py::arg("encoding") = "utf-8").attr("strip")().equal(expected)) {
        if (talk) line("    already extracted -> {}", out);
        return;
    }
    if (talk) line("    extracting -> {}", out);
    out.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object zipfile = kit::import("zipfile");
    if (py::bool_(zipfile.attr("is_zipfile")(src))) {
        py::object archive = zipfile.attr("ZipFile")(src);
        closing(archive, [&] {
            own("_safe_members")(archive.attr("namelist")(), out);
            archive.attr("extractall")(out);
        });
    } else {
        extract_tar(src, out);
    }
    stamp.attr("write_text")(expected, py::arg("encoding") = "utf-8");
}

void write_notices(py::object module, py::object files, py::object dest) {
    py::list lines;
    lines.append(kit::format("Third-party assets used by the '{}' module of oxbel.", module));
    lines.append(py::str("Each file below keeps the licence of its original author."));
    lines.append(py::str(""));
    bool any = false;
    for (py::handle name : files) {
        py::object licence = files[name].attr("get")("license");
        if (licence.is_none() || !py::bool_(licence)) continue;
        any = true;
        lines.append(kit::str(name));
        lines.append(kit::format("    licence : {}", kit::contains(licence, "name") ? py::object(licence["name"])
                                                                            : py::object(py::str("see source"))));
        for (const char* key : {"source", "notice"}) {
            py::object value = licence.attr("get")(key);
            if (value.is_none() || !py::bool_(value)) continue;
            lines.append(kit::format("    {:<8}: {}", key, value));
        }
        lines.append(py::str(""));
    }
    if (!any) return;
    py::object text = py::str("\n").attr("join")(lines);
    py::object folder = kit::path(dest);
    // Every file may have been found in the weights root, so the module's
    // cache folder need not exist yet.
    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    kit::join(folder, py::str("LICENSES.txt")).attr("write_text")(text, py::arg("encoding") = "utf-8");
}

// ---------------------------------------------------------- module download

void check_disk(py::object module, py::object needs, py::object model_set) {
    py::object need = own("module_size")(module, needs, model_set);
    if (!py::bool_(need)) return;
    py::object probe = kit::path(own("cache_dir")(module, model_set));
    for (;;) {
        if (py::bool_(probe.attr("exists")())) break;
        py::object parent = probe.attr("parent");
        if (parent.equal(probe)) break;
        probe = parent;
    }
    py::object free;
    try {
        free = kit::call("shutil", "disk_usage", probe).attr("free");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        return;  // no answer: the check is skipped
    }
    py::object required = need * py::int_(2);
    if (free < required) {
        py::object gib = py::int_(1073741824);
        kit::raise(WeightsError,
                   "not enough disk space for '{}': need about {:.1f}GB free, {:.1f}GB available at {}"
                   "\n        (twice the download size - the temporary file and the final one exist together "
                   "while it is being verified)",
                   module, required / gib, free / gib, probe);
    }
}

py::dict archive_spec(py::handle meta) {
    py::dict spec = py::dict(meta["archive"]);
    spec["sha256"] = meta["sha256"];
    return spec;
}

bool has_archive(py::handle meta) {
    py::object archive = meta.attr("get")("archive");
    return !archive.is_none() && py::bool_(archive);
}

// The text recorded for a failed source, or None when the failure is not a
// source failure (it then ends the download).
py::object source_failure(const py::error_already_set& error, py::handle address) {
    py::object value = error.value();
    // An error status counts by its code, also where the client reports it
    // as a kind of connection error: this test comes first.
    if (matches(error, kit::attr("urllib.error", "HTTPError")))
        return kit::format("{} -> HTTP {}", address, value.attr("code"));
    if (matches(error, kit::attr("urllib.error", "URLError")))
        return kit::format("{} -> {}", address, value.attr("reason"));
    if (matches(error, ChecksumMismatch)) return kit::format("{} -> {}", address, value);
    return py::none();
}

void attempt(py::handle address, py::handle name, py::handle meta, py::object dest, bool talk) {
    py::object origin = meta.attr("get")("origin");
    py::object parts = meta.attr("get")("parts");
    py::str text = kit::str(address);
    if (!parts.is_none() && py::bool_(parts) && !address.equal(origin)) {
        py::object base = text.attr("rpartition")("/")[py::int_(0)];
        own("_fetch_parts")(py::bool_(base) ? base : py::object(text), dest, meta, py::bool_(talk));
        return;
    }
    py::object on_progress = talk ? own("_progress")(name) : py::none();
    py::object size = meta["size"];
    bool web = py::bool_(text.attr("startswith")(py::make_tuple("http://", "https://")));
    if (web && size >= own("_RESUME_MIN"))
        own("_place_resumable")(address, dest, meta["sha256"], size, on_progress);
    else
        own("_place")(own("_opener")(address), dest, meta["sha256"], size, on_progress);
}

py::list download_module(py::object module, py::object model_set, py::object force, py::object show,
                         py::object needs, py::object mirror_first) {
    bool talk = py::bool_(show);
    bool again = py::bool_(force);
    py::object entry = own("manifest")(model_set);
    py::object repo = entry["repo"], tag = entry["tag"];
    py::list out;
    own("check_disk")(module, needs, model_set);
    py::object files = own("module_files_for")(module, needs, model_set);
    for (py::handle name_h : files) {
        py::object name = py::reinterpret_borrow<py::object>(name_h);
        py::object meta = files[name];
        py::object existing = first_file(own("search_paths")(module, name, model_set));
        if (!existing.is_none() && !again) {
            out.append(existing);
            if (talk) line("  {}  already present", name);
            if (has_archive(meta))
                own("_extract_archive")(existing, own("cache_dir")(module, model_set), archive_spec(meta), show);
            continue;
        }
        py::object dest = kit::join(own("cache_dir")(module, model_set), name);
        py::list urls = own("_sources")(repo, tag, name, meta, mirror_first);
        py::list failures;
        bool placed = false;
        py::object origin = meta.attr("get")("origin");
        size_t i = 0;
        for (py::handle address : urls) {
            py::str where_shown = shown(address);
            if (talk) {
                const char* where = address.equal(origin) ? "origin" : "mirror";
                line("  {}  <- {}  [{}]{}", name, where_shown, where, i ? "  (retrying elsewhere)" : "");
            }
            ++i;
            try {
                attempt(address, name, meta, dest, talk);
                placed = true;
                break;
            } catch (py::error_already_set& error) {
                py::object failure = source_failure(error, where_shown);
                if (failure.is_none()) throw;
                failures.append(failure);
                if (talk) line("");
            }
        }
        if (!placed) {
            kit::raise(WeightsError, "could not fetch '{}' from any source:\n        {}\n        offline? use `oxbel models import <folder>`",
                       name, py::str("\n        ").attr("join")(failures));
        }
        if (has_archive(meta))
            own("_extract_archive")(dest, own("cache_dir")(module, model_set), archive_spec(meta), show);
        if (talk) line("");
        out.append(dest);
    }
    own("_write_notices")(module, own("module_files_for")(module, needs, model_set),
                          own("cache_dir")(module, model_set));
    return out;
}

// ---------------------------------------------------------------- readiness

py::dict status(py::object model_set) {
    py::dict out;
    for (py::handle module : own("known_modules")(model_set)) {
        py::list rows;
        bool ready = true;
        py::object files = own("module_files")(module, model_set);
        for (py::handle name : files) {
            py::object found = first_file(own("search_paths")(module, name, model_set));
            py::dict row;
            row["name"] = name;
            row["size"] = files[name]["size"];
            row["present"] = py::bool_(!found.is_none());
            row["path"] = found.is_none() ? py::object(py::none()) : py::object(py::str(found));
            ready = ready && !found.is_none();
            rows.append(row);
        }
        py::dict report;
        report["ready"] = py::bool_(ready);
        report["files"] = rows;
        out[module] = report;
    }
    return out;
}

void ensure(py::object module, py::object model_set, py::object download) {
    py::list missing;
    for (py::handle name : own("module_files")(module, model_set))
        if (!py::bool_(own("available")(module, name, model_set))) missing.append(name);
    if (missing.empty()) return;
    py::object model_dir = kit::attr("os", "environ").attr("get")("OXBEL_MODEL_DIR");
    bool own_models = !model_dir.is_none() && py::bool_(model_dir);
    if (!py::bool_(download) || own_models) {
        kit::raise(WeightsNotFound, "'{}' weights are missing: {}{}{}", module, py::str(", ").attr("join")(missing),
                   NOT_FOUND_FIX, module);
    }
    own("download_module")(module, model_set);
}

// ----------------------------------------------------------- import, purge

py::object file_opener(py::object path) {
    return py::cpp_function([path]() { return kit::attr("builtins", "open")(path, "rb"); }, py::name("opener"));
}

// Why the file at `path` is not the one `meta` describes (its size, then its
// digest), or None when it is.
py::object damage_of(py::handle path, py::handle meta) {
    try {
        own("verify")(path, meta["sha256"], meta.attr("get")("size"));
    } catch (py::error_already_set& error) {
        if (!matches(error, ChecksumMismatch)) throw;
        return py::str(kit::exception_of(error));
    }
    return py::none();
}

// Places the source file `found` as `dest`. A source that fails verification
// is named with the file it was to be: verify names the placement temporary,
// which is gone by the time anyone reads the message.
void import_file(py::handle name, py::object found, py::object dest, py::handle meta, py::object on_progress) {
    try {
        own("_place")(file_opener(found), dest, meta["sha256"], meta["size"], on_progress);
    } catch (py::error_already_set& error) {
        if (!matches(error, ChecksumMismatch)) throw;
        py::str text = py::str(kit::exception_of(error));
        py::str temporary = kit::format("{}: ", placement_temporary(kit::path(dest)).attr("name"));
        if (!py::bool_(text.attr("startswith")(temporary))) throw;
        kit::raise_from(ChecksumMismatch, error, "{} from {}: {}", name, found, text.attr("removeprefix")(temporary));
    }
}

py::list import_module_files(py::object module, py::object source, py::object model_set, py::object force,
                             py::object show, py::object needs) {
    bool talk = py::bool_(show);
    bool again = py::bool_(force);
    py::object folder = kit::path(source);
    py::list out;
    py::object files = own("module_files_for")(module, needs, model_set);
    for (py::handle name : files) {
        py::object meta = files[name];
        py::object flat = kit::join(folder, name);
        py::object nested = kit::join(kit::join(folder, module), name);
        py::object found = is_file(flat) ? flat : (is_file(nested) ? nested : py::object(py::none()));
        if (found.is_none())
            kit::raise(WeightsNotFound, "'{}' file not found: {}\n        looked in: {} \u00b7 {}", module, name, flat,
                       nested);
        py::object dest = kit::join(own("cache_dir")(module, model_set), name);
        bool present = is_file(dest) && !again;
        // An import is the offline repair: a copy that fails the manifest is replaced, never kept.
        py::object damage = present ? damage_of(dest, meta) : py::none();
        if (present && damage.is_none()) {
            if (talk) line("  {}  already present", name);
        } else {
            if (talk && !damage.is_none()) line("  {}  replaces a damaged copy ({})", name, damage);
            if (talk) line("  {}  <- {}", name, found);
            import_file(name, found, dest, meta, talk ? own("_progress")(name) : py::none());
            if (talk) line("");
        }
        out.append(dest);
        if (has_archive(meta))
            own("_extract_archive")(dest, own("cache_dir")(module, model_set), archive_spec(meta), show);
    }
    own("_write_notices")(module, own("module_files_for")(module, needs, model_set),
                          own("cache_dir")(module, model_set));
    return out;
}

// A module key or model set is used as one folder name under the cache's
// models folder: anything that is not a plain name could reach elsewhere.
void plain_name(py::handle value, const char* what) {
    bool ok = py::isinstance<py::str>(value) && py::len(value) > 0 && !py::str(value).equal(py::str(".")) &&
              !py::str(value).equal(py::str(".."));
    for (const char* banned : {"/", "\\"}) ok = ok && !kit::contains(value, banned);
    ok = ok && !kit::contains(value, py::str("\0", 1));
    if (!ok) kit::raise(PyExc_ValueError, "invalid {} {!r} for purge", what, value);
}

py::int_ tree_size(py::object folder) {
    py::int_ total(0);
    py::object entries = kit::call("os", "scandir", folder);
    closing(entries, [&] {
        for (py::handle entry : entries) {
            if (py::bool_(entry.attr("is_dir")(py::arg("follow_symlinks") = false)))
                total = total + tree_size(entry.attr("path"));
            else if (py::bool_(entry.attr("is_file")(py::arg("follow_symlinks") = false)))
                total = total + entry.attr("stat")(py::arg("follow_symlinks") = false).attr("st_size");
        }
    });
    return total;
}

// The weights placed by hand (<weights root>/<module>/<file>) and the products
// may be configured to lie inside the cache: a module folder that holds any of
// them, or is itself such a place, is not the cache's own to delete.
void refuse_shared(py::object folder, py::object real) {
    auto resolved = [](const char* service) {
        return kit::path(kit::call("oxbel.config", service)).attr("resolve")();
    };
    auto within = [](py::object inner, py::object outer) { return py::bool_(inner.attr("is_relative_to")(outer)); };
    py::object hand = resolved("weights_root");
    if (within(hand, real) || py::object(real.attr("parent")).equal(hand))
        kit::raise(PyExc_ValueError, "refusing to purge {}: the weights placed by hand under {} lie there too; only "
                   "what the cache alone holds is purged", folder, hand);
    py::object products = resolved("artifacts_root");
    if (within(products, real) || within(real, products))
        kit::raise(PyExc_ValueError, "refusing to purge {}: it shares the artefact root {} (the products); only "
                   "what the cache alone holds is purged", folder, products);
}

py::int_ purge(py::object modules, py::object model_set) {
    if (!model_set.is_none() && !(py::isinstance<py::str>(model_set) && py::len(model_set) == 0))
        plain_name(model_set, "model set");
    // A single key given as text would otherwise be taken letter by letter.
    py::list keys = modules.is_none() ? py::list(own("known_modules")(model_set)) : kit::as_list(modules, py::str("modules"));
    for (py::handle key : keys) plain_name(key, "module key");
    py::object models = kit::join(kit::path(kit::call("oxbel.homespots", "cache_dir")), py::str("models"));
    py::object base = kit::join(models, set_key(model_set)).attr("resolve")();
    py::int_ freed(0);
    for (py::handle key : keys) {
        py::object folder = kit::path(own("cache_dir")(key, model_set));
        if (!py::bool_(folder.attr("is_dir")())) continue;
        py::object real = folder.attr("resolve")();
        if (real.equal(base) || !py::bool_(real.attr("is_relative_to")(base)))
            kit::raise(PyExc_ValueError,
                       "refusing to purge {}: it is not inside {}", folder, base);
        refuse_shared(folder, real);
        freed = freed + tree_size(real);
        kit::call("shutil", "rmtree", real, py::arg("ignore_errors") = true);
    }
    return freed;
}

}  // namespace

PYBIND11_MODULE(weights, m) {
    m.doc() = "Model weights: manifest, lookup, verification, download and placement.";

    py::object runtime_error = kit::attr("builtins", "RuntimeError");
    WeightsError = kit::new_exception(m, "WeightsError", runtime_error,
                                      "A weight file cannot be found, fetched, verified or unpacked.")
                       .release();
    WeightsNotFound = kit::new_exception(m, "WeightsNotFound", WeightsError, "A weight file is absent.").release();
    ChecksumMismatch = kit::new_exception(m, "ChecksumMismatch", WeightsError,
                                          "A file differs from the manifest's size or SHA-256.")
                           .release();

    m.attr("MODEL_SET") = "v1";
    py::object here = kit::path(m.attr("__file__")).attr("resolve")().attr("parent");
    m.attr("_MANIFEST_PATH") = kit::join(kit::join(here, py::str("data")), py::str("weights_manifest.json"));
    m.attr("_RESUME_MIN") = py::int_(268435456);
    m.attr("_manifest_cache") = py::none();
    m.attr("_RELEASE_BASE") = "https://github.com/";
    m.attr("_TIMEOUT") = 60;
    // The per-user folders and the site configuration are loaded with this
    // module but asked at every lookup, so changed settings apply at once.
    kit::import("oxbel.homespots");
    kit::import("oxbel.config");

    auto model_set = py::arg("model_set") = py::none();
    auto needs = py::arg("needs") = py::none();

    // Lookups run the configuration layer's Python from C++ frames, on daemon threads too (the
    // inspectors find their models there): exit-gated. Downloads and hashing are not: their
    // long calls would hold the exit up.
    kit::def(m, "manifest", &manifest, model_set,
             "The model set's entry of the weights manifest (loaded once).");
    kit::def(m, "module_files", &module_files, py::arg("module"), model_set,
             "The module's files mapping (file name to entry), in manifest order.");
    kit::def(m, "module_files_for", &module_files_for, py::arg("module"), needs, model_set,
             "The module's files needed for `needs` ('inference', 'training' or None for all).");
    kit::def(m, "module_size", &module_size, py::arg("module"), needs, model_set,
             "Bytes to fetch for the selection.");
    kit::def(m, "known_modules", &known_modules, model_set, "Sorted module keys of the model set.");

    kit::def(m, "cache_dir", &cache_dir, py::arg("module"), model_set,
             "<per-user cache>/models/<set>/<module>; nothing is created.");
    kit::def(m, "search_paths", &search_paths, py::arg("module"), py::arg("filename"), model_set,
             "The weights root's candidate, then the module cache's.");
    kit::def(m, "model_path", &model_path, py::arg("module"), py::arg("filename"), model_set,
             "The first candidate that is a regular file; WeightsNotFound otherwise.");
    kit::def(m, "available", &available, py::arg("module"), py::arg("filename"), model_set);
    kit::def(m, "sha256", &sha256, py::arg("path"), py::arg("chunk") = BLOCK, "Lower-case hex SHA-256 of a file.");
    kit::def(m, "verify", &verify, py::arg("path"), py::arg("expected"), py::arg("size") = py::none(),
             "Raises ChecksumMismatch unless the file has this size (tested first) and SHA-256.");

    kit::def(m, "_redact", &kit::masked_url, py::arg("url"));
    kit::def(m, "_url", &url, py::arg("repo"), py::arg("tag"), py::arg("name"));
    kit::def(m, "_sources", &sources, py::arg("repo"), py::arg("tag"), py::arg("name"), py::arg("meta"),
             py::arg("mirror_first") = false);
    kit::def(m, "_open_url", &open_url, py::arg("url"), py::arg("headers") = py::none());
    kit::def(m, "_opener", &make_opener, py::arg("url"));
    kit::def(m, "_place", &place, py::arg("src_open"), py::arg("dest"), py::arg("expected"), py::arg("size"),
             py::arg("on_progress"));
    kit::def(m, "_progress", &progress, py::arg("name"));
    kit::def(m, "_place_resumable", &place_resumable, py::arg("url"), py::arg("dest"), py::arg("expected"),
             py::arg("size"), py::arg("on_progress"));

    kit::def(m, "_part_path", &part_path, py::arg("dest"), py::arg("part"));
    kit::def(m, "_fetch_parts", &fetch_parts, py::arg("base_url"), py::arg("dest"), py::arg("meta"), py::arg("show"));
    kit::def(m, "_safe_members", &safe_members, py::arg("names"), py::arg("dest"));
    kit::def(m, "_extract_archive", &extract_archive, py::arg("src"), py::arg("dest"), py::arg("spec"), py::arg("show"));
    kit::def(m, "_write_notices", &write_notices, py::arg("module"), py::arg("files"), py::arg("dest"));
    kit::def(m, "check_disk", &check_disk, py::arg("module"), needs, model_set,
             "Raises WeightsError unless twice the selection's size is free where the module cache lies.");
    kit::def(m, "download_module", &download_module, py::arg("module"), model_set, py::arg("force") = false,
             py::arg("show") = true, needs, py::arg("mirror_first") = false,
             "Fetches the module's missing files into the cache; returns their paths in manifest order.");
    kit::def(m, "status", &status, model_set,
             "Per module: ready and, per file, name, size, present and path.");
    kit::def(m, "ensure", &ensure, py::arg("module"), model_set, py::arg("download") = true,
             "Fetches missing files, or raises WeightsNotFound when downloading is off.");
    kit::def(m, "import_module_files", &import_module_files, py::arg("module"), py::arg("source"), model_set,
             py::arg("force") = false, py::arg("show") = true, needs,
             "Imports the module's files from <source>/<file> or <source>/<module>/<file>, verified.");
    kit::def(m, "purge", &purge, py::arg("modules") = py::none(), model_set,
             "Deletes module folders of the cache; returns the bytes freed.");
}
