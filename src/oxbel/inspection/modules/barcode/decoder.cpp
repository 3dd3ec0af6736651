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

// ------------------------------------------------------- a QR code's text

// `data.decode(codec)` into `text`; false where the bytes are not of it.
bool decodes(py::handle data, const char* codec, py::object& text) {
    bool ok = true;
    kit::catching([&] { text = data.attr("decode")(codec); }, [&](py::error_already_set&) { ok = false; });
    return ok;
}

bool holds(py::handle text, Py_UCS4 low, Py_UCS4 high) {
    PyObject* t = text.ptr();
    const int kind = PyUnicode_KIND(t);
    const void* chars = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(t); i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, chars, i);
        if (low <= ch && ch <= high) return true;
    }
    return false;
}

// C1 controls: no text in ISO-8859-1 holds them, while the Shift-JIS of
// every kana and of most kanji begins with such a byte.
bool holds_c1(py::handle text) { return holds(text, 0x80, 0x9F); }

// Shift-JIS as Japanese printers write it (cp932: with the NEC and IBM
// characters), except where cp932 maps a stray byte to a C1 control or to
// private use.
bool shift_jis(py::handle data, py::object& text) {
    py::object read;
    if (!decodes(data, "cp932", read) || holds_c1(read) || holds(read, 0xE000, 0xF8FF)) return false;
    text = read;
    return true;
}

// The text of a code's bytes where no ECI said how to read them (what an
// ECI named reaches here as UTF-8 already): UTF-8 where they are UTF-8, else
// ISO-8859-1, the default of QR codes and of DataMatrix, where that reading
// is Latin-1 text; bytes it would read as C1 controls are Shift-JIS where
// they are such (the default of the QR standard's first edition, which
// Japanese printers still write). Kanji mode is Shift-JIS by definition.
py::object code_text(py::object data, bool kanji) {
    py::object text;
    if (kanji && shift_jis(data, text)) return text;
    if (decodes(data, "utf-8", text)) return text;
    py::object latin = data.attr("decode")("latin-1");
    if (!holds_c1(latin) || !shift_jis(data, text)) return latin;
    return text;
}

// The character sets of AIM's ECI table by Python's names for them. Big5,
// GB 2312 and EUC-KR as the code pages their printers write (each reads
// every text of the standard set the same); Shift-JIS by shift_jis.
// OpenCV reports a code without an ECI as ECI 0, so 0 (CP437 as GLI 0) is
// read as without one.
const std::pair<long long, const char*> ECI_CHARSETS[] = {
    {1, "latin-1"},     {2, "cp437"},       {3, "latin-1"},     {4, "iso8859-2"},   {5, "iso8859-3"},
    {6, "iso8859-4"},   {7, "iso8859-5"},   {8, "iso8859-6"},   {9, "iso8859-7"},   {10, "iso8859-8"},
    {11, "iso8859-9"},  {12, "iso8859-10"}, {13, "iso8859-11"}, {15, "iso8859-13"}, {16, "iso8859-14"},
    {17, "iso8859-15"}, {18, "iso8859-16"}, {21, "cp1250"},     {22, "cp1251"},     {23, "cp1252"},
    {24, "cp1256"},     {25, "utf-16-be"},  {26, "utf-8"},      {27, "ascii"},      {28, "cp950"},
    {29, "gb18030"},    {30, "cp949"},      {31, "gb18030"},    {32, "gb18030"},    {33, "utf-16-le"},
    {34, "utf-32-be"},  {35, "utf-32-le"},  {170, "ascii"}};
constexpr long long ECI_SHIFT_JIS = 20;

