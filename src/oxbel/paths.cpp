// The one layout of product folders and training caches under the artefact
// root. Every writer and reader asks here, so they always agree on a place.
// Nothing is created: callers create the folders they write into.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.paths";

// A root that is given is used unchanged; none asks the site configuration at
// every call, so a changed artefact root applies from the next call on.
py::object root_of(py::handle root) {
    if (kit::is_none_or_empty_text(root)) return kit::path(kit::call("oxbel.config", "artifacts_root"));
    return kit::path(root);
}

py::object safe(py::handle value) { return kit::attr(MODULE, "safe_id")(value); }

bool is_utf8(py::handle text) {
    PyObject* encoded = PyUnicode_AsUTF8String(text.ptr());
    if (!encoded) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(encoded);
    return true;
}

py::object safe_id(py::object product_id) {
    py::object text = py::isinstance<py::str>(product_id) ? product_id : py::str(product_id);
    bool windows = kit::attr("sys", "platform").equal(py::str("win32"));
    const char* flavour = windows ? "PureWindowsPath" : "PurePosixPath";
    // The pure path drops empty and "." components and, on Windows, the drive.
    py::object name = kit::attr("pathlib", flavour)(text).attr("name");
    // A NUL cannot be part of a folder name anywhere; refuse it here rather
    // than fail later inside open().
    // Nor can a lone surrogate (text decoded from bytes that are no UTF-8):
    // the folder would be made, and then no listing could be answered as JSON.
    bool refused = !is_utf8(text) || !py::bool_(name) || name.equal(py::str(".")) || name.equal(py::str("..")) ||
                   kit::contains(text, py::str("\0", 1));
    if (refused) kit::raise(PyExc_ValueError, "invalid product id: {!r}", product_id);
    return name;
}

py::object products_root(py::object root) {
    return kit::join(root_of(root), kit::attr(MODULE, "PRODUCTS_DIRNAME"));
}

py::object product_dir(py::object product_id, py::object root) {
    return kit::join(kit::attr(MODULE, "products_root")(root), safe(product_id));
}

py::object product_child(py::object product_id, py::object root, const char* constant) {
    return kit::join(kit::attr(MODULE, "product_dir")(product_id, root), kit::attr(MODULE, constant));
}

py::object product_bundle_dir(py::object product_id, py::object module, py::object root) {
    return kit::join(kit::attr(MODULE, "product_dir")(product_id, root), safe(module));
}

py::object train_cache_dir(py::object module, py::object root) {
    return kit::join(kit::join(root_of(root), kit::attr(MODULE, "TRAIN_DIRNAME")), safe(module));
}

py::list iter_product_ids(py::object root) {
    py::object products = kit::attr(MODULE, "products_root")(root);
    py::list ids;
    if (!py::bool_(products.attr("is_dir")())) return ids;
    py::object definition = kit::attr(MODULE, "PRODUCT_DEF_FILENAME");
    for (py::handle name : kit::call("os", "listdir", products)) {
        // A folder whose name is no UTF-8 is no product id (safe_id refuses
        // it), and listed it would make the whole list unanswerable.
        if (!is_utf8(name)) continue;
        if (py::bool_(kit::join(kit::join(products, name), definition).attr("is_file")())) ids.append(name);
    }
    ids.attr("sort")();
    return ids;
}

}  // namespace

PYBIND11_MODULE(paths, m) {
    m.doc() = "Where products, their models and logs, bundles and training caches lie under the artefact root.";
    m.attr("PRODUCTS_DIRNAME") = "products";
    m.attr("TRAIN_DIRNAME") = "_train";
    m.attr("MODELS_DIRNAME") = "models";
    m.attr("LOGS_DIRNAME") = "logs";
    m.attr("PRODUCT_DEF_FILENAME") = "product.json";

    auto root = py::arg("root") = py::none();
    kit::def(m, "safe_id", &safe_id, py::arg("product_id"),
             "The folder name for a product id: its last path component; '', '.' and '..' are refused.");
    kit::def(m, "products_root", &products_root, root);
    kit::def(m, "product_dir", &product_dir, py::arg("product_id"), root);
    kit::def(m, "product_def_path",
             [](py::object id, py::object r) { return product_child(id, r, "PRODUCT_DEF_FILENAME"); },
             py::arg("product_id"), root);
    kit::def(m, "product_models_dir",
             [](py::object id, py::object r) { return product_child(id, r, "MODELS_DIRNAME"); },
             py::arg("product_id"), root);
    kit::def(m, "product_logs_dir",
             [](py::object id, py::object r) { return product_child(id, r, "LOGS_DIRNAME"); },
             py::arg("product_id"), root);
    kit::def(m, "product_bundle_dir", &product_bundle_dir, py::arg("product_id"), py::arg("module"), root);
    kit::def(m, "train_cache_dir", &train_cache_dir, py::arg("module"), root);
    kit::def(m, "iter_product_ids", &iter_product_ids, root,
             "Sorted ids of the folders under products/ that hold product.json.");
}
