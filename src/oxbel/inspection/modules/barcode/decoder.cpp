// Reading barcodes and 2-D codes: OpenCV's QR and barcode detectors, ZBar
// and libdmtx behind one call, selected by symbology group and merged
// without duplicates. Optional engines are probed once at load.
//
// Flags, bindings, constants and the engines are read from the module at
// every call, so a site script or a test can replace them.
#include "kit/kit.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <vector>

namespace {

const char* const MODULE_NAME = "oxbel.inspection.modules.barcode.decoder";
PyObject* DecodedCode = nullptr;

const kit::Own own(MODULE_NAME);
bool flag(const char* name) { return py::bool_(own(name)); }

py::object code(py::object text, py::object symbology, const char* backend, py::object points) {
    return py::reinterpret_borrow<py::object>(DecodedCode)(text, symbology, backend, points);
}

template <class F>
void engine_guard(const char* message, F&& fn) {
    kit::catching(std::forward<F>(fn), [&](py::error_already_set& error) {
        own("_log").attr("debug")(message, kit::exception_of(error));
    });
}

// seq[i] when seq is not None and i < len(seq), else None.
py::object item_or_none(py::handle seq, py::ssize_t i) {
    if (seq.is_none() || i >= py::len(seq)) return py::none();
    return py::reinterpret_borrow<py::object>(seq)[py::int_(i)];
}

// The bytes' text: UTF-8 with replacement, or str() of the data when that fails.
py::object data_text(py::object data) {
    py::object text;
    kit::catching([&] { text = data.attr("decode")("utf-8", "replace"); },
                  [&](py::error_already_set&) { text = py::str(data); });
    return text;
}

// ----------------------------------------------------------- front Part

py::list available_backends() {
    py::list names;
    if (flag("_HAS_CV2_QR")) names.append("opencv-qr");
    if (flag("_HAS_CV2_BARCODE")) names.append("opencv-barcode");
    if (flag("_HAS_PYZBAR")) names.append("pyzbar");
    if (flag("_HAS_PYDMTX")) names.append("pylibdmtx");
    return names;
}

py::object groups() { return own("_GROUPS"); }

py::object normalize_groups(py::object values) {
    if (!py::bool_(values)) return py::none();
    py::set chosen;
    for (py::handle item : values) {
        py::object text = py::str(item).attr("strip")();
        if (py::bool_(text)) chosen.add(text.attr("lower")());
    }
    py::object all = own("_GROUPS");
    py::set kept;
    for (py::handle token : all) {
        if (kit::contains(chosen, token)) kept.add(token);
    }
    if (py::len(kept) == 0 || py::len(kept) == py::len(all)) return py::none();
    return std::move(kept);
}

py::str group_of(py::object symbology) {
    py::object text = py::bool_(symbology) ? symbology : py::str("");
    py::object upper = text.attr("upper")();
    auto has = [&](const char* part) { return kit::contains(upper, part); };
    if (has("QR")) return py::str("qr");
    if (has("DATA") || has("DMTX") || has("MATRIX")) return py::str("datamatrix");
    return py::str("1d");
}

py::object to_points(py::object arr) {
    if (arr.is_none()) return py::none();
    py::object result = py::none();
    kit::catching(
        [&] {
            py::object numpy = kit::import("numpy");
            auto pts = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(
                numpy.attr("asarray")(arr, py::arg("dtype") = numpy.attr("float32")).attr("reshape")(-1, 2));
            if (!pts) throw py::error_already_set();
            auto p = pts.unchecked<2>();
            py::list rows;
            for (py::ssize_t i = 0; i < pts.shape(0); ++i) {
                py::list row;
                for (int j = 0; j < 2; ++j) {
                    // round(): halves to the even integer; NaN and inf raise as int() does.
                    PyObject* whole = PyLong_FromDouble(std::nearbyint(static_cast<double>(p(i, j))));
                    if (!whole) throw py::error_already_set();
                    row.append(py::reinterpret_steal<py::object>(whole));
                }
                rows.append(row);
            }
            result = rows;
        },
        [&](py::error_already_set&) { result = py::none(); });
    return result;
}

// The symbology with case and punctuation dropped: "QR_CODE" from OpenCV
// and "QRCODE" from ZBar name one code, as do "EAN_13" and "EAN13".
py::object symbology_kind(py::handle symbology) {
    py::str upper = py::str(symbology).attr("upper")();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(upper.ptr());
    const int kind = PyUnicode_KIND(upper.ptr());
    const void* data = PyUnicode_DATA(upper.ptr());
    std::vector<Py_UCS4> kept;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (Py_UNICODE_ISALNUM(ch)) kept.push_back(ch);
    }
    PyObject* text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// The box around a code's outline, or nothing when the engine gave none
// that can be read.
struct Box {
    double x0, y0, x1, y1;
};

std::optional<Box> box_of(py::handle points) {
    std::optional<Box> box;
    if (points.is_none()) return box;
    kit::catching(
        [&] {
            for (py::handle point : points) {
                py::object xy[2];
                kit::unpack(point, 2, xy);
                const double x = kit::to_float(xy[0]), y = kit::to_float(xy[1]);
                if (!box) box = Box{x, y, x, y};
                box->x0 = std::min(box->x0, x), box->x1 = std::max(box->x1, x);
                box->y0 = std::min(box->y0, y), box->y1 = std::max(box->y1, y);
            }
        },
        [&](py::error_already_set&) { box.reset(); });
    return box;
}

// One code read twice: the middle of one outline lies within the other's
// box. Two codes side by side never meet so, since each keeps its quiet zone
// around it; an outline along one scan line (ZBar's for a 1-D code) still
// lies within the box another engine gives.
bool one_place(const Box& a, const Box& b) {
    auto middle_in = [](const Box& of, const Box& in) {
        const double x = (of.x0 + of.x1) / 2, y = (of.y0 + of.y1) / 2;
        return in.x0 <= x && x <= in.x1 && in.y0 <= y && y <= in.y1;
    };
    return middle_in(a, b) || middle_in(b, a);
}

py::list decode(py::object image, py::object groups_arg) {
    py::object sel = own("normalize_groups")(groups_arg);
    auto want = [&](const char* token) { return sel.is_none() || kit::contains(sel, token); };
    py::list codes;
    auto run = [&](const char* engine) {
        for (py::handle c : own(engine)(image)) codes.append(c);
    };
    if (flag("_HAS_CV2_QR") && want("qr")) run("_decode_cv2_qr");
    if (flag("_HAS_CV2_BARCODE") && want("1d")) run("_decode_cv2_barcode");
    if (flag("_HAS_PYZBAR") && (want("qr") || want("1d"))) run("_decode_pyzbar");
    if (flag("_HAS_PYDMTX") && want("datamatrix")) run("_decode_pylibdmtx");

    py::list kept;
    struct Seen {
        py::object key;
        std::optional<Box> box;
    };
    std::vector<Seen> seen;
    py::object group_of_fn = own("_group_of");
    for (py::handle c : codes) {
        py::object symbology = c.attr("symbology");
        if (!sel.is_none() && !kit::contains(sel, group_of_fn(symbology))) continue;
        // One code read by two engines is one code; one payload in two
        // symbologies is two codes, and so are two labels of one text at two
        // places. A code without an outline is taken for the one of its text.
        py::object key = py::make_tuple(c.attr("text"), symbology_kind(symbology));
        std::optional<Box> box = box_of(c.attr("points"));
        bool again = false;
        for (const Seen& other : seen) {
            if (key.equal(other.key) && (!box || !other.box || one_place(*box, *other.box))) {
                again = true;
                break;
            }
        }
        if (again) continue;
        seen.push_back({key, box});
        kept.append(c);
    }
    return kept;
}

// -------------------------------------------------------------- engines

py::list decode_cv2_qr(py::object image) {
    py::list out;
    engine_guard("opencv-qr 디코드 예외: %s", [&] {
        py::object detector = kit::import("cv2").attr("QRCodeDetector")();
        py::object parts[4];
        kit::unpack(detector.attr("detectAndDecodeMulti")(image), 4, parts);
        py::object ok = parts[0], texts = parts[1], corners = parts[2];
        if (py::bool_(ok) && !texts.is_none()) {
            py::ssize_t i = 0;
            for (py::handle item : texts) {
                py::ssize_t at = i++;
                py::object text = py::reinterpret_borrow<py::object>(item);
                if (!py::bool_(text)) continue;
                py::object pts = item_or_none(corners, at);
                out.append(code(text, py::str("QR_CODE"), "opencv-qr", own("_to_points")(pts)));
            }
        }
        if (py::len(out) > 0) return;
        // The search for several codes misses a single clean code that the
        // search for one reads (small modules, a code near the picture's edge).
        py::object single[3];
        kit::unpack(detector.attr("detectAndDecode")(image), 3, single);
        py::object text = single[0];
        if (!py::bool_(text)) return;
        out.append(code(text, py::str("QR_CODE"), "opencv-qr", own("_to_points")(item_or_none(single[1], 0))));
    });
    return out;
}

py::list decode_cv2_barcode(py::object image) {
    py::list out;
    engine_guard("opencv-barcode 디코드 예외: %s", [&] {
        py::object detector = kit::import("cv2").attr("barcode").attr("BarcodeDetector")();
        // (ok, infos, types, points); detectAndDecodeMulti of OpenCV 5
        // returns the corners third and would lose them.
        py::object parts[4];
        kit::unpack(detector.attr("detectAndDecodeWithType")(image), 4, parts);
        py::object ok = parts[0], infos = parts[1], types = parts[2], corners = parts[3];
        if (!py::bool_(ok) || infos.is_none()) return;
        py::ssize_t i = 0;
        for (py::handle item : infos) {
            py::ssize_t at = i++;
            py::object text = py::reinterpret_borrow<py::object>(item);
            if (!py::bool_(text)) continue;
            py::object kind = item_or_none(types, at);
            py::object sym = kind.is_none() ? py::object(py::str("BARCODE")) : py::object(py::str(kind));
            if (!py::bool_(sym)) sym = py::str("BARCODE");
            py::object pts = item_or_none(corners, at);
            out.append(code(text, sym, "opencv-barcode",
                            own("_to_points")(pts)));
        }
    });
    return out;
}

// ZBar's polygon as [x, y] pairs, or None when it has none.
py::object polygon_points(py::object polygon) {
    if (polygon.is_none() || !py::bool_(polygon)) return py::none();
    py::list pairs;
    for (py::handle p : polygon) {
        py::list pair;
        pair.append(py::int_(p.attr("x")));
        pair.append(py::int_(p.attr("y")));
        pairs.append(pair);
    }
    return std::move(pairs);
}

// `with manager as value: body(value)`.
template <class F>
void with(py::object manager, F&& body) {
    py::object value = manager.attr("__enter__")();
    kit::catching([&] { body(value); },
                  [&](py::error_already_set& error) {
                      kit::quietly([&] { manager.attr("__exit__")(py::none(), py::none(), py::none()); });
                      throw error;
                  });
    manager.attr("__exit__")(py::none(), py::none(), py::none());
}

// ZBar turns the bytes of a QR code into text by a guess among UTF-8,
// Shift-JIS and Big5, and takes UTF-8 of most accented letters and of
// Japanese for one of the others ("Straße" reads "Straﾃ歹"). Its binary mode
// gives the bytes as the code holds them: [(points, bytes)] of the QR codes
// it reads so, the scan of pyzbar's decode with that one setting more. Empty
// where the binding or the library has no such mode.
py::list zbar_qr_bytes(py::object image) {
    py::list out;
    py::object zbar = own("_pyzbar");
    py::object ctypes = kit::import("ctypes");
    py::object symbol = ctypes.attr("c_int")(), setting = ctypes.attr("c_int")(), value = ctypes.attr("c_int")();
    py::object byref = ctypes.attr("byref");
    py::object parse = kit::attr("pyzbar.wrapper", "zbar_parse_config");
    if (kit::to_int(parse(py::bytes("qrcode.binary"), byref(symbol), byref(setting), byref(value))) != 0) return out;
    py::object pixels[3];
    kit::unpack(zbar.attr("_pixel_data")(image), 3, pixels);
    with(zbar.attr("_image_scanner")(), [&](py::object scanner) {
        zbar.attr("zbar_image_scanner_set_config")(scanner, symbol.attr("value"), setting.attr("value"),
                                                   value.attr("value"));
        with(zbar.attr("_image")(), [&](py::object picture) {
            zbar.attr("zbar_image_set_format")(picture, zbar.attr("_FOURCC")[py::str("L800")]);
            zbar.attr("zbar_image_set_size")(picture, pixels[1], pixels[2]);
            zbar.attr("zbar_image_set_data")(picture, ctypes.attr("cast")(pixels[0], ctypes.attr("c_void_p")),
                                             py::len(pixels[0]), py::none());
            if (kit::to_int(zbar.attr("zbar_scan_image")(scanner, picture)) < 0) return;
            for (py::handle r : zbar.attr("_decode_symbols")(zbar.attr("_symbols_for_image")(picture))) {
                if (py::str(r.attr("type")).equal(py::str("QRCODE")))
                    out.append(py::make_tuple(polygon_points(r.attr("polygon")), r.attr("data")));
            }
        });
    });
    return out;
}

// A QR code's text that ZBar may have guessed wrong: bytes beyond ASCII.
bool guessed(py::handle result) {
    py::object data = result.attr("data");
    return (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) && !py::bool_(data.attr("isascii")()) &&
           py::str(result.attr("type")).equal(py::str("QRCODE"));
}

py::list decode_pyzbar(py::object image) {
    py::list out;
    engine_guard("pyzbar 디코드 예외: %s", [&] {
        py::object results = own("_pyzbar").attr("decode")(image);
        std::optional<py::list> held;  // the QR codes' own bytes, read once where needed
        for (py::handle r : results) {
            py::object text = data_text(r.attr("data"));
            py::object points = polygon_points(r.attr("polygon"));
            if (guessed(r)) {
                if (!held) {
                    held = py::list();
                    kit::catching([&] { held = py::list(own("_zbar_qr_bytes")(image)); },
                                  [&](py::error_already_set& error) {
                                      own("_log").attr("debug")("pyzbar binary read: %s", kit::exception_of(error));
                                  });
                }
                // The code's bytes where they are UTF-8; ZBar's guess where
                // they are not (a code in Shift-JIS, its kanji mode).
                for (py::handle pair : *held) {
                    py::object bytes = pair[py::int_(1)];
                    if (!py::object(pair[py::int_(0)]).equal(points)) continue;
                    kit::quietly([&] { text = bytes.attr("decode")("utf-8"); });
                    break;
                }
            }
            out.append(code(text, py::str(r.attr("type")), "pyzbar", points));
        }
    });
    return out;
}

py::list decode_pylibdmtx(py::object image) {
    py::list out;
    engine_guard("pylibdmtx 디코드 예외: %s", [&] {
        py::object shape = image.attr("shape");
        py::object height = shape[py::int_(0)];
        py::object long_side = kit::attr("builtins", "max")(height, shape[py::int_(1)]);
        py::object steps = kit::floordiv(long_side, own("_DMTX_SHRINK_LONG_SIDE"));
        py::object shrink = kit::attr("builtins", "max")(py::int_(1), steps);
        py::object results = own("_pydmtx").attr("decode")(
            image, py::arg("timeout") = own("_DMTX_TIMEOUT_MS"), py::arg("shrink") = shrink);
        py::object min = kit::attr("builtins", "min"), max = kit::attr("builtins", "max");
        for (py::handle r : results) {
            py::object text = data_text(r.attr("data"));
            py::object rect = kit::attr_or(r, "rect", py::none());
            py::object points = py::none();
            if (!rect.is_none()) {
                // libdmtx reports the rectangle in pixels of the image it
                // was given (pylibdmtx has scaled it by shrink already),
                // counting y upward from the bottom edge; width and height
                // are negative for a rotated symbol.
                py::object left = rect.attr("left"), top = rect.attr("top");
                py::object right = left + rect.attr("width"), far = top + rect.attr("height");
                py::object x0 = min(left, right), x1 = max(left, right);
                py::object y_top = height - max(top, far), y_bottom = height - min(top, far);
                points = py::cast(std::vector<py::list>{py::cast(std::vector<py::object>{x0, y_top}),
                                                        py::cast(std::vector<py::object>{x1, y_top}),
                                                        py::cast(std::vector<py::object>{x1, y_bottom}),
                                                        py::cast(std::vector<py::object>{x0, y_bottom})});
            }
            out.append(code(text, py::str("DATA_MATRIX"), "pylibdmtx", points));
        }
    });
    return out;
}

// ------------------------------------------------------------- probes

void probe_binding(py::module_& m, const char* package, const char* flag_name, const char* bound) {
    py::object binding = py::none();
    kit::catching([&] { binding = kit::import(package); }, [&](py::error_already_set&) { binding = py::none(); });
    m.attr(bound) = binding;
    m.attr(flag_name) = py::bool_(!binding.is_none());
}

}  // namespace

