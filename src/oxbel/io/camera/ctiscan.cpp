// Finds the GenTL producers (.cti) installed on the line PC, whichever
// camera vendor's SDK put them there: an explicit cti_path alone, else the
// GenTL registration variable of the process's bitness, then the vendors'
// known install folders.
//
// Paths are handled by pathlib itself, so separators, anchors, case rules
// and ordering are the host's own. Nothing is cached: a producer installed
// while the server runs is found by the next call.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.io.camera.ctiscan";

const kit::Logger log("oxbel.camera.gentl");

constexpr const char* HINT =
    "If there are no producers, install the camera vendor SDK (runtime). If it is still not found, "
    "add the folder holding the .cti to GENICAM_GENTL64_PATH, or set camera.params.cti_path in the config.";

const kit::Own own(MODULE);

// File-system calls wait in the operating system with the GIL released: a
// server lists cameras on worker threads, and the exiting interpreter may
// stop such a daemon thread inside any of them, so each goes through the
// exit-safe path.
py::object sorted(py::handle items) { return kit::call_blocking(kit::attr("builtins", "sorted"), items); }

py::object as_path(py::handle value) { return kit::call_blocking(kit::attr("pathlib", "Path"), value); }

bool test_path(py::handle path, const char* test) { return py::bool_(kit::call_blocking(path.attr(test))); }

// The entries of `folder` (not of its sub-folders) whose names end in the
// suffix, in path order. They are not tested for being files: a producer
// may be a link the consumer resolves itself.
void add_folder_entries(py::list& out, py::handle label, py::handle folder) {
    py::object pattern = py::str("*") + own("_CTI_SUFFIX");
    for (py::handle entry : sorted(kit::call_blocking(folder.attr("glob"), pattern)))
        out.append(py::make_tuple(label, entry));
}

py::list from_explicit(py::object cti_path) {
    py::list out;
    py::object path = as_path(cti_path);
    py::str label("config");
    if (test_path(path, "is_file")) {
        out.append(py::make_tuple(label, path));
    } else if (test_path(path, "is_dir")) {
        add_folder_entries(out, label, path);
    }
    return out;
}

py::list from_env() {
    py::list out;
    // Read at call time, so the bitness a test sets is the one used.
    bool wide = kit::compare(kit::attr("sys", "maxsize"), Py_GT, py::int_(4294967296LL));
    py::str name(wide ? "GENICAM_GENTL64_PATH" : "GENICAM_GENTL32_PATH");
    py::object value = kit::call_blocking(kit::attr("os", "environ").attr("get"), name);
    if (!py::bool_(value)) return out;
    py::str label = py::str("env:") + name;
    py::object sep = kit::attr("os", "pathsep");
    for (py::handle raw : value.attr("split")(sep)) {
        py::object entry = raw.attr("strip")().attr("strip")("\"");
        if (!py::bool_(entry)) continue;
        py::object folder = as_path(entry);
        if (!test_path(folder, "is_dir")) continue;
        add_folder_entries(out, label, folder);
    }
    return out;
}

bool is_pattern_failure(const py::error_already_set& error) {
    return error.matches(PyExc_OSError) || error.matches(PyExc_ValueError) || error.matches(PyExc_IndexError);
}

py::list expand(py::object pattern) {
    py::list out;
    try {
        py::object path = as_path(pattern);
        py::object anchor = path.attr("anchor");
        // An unanchored pattern (a Windows row on Linux) names no place to start.
        if (!py::bool_(anchor)) return out;
        py::object rest = py::str(path.attr("relative_to")(anchor)).attr("replace")("\\", "/");
        py::object base = as_path(anchor);
        py::object matches = kit::call_blocking(kit::attr("builtins", "list"), kit::call_blocking(base.attr("glob"), rest));
        for (py::handle match : matches) {
            if (test_path(match, "is_file")) out.append(match);
        }
    } catch (py::error_already_set& error) {
        // One broken pattern or unreadable folder must not hide the others.
        if (!is_pattern_failure(error)) throw;
        return py::list();
    }
    return out;
}

py::list from_vendor_paths() {
    py::list out;
    py::object table = own("_VENDOR_GLOBS");
    py::object expand_fn = own("_expand");
    for (py::handle row : table.attr("items")()) {
        py::object label = row[py::int_(0)];
        for (py::handle pattern : row[py::int_(1)]) {
            for (py::handle match : sorted(expand_fn(pattern))) out.append(py::make_tuple(label, match));
        }
    }
    return out;
}

py::list discover_producers(py::object cti_path) {
    py::object candidates;
    if (py::bool_(cti_path)) {
        candidates = own("_from_explicit")(cti_path);
        if (!py::bool_(candidates)) {
            log.warning("no producer found at the given cti_path: %s", cti_path);
            return py::list();
        }
    } else {
        py::list both;
        for (py::handle c : own("_from_env")()) both.append(c);
        for (py::handle c : own("_from_vendor_paths")()) both.append(c);
        candidates = both;
    }
    py::list records;
    py::set seen;
    for (py::handle candidate : candidates) {
        py::object label = candidate[py::int_(0)];
        py::str text(candidate[py::int_(1)]);
        // Case is ignored on every platform, so one producer written twice
        // with different case is registered once.
        py::object key = text.attr("lower")();
        if (kit::contains(seen, key)) continue;
        seen.add(key);
        py::dict record;
        record["vendor"] = label;
        record["path"] = text;
        records.append(record);
    }
    return records;
}

