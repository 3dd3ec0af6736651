// Where the system keeps its files on this machine: the per-user cache, data
// and configuration folders, and the OXBEL_ environment convention.
//
// The locations are fixed rules of the product, not a per-user-folder
// library's, so an installation's files never move with a library upgrade.
// Everything is computed anew at each call: environment and platform may
// change while the process runs (and do, in tests).
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.homespots";
constexpr const char* ENV_PREFIX = "OXBEL_";
const kit::Logger logger("oxbel.homespots");

bool on(const char* platform) { return kit::attr("sys", "platform").equal(py::str(platform)); }

// os.environ.get(name), with an empty value counted as unset.
py::object env_value(py::handle name) {
    py::object value = kit::attr("os", "environ").attr("get")(name);
    if (value.is_none() || !py::bool_(value)) return py::none();
    return value;
}

// "~" expanded, made absolute against the working folder, links and ".." resolved.
py::object resolved(py::handle value) { return kit::path(value).attr("expanduser")().attr("resolve")(); }

py::object home() { return kit::attr(MODULE, "_home")(); }

py::object xdg(const char* var, const char* fallback) { return kit::attr(MODULE, "_xdg")(var, fallback); }

// The Windows base folder: the variable as it stands, else home/AppData/<fallback>.
py::object windows_base(const char* var, const char* fallback) {
    py::object value = env_value(py::str(var));
    if (!value.is_none()) return kit::path(value);
    return kit::join(home(), "AppData", fallback);
}

py::object env_path(py::object name) {
    py::str key = kit::str(name);
    py::object value = env_value(kit::format("{}{}", ENV_PREFIX, key));
    if (!value.is_none()) return resolved(value);
    py::object legacy_prefix = kit::attr(MODULE, "_LEGACY_ENV_PREFIX");
    value = env_value(kit::format("{}{}", legacy_prefix, key));
    if (value.is_none()) return py::none();
    logger.warning("%s%s is deprecated; use OXBEL_%s", legacy_prefix, key, key);
    return resolved(value);
}

py::object cache_dir() {
    py::object moved = kit::attr(MODULE, "env_path")("CACHE_DIR");
    if (!moved.is_none()) return moved;
    if (on("win32")) return kit::join(windows_base("LOCALAPPDATA", "Local"), "oxbel", "Cache");
    if (on("darwin")) return kit::join(home(), "Library", "Caches", "oxbel");
    return kit::join(xdg("XDG_CACHE_HOME", ".cache"), "oxbel");
}

py::object data_dir() {
    if (on("win32")) return kit::join(windows_base("LOCALAPPDATA", "Local"), "oxbel");
    if (on("darwin")) return kit::join(home(), "Library", "Application Support", "oxbel");
    return kit::join(xdg("XDG_DATA_HOME", ".local/share"), "oxbel");
}

py::object config_dir() {
    py::object moved = kit::attr(MODULE, "env_path")("CONFIG_DIR");
    if (!moved.is_none()) return moved;
    if (on("win32")) return kit::join(windows_base("APPDATA", "Roaming"), "oxbel");
    if (on("darwin")) return kit::join(home(), "Library", "Application Support", "oxbel");
    return kit::join(xdg("XDG_CONFIG_HOME", ".config"), "oxbel");
}

py::object source_tree_root() {
    py::object file = kit::import(MODULE).attr("__file__");
    // parents[0] is the package folder, parents[1] the folder holding it. A
    // package folder right below the file-system root has no third ancestor,
    // so no tree can hold it.
    py::object parents = kit::path(file).attr("resolve")().attr("parents");
    if (py::len(parents) < 3) return py::none();
    py::object root = parents[py::int_(2)];
    py::object marker = kit::join(root, "pyproject.toml");
    return py::bool_(marker.attr("is_file")()) ? root : py::none();
}

py::object home_folder() { return kit::attr("pathlib", "Path").attr("home")(); }

// XDG base directories count only when absolute; "~/x" and relative values are ignored.
py::object xdg_folder(py::object var, py::object fallback) {
    py::object value = env_value(kit::str(var));
    if (!value.is_none() && py::bool_(kit::attr("os.path", "isabs")(value))) return kit::path(value);
    return kit::join(home(), fallback);
}

}  // namespace

PYBIND11_MODULE(homespots, m) {
    m.doc() = "Per-user cache, data and configuration folders and the OXBEL_ environment convention.";
    m.attr("APP_NAME") = "oxbel";
    m.attr("_LEGACY_ENV_PREFIX") = "TOLVARK_";

    kit::def(m, "env_path", &env_path, py::arg("name"),
             "The path named by OXBEL_<name> (or the legacy variable), absolute and resolved; None when unset.");
    kit::def(m, "cache_dir", &cache_dir, "Folder for what can be fetched again (moved by OXBEL_CACHE_DIR).");
    kit::def(m, "data_dir", &data_dir, "Folder for what users made and must never be deleted.");
    kit::def(m, "config_dir", &config_dir, "Folder of site.yaml (moved by OXBEL_CONFIG_DIR).");
    kit::def(m, "source_tree_root", &source_tree_root,
             "Root of the development tree holding the running package, or None for an installed copy.");
    kit::def(m, "_home", &home_folder);
    kit::def(m, "_xdg", &xdg_folder, py::arg("var"), py::arg("default"));
}