PYBIND11_MODULE(decoder, m) {
    m.doc() = "Barcodes and 2-D codes read by OpenCV, ZBar and libdmtx, by symbology group, without duplicates.";
    py::object cv = kit::import("cv2");
    kit::import("numpy");
    m.attr("_log") = kit::attr("logging", "getLogger")("oxbel.barcode");
    DecodedCode = kit::make_dataclass(m, "DecodedCode",
                                      {kit::field("text", kit::attr("builtins", "str")),
                                       kit::field("symbology", kit::attr("builtins", "str"), py::str("UNKNOWN")),
                                       kit::field("backend", kit::attr("builtins", "str"), py::str("")),
                                       kit::field("points", kit::attr("builtins", "object"), py::none())})
                      .release()
                      .ptr();
    py::setattr(DecodedCode, "__doc__", py::str("One decoded code; points as [x, y] pairs in pixels of the image."));

    m.attr("_HAS_CV2_QR") = py::bool_(py::hasattr(cv, "QRCodeDetector"));
    bool barcode = py::hasattr(cv, "barcode") && py::hasattr(cv.attr("barcode"), "BarcodeDetector") &&
                   py::hasattr(cv.attr("barcode").attr("BarcodeDetector"), "detectAndDecodeWithType");
    m.attr("_HAS_CV2_BARCODE") = py::bool_(barcode);
    probe_binding(m, "pyzbar.pyzbar", "_HAS_PYZBAR", "_pyzbar");
    probe_binding(m, "pylibdmtx.pylibdmtx", "_HAS_PYDMTX", "_pydmtx");
    m.attr("_DMTX_TIMEOUT_MS") = py::int_(300);
    m.attr("_DMTX_SHRINK_LONG_SIDE") = py::int_(1000);
    m.attr("_GROUPS") = py::make_tuple("qr", "1d", "datamatrix");

    kit::def(m, "available_backends", &available_backends, "The code engines present, in a fixed order.");
    kit::def(m, "groups", &groups, "The symbology groups a caller may select.");
    kit::def(m, "normalize_groups", &normalize_groups, py::arg("values"),
             "The selected groups as a set, or None for no restriction.");
    kit::def(m, "_group_of", &group_of, py::arg("symbology"), "'qr', 'datamatrix' or '1d' for a symbology name.");
    kit::def(m, "decode", &decode, py::arg("image"), py::arg("groups") = py::none(),
             "The codes the engines read in the image, filtered by group, each once.");
    kit::def(m, "_to_points", &to_points, py::arg("arr"), "[x, y] integer pairs (halves to even), or None.");
    kit::def(m, "_decode_cv2_qr", &decode_cv2_qr, py::arg("image"), "QR codes read by OpenCV.");
    kit::def(m, "_decode_cv2_barcode", &decode_cv2_barcode, py::arg("image"), "1-D codes read by OpenCV.");
    kit::def(m, "_decode_pyzbar", &decode_pyzbar, py::arg("image"), "1-D and QR codes read by ZBar.");
    kit::def(m, "_decode_pylibdmtx", &decode_pylibdmtx, py::arg("image"), "DataMatrix codes read by libdmtx.");
    kit::def(m, "_zbar_qr_bytes", &zbar_qr_bytes, py::arg("image"),
             "[(points, bytes)] of the QR codes ZBar reads, their bytes as the codes hold them; empty where the "
             "binding has no binary mode.");
}
