// The process-wide application context: the loaded site configuration, the
// product store, the result log, the inspection service and the runtime
// engine, and the two rewiring calls behind the settings screen.
//
// Rewiring is all or nothing. The new configuration, stores and engine are
// built first and published together under `lock`; when anything fails after
// site.yaml was written, the previous content goes back into the file, so a
// failed change never leaves a server that cannot start. Whoever reads more
// than one member, or starts a run, takes `lock` too: nobody sees stores of
// two roots, and no run starts between the run-active check and the swap.
#include "kit/kit.hpp"

namespace {

constexpr const char* MODULE = "oxbel.deps";
const char* const MEMBERS[] = {"config", "products", "recordvault", "inspection", "engine"};

void init_context(py::object self) {
    for (const char* name : MEMBERS) self.attr(name) = py::none();
    self.attr("lock") = kit::attr("threading", "RLock")();
}

struct Stores {
    py::object products, recordvault, inspection;
};

// Built from one configuration and its one root; nothing published.
Stores build_stores(py::handle config) {
    py::object root = config.attr("artifacts_dir");
    Stores stores;
    stores.products = kit::call("oxbel.management.product", "ProductStore", root);
    stores.recordvault = kit::call("oxbel.management.recordvault", "Recordvault", root);
    stores.inspection = kit::call("oxbel.inspection.service", "InspectionService", stores.products, root);
    return stores;
}

py::object build_engine(py::handle config, const Stores& stores) {
    return kit::call("oxbel.runtime.engine", "RuntimeEngine", config, stores.products, stores.inspection,
                     stores.recordvault);
}

void publish(py::handle self, py::handle config, const Stores& stores, py::handle engine) {
    self.attr("config") = config;
    self.attr("products") = stores.products;
    self.attr("recordvault") = stores.recordvault;
    self.attr("inspection") = stores.inspection;
    self.attr("engine") = engine;
}

void init(py::object self) {
    kit::Held held(self.attr("lock"));
    kit::call("oxbel.inspection.registry", "load_builtin_modules");
    // A settings save killed before its rename left its temporary beside site.yaml.
    kit::call("oxbel.config", "sweep_temporaries");
    py::object config = kit::call("oxbel.config", "load_config");
    Stores stores = build_stores(config);
    py::object engine = build_engine(config, stores);
    publish(self, config, stores, engine);
}

void bind_stores(py::object self) {
    kit::Held held(self.attr("lock"));
    py::object config = self.attr("config");
    if (config.is_none()) kit::raise(PyExc_AssertionError, "the configuration must be loaded before the stores are bound");
    Stores stores = build_stores(config);
    self.attr("products") = stores.products;
    self.attr("recordvault") = stores.recordvault;
    self.attr("inspection") = stores.inspection;
}

py::object loaded_config(py::handle self) {
    py::object config = self.attr("config");
    if (config.is_none()) kit::raise(PyExc_RuntimeError, "configuration is not initialised");
    return config;
}

// site.yaml is written with `edit` applied to a copy of its content, then
// `rebuild` runs (reload, hand over, publish). When it fails the file gets
// its previous content back and the first error goes on; a failed restore is
// told as a note on that error. Returns the written path.
template <class Edit, class Rebuild>
py::object rewrite_site(py::handle self, Edit&& edit, Rebuild&& rebuild) {
    py::object previous = loaded_config(self).attr("raw");
    py::object raw = kit::call("copy", "deepcopy", previous);
    edit(raw);
    py::object path = kit::call("oxbel.config", "save_raw", raw);
    kit::catching(rebuild, [&](py::error_already_set& error) {
        kit::catching([&] { kit::call("oxbel.config", "save_raw", kit::call("copy", "deepcopy", previous)); },
                      [&](py::error_already_set& restore) {
                          kit::exception_of(error).attr("add_note")(kit::format(
                              "restoring the previous {} failed too: {}", path, kit::exception_of(restore)));
                      });
        throw error;
    });
    return path;
}

// site.yaml is written and read back without `lock`, which every reader
// takes: a share that stops answering as the file is written holds this call
// only, never a read. The swap alone takes it. Saves do not overlap: their
// callers run them one at a time, also with a change of the artefact root.
py::object update_io(py::object self, py::object io) {
    return rewrite_site(self, [&](py::object raw) { raw[py::str("io")] = io; }, [&] {
        py::object fresh = kit::call("oxbel.config", "load_config");
        kit::Held held(self.attr("lock"));
        py::object engine = self.attr("engine");
        if (!engine.is_none()) engine.attr("update_config")(fresh);
        self.attr("config") = fresh;
    });
}

// `text` as an absolute path with a leading tilde expanded, or None. A tilde
// whose user cannot be found stays as it is, and so is not absolute.
py::object absolute_target(py::handle text) {
    py::object target = kit::path(text);
    kit::catching([&] { target = target.attr("expanduser")(); },
                  [&](py::error_already_set& error) {
                      if (!error.matches(PyExc_RuntimeError)) throw error;
                  });
    if (!py::bool_(target.attr("is_absolute")())) return py::none();
    return target;
}

// The folders of `target` that do not exist yet, the deepest first.
py::list missing_folders(py::object folder) {
    py::list missing;
    py::object lexists = kit::attr("os.path", "lexists");
    while (!py::bool_(lexists(folder))) {
        missing.append(folder);
        py::object parent = folder.attr("parent");
        if (parent.equal(folder)) break;
        folder = parent;
    }
    return missing;
}

// Removes the folders a failed change made, the deepest first, as far as they
// are still empty: what anyone else put there stays, and so does its folder.
void remove_made(const py::list& made) {
    for (py::handle folder : made) {
        bool gone = true;
        kit::catching([&] { folder.attr("rmdir")(); }, [&](py::error_already_set&) { gone = false; });
        if (!gone) return;
    }
}

bool run_active(py::handle self) {
    py::object engine = self.attr("engine");
    return !engine.is_none() && py::bool_(engine.attr("is_running")());
}

// The new root is made, site.yaml written and read back, and the new stores
// and engine built, all without `lock`: a share that stops answering as they
// are holds this call only, never a read. The swap alone takes it, and makes
// none over a run that started meanwhile on the root in use: the change fails
// then, and site.yaml gets its previous content back.
py::object update_artifacts_dir(py::object self, py::object artifacts_dir) {
    loaded_config(self);
    if (run_active(self))
        kit::raise(PyExc_ValueError, "cannot change the artifacts path while a run is active; stop the run first");
    py::object target = absolute_target(artifacts_dir);
    if (target.is_none())
        kit::raise(PyExc_ValueError, "artifacts path must be absolute: {}", artifacts_dir);
    // A change that fails (a full disk refuses site.yaml) leaves no folder of
    // its own behind.
    py::list made = missing_folders(target);
    try {
        target.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
        return rewrite_site(self, [&](py::object raw) {
            // `site:` left empty in the file loads as None, which reads as no entry.
            if (!kit::contains(raw, "site") || raw[py::str("site")].is_none()) raw[py::str("site")] = py::dict();
            raw[py::str("site")][py::str("artifacts_dir")] = py::str(target);
        }, [&] {
            py::object fresh = kit::call("oxbel.config", "load_config");
            Stores stores = build_stores(fresh);
            py::object engine = build_engine(fresh, stores);
            kit::Held held(self.attr("lock"));
            if (run_active(self))
                kit::raise(PyExc_ValueError, "a run started while the artifacts path was saved, and keeps the "
                                             "root in use: stop the run and save the path again");
            publish(self, fresh, stores, engine);
        });
    } catch (...) {
        remove_made(made);
        throw;
    }
}

void shutdown(py::object self) {
    kit::Held held(self.attr("lock"));
    py::object engine = self.attr("engine");
    if (!engine.is_none() && py::bool_(engine.attr("is_running")())) engine.attr("stop")();
}

}  // namespace

PYBIND11_MODULE(deps, m) {
    m.doc() = "The server's application context: configuration, stores and engine, rewired without a restart.";

    kit::PyClass cls(m, "AppContext", {},
                     "The one holder of the server's long-lived services; `lock` serialises rewiring and run starts.");
    cls.def("__init__", &init_context)
        .def("init", &init, "Register the built-in modules, load site.yaml, bind the stores and build the engine.")
        .def("_bind_stores", &bind_stores)
        .def("update_io", &update_io, py::arg("io"),
             "Save `io` as site.yaml's I/O block, reload and hand it to the engine; returns the written path.")
        .def("update_artifacts_dir", &update_artifacts_dir, py::arg("artifacts_dir"),
             "Move the artefact root (absolute; no run active): save, reload, new stores and engine.")
        .def("shutdown", &shutdown, "Stop the engine's run, if one is active.");

    m.attr("_ctx") = cls.type()();
    kit::def(m, "get_context", [] { return kit::attr(MODULE, "_ctx"); }, "The process's one AppContext.");
}