py::dict producer_summary(py::object cti_path) {
    py::object producers = own("discover_producers")(cti_path);
    py::object environ = kit::attr("os", "environ");
    py::dict env;
    for (const char* name : {"GENICAM_GENTL64_PATH", "GENICAM_GENTL32_PATH"}) env[name] = environ.attr("get")(name);
    py::dict summary;
    summary["producers"] = producers;
    summary["count"] = py::len(producers);
    summary["genicam_env"] = env;
    summary["known_vendors"] = sorted(own("_VENDOR_GLOBS"));
    summary["hint"] = HINT;
    return summary;
}

py::dict vendor_globs() {
    const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
        {"Basler pylon",
         {"C:/Program Files/Basler/pylon*/Runtime/x64/*.cti", "/opt/pylon/lib/gentlproducer/gtl/*.cti",
          "/opt/pylon*/lib/gentlproducer/gtl/*.cti"}},
        {"Hikrobot MVS",
         {"C:/Program Files (x86)/MVS/Runtime/Win64_x64/*.cti", "C:/Program Files/MVS/Runtime/Win64_x64/*.cti",
          "/opt/MVS/lib/64/*.cti"}},
        {"Teledyne FLIR Spinnaker",
         {"C:/Program Files/Teledyne/Spinnaker/cti64/*/*.cti",
          "C:/Program Files/Point Grey Research/Spinnaker/cti64/*/*.cti", "/opt/spinnaker/lib/spinnaker-gentl/*.cti"}},
        {"Balluff / MATRIX VISION ImpactAcquire",
         {"C:/Program Files/Balluff/ImpactAcquire/bin/x64/mvGenTLProducer.cti",
          "C:/Program Files/MATRIX VISION/mvIMPACT Acquire/bin/x64/mvGenTLProducer.cti",
          "/opt/ImpactAcquire/lib/x86_64/*.cti", "/opt/mvIMPACT_Acquire/lib/x86_64/*.cti"}},
        {"Baumer GAPI",
         {"C:/Program Files/Baumer/Baumer GAPI SDK/Components/Bin/x64/*.cti",
          "C:/Program Files/Baumer/*/Components/Bin/x64/*.cti", "/opt/baumer*/lib/*.cti"}},
        {"Allied Vision Vimba",
         {"C:/Program Files/Allied Vision/Vimba_*/Vimba*TL/Bin/Win64/*.cti",
          "C:/Program Files/Allied Vision/Vimba X/cti/*.cti", "/opt/Vimba_*/Vimba*TL/CTI/x86_64bit/*.cti",
          "/opt/VimbaX*/cti/*.cti"}},
        {"Daheng Galaxy",
         {"C:/Program Files/Daheng Imaging/GalaxySDK/GenTL/Win64/*.cti", "/opt/Galaxy_camera/lib/GenTL/*.cti"}},
        {"IDS peak", {"C:/Program Files/IDS/ids_peak/**/*.cti", "/opt/ids-peak*/**/*.cti"}},
        {"OMRON Sentech", {"C:/Program Files/Common Files/OMRON_SENTECH/GenTL/*/*.cti"}},
        {"Euresys eGrabber",
         {"C:/Program Files/Euresys/eGrabber/cti/x86_64/*.cti", "/opt/euresys/egrabber/lib/x86_64/*.cti"}},
        {"JAI SDK", {"C:/Program Files/JAI/SDK/bin/*.cti", "/opt/jai/**/*.cti"}},
        {"Lucid Vision Arena", {"C:/Program Files/Lucid Vision Labs/Arena SDK/**/*.cti", "/opt/ArenaSDK*/**/*.cti"}},
    };
    py::dict out;
    for (const auto& [label, patterns] : table) {
        py::list list;
        for (const char* p : patterns) list.append(p);
        out[label] = list;
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(ctiscan, m) {
    m.doc() = "GenTL producer discovery: explicit path, registration variable, vendor install folders.";
    m.attr("_CTI_SUFFIX") = ".cti";
    m.attr("_VENDOR_GLOBS") = vendor_globs();
    kit::def(m, "discover_producers", &discover_producers, py::arg("cti_path") = py::none(),
             "The producer records ({vendor, path}) in search order, duplicates removed.");
    kit::def(m, "producer_summary", &producer_summary, py::arg("cti_path") = py::none(),
             "What discovery found, both registration variables, the known vendors and what to do.");
    kit::def(m, "_from_explicit", &from_explicit, py::arg("cti_path"));
    kit::def(m, "_from_env", &from_env);
    kit::def(m, "_from_vendor_paths", &from_vendor_paths);
    kit::def(m, "_expand", &expand, py::arg("pattern"));
}