// Into `text`, a code's bytes read in the character set their ECI names;
// false where it names none that Python reads, or the bytes are not of it.
bool eci_text(py::handle data, long long eci, py::object& text) {
    if (eci == ECI_SHIFT_JIS) return shift_jis(data, text);
    for (const auto& [number, charset] : ECI_CHARSETS) {
        if (number == eci) return decodes(data, charset, text);
    }
    return false;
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

bool middle_in(const Box& of, const Box& in) {
    const double x = (of.x0 + of.x1) / 2, y = (of.y0 + of.y1) / 2;
    return in.x0 <= x && x <= in.x1 && in.y0 <= y && y <= in.y1;
}

double area(const Box& b) { return (b.x1 - b.x0) * (b.y1 - b.y0); }

// One code read twice: the middle of one outline lies within the other's
// box. Two codes side by side never meet so, since each keeps its quiet zone
// around it; an outline along one scan line (ZBar's for a 1-D code) still
// lies within the box another engine gives. Read as two texts (a QR code's
// bytes that OpenCV and ZBar read in two ways), the two boxes cover one
// place, overlapping by half of all they cover: a long outline that merely
// passes over another code is not that code.
bool one_place(const Box& a, const Box& b, bool same_text) {
    if (same_text) return middle_in(a, b) || middle_in(b, a);
    const Box both{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
    if (both.x0 >= both.x1 || both.y0 >= both.y1) return false;
    return 2 * area(both) >= area(a) + area(b) - area(both);
}

struct Seen {
    py::object group, key, backend;
    std::optional<Box> box;
};

// One code at one place is one code, whichever engines read it and however
// each read its text; one payload in two symbologies is two codes, and so are
// two labels of one text at two places. A code without an outline is taken
// for the one of its text.
bool same_code(const Seen& a, const Seen& b) {
    if (!a.group.equal(b.group)) return false;
    const bool same_text = a.key.equal(b.key);
    if (!a.box || !b.box) return same_text;
    return one_place(*a.box, *b.box, same_text);
}

// Engines' outlines of one label differ by a pixel or two.
constexpr double HELD_WITHIN = 4;

// Whether `outer`'s outline holds all of `inner`'s, 1-D codes that another
// engine read in other words: one label, which the engine with the outline
// around it misread (OpenCV's barcode reader reads a turned or blurred
// Code 128 label as an EAN at times, its box around the whole label, where
// ZBar read it along the bars), so the label's own reading stands. Two
// labels side by side never lie one within the other. A 2-D code's
// outlines are its corners, whichever engine read it: one place of two
// texts there is the first engine's reading (same_code).
bool holds(const Seen& outer, const Seen& inner) {
    if (!outer.box || !inner.box || !outer.group.equal(py::str("1d")) || !inner.group.equal(py::str("1d")) ||
        outer.key.equal(inner.key) || outer.backend.equal(inner.backend))
        return false;
    const Box &o = *outer.box, &i = *inner.box;
    return o.x0 - HELD_WITHIN <= i.x0 && i.x1 <= o.x1 + HELD_WITHIN && o.y0 - HELD_WITHIN <= i.y0 &&
           i.y1 <= o.y1 + HELD_WITHIN;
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
    std::vector<Seen> seen;
    py::object group_of_fn = own("_group_of");
    for (py::handle c : codes) {
        py::object symbology = c.attr("symbology");
        py::object group = group_of_fn(symbology);
        if (!sel.is_none() && !kit::contains(sel, group)) continue;
        Seen code{group, py::make_tuple(c.attr("text"), symbology_kind(symbology)), c.attr("backend"),
                  box_of(c.attr("points"))};
        if (std::any_of(seen.begin(), seen.end(), [&](const Seen& other) { return holds(code, other); }))
            continue;
        auto holder = std::find_if(seen.begin(), seen.end(), [&](const Seen& other) { return holds(other, code); });
        if (holder != seen.end()) {
            // in the holder's place: the first of the codes it holds
            const auto at = holder - seen.begin();
            *holder = code;
            kept[py::int_(at)] = c;
            continue;
        }
        if (std::any_of(seen.begin(), seen.end(), [&](const Seen& other) { return same_code(code, other); }))
            continue;
        seen.push_back(code);
        kept.append(c);
    }
    return kept;
}

// -------------------------------------------------------------- engines

// OpenCV's reading of the code at `index`: it gives the bytes of a code
// with an ECI as they are, with the ECI's number (that of Shift-JIS for
// Kanji mode), and those of a code without one as UTF-8, having read bytes
// that are no UTF-8 as ISO-8859-1; an OpenCV without the bytes calls gives
// that as text.
py::object cv2_qr_text(py::object detector, py::object read, py::ssize_t index) {
    py::object text = read;
    if (PyBytes_Check(read.ptr())) {
        long long eci = 0;
        kit::quietly([&] { eci = kit::to_int(detector.attr("getEncoding")(index)); });
        if (eci_text(read, eci, text)) return text;
        if (!decodes(read, "utf-8", text)) return code_text(read, false);
    }
    // Read as ISO-8859-1 into C1 controls: bytes that are no Latin-1 text.
    if (PyUnicode_KIND(text.ptr()) == PyUnicode_1BYTE_KIND && holds_c1(text))
        return code_text(text.attr("encode")("latin-1"), false);
    return text;
}

py::list decode_cv2_qr(py::object image) {
    py::list out;
    engine_guard("opencv-qr 디코드 예외: %s", [&] {
        py::object detector = kit::import("cv2").attr("QRCodeDetector")();
        const bool bytes = py::hasattr(detector, "detectAndDecodeBytesMulti");
        py::object parts[4];
        kit::unpack(detector.attr(bytes ? "detectAndDecodeBytesMulti" : "detectAndDecodeMulti")(image), 4, parts);
        py::object ok = parts[0], texts = parts[1], corners = parts[2];
        if (py::bool_(ok) && !texts.is_none()) {
            py::ssize_t i = 0;
            for (py::handle item : texts) {
                py::ssize_t at = i++;
                py::object read = py::reinterpret_borrow<py::object>(item);
                if (!py::bool_(read)) continue;
                py::object text = cv2_qr_text(detector, read, at);
                py::object pts = item_or_none(corners, at);
                out.append(code(text, py::str("QR_CODE"), "opencv-qr", own("_to_points")(pts)));
            }
        }
        if (py::len(out) > 0) return;
        // The search for several codes misses a single clean code that the
        // search for one reads (small modules, a code near the picture's edge).
        py::object single[3];
        kit::unpack(detector.attr(bytes ? "detectAndDecodeBytes" : "detectAndDecode")(image), 3, single);
        if (!py::bool_(single[0])) return;
        out.append(code(cv2_qr_text(detector, single[0], 0), py::str("QR_CODE"), "opencv-qr",
                        own("_to_points")(item_or_none(single[1], 0))));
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

bool is_qr(py::handle type) { return py::str(type).equal(py::str("QRCODE")); }

struct Point {
    long long x, y;
};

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

// ZBar's scan as pyzbar's decode makes it, with two things more: its binary
// mode, which gives a QR code's bytes as the code holds them (ZBar's text is
// its guess among Shift-JIS, Big5 and ISO-8859-1: "Straße" reads "Stra絽",
// its UTF-8 "Straﾃ歹"), and every place where ZBar read a symbol, which
// pyzbar folds into one outline (ZBar gives the labels of one text on one
// picture as one symbol). [(type, outline, data, places, orientation)]; the
// places of a QR code are left out. Empty where the binding or the library
// has no binary mode.
py::list zbar_symbols(py::object image) {
    py::list out;
    py::object zbar = own("_pyzbar");
    py::object ctypes = kit::import("ctypes");
    py::object symbol = ctypes.attr("c_int")(), setting = ctypes.attr("c_int")(), value = ctypes.attr("c_int")();
    py::object byref = ctypes.attr("byref");
    py::object wrapper = kit::import("pyzbar.wrapper");
    if (kit::to_int(wrapper.attr("zbar_parse_config")(py::bytes("qrcode.binary"), byref(symbol), byref(setting),
                                                       byref(value))) != 0)
        return out;
    py::object loc_size = wrapper.attr("zbar_symbol_get_loc_size"), loc_x = wrapper.attr("zbar_symbol_get_loc_x"),
               loc_y = wrapper.attr("zbar_symbol_get_loc_y");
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
            for (py::handle s : zbar.attr("_symbols_for_image")(picture)) {
                py::object r = zbar.attr("_decode_symbols")(py::make_tuple(s)).attr("__next__")();
                py::list places;
                if (!is_qr(r.attr("type"))) {
                    for (long long i = 0, n = kit::to_int(loc_size(s)); i < n; ++i)
                        places.append(py::make_tuple(loc_x(s, i), loc_y(s, i)));
                }
                out.append(py::make_tuple(r.attr("type"), polygon_points(r.attr("polygon")), r.attr("data"), places,
                                          r.attr("orientation")));
            }
        });
    });
    return out;
}

// The text of the bytes ZBar's binary read gave for the QR code at
// `outline`. ZBar reads the ECIs of ISO-8859, Shift-JIS and UTF-8, handing
// that text over as UTF-8, and gives the bytes of a code with another ECI
// (Big5, GB 18030, ...) as they are, as it does those of a code without one.
// OpenCV, asked to decode the code at ZBar's outline, tells which: where it
// reads the same bytes, it gives their ECI's number. ZBar's outline (pyzbar's
// hull of it) runs round the code the other way from OpenCV's corners, from a
// corner that depends on how the code is turned, so each corner is tried as
// the first.
py::object zbar_qr_text(py::object image, py::object outline, py::object data) {
    py::object text;
    if (decodes(data, "utf-8", text)) return text;
    bool named = false;
    kit::quietly([&] {
        py::object numpy = kit::import("numpy");
        py::object corners = numpy.attr("asarray")(outline, py::arg("dtype") = numpy.attr("float32"));
        if (!kit::equal(corners.attr("shape"), py::make_tuple(4, 2))) return;
        corners = corners[py::slice(py::none(), py::none(), py::int_(-1))];
        for (int first = 0; first < 4 && !named; ++first) {
            // a detector of its own each time: one that failed to decode keeps no ECI worth asking
            py::object detector = kit::import("cv2").attr("QRCodeDetector")();
            py::object turned = numpy.attr("roll")(corners, -first, py::arg("axis") = 0).attr("reshape")(1, 4, 2);
            py::object read = py::none();
            kit::quietly([&] { read = detector.attr("decodeBytes")(image, turned)[py::int_(0)]; });
            if (read.is_none() || !read.equal(data)) continue;
            named = eci_text(data, kit::to_int(detector.attr("getEncoding")(0)), text);
            break;
        }
    });
    return named ? text : code_text(data, false);
}

// ------------------------------------------- labels of one text in ZBar

struct Span {
    long long lo, hi;  // [lo, hi)
};

// The places of one 1-D symbol that ZBar read on several labels. A place is
// where ZBar finished reading the symbol along one scan line: an end of the
// label (an EAN also its middle), on every line across the bars. Labels side
// by side along the scan lines leave two ends each; labels one above the
// other leave a gap in the lines that read. A cut in a gap parts two labels
// where ZBar reads the symbol on each side of it on its own; a gap across the
// bars' run also opens where light or a smear stops the reading of one
// label, so such a cut needs a band between that does not carry the bars.
class Labels {
public:
    Labels(py::object image, py::object type, py::object data, bool along_x)
        : image_(image), type_(type), data_(data), along_x_(along_x) {}

    std::vector<std::vector<Point>> split(std::vector<Point> points) {
        auto [height, width] = kit::frame_size(image_);
        std::vector<std::vector<Point>> labels;
        split(std::move(points), along_x_ ? Span{0, width} : Span{0, height},
              along_x_ ? Span{0, height} : Span{0, width}, labels);
        return labels;
    }

private:
    // A label's ends lie apart along the scan lines; lines next to each other
    // read a pixel or two apart, more where the label is turned.
    static constexpr long long END_GAP = 4;
    // Lines that do not read, across the bars' run, before a gap is looked at.
    static constexpr long long LINE_GAP = 4;
    // Lines taken above and below a label's read lines into its crop.
    static constexpr long long PAD = 4;
    // The lines averaged into one look at the bars: grain averages out while
    // the blank between two labels still fills some.
    static constexpr long long BLOCK = 8;
    // The lines on each side of a band, from the last that read, that it is
    // compared with.
    static constexpr long long BESIDE = 16;
    // The correlation of the edges of lines of a band with those of the
    // label from which they carry its bars: the print of text between two
    // labels reaches 0.2, bars that glare left at a few grey levels 0.7.
    static constexpr double FOLLOWS = 0.33;

    long long along(const Point& p) const { return along_x_ ? p.x : p.y; }
    long long across(const Point& p) const { return along_x_ ? p.y : p.x; }

    // The midpoints of the gaps wider than `gap` between the sorted values
    // that `coordinate` gives, in order. Tried in this order, the first cut on
    // which both sides read lies before the second label: a cut through a
    // label leaves it whole on neither side, so the side before it reads only
    // where a label lies whole before the cut.
    template <class F>
    static std::vector<long long> cuts(const std::vector<Point>& points, F coordinate, long long gap) {
        std::vector<long long> values;
        for (const Point& p : points) values.push_back(coordinate(p));
        std::sort(values.begin(), values.end());
        std::vector<long long> out;
        for (size_t i = 1; i < values.size(); ++i) {
            if (values[i] - values[i - 1] > gap) out.push_back((values[i] + values[i - 1] + 1) / 2);
        }
        return out;
    }

    void split(std::vector<Point> points, Span along_span, Span across_span,
               std::vector<std::vector<Point>>& labels) {
        auto parted = [&](long long cut, bool across_cut, std::vector<Point>& first, std::vector<Point>& second) {
            for (const Point& p : points) ((across_cut ? across(p) : along(p)) < cut ? first : second).push_back(p);
        };
        // Labels side by side.
        for (long long cut : cuts(points, [&](const Point& p) { return along(p); }, END_GAP)) {
            std::vector<Point> first, second;
            parted(cut, false, first, second);
            if (!reads(Span{along_span.lo, cut}, lines_of(first, across_span)) ||
                !reads(Span{cut, along_span.hi}, lines_of(second, across_span)))
                continue;
            split(std::move(first), Span{along_span.lo, cut}, across_span, labels);
            split(std::move(second), Span{cut, along_span.hi}, across_span, labels);
            return;
        }
        // Labels one above the other.
        for (long long cut : cuts(points, [&](const Point& p) { return across(p); }, LINE_GAP)) {
            std::vector<Point> first, second;
            parted(cut, true, first, second);
            if (bars_run_through(first, second)) continue;
            if (!reads(along_span, lines_of(first, Span{across_span.lo, cut})) ||
                !reads(along_span, lines_of(second, Span{cut, across_span.hi})))
                continue;
            split(std::move(first), along_span, Span{across_span.lo, cut}, labels);
            split(std::move(second), along_span, Span{cut, across_span.hi}, labels);
            return;
        }
        labels.push_back(std::move(points));
    }

    // The scan lines that read a label, a few more each side, within `within`.
    Span lines_of(const std::vector<Point>& points, Span within) const {
        long long lo = across(points.front()), hi = lo;
        for (const Point& p : points) lo = std::min(lo, across(p)), hi = std::max(hi, across(p));
        return Span{std::max(within.lo, lo - PAD), std::min(within.hi, hi + PAD + 1)};
    }

    // ZBar reads the symbol in that part of the picture alone.
    bool reads(Span along_span, Span across_span) const {
        if (along_span.lo >= along_span.hi || across_span.lo >= across_span.hi) return false;
        py::object part = along_x_ ? kit::view(image_, along_span.lo, across_span.lo, along_span.hi, across_span.hi)
                                   : kit::view(image_, across_span.lo, along_span.lo, across_span.hi, along_span.hi);
        py::object only = py::none();
        kit::quietly([&] {
            py::list kinds;
            kinds.append(kit::attr("pyzbar.pyzbar", "ZBarSymbol")[type_]);
            only = kinds;
        });
        for (py::handle r : own("_pyzbar").attr("decode")(part, only)) {
            if (kit::equal(r.attr("type"), type_) && kit::equal(r.attr("data"), data_)) return true;
        }
        return false;
    }

    // Whether the band between two groups of read lines carries the bars of
    // the lines beside it all the way: the lines of the band, a few at a time
    // and averaged along the bars, follow the bars of the lines that read on
    // one side or the other where glare or a smear left them faint, in part of
    // a line or all of it, or grain kept ZBar from reading them; between two
    // labels, lines after lines are blank or hold a label's text, which
    // follow them nowhere. Where ZBar read the label at one end only, there
    // are no bars to compare: taken as one.
    bool bars_run_through(const std::vector<Point>& first, const std::vector<Point>& second) {
        long long end = across(first.front()), start = across(second.front());
        long long lo = along(first.front()), hi = lo;
        for (const Point& p : first) end = std::max(end, across(p));
        for (const Point& p : second) start = std::min(start, across(p));
        for (const auto* side : {&first, &second})
            for (const Point& p : *side) lo = std::min(lo, along(p)), hi = std::max(hi, along(p));
        if (hi - lo < 4 * BLOCK) return true;
        const double slant = slant_across(end, start, lo, hi);
        auto bars = [&](long long from, long long to) { return edges(along_bars(from, to, lo, hi, end, slant)); };
        const std::vector<double> above = bars(end - BESIDE + 1, end), below = bars(start, start + BESIDE - 1);
        int blank = 0;
        for (long long from = end + 1; from + BLOCK <= start; from += BLOCK) {
            const std::vector<double> block = bars(from, from + BLOCK - 1);
            blank = std::max(correlation(block, above), correlation(block, below)) < FOLLOWS ? blank + 1 : 0;
            if (blank == 2) return false;
        }
        return true;
    }

    // How far the bars move along the scan lines from one line to the next (a
    // turned label): the shift that best takes the bars just before the band
    // to those just after it, over the lines between.
    double slant_across(long long end, long long start, long long lo, long long hi) {
        const std::vector<double> before = edges(along_bars(end - BLOCK + 1, end, lo, hi, end, 0.0));
        const long long gap = start - end, reach = std::min(gap, (hi - lo) / 2);
        long long best_shift = 0;
        double best = -2;
        for (long long shift = -reach; shift <= reach; ++shift) {
            const double r = correlation(before, edges(along_bars(start, start + BLOCK - 1, lo + shift, hi + shift, start, 0.0)));
            if (r > best) best = r, best_shift = shift;
        }
        return static_cast<double>(best_shift) / static_cast<double>(gap);
    }

    // A profile's steps, each against the steps around it: the bars' edges
    // weigh alike where glare leaves them faint and where they are black.
    static std::vector<double> edges(const std::vector<double>& profile) {
        constexpr long long AROUND = 7;
        const long long n = static_cast<long long>(profile.size()) - 1;
        std::vector<double> steps(static_cast<size_t>(std::max(n, 0LL))), out(steps.size());
        for (long long i = 0; i < n; ++i) steps[i] = profile[i + 1] - profile[i];
        for (long long i = 0; i < n; ++i) {
            double energy = 0;
            const long long from = std::max(0LL, i - AROUND), to = std::min(n - 1, i + AROUND);
            for (long long j = from; j <= to; ++j) energy += steps[j] * steps[j];
            out[i] = steps[i] / (std::sqrt(energy / static_cast<double>(2 * AROUND + 1)) + 0.5);
        }
        return out;
    }

    // The grey of the first channel, which ZBar reads, at a place along a
    // scan line, both clamped into the picture.
    double grey(long long line, long long at) {
        if (!grey_) {
            py::object pixels = kit::attr("numpy", "asarray")(image_);
            if (py::len(pixels.attr("shape")) == 3) pixels = pixels[py::make_tuple(py::ellipsis(), 0)];
            grey_ = py::array_t<uint8_t, py::array::forcecast>::ensure(pixels);
            if (!grey_ || grey_->ndim() != 2) throw py::value_error("a picture of one or three channels");
        }
        const long long height = grey_->shape(0), width = grey_->shape(1);
        const long long y = std::clamp(along_x_ ? line : at, 0LL, height - 1);
        const long long x = std::clamp(along_x_ ? at : line, 0LL, width - 1);
        return grey_->data()[y * grey_->strides(0) + x * grey_->strides(1)];
    }

    // The mean grey of the lines `first`..`last` from `lo` to `hi` along the
    // bars: each line taken where the bars of line `at` lie, moved by `slant`
    // a line.
    std::vector<double> along_bars(long long first, long long last, long long lo, long long hi, long long at,
                                   double slant) {
        std::vector<double> sums(static_cast<size_t>(hi - lo + 1), 0.0);
        if (last < first) return sums;
        for (long long line = first; line <= last; ++line) {
            const long long shift = std::llround(slant * static_cast<double>(line - at));
            for (long long i = lo; i <= hi; ++i) sums[i - lo] += grey(line, i + shift);
        }
        for (double& v : sums) v /= static_cast<double>(last - first + 1);
        return sums;
    }

    // Pearson's correlation of two profiles of one length; 0 where either is
    // flat.
    static double correlation(const std::vector<double>& a, const std::vector<double>& b) {
        const size_t n = a.size();
        double ma = 0, mb = 0;
        for (size_t i = 0; i < n; ++i) ma += a[i], mb += b[i];
        ma /= static_cast<double>(std::max<size_t>(n, 1)), mb /= static_cast<double>(std::max<size_t>(n, 1));
        double ab = 0, aa = 0, bb = 0;
        for (size_t i = 0; i < n; ++i) {
            const double da = a[i] - ma, db = b[i] - mb;
            ab += da * db, aa += da * da, bb += db * db;
        }
        return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
    }

    py::object image_, type_, data_;
    bool along_x_;
    std::optional<py::array_t<uint8_t, py::array::forcecast>> grey_;
};

// The outlines of the labels of one 1-D symbol as ZBar gave it: its own where
// it was read on one label, else one made as pyzbar makes it for each.
// `scanned` is ZBar's scan of the part of the picture from `offset` on.
std::vector<py::object> label_outlines(py::object image, py::handle result, const py::list& scanned, Point offset) {
    py::object outline = polygon_points(result.attr("polygon"));
    for (py::handle symbol : scanned) {
        py::tuple s = py::reinterpret_borrow<py::tuple>(symbol);
        if (!kit::equal(s[0], result.attr("type")) || !kit::equal(s[2], result.attr("data"))) continue;
        std::vector<Point> points;
        for (py::handle xy : s[3]) {
            points.push_back(
                Point{kit::to_int(xy[py::int_(0)]) + offset.x, kit::to_int(xy[py::int_(1)]) + offset.y});
        }
        if (points.size() < 2) break;
        // ZBar reads a label turned by more than 45 degrees down its columns.
        const bool along_x = !kit::contains(py::make_tuple("LEFT", "RIGHT"), s[4]);
        auto labels = Labels(image, s[0], s[2], along_x).split(std::move(points));
        if (labels.size() < 2) break;
        std::vector<py::object> outlines;
        py::object hull = kit::attr("pyzbar.locations", "convex_hull");
        for (const auto& label : labels) {
            py::list xy;
            for (const Point& p : label) xy.append(py::make_tuple(p.x, p.y));
            outlines.push_back(polygon_points(hull(xy)));
        }
        return outlines;
    }
    return {outline};
}

// A QR code's text that ZBar may have guessed wrong: bytes beyond ASCII.
bool guessed(py::handle result) {
    py::object data = result.attr("data");
    return (PyBytes_Check(data.ptr()) || PyByteArray_Check(data.ptr())) && !py::bool_(data.attr("isascii")()) &&
           is_qr(result.attr("type"));
}

// The part of the picture on whose lines ZBar read 1-D symbols: the lines
// across their outlines, whole, each place of a symbol lying within its
// outline. Rows for labels read along rows, columns for those read down
// columns, the whole picture where there are both.
std::pair<py::object, Point> lines_of_1d(py::object image, const py::list& results) {
    auto [height, width] = kit::frame_size(image);
    long long x0 = width, y0 = height, x1 = 0, y1 = 0;
    bool rows = false, columns = false;
    for (py::handle r : results) {
        kit::quietly([&] {  // a result that cannot be read fails where it is turned into a record
            py::object outline = polygon_points(r.attr("polygon"));
            if (outline.is_none() || is_qr(r.attr("type"))) return;
            const bool down = kit::contains(py::make_tuple("LEFT", "RIGHT"), kit::attr_or(r, "orientation", py::none()));
            (down ? columns : rows) = true;
            for (py::handle xy : outline) {
                const long long x = kit::to_int(xy[py::int_(0)]), y = kit::to_int(xy[py::int_(1)]);
                x0 = std::min(x0, x), x1 = std::max(x1, x + 1), y0 = std::min(y0, y), y1 = std::max(y1, y + 1);
            }
        });
    }
    constexpr long long PAD = 4;
    x0 = columns && !rows ? std::max(0LL, x0 - PAD) : 0, x1 = columns && !rows ? std::min(width, x1 + PAD) : width;
    y0 = rows && !columns ? std::max(0LL, y0 - PAD) : 0, y1 = rows && !columns ? std::min(height, y1 + PAD) : height;
    return {kit::view(image, x0, y0, x1, y1), Point{x0, y0}};
}

py::list decode_pyzbar(py::object image) {
    py::list out;
    engine_guard("pyzbar 디코드 예외: %s", [&] {
        py::list results(own("_pyzbar").attr("decode")(image));
        // ZBar's own scans, made once where needed: of the whole picture for
        // the bytes of QR codes, of the lines of 1-D symbols for their places.
        auto scan = [&](py::object picture) {
            py::list symbols;
            kit::catching([&] { symbols = py::list(own("_zbar_symbols")(picture)); },
                          [&](py::error_already_set& error) {
                              own("_log").attr("debug")("pyzbar binary read: %s", kit::exception_of(error));
                          });
            return symbols;
        };
        std::optional<py::list> whole, lines;
        Point offset{0, 0};
        for (py::handle r : results) {
            py::object text = data_text(r.attr("data"));
            py::object points = polygon_points(r.attr("polygon"));
            py::object type = py::str(r.attr("type"));
            if (guessed(r)) {
                if (!whole) whole = scan(image);
                for (py::handle symbol : *whole) {
                    py::tuple s = py::reinterpret_borrow<py::tuple>(symbol);
                    if (!is_qr(s[0]) || !py::object(s[1]).equal(points)) continue;
                    text = own("_zbar_qr_text")(image, s[1], s[2]);
                    break;
                }
            }
            if (points.is_none() || is_qr(type)) {
                out.append(code(text, type, "pyzbar", points));
                continue;
            }
            // A failure here costs only the parting of labels: the symbol
            // stays one code with ZBar's outline.
            auto labels_failed = [&](py::error_already_set& error) {
                own("_log").attr("debug")("pyzbar labels: %s", kit::exception_of(error));
            };
            if (!lines) {
                lines = py::list();
                kit::catching([&] {
                    auto [part, at] = lines_of_1d(image, results);
                    lines = scan(part), offset = at;
                }, labels_failed);
            }
            std::vector<py::object> outlines{points};
            kit::catching([&] { outlines = label_outlines(image, r, *lines, offset); }, labels_failed);
            for (py::object outline : outlines) out.append(code(text, type, "pyzbar", outline));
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
            py::object data = r.attr("data");
            py::object text = PyBytes_Check(data.ptr()) ? code_text(data, false) : data_text(data);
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
    kit::def(m, "_zbar_qr_text", &zbar_qr_text, py::arg("image"), py::arg("outline"), py::arg("data"),
             "The text of the bytes ZBar's binary read gave for the QR code at outline.");
    kit::def(m, "_zbar_symbols", &zbar_symbols, py::arg("image"),
             "[(type, points, bytes, places, orientation)] of the symbols ZBar reads: a QR code's bytes as the code "
             "holds them, every place a 1-D symbol was read at; empty where the binding has no binary mode.");
}
