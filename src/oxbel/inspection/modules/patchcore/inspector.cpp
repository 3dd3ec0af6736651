// The "patchcore" inspection module: taught from good images alone, it keeps
// a coreset memory bank of their patch features, sets its threshold from
// leave-one-out scores, and judges each frame by how far its patches lie from
// that bank.
//
// Collaborators are found as Python code would find them: the names this
// module imports (get_extractor, PatchPatchvault, validate_image, ...) are
// read from its own namespace at call time, and the scoring and heat-map
// functions from their modules at call time, so a test or a site script may
// replace any of them. Internal calls go through `self`, so a subclass that
// overrides `_cfg` or `_extract_all` is honoured.
#include "kit/kit.hpp"

#include <cmath>

namespace {

const char* const SELF = "oxbel.inspection.modules.patchcore.inspector";
const char* const BACKBONE = "oxbel.inspection.modules.patchcore.backbone";
const char* const NOT_TAUGHT = "product is not taught yet (run teach first)";

py::handle Inspector;

const kit::Own own(SELF);
py::object scoring(const char* name) { return own("detector").attr(name); }

py::object item(py::handle mapping, const char* key) { return py::reinterpret_borrow<py::object>(mapping)[key]; }

py::object host_round(py::handle value, int digits) { return kit::attr("builtins", "round")(value, digits); }

// dict(mapping): always a new dictionary (py::dict of a dict is the same one).
py::dict new_dict(py::handle mapping) { return kit::attr("builtins", "dict")(mapping); }


bool finite(py::handle value) { return std::isfinite(kit::to_float(value)); }

// ------------------------------------------------------------ configuration

py::object cfg(py::object self, py::object config, py::object state_params) {
    py::object defaults = own("_DEFAULTS");
    // A copy of its own, so that no caller can change the defaults through
    // a list it was handed.
    py::dict merged = kit::attr("copy", "deepcopy")(defaults);
    if (!state_params.is_none() && py::bool_(state_params)) {
        for (py::handle key : defaults) {
            if (kit::contains(state_params, key)) merged[key] = state_params[key];
        }
    }
    for (py::handle entry : config.attr("items")()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(entry);
        if (!pair[1].is_none()) merged[pair[0]] = pair[1];
    }
    return std::move(merged);
}

py::object extract_all(py::object self, py::object images, py::object config) {
    py::object extractor = own("get_extractor")(item(config, "model_name"));
    py::list grids;
    for (py::handle image : images) {
        grids.append(extractor.attr("extract")(
            image, py::arg("img_size") = py::int_(item(config, "img_size")),
            py::arg("layers") = kit::attr("builtins", "tuple")(item(config, "layers")),
            py::arg("neighborhood") = py::int_(item(config, "neighborhood"))));
    }
    return py::make_tuple(grids, extractor);
}

// One image's score against a bank: the reduced patch-score map.
py::object score_of(py::handle grid, py::handle bank, py::handle device, py::handle top_k) {
    py::object map = scoring("patch_scores")(grid, bank, device);
    return scoring("image_score")(map, top_k);
}

// -------------------------------------------------------------- teaching

py::object loo_scores(py::object self, py::object feats, py::object config, py::object device) {
    py::object vault_cls = own("PatchPatchvault");
    py::object ratio = py::float_(kit::to_float(item(config, "coreset_ratio")));
    py::object cap = py::int_(item(config, "coreset_max"));
    py::object top_k = py::int_(item(config, "top_k"));
    py::list grids = py::list(feats);
    py::list scores;
    const py::ssize_t n = static_cast<py::ssize_t>(grids.size());
    if (n < 2) {
        // A single good image is scored against a coreset of its own patches.
        py::object vault = vault_cls.attr("build")(grids, ratio, cap, device);
        scores.append(score_of(grids[0], vault.attr("bank"), device, top_k));
        return std::move(scores);
    }
    for (py::ssize_t i = 0; i < n; ++i) {
        py::list others;
        for (py::ssize_t j = 0; j < n; ++j) {
            if (j != i) others.append(grids[j]);
        }
        py::object vault = vault_cls.attr("build")(others, ratio, cap, device);
        scores.append(score_of(grids[i], vault.attr("bank"), device, top_k));
    }
    return std::move(scores);
}

py::object teach(py::object self, py::object images, py::object config) {
    if (PyObject_Length(images.ptr()) == 0) {
        kit::raise(PyExc_ValueError, "teach: good samples are required (5-10 recommended)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    py::object validate = own("validate_image");
    for (py::handle image : images) validate(image);

    py::object effective = self.attr("_cfg")(config);
    py::tuple extracted = self.attr("_extract_all")(images, effective);
    py::object grids = extracted[0], extractor = extracted[1];
    py::object device = extractor.attr("device");

    py::object vault = own("PatchPatchvault")
                           .attr("build")(grids, py::arg("coreset_ratio") = kit::to_float(item(effective, "coreset_ratio")),
                                          py::arg("coreset_max") = py::int_(item(effective, "coreset_max")),
                                          py::arg("device") = device);
    py::object good = self.attr("_loo_scores")(grids, effective, device);
    py::object threshold =
        scoring("auto_threshold")(good, py::arg("sigma") = kit::to_float(item(effective, "sigma")));
    // A NaN threshold would make every later frame OK ("x > NaN" is false).
    if (!finite(threshold)) {
        kit::raise(PyExc_ValueError,
                   "teach: the threshold from the good samples is {!r}, not a finite number; check the good images "
                   "and the model file, then teach again",
                   threshold);
    }

    py::object product_id =
        kit::contains(config, "product_id") ? item(config, "product_id") : py::object(py::str("unknown"));
    py::object np = kit::import("numpy");
    py::object bank = vault.attr("bank");
    py::tuple shape = bank.attr("shape");
    py::dict params = new_dict(effective);
    params["product_id"] = product_id;
    params["n_good"] = py::int_(PyObject_Length(images.ptr()));
    params["bank_size"] = py::int_(shape[0]);
    params["feature_dim"] = py::int_(shape[1]);
    params["good_score_mean"] = py::float_(kit::to_float(np.attr("mean")(good)));
    params["good_score_max"] = py::float_(kit::to_float(np.attr("max")(good)));
    params["device"] = device;
    return own("ModelState")(py::arg("module") = self.attr("name"), py::arg("product_id") = product_id,
                              py::arg("threshold") = threshold, py::arg("params") = params,
                              py::arg("arrays") = vault.attr("to_arrays")());
}

py::object calibrate_threshold(py::object self, py::object model_state, py::object good_images,
                               py::object defect_images) {
    py::object effective = self.attr("_cfg")(py::dict(), model_state.attr("params"));
    py::object vault = own("PatchPatchvault").attr("from_arrays")(model_state.attr("arrays"));
    py::object extractor = own("get_extractor")(item(effective, "model_name"));
    py::object device = extractor.attr("device");
    py::object bank = vault.attr("bank");
    py::object validate = own("validate_image");

    auto scores_of = [&](py::handle images) {
        py::list scores;
        for (py::handle image : images) {
            validate(image);
            py::object grid = extractor.attr("extract")(
                image, py::int_(item(effective, "img_size")),
                kit::attr("builtins", "tuple")(item(effective, "layers")),
                py::int_(item(effective, "neighborhood")));
            scores.append(score_of(grid, bank, device, py::int_(item(effective, "top_k"))));
        }
        return scores;
    };
    py::list good = scores_of(good_images);
    py::list defect = scores_of(defect_images);
    py::object result = scoring("calibrate_with_defects")(good, defect);

    // Unpacked as `threshold, metrics = result`, before the state is touched.
    py::object values[2];
    kit::unpack(result, 2, values);
    py::object threshold = values[0], metrics = values[1];
    if (!finite(threshold)) {
        kit::raise(PyExc_ValueError,
                   "calibrate_threshold: the calibrated threshold is {!r}, not a finite number; the model is left "
                   "unchanged; check the calibration images",
                   threshold);
    }

    model_state.attr("threshold") = threshold;
    py::dict params = new_dict(model_state.attr("params"));
    params["calibration"] = metrics;
    params["n_defect"] = py::int_(PyObject_Length(defect_images.ptr()));
    model_state.attr("params") = params;
    return model_state;
}

// ------------------------------------------- what a teaching is made with

// The widest patch feature a DINOv2 backbone gives (the giant one's): the
// layers chosen are averaged, so a bank is never wider.
constexpr long long WIDEST_FEATURE = 1536;
// More rows than a line's teaching keeps (20 pictures give some 5,000
// patches at the default size): 100,000 rows of the small backbone's 384
// float32 are 154 MB.
constexpr long long MOST_BANK_ROWS = 100000;

// The settings a teach of an entry records in its state, as the teach reads
// them: the entry's own over the defaults.
py::dict taught_settings(py::object settings) {
    py::object merged = cfg(py::none(), settings, py::none());
    py::dict taught;
    for (py::handle key : own("_DEFAULTS")) taught[key] = merged[key];
    return taught;
}

py::object taught_otherwise(py::object cls, py::object settings, py::object params) {
    return kit::call("oxbel.inspection.base", "differing", taught_settings(settings), params);
}

// A bank holds at most coreset_max rows (one where the cap is below it) of
// the width its backbone gives, the widest one's where the model's name
// does not say.
py::object largest_arrays(py::object cls, py::object settings) {
    py::dict taught = taught_settings(settings);
    py::int_ rows(item(taught, "coreset_max"));
    py::object width = kit::attr(BACKBONE, "feature_width")(item(taught, "model_name"));
    py::dict largest;
    largest["bank"] = py::make_tuple(kit::compare(rows, Py_LT, py::int_(1)) ? py::int_(1) : rows,
                                     width.is_none() ? py::int_(WIDEST_FEATURE) : width);
    return std::move(largest);
}

// A teach keeps the bank as the extractor gives it: float32.
py::object stored_types(py::object cls, py::object settings) {
    py::dict types;
    types["bank"] = "float32";
    return std::move(types);
}

// ------------------------------------------------------------ inspection

py::object inspect(py::object self, py::object image, py::object model_state, py::object with_overlay) {
    py::object result_cls = own("InspectionResult");
    if (model_state.is_none() || !py::bool_(model_state.attr("arrays"))) {
        return result_cls.attr("error")("patchcore", NOT_TAUGHT);
    }
    own("validate_image")(image);
    py::object effective = self.attr("_cfg")(py::dict(), model_state.attr("params"));
    py::list one;
    one.append(image);
    py::tuple extracted = self.attr("_extract_all")(one, effective);
    py::object grid = py::list(extracted[0])[0];
    py::object extractor = extracted[1];
    py::object vault = own("PatchPatchvault").attr("from_arrays")(model_state.attr("arrays"));
    py::object bank = vault.attr("bank");
    py::object map = scoring("patch_scores")(grid, bank, extractor.attr("device"));
    py::object score = scoring("image_score")(map, py::int_(item(effective, "top_k")));
    py::object threshold = model_state.attr("threshold");

    // "NaN > threshold" and "score > NaN" are both false: without this a
    // corrupt bank, frame or model would pass every part.
    if (!finite(score)) {
        return result_cls.attr("error")(
            "patchcore", kit::format("the image score is {!r} for product {!r}, not a finite number; check the frame "
                                     "(camera, lighting, region) or teach the product again",
                                     score, model_state.attr("product_id")));
    }
    if (!finite(threshold)) {
        return result_cls.attr("error")(
            "patchcore", kit::format("the stored threshold is {!r} for product {!r}, not a finite number; teach the "
                                     "product again or recalibrate its threshold",
                                     threshold, model_state.attr("product_id")));
    }

    py::object verdicts = own("Verdict");
    bool ng = kit::compare(score, Py_GT, threshold);
    py::object overlay = py::none();
    if (py::bool_(with_overlay)) overlay = own("heatfield").attr("render_overlay")(image, map, threshold);

    py::dict details;
    bool zero = kit::equal(threshold, py::int_(0));
    details["ratio_over_threshold"] = zero ? py::object(py::none()) : host_round(score / threshold, 3);
    details["bank_size"] = py::int_(py::tuple(bank.attr("shape"))[0]);
    details["backbone"] = item(effective, "model_name");
    return result_cls(py::arg("verdict") = verdicts.attr(ng ? "NG" : "OK"), py::arg("score") = host_round(score, 4),
                      py::arg("threshold") = host_round(threshold, 4), py::arg("module") = self.attr("name"),
                      py::arg("details") = details, py::arg("overlay") = overlay);
}

// Loads the backbone the entry's teach and runs use, so that a file missing
// or not loadable is named (under model_name) before either begins.
void check_ready(py::object self, py::object settings) {
    py::object name = item(settings, "model_name");
    py::object backbone = kit::import("oxbel.inspection.modules.patchcore.backbone");
    py::cpp_function load([name] { return own("get_extractor")(name); });
    kit::call("oxbel.inspection.base", "load_model", load, "model_name", backbone.attr("_MODULE"),
              backbone.attr("onnx_filename")(name), backbone.attr("BackboneError"));
}

}  // namespace

PYBIND11_MODULE(inspector, m) {
    m.doc() = "The PatchCore inspection module: teach, threshold calibration and inspection.";
    py::object base = kit::import("oxbel.inspection.base");
    m.attr("BaseInspector") = base.attr("BaseInspector");
    m.attr("ModelState") = base.attr("ModelState");
    m.attr("register") = kit::attr("oxbel.inspection.registry", "register");
    py::object common = kit::import("oxbel.schemas.common");
    m.attr("InspectionResult") = common.attr("InspectionResult");
    m.attr("Verdict") = common.attr("Verdict");
    m.attr("validate_image") = kit::attr("oxbel.utils.imaging", "validate_image");
    m.attr("heatfield") = kit::import("oxbel.inspection.modules.anomaly.heatfield");
    m.attr("detector") = kit::import("oxbel.inspection.modules.patchcore.detector");
    m.attr("get_extractor") = kit::attr("oxbel.inspection.modules.patchcore.backbone", "get_extractor");
    m.attr("PatchPatchvault") = kit::attr("oxbel.inspection.modules.patchcore.patchvault", "PatchPatchvault");
    m.attr("np") = kit::import("numpy");

    py::dict defaults;
    defaults["model_name"] = "facebook/dinov2-small";
    defaults["img_size"] = 224;
    py::list layers;
    layers.append(-1);
    defaults["layers"] = layers;
    defaults["neighborhood"] = 3;
    defaults["coreset_ratio"] = 0.25;
    defaults["coreset_max"] = 8000;
    defaults["top_k"] = 3;
    defaults["sigma"] = 3.0;
    m.attr("_DEFAULTS") = defaults;

    // What a chain entry may give, checked where a product comes in; the
    // bounds keep each value one the extractor and the bank can work with.
    py::object setting = kit::attr("oxbel.inspection.settings", "Setting");
    auto with_default = [&](const char* key, const char* kind, const char* help) {
        return setting(kind, defaults[key], py::arg("help") = help);
    };
    py::dict settings;
    settings["model_name"] = with_default("model_name", "text",
                                          "the feature model (DINOv2) whose patch features are compared");
    settings["img_size"] = setting("int", defaults["img_size"], py::arg("low") = 14, py::arg("high") = 1024,
                                   py::arg("help") = "pixels: the side of the square the region is scaled to for "
                                                     "the feature model");
    settings["layers"] = with_default("layers", "ints",
                                      "the feature model's layers whose features are taken (-1: the last)");
    settings["neighborhood"] = setting("int", defaults["neighborhood"], py::arg("low") = 0,
                                       py::arg("help") = "patches: each feature is averaged over a square of this "
                                                         "side around it (0 or 1: not averaged)");
    settings["coreset_ratio"] = setting("number", defaults["coreset_ratio"], py::arg("above") = 0,
                                        py::arg("high") = 1,
                                        py::arg("help") = "the share of the good parts' patches kept in the memory "
                                                          "bank");
    // The bank's bound is also the bound of what an imported state may hold
    // (rows of at most the widest feature): without a high, a package could
    // raise it with its definition and bring a bank of any size.
    settings["coreset_max"] = setting("int", defaults["coreset_max"], py::arg("low") = 1,
                                      py::arg("high") = MOST_BANK_ROWS,
                                      py::arg("help") = "the most patches the memory bank keeps");
    settings["top_k"] = setting("int", defaults["top_k"], py::arg("low") = 1,
                                py::arg("help") = "the image score is the mean of this many highest patch scores");
    settings["sigma"] = setting("number", defaults["sigma"], py::arg("low") = 0,
                                py::arg("help") = "the teach margin: the threshold is mean + sigma x standard "
                                                  "deviation of the good parts' scores, never below the largest "
                                                  "of them");

    kit::PyClass cls(m, "PatchCoreInspector", {m.attr("BaseInspector")},
                     "PatchCore on DINOv2 patch features: a coreset memory bank of good patches, nearest-neighbour "
                     "patch scores, NG when the image score is strictly above the threshold.");
    cls.setattr("name", py::str("patchcore"));
    cls.setattr("SETTINGS", settings);
    cls.def("_cfg", &cfg, py::arg("config"), py::arg("state_params") = py::none());
    cls.def("_extract_all", &extract_all, py::arg("images"), py::arg("cfg"));
    cls.def("check_ready", &check_ready, py::arg("settings"));
    cls.def("teach", &teach, py::arg("images"), py::arg("config"));
    cls.def("_loo_scores", &loo_scores, py::arg("feats"), py::arg("cfg"), py::arg("device"));
    cls.def("inspect", &inspect, py::arg("image"), py::arg("model_state"), py::kw_only(),
            py::arg("with_overlay") = true);
    cls.def("calibrate_threshold", &calibrate_threshold, py::arg("model_state"),
            py::arg("good_images"), py::arg("defect_images"));
    cls.def_classmethod("taught_otherwise", &taught_otherwise, py::arg("settings"), py::arg("params"));
    cls.def_classmethod("largest_arrays", &largest_arrays, py::arg("settings"));
    cls.def_classmethod("stored_types", &stored_types, py::arg("settings"));
    Inspector = cls.type();
    m.attr("PatchCoreInspector") = m.attr("register")(cls.type());
}
