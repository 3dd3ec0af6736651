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

#include <string>
#include <string_view>

namespace {

constexpr const char* MODULE = "oxbel.weights";
constexpr long long BLOCK = 1048576;  // 1 MiB: reads, writes, joins and the default hash block
constexpr const char* NOT_FOUND_FIX =
    "\n        fix: oxbel models download --module ";

py::handle WeightsError, WeightsNotFound, ChecksumMismatch;

// ----------------------------------------------------------------- helpers

py::object mod() { return kit::import(MODULE); }
py::object own(const char* name) { return kit::attr(MODULE, name); }

py::object join(py::object base, py::handle part) { return base.attr("__truediv__")(part); }

std::string text_of(py::handle value) { return kit::str(value); }

bool is_file(py::handle path) { return kit::truthy(path.attr("is_file")()); }

// The model set a call means: the given one when it is a non-empty value.
py::object set_key(py::handle model_set) {
    if (!model_set.is_none() && kit::truthy(model_set)) return py::reinterpret_borrow<py::object>(model_set);
    return own("MODEL_SET");
}

// ['a', 'b']: the sorted names as a list literal, for "known: ..." messages.
std::string sorted_names(py::handle mapping) {
    py::list names = kit::attr("builtins", "sorted")(mapping);
    return kit::repr(names);
}

// Removes a file, with no error when it is gone. Used on the way out of a
// failed call, where the first error is the one the caller must see: a
// second failure here is dropped.
void remove_quietly(py::handle path) {
    try {
        path.attr("unlink")(py::arg("missing_ok") = true);
    } catch (py::error_already_set&) {
    }
}

// The "user:password@" of a URL, replaced by "***@" wherever a URL is shown.
// Plain text handling: it must work on any text, also one that no URL parser
// accepts.
std::string redact(const std::string& url) {
    size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    size_t start = scheme + 3;
    size_t end = url.find_first_of("/?#", start);
    if (end == std::string::npos) end = url.size();
    size_t at = url.rfind('@', end);
    if (at == std::string::npos || at < start) return url;
    return url.substr(0, start) + "***" + url.substr(at);
}

bool matches(const py::error_already_set& error, py::handle type) { return error.matches(type.ptr()); }

// ---------------------------------------------------------------- manifest

py::object load_manifest() {
    py::object m = mod();
    py::object cached = m.attr("_manifest_cache");
    if (!cached.is_none()) return cached;
    py::object path = kit::path(m.attr("_MANIFEST_PATH"));
    if (!is_file(path)) kit::raise(WeightsError, "weights manifest is missing from the package: " + text_of(path));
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
    if (!sets.contains(key))
        kit::raise(WeightsError, "unknown model set '" + text_of(key) + "'. known: " + sorted_names(sets));
    return sets[key];
}

py::object module_files(py::object module, py::object model_set) {
    py::object modules = get_or_empty(own("manifest")(model_set), "modules");
    if (!modules.contains(module))
        kit::raise(WeightsError, "unknown module '" + text_of(module) + "'. known: " + sorted_names(modules));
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
    for (py::handle name : files) total = total + kit::to_pyint(files[name].attr("get")("size", 0));
    return total;
}

py::list known_modules(py::object model_set) {
    return kit::attr("builtins", "sorted")(get_or_empty(own("manifest")(model_set), "modules"));
}

// ------------------------------------------------------------------ lookup

py::object cache_dir(py::object module, py::object model_set) {
    py::object root = kit::path(kit::call("oxbel.homespots", "cache_dir"));
    return join(join(join(root, py::str("models")), set_key(model_set)), module);
}

py::list search_paths(py::object module, py::object filename, py::object model_set) {
    py::object root = kit::path(kit::call("oxbel.config", "weights_root"));
    py::list out;
    out.append(join(join(root, module), filename));
    out.append(join(own("cache_dir")(module, model_set), filename));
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

py::object model_path(py::object module, py::object filename, py::object model_set) {
    py::list candidates = own("search_paths")(module, filename, model_set);
    py::object found = first_file(candidates);
    if (!found.is_none()) return found;
    std::string key = text_of(module);
    std::string message = "'" + key + "' weights not found: " + text_of(filename) + "\n        looked in:";
    for (py::handle candidate : candidates) message += "\n          " + text_of(candidate);
    message += NOT_FOUND_FIX + key + "\n          or oxbel models import <folder>";
    kit::raise(WeightsNotFound, message);
}

bool available(py::object module, py::object filename, py::object model_set) {
    return !first_file(own("search_paths")(module, filename, model_set)).is_none();
}

// ------------------------------------------------------------ verification

// The interpreter's SHA-256 (OpenSSL behind hashlib) over blocks read into one
// reused buffer. Both the read and the digest update of a block run with the
// GIL released, so other Python threads go on while gigabytes are hashed.
py::str sha256(py::object path, py::object chunk) {
    long long block = kit::to_int(chunk);
    if (block < 1) kit::raise(PyExc_ValueError, "chunk must be a positive number of bytes, got " + kit::repr(chunk));
    py::object digest = kit::call("hashlib", "sha256");
    py::object buffer = kit::attr("builtins", "bytearray")(block);
    py::object view = kit::attr("builtins", "memoryview")(buffer);
    py::object file = kit::attr("builtins", "open")(path, "rb", py::arg("buffering") = 0);
    try {
        py::object readinto = file.attr("readinto");
        py::object update = digest.attr("update");
        for (;;) {
            py::object got = readinto(buffer);
            long long n = got.is_none() ? 0 : kit::to_int(got);
            if (n <= 0) break;
            update(n == block ? view : view[py::slice(0, n, 1)]);
        }
    } catch (...) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
    return digest.attr("hexdigest")();
}

void verify(py::object path, py::object expected, py::object size) {
    py::object p = kit::path(path);
    std::string name = text_of(p.attr("name"));
    if (!size.is_none()) {
        py::object actual = p.attr("stat")().attr("st_size");
        if (!actual.equal(size))
            kit::raise(ChecksumMismatch, name + ": size " + text_of(actual) + " != expected " + text_of(size));
    }
    py::object got = own("sha256")(p);
    if (!got.equal(expected)) {
        py::slice head(0, 16, 1);
        kit::raise(ChecksumMismatch, name + ": sha256 " + text_of(got[head]) + "\u2026 != expected " +
                                         text_of(expected[head]) + "\u2026");
    }
}

// ----------------------------------------------------------------- sources

py::str url(py::object repo, py::object tag, py::object name) {
    py::object base = kit::attr("os", "environ").attr("get")("OXBEL_WEIGHTS_BASE_URL");
    if (!base.is_none() && kit::truthy(base))
        return py::str(text_of(base.attr("rstrip")("/")) + "/" + text_of(name));
    return py::str(text_of(own("_RELEASE_BASE")) + text_of(repo) + "/releases/download/" + text_of(tag) + "/" +
                   text_of(name));
}

py::list sources(py::object repo, py::object tag, py::object name, py::object meta, py::object mirror_first) {
    py::object mirror = own("_url")(repo, tag, name);
    py::object origin = meta.attr("get")("origin");
    py::list out;
    if (origin.is_none() || !kit::truthy(origin)) {
        out.append(mirror);
    } else if (kit::truthy(mirror_first)) {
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
// the host name and repeat them in its error text.
py::object open_url(py::object address, py::object headers) {
    py::object parse = kit::import("urllib.parse");
    py::object request_mod = kit::import("urllib.request");
    py::object parts = parse.attr("urlsplit")(address);
    std::string scheme = text_of(parts.attr("scheme"));
    std::string netloc = text_of(parts.attr("netloc"));
    py::object auth = py::none();
    size_t at = netloc.rfind('@');
    if ((scheme == "http" || scheme == "https") && at != std::string::npos) {
        py::str userinfo(netloc.substr(0, at));
        py::tuple split = userinfo.attr("partition")(":");
        py::object user = parse.attr("unquote")(split[0]);
        py::object password = parse.attr("unquote")(split[2]);
        py::object pair = (user + py::str(":") + password).attr("encode")("utf-8");
        auth = py::str("Basic ") + kit::call("base64", "b64encode", pair).attr("decode")("ascii");
        address = parts.attr("_replace")(py::arg("netloc") = netloc.substr(at + 1)).attr("geturl")();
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
        PyErr_SetObject(kit::attr("http.client", "IncompleteRead").ptr(),
                        kit::attr("http.client", "IncompleteRead")(py::bytes(), missing).ptr());
        throw py::error_already_set();
    }
    return done;
}

void close_quietly(py::handle stream_) {
    try {
        stream_.attr("close")();
    } catch (py::error_already_set&) {
    }
}

py::object temporary_beside(py::object dest, const std::string& suffix) {
    return dest.attr("with_name")(text_of(dest.attr("name")) + suffix);
}

std::string pid_suffix(const char* ending) {
    return "." + text_of(kit::call("os", "getpid")) + ending;
}

void place(py::object src_open, py::object dest_in, py::object expected, py::object size, py::object on_progress) {
    py::object dest = kit::path(dest_in);
    dest.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object tmp = temporary_beside(dest, pid_suffix(".part"));
    try {
        py::object source = src_open();
        try {
            py::object out = kit::attr("builtins", "open")(tmp, "wb");
            try {
                stream(source, out, py::int_(0), size, on_progress);
            } catch (...) {
                close_quietly(out);
                throw;
            }
            out.attr("close")();
        } catch (...) {
            close_quietly(source);
            throw;
        }
        source.attr("close")();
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
    py::object pct = kit::truthy(total) ? (done / total) * py::int_(100) : py::object(py::int_(0));
    std::string text = "\r  " + text_of(name) + "  " + text_of(format(done / mib, "7.1f")) + " / " +
                       text_of(format(total / mib, ".1f")) + "MB  " + text_of(format(pct, "5.1f")) + "%";
    py::object err = kit::attr("sys", "stderr");
    err.attr("write")(text);
    err.attr("flush")();
}

py::object progress(py::object name) {
    py::object err = kit::attr("sys", "stderr");
    bool terminal = false;
    // A stream without isatty, or a closed one, is no terminal.
    try {
        terminal = !err.is_none() && kit::truthy(err.attr("isatty")());
    } catch (py::error_already_set& error) {
        if (!kit::is_ordinary(error)) throw;
    }
    if (!terminal)
        return py::cpp_function([](py::object, py::object) {}, py::name("quiet"), py::arg("done"), py::arg("total"));
    return py::cpp_function([name](py::object done, py::object total) { show_progress(name, done, total); },
                            py::name("show"), py::arg("done"), py::arg("total"));
}

void place_resumable(py::object address, py::object dest_in, py::object expected, py::object size,
                     py::object on_progress) {
    py::object dest = kit::path(dest_in);
    dest.attr("parent").attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object partial = temporary_beside(dest, ".resume");
    py::object have = py::int_(0);
    if (is_file(partial)) have = partial.attr("stat")().attr("st_size");
    if (have > size) {
        partial.attr("unlink")(py::arg("missing_ok") = true);
        have = py::int_(0);
    }
    py::dict headers = agent_headers();
    bool have_some = have > py::int_(0);
    if (have_some) headers["Range"] = "bytes=" + text_of(have) + "-";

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
        bool resumed = false;
        try {
            resumed = py::int_(206).equal(reply.attr("status"));
            py::object out;
            py::object done;
            if (resumed) {
                out = kit::attr("builtins", "open")(partial, "ab");
                done = have;
            } else {
                // The server sends the whole file: appending it would corrupt.
                if (have_some) partial.attr("unlink")(py::arg("missing_ok") = true);
                out = kit::attr("builtins", "open")(partial, "wb");
                done = py::int_(0);
            }
            try {
                stream(reply, out, done, size, on_progress);
            } catch (...) {
                // Every byte received stays on disk for the next attempt.
                close_quietly(out);
                throw;
            }
            out.attr("close")();
        } catch (...) {
            close_quietly(reply);
            throw;
        }
        reply.attr("close")();
    }
    try {
        own("verify")(partial, expected, size);
    } catch (py::error_already_set& error) {
        if (matches(error, WeightsError)) remove_quietly(partial);
        throw;
    }
    kit::call("os", "replace", partial, dest);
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
    m.attr("_MANIFEST_PATH") = join(join(here, py::str("data")), py::str("weights_manifest.json"));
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

    m.def("manifest", &manifest, model_set, "The model set's entry of the weights manifest (loaded once).");
    m.def("module_files", &module_files, py::arg("module"), model_set,
          "The module's files mapping (file name to entry), in manifest order.");
    m.def("module_files_for", &module_files_for, py::arg("module"), needs, model_set,
          "The module's files needed for `needs` ('inference', 'training' or None for all).");
    m.def("module_size", &module_size, py::arg("module"), needs, model_set, "Bytes to fetch for the selection.");
    m.def("known_modules", &known_modules, model_set, "Sorted module keys of the model set.");

    m.def("cache_dir", &cache_dir, py::arg("module"), model_set,
          "<per-user cache>/models/<set>/<module>; nothing is created.");
    m.def("search_paths", &search_paths, py::arg("module"), py::arg("filename"), model_set,
          "The weights root's candidate, then the module cache's.");
    m.def("model_path", &model_path, py::arg("module"), py::arg("filename"), model_set,
          "The first candidate that is a regular file; WeightsNotFound otherwise.");
    m.def("available", &available, py::arg("module"), py::arg("filename"), model_set);
    m.def("sha256", &sha256, py::arg("path"), py::arg("chunk") = BLOCK, "Lower-case hex SHA-256 of a file.");
    m.def("verify", &verify, py::arg("path"), py::arg("expected"), py::arg("size") = py::none(),
          "Raises ChecksumMismatch unless the file has this size (tested first) and SHA-256.");

    m.def("_redact", [](py::object u) { return redact(text_of(u)); }, py::arg("url"));
    m.def("_url", &url, py::arg("repo"), py::arg("tag"), py::arg("name"));
    m.def("_sources", &sources, py::arg("repo"), py::arg("tag"), py::arg("name"), py::arg("meta"),
          py::arg("mirror_first") = false);
    m.def("_open_url", &open_url, py::arg("url"), py::arg("headers") = py::none());
    m.def("_opener", &make_opener, py::arg("url"));
    m.def("_place", &place, py::arg("src_open"), py::arg("dest"), py::arg("expected"), py::arg("size"),
          py::arg("on_progress"));
    m.def("_progress", &progress, py::arg("name"));
    m.def("_place_resumable", &place_resumable, py::arg("url"), py::arg("dest"), py::arg("expected"),
          py::arg("size"), py::arg("on_progress"));
}
