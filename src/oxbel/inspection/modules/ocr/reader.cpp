// Reading text: EasyOCR when it is installed, Tesseract otherwise, each
// probed once at load; without either a read gives an empty list so the
// rest of the line keeps running.
//
// Flags, engine handles and the module's own helpers are read from the
// module at every call, so a site script or a test can replace them.
#include "kit/kit.hpp"

#include "printpass.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

const char* const MODULE_NAME = "oxbel.inspection.modules.ocr.reader";

PyObject* OcrWord = nullptr;

const kit::Own own(MODULE_NAME);
bool flag(const char* name) { return py::bool_(own(name)); }

// Tesseract names its language data by ISO 639-2; the reader's codes are
// EasyOCR's. Codes not listed here reach Tesseract unchanged.
const std::pair<const char*, const char*> TESSERACT_LANGS[] = {
    {"en", "eng"}, {"ko", "kor"}, {"ja", "jpn"}, {"ch_sim", "chi_sim"}, {"ch_tra", "chi_tra"},
    {"de", "deu"}, {"fr", "fra"}, {"es", "spa"}, {"it", "ita"},        {"pt", "por"},
    {"ru", "rus"}, {"vi", "vie"}, {"th", "tha"}, {"ar", "ara"}};

py::object word(py::object text, py::object conf, py::object box, const char* backend) {
    return py::reinterpret_borrow<py::object>(OcrWord)(py::arg("text") = text, py::arg("conf") = conf,
                                                         py::arg("box") = box, py::arg("backend") = backend);
}

// Runs an engine under its guard: an ordinary error is logged at debug
// level with `message` and swallowed, so the words gathered so far return.
template <class F>
void engine_guard(const char* message, F&& fn) {
    kit::catching(std::forward<F>(fn), [&](py::error_already_set& error) {
        own("_log").attr("debug")(message, kit::exception_of(error));
    });
}

py::object stripped_text(py::object value) {
    // (value or "").strip()
    if (!py::bool_(value)) return py::str("");
    return py::reinterpret_borrow<py::object>(value).attr("strip")();
}

// ------------------------------------------------------------- front Part

py::list available_backends() {
    py::list names;
    if (flag("_HAS_EASYOCR")) names.append("easyocr");
    if (flag("_HAS_TESSERACT")) names.append("tesseract");
    return names;
}

bool has_backend() { return flag("_HAS_EASYOCR") || flag("_HAS_TESSERACT"); }

py::object norm_langs(py::object langs) {
    if (langs.is_none() || !py::bool_(langs)) return own("_DEFAULT_LANGS");
    py::list kept;
    for (py::handle entry : langs) {
        py::object text = py::str(entry).attr("strip")();
        if (py::bool_(text)) kept.append(text.attr("lower")());
    }
    if (py::len(kept) == 0) return own("_DEFAULT_LANGS");
    return py::tuple(kept);
}

py::tuple downscale(py::object image) {
    py::object shape = image.attr("shape");
    py::object h = shape[py::int_(0)], w = shape[py::int_(1)];
    py::object long_side = kit::attr("builtins", "max")(h, w);
    py::object cap = own("_MAX_LONG_SIDE");
    if (kit::compare(long_side, Py_LE, cap)) return py::make_tuple(image, 1.0);
    const double scale = kit::to_float(cap) / kit::to_float(long_side);
    py::object round = kit::attr("builtins", "round");
    py::object new_w = round(kit::to_float(w) * scale), new_h = round(kit::to_float(h) * scale);
    py::object cv = kit::import("cv2");
    py::object small = cv.attr("resize")(image, py::make_tuple(new_w, new_h),
                                         py::arg("interpolation") = cv.attr("INTER_AREA"));
    return py::make_tuple(small, scale);
}

py::str easyocr_model_dir() {
    py::object folder = kit::join(kit::call("oxbel.config", "weights_root"), "easyocr");
    folder.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    return py::str(folder);
}

py::object get_easy_reader(py::object langs) {
    py::object readers = own("_EASY_READERS");
    if (kit::contains(readers, langs)) return readers[langs];
    py::object folder = own("_easyocr_model_dir")();
    own("_log").attr("info")("loading easyocr Reader: langs=%s dir=%s (downloads once if missing)", langs,
                                     folder);
    bool gpu = false;
    kit::catching([&] { gpu = py::bool_(kit::import("torch").attr("cuda").attr("is_available")()); },
                  [&](py::error_already_set&) { gpu = false; });
    py::object reader = own("_easyocr").attr("Reader")(
        py::list(langs), py::arg("gpu") = gpu, py::arg("model_storage_directory") = folder,
        py::arg("download_enabled") = true);
    readers[langs] = reader;
    return readers[langs];
}

py::list read_words(py::object image, py::object langs, py::object min_conf, bool expects_text) {
    py::object tuple = own("_norm_langs")(langs);
    py::object words = py::list();
    if (flag("_HAS_EASYOCR")) {
        words = own("_read_easyocr")(image, tuple);
    } else if (flag("_HAS_TESSERACT")) {
        // Told only when set, so an engine function of two arguments a site put in its place still serves.
        words = expects_text ? own("_read_tesseract")(image, tuple, py::arg("expects_text") = true)
                             : own("_read_tesseract")(image, tuple);
    }
    py::float_ threshold(kit::to_float(min_conf));
    py::list kept;
    for (py::handle w : words) {
        if (kit::compare(w.attr("conf"), Py_GE, threshold)) kept.append(w);
    }
    return kept;
}

// Reading order. A printed line is followed from word to word: a word's
// neighbour is the nearest word to its right whose vertical span shares
// more than half the smaller height with its own, when that word takes it
// as its own nearest on the left. So a line that drifts across a tilted
// label by more than a word's height stays one line, where a rule of one
// height for the whole line split it. A word beside a stack of lines (a
// tall mark beside two small ones) is no neighbour of either, wherever each
// line starts: it makes a line of its own, so it cannot join one line and
// pull the next one in.
// Lines are read top to bottom where they stand over each other, compared
// where both are, and left to right where they stand side by side.
struct Placed {
    double left, right, top, bottom;
    py::ssize_t index;
    double middle() const { return (left + right) / 2; }
};

using printpass::one_level;
using printpass::Span;

Span span_of(const Placed& word) { return {word.top, word.bottom}; }
double height(Span a) { return a.bottom - a.top; }

// Whether `tall` spans the two lines of `a` and `b`: they stand on two levels
// and it is taller than either and reaches the middle of each.
bool spans_both(Span tall, Span a, Span b) {
    auto reaches = [&](Span s) {
        const double middle = (s.top + s.bottom) / 2;
        return height(tall) > height(s) && tall.top <= middle && middle <= tall.bottom;
    };
    return !one_level(a, b) && reaches(a) && reaches(b);
}

// Whether b stands to the right of a (ties in input order).
bool right_of(const Placed& a, const Placed& b) {
    return b.left > a.left || (b.left == a.left && b.index > a.index);
}

// The nearest word on one side of `at` on its level; none when there is
// none, or when `at` spans the nearest's line and another one on that side
// (however far along either starts).
std::ptrdiff_t neighbour(const std::vector<Placed>& words, std::size_t at, bool rightwards) {
    const Placed& word = words[at];
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i == at || !(rightwards ? right_of(word, words[i]) : right_of(words[i], word))) continue;
        if (one_level(span_of(word), span_of(words[i]))) found.push_back(i);
    }
    if (found.empty()) return -1;
    auto nearer = [&](std::size_t a, std::size_t b) {
        return rightwards ? right_of(words[a], words[b]) : right_of(words[b], words[a]);
    };
    const std::size_t nearest = *std::min_element(found.begin(), found.end(), nearer);
    for (std::size_t i : found) {
        if (spans_both(span_of(word), span_of(words[nearest]), span_of(words[i]))) return -1;
    }
    return static_cast<std::ptrdiff_t>(nearest);
}

using PrintedLine = std::vector<Placed>;

// Steeper than this, a line is no tilted line of a label that Tesseract
// reads, and the slope of two words is that of their heights.
constexpr double MOST_SLOPE = 0.2;

// The line's span at x: between two of its words, as far along from one
// to the other as x is; beyond its ends, its end word's, carried on along
// the line's slope (a word missed in a tilted line leaves a gap that the
// line's two pieces cross at one level).
Span span_at(const PrintedLine& line, double x) {
    const Placed &front = line.front(), &back = line.back();
    double slope = 0.0;
    if (back.middle() > front.middle()) {
        slope = (back.top + back.bottom - front.top - front.bottom) / 2 / (back.middle() - front.middle());
        slope = std::clamp(slope, -MOST_SLOPE, MOST_SLOPE);
    }
    auto carried = [&](const Placed& end) {
        const double rise = slope * (x - end.middle());
        return Span{end.top + rise, end.bottom + rise};
    };
    if (x <= front.middle()) return carried(front);
    for (std::size_t i = 1; i < line.size(); ++i) {
        const Placed &a = line[i - 1], &b = line[i];
        if (x > b.middle()) continue;
        const double along = b.middle() > a.middle() ? (x - a.middle()) / (b.middle() - a.middle()) : 0.0;
        return {a.top + along * (b.top - a.top), a.bottom + along * (b.bottom - a.bottom)};
    }
    return carried(back);
}

double line_right(const PrintedLine& line) {
    double right = line.front().right;
    for (const Placed& word : line) right = std::max(right, word.right);
    return right;
}

// Whether line p reads before line q.
bool reads_before(const PrintedLine& p, const PrintedLine& q) {
    const double p0 = p.front().left, p1 = line_right(p), q0 = q.front().left, q1 = line_right(q);
    const double from = std::max(p0, q0), to = std::min(p1, q1);
    Span a{}, b{};
    if (from < to) {  // one over the other: where both are
        a = span_at(p, (from + to) / 2), b = span_at(q, (from + to) / 2);
    } else {  // side by side: halfway between the ends that face each other
        const double gap = p1 <= q0 ? (p1 + q0) / 2 : (q1 + p0) / 2;
        a = span_at(p, gap), b = span_at(q, gap);
    }
    if (one_level(a, b)) return right_of(p.front(), q.front());
    return a.top + a.bottom < b.top + b.bottom;
}

std::vector<PrintedLine> printed_lines(const std::vector<Placed>& words) {
    const std::size_t n = words.size();
    std::vector<std::ptrdiff_t> next(n, -1);
    std::vector<bool> follows(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        const std::ptrdiff_t right = neighbour(words, i, true);
        if (right >= 0 && neighbour(words, static_cast<std::size_t>(right), false) == static_cast<std::ptrdiff_t>(i)) {
            next[i] = right;
            follows[static_cast<std::size_t>(right)] = true;
        }
    }
    std::vector<PrintedLine> lines;
    for (std::size_t i = 0; i < n; ++i) {
        if (follows[i]) continue;
        PrintedLine& line = lines.emplace_back();
        for (std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i); at >= 0; at = next[static_cast<std::size_t>(at)]) {
            line.push_back(words[static_cast<std::size_t>(at)]);
        }
    }
    // The lines in reading order: each time, of the lines no other line left
    // reads before, the highest. Where the comparisons go round in a circle
    // (lines of no clear order), the highest line left breaks it.
    const std::size_t m = lines.size();
    std::vector<std::vector<bool>> before(m, std::vector<bool>(m, false));
    std::vector<std::size_t> waiting(m, 0);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < m; ++j) {
            if (i != j && reads_before(lines[i], lines[j])) before[i][j] = true, ++waiting[j];
        }
    }
    auto higher = [&](std::size_t a, std::size_t b) {
        const Placed &x = lines[a].front(), &y = lines[b].front();
        const double cx = x.top + x.bottom, cy = y.top + y.bottom;
        return cx < cy || (cx == cy && right_of(x, y));
    };
    std::vector<bool> done(m, false);
    std::vector<PrintedLine> ordered;
    for (std::size_t round = 0; round < m; ++round) {
        std::ptrdiff_t pick = -1, fallback = -1;
        for (std::size_t i = 0; i < m; ++i) {
            if (done[i]) continue;
            if (fallback < 0 || higher(i, static_cast<std::size_t>(fallback))) {
                fallback = static_cast<std::ptrdiff_t>(i);
            }
            if (waiting[i] == 0 && (pick < 0 || higher(i, static_cast<std::size_t>(pick)))) {
                pick = static_cast<std::ptrdiff_t>(i);
            }
        }
        const std::size_t chosen = static_cast<std::size_t>(pick >= 0 ? pick : fallback);
        done[chosen] = true;
        for (std::size_t j = 0; j < m; ++j) {
            if (before[chosen][j] && !done[j]) --waiting[j];
        }
        ordered.push_back(std::move(lines[chosen]));
    }
    return ordered;
}

double box_number(py::handle box, int at) {
    const double value = kit::to_float(box[py::int_(at)]);
    if (!std::isfinite(value)) kit::raise(PyExc_ValueError, "a word's box {!r} holds a value that is no number", box);
    return value;
}

py::str join_text(py::object words) {
    if (words.is_none() || !py::bool_(words)) return py::str("");
    py::list items(words);
    py::list texts;
    std::vector<Placed> placed;
    const py::ssize_t n = py::len(items);
    // A word without a box has no place on the page: it leads, in input order.
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object box = items[i].attr("box");
        if (box.is_none() || !py::bool_(box)) {
            texts.append(items[i].attr("text"));
            continue;
        }
        const double left = box_number(box, 0), top = box_number(box, 1);
        const double width = std::max(box_number(box, 2), 0.0), height = std::max(box_number(box, 3), 1.0);
        placed.push_back({left, left + width, top, top + height, i});
    }
    std::vector<PrintedLine> lines;
    {
        // Every word is weighed against every other: a page of a few thousand
        // words takes a while, which other threads need not wait for.
        kit::GilRelease released;
        lines = printed_lines(placed);
    }
    for (const PrintedLine& line : lines) {
        for (const Placed& word : line) texts.append(items[word.index].attr("text"));
    }
    return py::str(" ").attr("join")(texts);
}

// ------------------------------------------------------------- engines

py::object bbox_to_xywh(py::object bbox, py::object scale) {
    py::object result = py::none();
    kit::catching(
        [&] {
            py::object numpy = kit::import("numpy");
            auto pts = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(
                numpy.attr("asarray")(bbox, py::arg("dtype") = numpy.attr("float32")).attr("reshape")(-1, 2));
            if (!pts) throw py::error_already_set();
            if (pts.shape(0) == 0) kit::raise(PyExc_ValueError, "empty polygon");
            auto p = pts.unchecked<2>();
            // NumPy's min and max: a NaN anywhere is the result, and the
            // box then fails to convert, as a point that is no number must.
            auto lower = [](float a, float b) { return std::isnan(a) || a <= b ? a : b; };
            auto upper = [](float a, float b) { return std::isnan(a) || a >= b ? a : b; };
            float x0 = p(0, 0), y0 = p(0, 1), x1 = x0, y1 = y0;
            for (py::ssize_t i = 1; i < pts.shape(0); ++i) {
                x0 = lower(x0, p(i, 0));
                x1 = upper(x1, p(i, 0));
                y0 = lower(y0, p(i, 1));
                y1 = upper(y1, p(i, 1));
            }
            py::object inv = py::float_(1.0) / py::float_(kit::to_float(scale));
            // A float32 times a Python float stays float32, as NumPy 2 computes it.
            const float k = static_cast<float>(kit::to_float(inv));
            py::list box;
            for (float v : {x0 * k, y0 * k, (x1 - x0) * k, (y1 - y0) * k}) {
                PyObject* whole = PyLong_FromDouble(static_cast<double>(v));
                if (!whole) throw py::error_already_set();
                box.append(py::reinterpret_steal<py::object>(whole));
            }
            result = box;
        },
        [&](py::error_already_set&) { result = py::none(); });
    return result;
}

py::list read_easyocr(py::object image, py::object langs) {
    py::list out;
    engine_guard("easyocr 인식 예외: %s", [&] {
        py::tuple pair = own("_downscale")(image);
        py::object small = pair[0], scale = pair[1];
        py::object reader = own("_get_easy_reader")(langs);
        py::object results = reader.attr("readtext")(small);
        for (py::handle result : results) {
            py::object parts[3];
            kit::unpack(result, 3, parts);
            py::object text = stripped_text(parts[1]);
            if (!py::bool_(text)) continue;
            py::object box = own("_bbox_to_xywh")(parts[0], scale);
            out.append(word(text, py::float_(kit::to_float(parts[2])), box, "easyocr"));
        }
    });
    return out;
}

// A reader code as Tesseract names it, or None when it is no plain name.
// Tesseract opens <tessdata>/<name>.traineddata, so a code must be a plain
// name.
py::object tesseract_name(py::handle code) {
    py::str text = py::str(code);
    std::string s = text.cast<std::string>();
    bool plain = !s.empty() && static_cast<unsigned char>(s[0]) < 0x80;
    for (char c : s) plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
    if (!plain) return py::none();
    for (const auto& [easy, tess] : TESSERACT_LANGS) {
        if (s == easy) return py::str(tess);
    }
    return text;
}

// The Tesseract language text: each code as Tesseract names it, joined by "+".
py::str tesseract_lang(py::object langs) {
    py::list names;
    for (py::handle code : langs) {
        py::object name = tesseract_name(code);
        if (name.is_none()) {
            kit::raise(PyExc_ValueError, "tesseract language code {!r} is not a plain name (letters, digits, _)", code);
        }
        names.append(name);
    }
    return py::str("+").attr("join")(names);
}

// Tesseract's page layout reads a label as it is, but finds no text at all
// in a picture whose line runs up to its edges (a tight crop), nor in a
// region where the line stands on a textured part (it takes the part for a
// picture, the line with it). Then a second read takes the picture as one
// block of text (--psm 6), framed in a margin of its own background so that
// a line at the edges has edges again. On a bare textured part a single
// block reads the texture as words (brushed metal as SSS, ee, == and rules),
// some of them surely, so that read keeps only the words that read as print
// (printed_words), and only when the engine is sure of one of them: a part
// with nothing printed still reads nothing. A short line cropped a pixel or
// two around its ink (LOT 42) reads as nothing as it is and unsurely as one
// block; where the block holds print but none of it surely, the page layout
// reads the picture framed (keeping what reads as print), which read 22 more
// of 1,536 tight crops right and nothing in 320 bare regions. Framing or one block for every
// picture cost labels that the page layout alone reads; a second read
// whenever the first is unsure would double the cost of every poorly
// printed part.
// Where the page layout does read words in a picture whose line comes near
// its top or bottom edge (a tight region), it reads them worse: it runs two
// words a narrow blank apart into one (LOT42 for LOT and 42 4 px apart, in
// print 14 px tall) and takes a label's edge, or the whole line, for a mark
// read surely (= for MFG 2026 12 14). Of 384 lines in eight typefaces, 18 to
// 44 px, their words a quarter of the capitals' height apart up to the
// typeface's own blank, the page layout read 288 right with 0.3 of that
// height above and below the line, 328 with 0.45, and some 350 with 0.55 or
// any margin more; the left and right edges change nothing. So a picture
// whose line comes nearer than TIGHT of its height to the top or bottom edge
// is read framed, by the page layout, and of that read what reads as print
// is kept (a label's edge is no word). Whether it does is told from the
// pixels before the engine runs (runs_to_edges), so that a picture costs one
// read where one read serves: reading it as it is first and framed after
// doubled the cost of most pictures a line reads, as words read from a code
// near the top of a frame counted as a line there too. On the reading sets
// of the tests (tight crops, narrow blanks, lines cropped to their ink,
// labels, tilted lines, tall marks, lines on textured parts, bare parts) the
// one read reads every picture the two reads read.
constexpr int MIN_MARGIN = 10, MAX_MARGIN = 64;
// A printed word nearly always reaches it.
constexpr double SURE_CONF = 0.8;
// A fifth of a word's height more than the margin below which reads go wrong.
constexpr double TIGHT = 0.75;

// What a word of a framed read shows when it is print, each measured on
// generated pictures read as one block: bare brushed metal and grained
// parts (3,200 words read from their texture) against a line printed on a
// label or on the part, sharp or blurred by up to 1.6 px, in eight
// typefaces from 18 to 60 px.
// - A letter or a digit. The 160 sure words of texture are all rules and
//   dashes (=, -, _, :, ~); a mark without a letter or digit is print only
//   between two printed words of its line (the - of LOT - 4711). A letter
//   drawn as one flat stroke (the long-vowel ー of チョコレート, 一) is judged
//   as such a dash: it is two pixels tall at 24 px, no glyph by its shape.
// - A glyph's shape: at least 8 px tall, a character no wider than twice its
//   height. Texture reads as words a pixel or two tall, or stretched along
//   the brushing up to 70 heights a character; print stays within 1.2.
// - Ink on a ground. Split at Otsu's threshold, the grey levels of a printed
//   word's box (with a quarter of its height around it) fall into ink and
//   ground, which explain 0.74 (blurred, 18 px) to 0.98 of their variance;
//   texture has one spread of grey (a normal spread splits at 2/pi, 0.64),
//   its words 0.60 to 0.71 (5th to 95th percentile).
constexpr double MAX_GLYPH_WIDTH = 2.0, MIN_INK_SPLIT = 0.7;
using printpass::MIN_GLYPH_HEIGHT;
// A mark of ink is a glyph where it is as tall as a word of print (as the pass
// tells glyphs) and no other mark's box holds it (a QR code's finder squares
// lie within the code's outline). A line's glyphs stand on one level, at most
// twice each other's height (x-height and capitals, descenders) and two
// heights apart.
constexpr double LIKE_HEIGHT = 2.0, MOST_GAP = 2.0;

// (picture with its margin, margin in pixels)
std::pair<py::object, int> with_margin(py::object gray) {
    auto pixels = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(gray);
    if (!pixels || pixels.ndim() != 2 || pixels.shape(0) == 0 || pixels.shape(1) == 0) return {gray, 0};
    const int margin = static_cast<int>(
        std::clamp<py::ssize_t>(std::min(pixels.shape(0), pixels.shape(1)) / 2, MIN_MARGIN, MAX_MARGIN));
    py::object cv = kit::import("cv2");
    py::object padded = cv.attr("copyMakeBorder")(pixels, margin, margin, margin, margin, cv.attr("BORDER_CONSTANT"),
                                                  py::arg("value") = printpass::edge_median({pixels.data(), pixels.shape(0), pixels.shape(1)}));
    return {padded, margin};
}

// The language data Tesseract finds now (it is asked each time: data may be
// installed or removed while the server runs); none when it does not answer.
py::set tesseract_data() {
    py::set names;
    kit::catching([&] { names = py::set(own("_pytesseract").attr("get_languages")(py::arg("config") = "")); },
                  [&](py::error_already_set& error) {
                      own("_log").attr("debug")("tesseract --list-langs failed: %s", kit::exception_of(error));
                  });
    return names;
}

py::list installed_langs() {
    py::list codes;
    if (flag("_HAS_EASYOCR")) {
        codes = py::list(own("_easyocr").attr("config").attr("all_lang_list"));
    } else if (flag("_HAS_TESSERACT")) {
        for (py::handle name : tesseract_data()) {
            // osd holds the page's orientation and script, not a language to read.
            if (kit::equal(name, py::str("osd"))) continue;
            py::object code = py::reinterpret_borrow<py::object>(name);
            for (const auto& [easy, tess] : TESSERACT_LANGS) {
                if (kit::equal(name, py::str(tess))) code = py::str(easy);
            }
            codes.append(code);
        }
    }
    if (PyList_Sort(codes.ptr()) < 0) throw py::error_already_set();
    return codes;
}

py::list missing_langs(py::object langs) {
    py::list missing;
    py::object wanted = own("_norm_langs")(langs);
    py::object known = py::none();
    if (flag("_HAS_EASYOCR")) {
        known = py::set(own("_easyocr").attr("config").attr("all_lang_list"));
    } else if (flag("_HAS_TESSERACT")) {
        known = tesseract_data();
    } else {
        return missing;
    }
    const bool easy = flag("_HAS_EASYOCR");
    for (py::handle code : wanted) {
        py::object name = easy ? py::reinterpret_borrow<py::object>(code) : tesseract_name(code);
        bool readable = !name.is_none() && kit::contains(known, name) && !kit::equal(name, py::str("osd"));
        if (!readable && !kit::contains(missing, code)) missing.append(code);
    }
    return missing;
}

// A word's box in the pixels of the picture Tesseract read.
using printpass::Box;

// Appends the words of one Tesseract read to `out`, their boxes taken back
// from the margin (negative: the corner of a part read alone) into the
// picture read (noted in `boxes` when given) and from there to the picture
// passed in.
void tesseract_words(py::object data, double margin_x, double margin_y, py::object gray, double inv, py::list& out,
                     std::vector<Box>* boxes = nullptr) {
    py::str text_key("text");
    if (!kit::contains(data, text_key)) return;
    py::object texts = data[text_key];
    const double width = kit::to_float(gray.attr("shape")[py::int_(1)]);
    const double height = kit::to_float(gray.attr("shape")[py::int_(0)]);
    const py::ssize_t n = py::len(texts);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::int_ at(i);
        py::object text = stripped_text(texts[at]);
        if (!py::bool_(text)) continue;
        double conf = kit::to_float(data["conf"][at]);
        conf = conf < 0 ? 0.0 : conf / 100.0;
        auto span = [&](const char* start, const char* size, double extent, double margin) {
            const double from = kit::to_float(data[start][at]) - margin;
            const double to = from + kit::to_float(data[size][at]);
            return std::pair{std::clamp(from, 0.0, extent), std::clamp(to, 0.0, extent)};
        };
        const auto [x0, x1] = span("left", "width", width, margin_x);
        const auto [y0, y1] = span("top", "height", height, margin_y);
        py::list box;
        for (double v : {x0, y0, x1 - x0, y1 - y0}) {
            PyObject* whole = PyLong_FromDouble(v * inv);
            if (!whole) throw py::error_already_set();
            box.append(py::reinterpret_steal<py::object>(whole));
        }
        out.append(word(text, py::float_(conf), box, "tesseract"));
        if (boxes) boxes->push_back({x0, y0, x1, y1});
    }
}

// A word's box in the pixels of the picture passed in.
Box box_of(py::handle w) {
    py::object box = w.attr("box");
    const double x = kit::to_float(box[py::int_(0)]), y = kit::to_float(box[py::int_(1)]);
    return {x, y, x + kit::to_float(box[py::int_(2)]), y + kit::to_float(box[py::int_(3)])};
}

std::size_t letters_or_digits(py::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s)) return 0;
    std::size_t count = 0;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(s); ++i) {
        count += Py_UNICODE_ISALNUM(PyUnicode_READ_CHAR(s, i)) ? 1 : 0;
    }
    return count;
}

bool has_letter_or_digit(py::handle text) { return letters_or_digits(text) > 0; }

bool dash_shaped(Py_UCS4 c) { return c == U'\u30FC' || c == U'\uFF70' || c == U'\u4E00'; }

// Whether `text` is written in strokes of a dash only (ー, ｰ, 一), letters though they are.
bool only_dash_shaped(py::handle text) {
    PyObject* s = text.ptr();
    if (!PyUnicode_Check(s) || PyUnicode_GET_LENGTH(s) == 0) return false;
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(s); ++i) {
        if (!dash_shaped(PyUnicode_READ_CHAR(s, i))) return false;
    }
    return true;
}

bool glyph_shaped(py::handle text, Box box) {
    const double height = box.y1 - box.y0;
    return height >= MIN_GLYPH_HEIGHT &&
           box.x1 - box.x0 <= MAX_GLYPH_WIDTH * height * static_cast<double>(PyUnicode_GET_LENGTH(text.ptr()));
}

using printpass::Grey;
using Pixels = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// The share of the grey levels' variance in `box`, grown by a quarter of its
// height, that Otsu's split into a dark and a light class explains.
double ink_split(const Grey& g, Box box) {
    const double grow = std::max(2.0, (box.y1 - box.y0) / 4);
    auto within = [](double v, py::ssize_t extent) {
        return static_cast<py::ssize_t>(std::clamp(v, 0.0, static_cast<double>(extent)));
    };
    const py::ssize_t x0 = within(std::floor(box.x0 - grow), g.columns);
    const py::ssize_t x1 = within(std::ceil(box.x1 + grow), g.columns);
    const py::ssize_t y0 = within(std::floor(box.y0 - grow), g.rows);
    const py::ssize_t y1 = within(std::ceil(box.y1 + grow), g.rows);
    std::array<double, 256> counts{};
    for (py::ssize_t y = y0; y < y1; ++y) {
        for (py::ssize_t x = x0; x < x1; ++x) ++counts[g.pixels[y * g.columns + x]];
    }
    double n = 0, sum = 0, squares = 0;
    for (int v = 0; v < 256; ++v) n += counts[v], sum += v * counts[v], squares += double(v) * v * counts[v];
    if (n == 0) return 0.0;
    const double mean = sum / n, variance = squares / n - mean * mean;
    if (variance <= 0) return 0.0;
    double dark = 0, dark_sum = 0, between = 0;
    for (int v = 0; v < 255; ++v) {
        dark += counts[v], dark_sum += v * counts[v];
        if (dark == 0 || dark == n) continue;
        const double w = dark / n, gap = mean * w - dark_sum / n;
        between = std::max(between, gap * gap / (w * (1 - w)));
    }
    return between / variance;
}

// The words of a framed read that read as print, in their order, and
// whether the engine is sure of one of them.
struct Printed {
    py::list words;
    bool sure = false;
};

// A word's box, ended where the next word on its level begins: Tesseract's
// box of a CJK character may run on over the next (回's box of 回路, twice as
// wide as tall), and the word is no wider than the print it read.
Box up_to_the_next(const std::vector<Box>& boxes, std::size_t i) {
    Box box = boxes[i];
    for (std::size_t j = 0; j < boxes.size(); ++j) {
        const Box& next = boxes[j];
        if (j != i && next.x0 > box.x0 && next.x0 < box.x1 && one_level({next.y0, next.y1}, {box.y0, box.y1}))
            box.x1 = next.x0;
    }
    return box;
}

Printed printed_words(const py::list& words, const std::vector<Box>& boxes, py::object gray) {
    Printed kept;
    auto pixels = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(gray);
    if (!pixels || pixels.ndim() != 2) return kept;
    const std::size_t n = boxes.size();
    std::vector<bool> lettered(n), print(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        py::handle text = words[i].attr("text");
        lettered[i] = has_letter_or_digit(text) && !only_dash_shaped(text);
        print[i] = lettered[i] && glyph_shaped(text, up_to_the_next(boxes, i));
    }
    {
        const Grey g{pixels.data(), pixels.shape(0), pixels.shape(1)};
        kit::GilRelease released;
        for (std::size_t i = 0; i < n; ++i) print[i] = print[i] && ink_split(g, boxes[i]) >= MIN_INK_SPLIT;
    }
    auto level = [&](std::size_t i) { return Span{boxes[i].y0, boxes[i].y1}; };
    auto in_line = [&](std::size_t mark) {
        const double middle = (boxes[mark].x0 + boxes[mark].x1) / 2;
        bool left = false, right = false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!print[i] || !one_level(level(i), level(mark))) continue;
            left = left || boxes[i].x1 <= middle;
            right = right || boxes[i].x0 >= middle;
        }
        return left && right;
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (!print[i] && (lettered[i] || !in_line(i))) continue;
        kept.words.append(words[i]);
        kept.sure = kept.sure || (print[i] && kit::to_float(words[i].attr("conf")) >= SURE_CONF);
    }
    return kept;
}

// Whether a printed line of the picture comes nearer than TIGHT of its
// height to its top or bottom edge: two glyphs side by side on one level,
// of like height, each that near an edge and held by no other mark's box.
// A picture whose pixels cannot be told so is read as it is.
bool runs_to_edges(py::object gray) {
    auto pixels = Pixels::ensure(gray);
    if (!pixels || pixels.ndim() != 2 || pixels.size() == 0) {
        PyErr_Clear();
        return false;
    }
    const printpass::Grey g{pixels.data(), pixels.shape(0), pixels.shape(1)};
    kit::GilRelease released;
    try {
        using namespace printpass;
        Budget budget(g.size());
        const Side side = side_of(ink_and_ground(g).first, g.rows, g.columns);
        const double height = static_cast<double>(g.rows);
        std::vector<std::size_t> all(side.marks.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        Cells cells(side.marks, all, MIN_GLYPH_HEIGHT, g.rows, g.columns, budget);
        std::vector<Box> near;
        for (std::size_t i = 0; i < side.marks.size(); ++i) {
            const Mark& mark = side.marks[i];
            const Box& b = mark.box;
            if (!printpass::glyph_shaped(mark) || std::min(b.y0, height - b.y1) >= TIGHT * height_of(b)) continue;
            bool held = false;
            cells.near(b, budget, [&](std::size_t j) { held = held || (j != i && box_within(b, side.marks[j].box)); });
            if (!held) near.push_back(b);
        }
        std::sort(near.begin(), near.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });
        for (std::size_t i = 0; i < near.size(); ++i) {
            const Box& a = near[i];
            const double ha = height_of(a);
            for (std::size_t j = i + 1; j < near.size() && near[j].x0 <= a.x1 + MOST_GAP * LIKE_HEIGHT * ha; ++j) {
                budget.spend(1);
                const Box& b = near[j];
                const double hb = height_of(b);
                const double gap = std::max(a.x0, b.x0) - std::min(a.x1, b.x1);
                if (std::max(ha, hb) <= LIKE_HEIGHT * std::min(ha, hb) && one_level({a.y0, a.y1}, {b.y0, b.y1}) &&
                    gap <= MOST_GAP * std::max(ha, hb))
                    return true;
            }
        }
    } catch (const printpass::GaveUp&) {
    }
    return false;
}

// A DataMatrix is searched until libdmtx gives up; where one stands it is
// found within a few milliseconds, so this bounds what a cluster that is no
// code costs.
constexpr int DMTX_SEARCH_MS = 60;
// The quiet zone asked of a code around its site.
constexpr double CODE_MARGIN = 0.2;
// libdmtx's scan misses some codes of two or three pixels a module (32 to 36 px, 16 modules across) that it finds
// in the same crop twice as large, and finds some that it misses there: a crop whose smaller side is under this is
// searched again enlarged where the first search found nothing.
constexpr double DMTX_SMALL = 100;
// OpenCV's QR detector also finds "codes" in a thick ruled box round a line of
// small print, or in a character's strokes, with corners of no square: one
// side twice another. A QR code's outline, photographed askew, is a square
// still to within QR_SQUARE of its sides.
constexpr double QR_SQUARE = 1.4;

// Whether the four corners OpenCV gives (x, y rows, in order round the outline) are a square's, seen askew.
bool square_outline(const py::detail::unchecked_reference<float, 2>& corner) {
    double shortest = std::numeric_limits<double>::infinity(), longest = 0;
    for (py::ssize_t i = 0; i < 4; ++i) {
        const py::ssize_t j = (i + 1) % 4;
        const double side = std::hypot(corner(j, 0) - corner(i, 0), corner(j, 1) - corner(i, 1));
        shortest = std::min(shortest, side), longest = std::max(longest, side);
    }
    return shortest > 0 && longest <= QR_SQUARE * shortest;
}

// The outlines (as boxes) of the codes the engines find at a site of the
// picture; none where they find none, or are not installed.
std::vector<Box> codes_at(py::object gray, const printpass::CodeSite& site) {
    std::vector<Box> found;
    const double rows = kit::to_float(gray.attr("shape")[py::int_(0)]);
    const double columns = kit::to_float(gray.attr("shape")[py::int_(1)]);
    const Box around = grown(site.box, CODE_MARGIN * std::max(width_of(site.box), height_of(site.box)) + 4);
    const double x0 = std::floor(std::max(0.0, around.x0)), y0 = std::floor(std::max(0.0, around.y0));
    const double x1 = std::ceil(std::min(columns, around.x1)), y1 = std::ceil(std::min(rows, around.y1));
    py::object crop = gray[py::make_tuple(py::slice(static_cast<py::ssize_t>(y0), static_cast<py::ssize_t>(y1), 1),
                                          py::slice(static_cast<py::ssize_t>(x0), static_cast<py::ssize_t>(x1), 1))];
    crop = kit::attr("numpy", "ascontiguousarray")(crop);
    auto add = [&](Box box) { found.push_back({box.x0 + x0, box.y0 + y0, box.x1 + x0, box.y1 + y0}); };
    kit::catching(
        [&] {
            for (py::handle code : kit::call("pyzbar.pyzbar", "decode", crop)) {
                const bool bars = !kit::equal(py::str(code.attr("type")), py::str("QRCODE"));
                if (bars != site.bars) continue;
                py::object rect = code.attr("rect");
                const double left = kit::to_float(rect.attr("left")), top = kit::to_float(rect.attr("top"));
                add({left, top, left + kit::to_float(rect.attr("width")), top + kit::to_float(rect.attr("height"))});
            }
        },
        [&](py::error_already_set&) {});
    if (!found.empty() || site.bars) return found;
    kit::catching(
        [&] {
            py::object cv = kit::import("cv2");
            // Its finder squares tell where a QR code stands also where its modules are too blurred to read.
            py::tuple result = cv.attr("QRCodeDetector")().attr("detect")(crop);
            if (!py::bool_(result[0]) || result[1].is_none()) return;
            auto corners = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(
                result[1].attr("reshape")(-1, 2));
            if (!corners || corners.shape(0) != 4) return;
            auto c = corners.unchecked<2>();
            if (!square_outline(c)) return;
            Box box{c(0, 0), c(0, 1), c(0, 0), c(0, 1)};
            for (py::ssize_t i = 1; i < corners.shape(0); ++i) box = joined(box, {c(i, 0), c(i, 1), c(i, 0), c(i, 1)});
            add(box);
        },
        [&](py::error_already_set&) {});
    if (!found.empty() || !site.finder) return found;
    kit::catching(
        [&] {
            for (const double scale : {1.0, 2.0}) {
                if (!found.empty() || (scale > 1 && std::min(x1 - x0, y1 - y0) >= DMTX_SMALL)) break;
                py::object searched = crop;
                if (scale > 1) {
                    py::object cv = kit::import("cv2");
                    searched = cv.attr("resize")(crop, py::none(), py::arg("fx") = scale, py::arg("fy") = scale,
                                                 py::arg("interpolation") = cv.attr("INTER_CUBIC"));
                }
                py::list codes = kit::call("pylibdmtx.pylibdmtx", "decode", searched,
                                           py::arg("timeout") = DMTX_SEARCH_MS, py::arg("max_count") = 1);
                for (py::handle code : codes) {
                    py::object rect = code.attr("rect");
                    const double left = kit::to_float(rect.attr("left")) / scale;
                    const double w = kit::to_float(rect.attr("width")) / scale;
                    const double h = kit::to_float(rect.attr("height")) / scale;
                    const double top = kit::to_float(rect.attr("top")) / scale;
                    // libdmtx counts rows from the bottom edge up.
                    add({left, (y1 - y0) - top - h, left + w, (y1 - y0) - top});
                }
            }
        },
        [&](py::error_already_set&) {});
    return found;
}

// Where a character alone stands, with the ground around it to read it in:
// (x0, y0, x1, y1), or None where the picture holds no character alone.
py::object one_mark_part(const std::optional<Box>& mark, const Grey& g) {
    if (!mark) return py::none();
    const double around = std::max<double>(MIN_MARGIN, height_of(*mark) / 2);
    auto at = [](double v, std::ptrdiff_t extent) {
        return py::int_(static_cast<py::ssize_t>(std::clamp(v, 0.0, static_cast<double>(extent))));
    };
    return py::make_tuple(at(std::floor(mark->x0 - around), g.columns), at(std::floor(mark->y0 - around), g.rows),
                          at(std::ceil(mark->x1 + around), g.columns), at(std::ceil(mark->y1 + around), g.rows));
}

// The lines the pass found, each (x0, y0, x1, y1) in the picture's pixels.
py::list line_list(const std::vector<printpass::Box>& lines) {
    py::list out;
    for (const printpass::Box& b : lines) out.append(py::make_tuple(b.x0, b.y0, b.x1, b.y1));
    return out;
}

// The picture with its marks that are no print painted in its background,
// None where it holds no text to read; where a character alone stands in it
// (one_mark_part); whether a line of print was found in it; and where the
// lines found stand. A picture that cannot be analysed, or on which a step
// of the pass runs past its budget, is read as it is, as one that may hold a
// line, none of them known.
py::tuple print_alone(py::object gray, bool expects_text) {
    py::tuple as_it_is = py::make_tuple(gray, py::none(), true, py::list());
    auto pixels = Pixels::ensure(gray);
    if (!pixels || pixels.ndim() != 2 || pixels.size() == 0) {
        PyErr_Clear();
        return as_it_is;
    }
    const printpass::Grey g{pixels.data(), pixels.shape(0), pixels.shape(1)};
    try {
        std::optional<printpass::Pass> pass;
        std::vector<printpass::CodeSite> sites;
        {
            kit::GilRelease released;
            pass.emplace(g);
            sites = pass->sites();
        }
        std::vector<printpass::FoundCode> found;
        std::vector<std::size_t> bars;
        std::vector<printpass::Box> stubs;
        for (const printpass::CodeSite& site : sites) {
            const std::vector<printpass::Box> outlines = codes_at(pixels, site);
            for (const printpass::Box& outline : outlines) {
                found.push_back(printpass::code_found(pass->inked, site, outline));
            }
            // Bars standing in a row, far taller than wide and alike, are a bar code's whether an engine decodes
            // them or not (photographed, blurred, cut by the region), and however a tilt widens their boxes: no
            // print has eight such strokes side by side.
            const printpass::RowOfBars row = printpass::bars_of(pass->inked, site);
            bars.insert(bars.end(), row.bars.begin(), row.bars.end());
            stubs.insert(stubs.end(), row.stubs.begin(), row.stubs.end());
        }
        printpass::Pass::Outcome outcome;
        std::vector<std::uint8_t> painted;
        bool paints = false;
        {
            kit::GilRelease released;
            outcome = pass->decide(found, expects_text, bars, stubs);
            paints = outcome.shown.read && printpass::Pass::paints(outcome);
            if (paints) painted = pass->painted(outcome);
        }
        const printpass::Shown& shown = outcome.shown;
        if (!shown.read) return py::make_tuple(py::none(), py::none(), false, py::list());
        py::object picture = gray;
        if (paints) {
            Pixels out(std::vector<py::ssize_t>{g.rows, g.columns});
            std::copy(painted.begin(), painted.end(), out.mutable_data());
            picture = out;
        }
        return py::make_tuple(picture, one_mark_part(shown.one_mark, g), shown.lined, line_list(shown.lines),
                              shown.dotted);
    } catch (const printpass::GaveUp&) {
        return as_it_is;
    }
}

// Of a read, the words a line prints: a word without a letter or digit
// (» of chevrons, = of a code's edge) stands only on the level of a word
// with one.
py::list in_print(const py::list& words) {
    std::vector<Span> levels;
    std::vector<bool> lettered;
    for (py::handle w : words) {
        py::object box = w.attr("box");
        const double top = kit::to_float(box[py::int_(1)]);
        levels.push_back({top, top + std::max(kit::to_float(box[py::int_(3)]), 1.0)});
        lettered.push_back(has_letter_or_digit(w.attr("text")));
    }
    py::list kept;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        bool stands = lettered[i];
        for (std::size_t j = 0; j < levels.size() && !stands; ++j) stands = lettered[j] && one_level(levels[i], levels[j]);
        if (stands) kept.append(words[i]);
    }
    return kept;
}

// A mark beside a line (a disc, a hazard diamond, rings, an arrow, a CE
// mark) is read as a word of a sign or two without a digit at the line's end
// (O, ®, ©, &, >, CE) that stands further from the line than a blank of the
// line's print: more than APART_HEIGHTS of its height, APART_BLANKS times its
// widest blank, and APART_PITCHES of the next word's characters' pitch where
// that word is read surely (a blank of a monospace face is as wide as a
// character: SN of SN A7-30921). Print set wide stands as far apart all
// along, a character alone at a line's end after a blank (PIÈCE 4, NET 500 g)
// no further than the others, and a number (PASS 42) or a word (MHD) is
// print wherever it stands.
constexpr double APART_HEIGHTS = 1.0, APART_BLANKS = 2.0, APART_PITCHES = 1.5;
constexpr Py_ssize_t MARK_CHARACTERS = 2;

bool has_digit(py::handle text) {
    PyObject* s = text.ptr();
    for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(s); ++i) {
        if (Py_UNICODE_ISDIGIT(PyUnicode_READ_CHAR(s, i))) return true;
    }
    return false;
}

py::list apart_from_the_lines(const py::list& words) {
    const std::size_t n = static_cast<std::size_t>(py::len(words));
    std::vector<Box> boxes;
    std::vector<Py_ssize_t> lengths, characters;
    std::vector<bool> sure;
    for (py::handle w : words) {
        boxes.push_back(box_of(w));
        py::object text = w.attr("text");
        sure.push_back(kit::to_float(w.attr("conf")) >= SURE_CONF);
        characters.push_back(PyUnicode_GET_LENGTH(text.ptr()));
        lengths.push_back(has_digit(text) ? MARK_CHARACTERS + 1 : characters.back());
    }
    py::list kept;
    for (std::size_t i = 0; i < n; ++i) {
        bool apart = false;
        if (lengths[i] <= MARK_CHARACTERS) {
            std::vector<std::size_t> level;
            for (std::size_t j = 0; j < n; ++j) {
                if (j != i && one_level({boxes[j].y0, boxes[j].y1}, {boxes[i].y0, boxes[i].y1})) level.push_back(j);
            }
            std::sort(level.begin(), level.end(), [&](std::size_t a, std::size_t b) { return boxes[a].x0 < boxes[b].x0; });
            const bool before = !level.empty() && boxes[i].x1 <= boxes[level.front()].x0;
            const bool after = !level.empty() && boxes[i].x0 >= boxes[level.back()].x1;
            if (before || after) {
                const std::size_t next = before ? level.front() : level.back();
                const double gap = before ? boxes[next].x0 - boxes[i].x1 : boxes[i].x0 - boxes[next].x1;
                std::vector<double> heights;
                double widest = 0;
                for (std::size_t k = 0; k < level.size(); ++k) {
                    heights.push_back(height_of(boxes[level[k]]));
                    if (k > 0) widest = std::max(widest, boxes[level[k]].x0 - boxes[level[k - 1]].x1);
                }
                // Only print read surely tells its pitch: a bare part's noise reads as words of any width.
                const double pitch =
                    sure[next] ? width_of(boxes[next]) / static_cast<double>(std::max<Py_ssize_t>(1, characters[next])) : 0;
                apart = gap > APART_HEIGHTS * printpass::median(heights) && gap > APART_BLANKS * widest &&
                        gap > APART_PITCHES * pitch;
            }
        }
        if (!apart) kept.append(words[i]);
    }
    return kept;
}

// What one read of a place is weighed by against another: its words with a
// letter or digit, its letters and digits, or either of the two.
enum class Tally { words, letters, either };

// Whether read `a` holds more than `b` by `by`, or as much read more surely;
// a word read less surely than a line keeps by default counts for neither.
bool reads_more(const py::list& a, const py::list& b, Tally by = Tally::words) {
    if (by == Tally::either) return reads_more(a, b, Tally::words) || reads_more(a, b, Tally::letters);
    const double least = kit::to_float(own("_DEFAULT_MIN_CONF"));
    auto tally = [&](const py::list& words) {
        std::size_t count = 0, counted = 0;
        double conf = 0;
        for (py::handle w : words) {
            const double c = kit::to_float(w.attr("conf"));
            const std::size_t letters = letters_or_digits(w.attr("text"));
            if (c < least || letters == 0) continue;
            count += by == Tally::letters ? letters : 1, ++counted, conf += c;
        }
        return std::pair{count, counted ? conf / static_cast<double>(counted) : 0.0};
    };
    const auto [a_count, a_conf] = tally(a);
    const auto [b_count, b_conf] = tally(b);
    return a_count > b_count || (a_count == b_count && a_conf > b_conf);
}

// Whether `box` holds the middle of `other`.
bool holds_middle(const Box& box, const Box& other) {
    const double mx = (other.x0 + other.x1) / 2, my = (other.y0 + other.y1) / 2;
    return box.x0 <= mx && mx <= box.x1 && box.y0 <= my && my <= box.y1;
}

// Whether a read word stands on `line`: its middle within the line's box, or
// a box that holds the line's middle (a word read over two lines and a mark).
bool on_line(const Box& word, const Box& line) { return holds_middle(line, word) || holds_middle(word, line); }

// A line the page layout read is one whose width its words of a letter or
// digit cover for the most part, each about the line's height and read as
// surely as print nearly always is: where it read the line with a mark
// beside it as one sign (=> for NET 500 g and an arrow), ran two lines and a
// code's bars into one word, or read nothing there, the line is read again.
constexpr double LINE_COVERED = 0.5, LINE_WORD_TALL = 1.6, LINE_WORD_CONF = 0.5;
// The most of a picture's area its lines are read again in.
constexpr double MOST_READ_AGAIN = 0.5;

bool read_there(const py::list& words, const Box& line) {
    std::vector<std::pair<double, double>> spans;
    for (py::handle w : words) {
        const Box b = box_of(w);
        if (!on_line(b, line) || !has_letter_or_digit(w.attr("text")) ||
            height_of(b) > LINE_WORD_TALL * height_of(line) || kit::to_float(w.attr("conf")) < LINE_WORD_CONF)
            continue;
        spans.push_back({std::max(b.x0, line.x0), std::min(b.x1, line.x1)});
    }
    std::sort(spans.begin(), spans.end());
    double covered = 0, reached = line.x0;
    for (const auto& [from, to] : spans) {
        if (to > reached) covered += to - std::max(from, reached), reached = to;
    }
    return covered >= LINE_COVERED * width_of(line);
}

// The lines to read again, cut out of the picture read with a margin of half
// their height and stacked one under another, a line's height of ground
// between them: Tesseract reads them as one block, and no further read ever
// covers more than the lines the pass found, however many it found in a
// textured part.
struct Stack {
    std::vector<std::uint8_t> pixels;
    py::ssize_t rows = 0, columns = 0;
    struct Strip {
        Box cut;        // in the picture read
        double top;     // where it stands in the stack
    };
    std::vector<Strip> strips;
};

Stack stacked(const Grey& g, const std::vector<Box>& lines) {
    Stack stack;
    auto clamp = [](double v, py::ssize_t extent) {
        return static_cast<double>(std::clamp<py::ssize_t>(static_cast<py::ssize_t>(v), 0, extent));
    };
    double gap = 0;
    for (const Box& line : lines) {
        const double margin = std::max(4.0, height_of(line) / 2);
        const Box cut{clamp(std::floor(line.x0 - margin), g.columns), clamp(std::floor(line.y0 - margin), g.rows),
                      clamp(std::ceil(line.x1 + margin), g.columns), clamp(std::ceil(line.y1 + margin), g.rows)};
        if (width_of(cut) < 1 || height_of(cut) < 1) continue;
        stack.strips.push_back({cut, 0});
        stack.columns = std::max(stack.columns, static_cast<py::ssize_t>(width_of(cut)));
        gap = std::max(gap, height_of(line));
    }
    double top = 0;
    for (auto& strip : stack.strips) strip.top = top, top += height_of(strip.cut) + std::ceil(gap);
    stack.rows = static_cast<py::ssize_t>(top);
    stack.pixels.assign(static_cast<std::size_t>(stack.rows * stack.columns), printpass::edge_median(g));
    for (const auto& strip : stack.strips) {
        const auto x0 = static_cast<py::ssize_t>(strip.cut.x0), w = static_cast<py::ssize_t>(width_of(strip.cut));
        for (py::ssize_t y = 0; y < static_cast<py::ssize_t>(height_of(strip.cut)); ++y) {
            const std::uint8_t* from = g.pixels + (static_cast<py::ssize_t>(strip.cut.y0) + y) * g.columns + x0;
            std::copy(from, from + w, stack.pixels.begin() + (static_cast<py::ssize_t>(strip.top) + y) * stack.columns);
        }
    }
    return stack;
}

std::vector<Box> boxes_of_lines(const py::list& line_tuples) {
    std::vector<Box> lines;
    for (py::handle t : line_tuples) {
        lines.push_back({kit::to_float(t[py::int_(0)]), kit::to_float(t[py::int_(1)]), kit::to_float(t[py::int_(2)]),
                         kit::to_float(t[py::int_(3)])});
    }
    return lines;
}

// A line read in a stack: its words in the pixels of the picture passed in,
// whether the engine is sure of one of them, and where it was cut out.
struct ReadLine {
    py::list words;
    bool sure = false;
    Box cut;
};

// `lines` (in the pixels of the picture read) cut out, stacked and read as
// one block, what of it reads as print; none where they would fill more than
// MOST_READ_AGAIN of the picture (a texture's chance rows: print stands on
// its ground).
// `enlarge` scales the stack before the read (the lines read at the height
// Tesseract reads best, LINE_READ_HEIGHT). A label's few lines
// (`labels_lines`) may fill its region, and are read however much of it
// they fill.
std::vector<ReadLine> stack_read(py::object gray, const std::vector<Box>& lines, py::object tess, py::str lang,
                                 py::object dict, double inv, double enlarge = 1.0, bool labels_lines = false) {
    std::vector<ReadLine> read_lines;
    auto pixels = Pixels::ensure(gray);
    if (!pixels || pixels.ndim() != 2) return read_lines;
    const Stack stack = stacked({pixels.data(), pixels.shape(0), pixels.shape(1)}, lines);
    if (stack.strips.empty() ||
        (!labels_lines &&
         static_cast<double>(stack.rows * stack.columns) > MOST_READ_AGAIN * static_cast<double>(pixels.size())))
        return read_lines;
    Pixels stacked_pixels(std::vector<py::ssize_t>{stack.rows, stack.columns});
    std::copy(stack.pixels.begin(), stack.pixels.end(), stacked_pixels.mutable_data());
    py::object block = stacked_pixels;
    if (enlarge != 1.0) {
        py::object cv = kit::import("cv2");
        block = cv.attr("resize")(block, py::none(), py::arg("fx") = enlarge, py::arg("fy") = enlarge,
                                  py::arg("interpolation") = cv.attr(enlarge > 1 ? "INTER_CUBIC" : "INTER_AREA"));
    }
    const auto [padded, margin] = with_margin(block);
    py::list read;
    std::vector<Box> boxes;
    tesseract_words(tess.attr("image_to_data")(padded, py::arg("lang") = lang, py::arg("output_type") = dict,
                                               py::arg("config") = "--psm 6"),
                    margin, margin, block, 1.0, read, &boxes);
    const Printed kept = printed_words(read, boxes, block);
    for (const auto& strip : stack.strips) {
        ReadLine line;
        line.cut = {strip.cut.x0 * inv, strip.cut.y0 * inv, strip.cut.x1 * inv, strip.cut.y1 * inv};
        for (py::handle w : kept.words) {
            const Box read_box = box_of(w);  // in the read's pixels
            const Box b{read_box.x0 / enlarge, read_box.y0 / enlarge, read_box.x1 / enlarge, read_box.y1 / enlarge};
            if (b.y0 < strip.top - 1 || b.y1 > strip.top + height_of(strip.cut) + 1) continue;
            py::list box;
            for (double v : {b.x0 + strip.cut.x0, b.y0 - strip.top + strip.cut.y0, width_of(b), height_of(b)}) {
                PyObject* whole = PyLong_FromDouble(v * inv);
                if (!whole) throw py::error_already_set();
                box.append(py::reinterpret_steal<py::object>(whole));
            }
            line.words.append(word(w.attr("text"), w.attr("conf"), box, "tesseract"));
            line.sure = line.sure || (has_letter_or_digit(w.attr("text")) && kit::to_float(w.attr("conf")) >= SURE_CONF);
        }
        read_lines.push_back(std::move(line));
    }
    return read_lines;
}

// The words of lines read again (`again`, those of `lines`, in the pixels of
// the picture read) take the place of the words read there before where they
// read more, and surely (a textured part's chance lines read as words now and
// then, seldom surely).
void take_where_read_more(const std::vector<Box>& lines, const std::vector<ReadLine>& again, double inv,
                          py::list& out, Tally by) {
    for (std::size_t k = 0; k < again.size(); ++k) {
        const Box line{lines[k].x0 * inv, lines[k].y0 * inv, lines[k].x1 * inv, lines[k].y1 * inv};
        const Box& cut = again[k].cut;
        py::list there, elsewhere;
        for (py::handle w : out) {
            const Box b = box_of(w);
            (holds_middle(cut, b) || on_line(b, line) ? there : elsewhere).append(w);
        }
        if (!again[k].sure || !reads_more(again[k].words, there, by)) continue;
        for (py::handle w : again[k].words) elsewhere.append(w);
        out = elsewhere;
    }
}

// Lines (in the pixels of the picture read) cut out, stacked and read again
// as one block, where they read more.
void take_lines_read_again(py::object gray, const std::vector<Box>& lines, py::object tess, py::str lang,
                           py::object dict, double inv, py::list& out, double enlarge = 1.0,
                           bool labels_lines = false, Tally by = Tally::words) {
    if (lines.empty()) return;
    take_where_read_more(lines, stack_read(gray, lines, tess, lang, dict, inv, enlarge, labels_lines), inv, out, by);
}

// The lines the pass found (in the pixels of the picture read) for which `unread`, given the words read so far and
// the line in the pixels of the picture passed in, holds.
template <class Unread>
std::vector<Box> lines_where(const py::list& line_tuples, const py::list& out, double inv, Unread unread) {
    std::vector<Box> lines;
    for (const Box& line : boxes_of_lines(line_tuples)) {
        if (unread(out, Box{line.x0 * inv, line.y0 * inv, line.x1 * inv, line.y1 * inv})) lines.push_back(line);
    }
    return lines;
}

// Whether a word of a letter or digit was read on `line` with `least` confidence at least.
bool read_at_all(const py::list& words, const Box& line, double least) {
    for (py::handle w : words) {
        if (on_line(box_of(w), line) && has_letter_or_digit(w.attr("text")) && kit::to_float(w.attr("conf")) >= least)
            return true;
    }
    return false;
}

// Tesseract now and then finds nothing in a line it reads surely a little
// larger or smaller, or misses a part of it, and which scales fail is all
// but chance: 品质 检验 19 px high, nothing, and 0.96 at 1.5 times; 型号
// AB-123 70 px high, " AB-123" with a confidence of 0, and 0.96 at 0.8
// times; NET 500 g 48 px high, 500g with 0.64 and a rule's |. A label's
// lines of which the reads of the picture and of their block read no word
// surely are read again, scaled to LINE_READ_HEIGHT, and those still blank
// (no word read with the confidence a word is kept at) once more at
// BLANK_READ_HEIGHT; never at a height within READ_HEIGHT_NEAR of the one
// they stand at. Both heights in one read, one under the other, would cost
// one read, but Tesseract then takes the line's blanks from both sizes
// (NET500g where the read at 40 px alone reads NET 500 g). A line read
// surely is not read so: scaled, a logo beside it reads surely too (the
// ring before REF 0815 as O with 0.91, 0.18 as it stands). What a line read
// so reads stands where it reads more letters and digits than were read
// there, not more words: the rings of a hazard sign read 2 beside the 트 of
// 로트. Lines over MOST_SHRUNK times as tall as a height are not read at it:
// what the pass takes for a line that tall is mostly a logo's strokes
// (chevrons 380 px tall, whose reads twice as many came to twice the cost
// of the part).
constexpr double LINE_READ_HEIGHT = 40.0, BLANK_READ_HEIGHT = 52.0, READ_HEIGHT_NEAR = 1.2, MOST_SHRUNK = 4.0;

// The block of a picture's lines: the box round them, each grown by half its
// height above and below and BLOCK_ALONG heights at its ends (a glyph the
// pass left out of a line stands within that). None where no line is known,
// or where the lines lie scattered (chance rows of a texture), so that the
// block is more than BLOCK_SPREAD times the area of the grown lines.
constexpr double BLOCK_ALONG = 3.0, BLOCK_SPREAD = 4.0;
// The most lines a label prints.
constexpr Py_ssize_t LABEL_LINES = 8;

// A picture the pass painted over for the most part, whose lines' block is
// at most SMALL_BLOCK of it, is a texture painted over round a chance row or
// two. On the random draws, a label took 0.5 of its picture painted (a large
// DataMatrix below two lines) with a block of 0.25; grained parts 0.77 to
// 0.85 painted, round blocks of 0.001 to 0.06.
constexpr double MOSTLY_PAINTED = 0.5, SMALL_BLOCK = 0.1;

// The share of the picture's pixels the pass painted over.
double painted_share(py::object before, py::object after) {
    auto a = Pixels::ensure(before), b = Pixels::ensure(after);
    if (!a || !b || a.size() != b.size() || a.size() == 0) return 0.0;
    const std::uint8_t *x = a.data(), *y = b.data();
    const auto n = static_cast<std::size_t>(a.size());
    std::size_t changed = 0;
    {
        kit::GilRelease released;
        for (std::size_t i = 0; i < n; ++i) changed += x[i] != y[i];
    }
    return static_cast<double>(changed) / static_cast<double>(n);
}

bool texture_painted_round(const std::optional<Box>& block, py::object unpainted, py::object gray) {
    const double area = kit::to_float(gray.attr("size"));
    return block && width_of(*block) * height_of(*block) <= SMALL_BLOCK * area &&
           painted_share(unpainted, gray) > MOSTLY_PAINTED;
}

std::optional<Box> lines_block(const py::list& line_tuples, py::object gray) {
    std::optional<Box> block;
    double area = 0;
    for (py::handle t : line_tuples) {
        const Box line{kit::to_float(t[py::int_(0)]), kit::to_float(t[py::int_(1)]), kit::to_float(t[py::int_(2)]),
                       kit::to_float(t[py::int_(3)])};
        const double h = height_of(line);
        const Box around{line.x0 - BLOCK_ALONG * h, line.y0 - h / 2, line.x1 + BLOCK_ALONG * h, line.y1 + h / 2};
        area += width_of(around) * height_of(around);
        block = block ? joined(*block, around) : around;
    }
    if (!block) return std::nullopt;
    const double rows = kit::to_float(gray.attr("shape")[py::int_(0)]);
    const double columns = kit::to_float(gray.attr("shape")[py::int_(1)]);
    const Box cut{std::floor(std::max(0.0, block->x0)), std::floor(std::max(0.0, block->y0)),
                  std::ceil(std::min(columns, block->x1)), std::ceil(std::min(rows, block->y1))};
    if (width_of(cut) < 1 || height_of(cut) < 1 || width_of(*block) * height_of(*block) > BLOCK_SPREAD * area)
        return std::nullopt;
    return cut;
}

// Whether a word is all Hangul, kana or CJK ideographs.
bool all_cjk(py::handle text) {
    PyObject* s = text.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        const bool cjk = (c >= 0x1100 && c <= 0x11ff) || (c >= 0x3040 && c <= 0x30ff) || (c >= 0x3130 && c <= 0x318f) ||
                         (c >= 0x3400 && c <= 0x4dbf) || (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xac00 && c <= 0xd7a3) ||
                         (c >= 0xf900 && c <= 0xfaff);
        if (!cjk) return false;
    }
    return n > 0;
}

// The characters of `words` but blanks, in reading order along a line.
std::u32string printed_characters(std::vector<py::object> words) {
    std::sort(words.begin(), words.end(),
              [](const py::object& a, const py::object& b) { return box_of(a).x0 < box_of(b).x0; });
    std::u32string characters;
    for (const py::object& w : words) {
        PyObject* text = w.attr("text").ptr();
        for (Py_ssize_t i = 0; i < PyUnicode_GET_LENGTH(text); ++i) {
            const Py_UCS4 c = PyUnicode_READ_CHAR(text, i);
            if (!Py_UNICODE_ISSPACE(c)) characters.push_back(static_cast<char32_t>(c));
        }
    }
    return characters;
}

// Tesseract reads a CJK character now and then right, but with next to no
// confidence, in the page's layout and in its block alike: 净 of 净含量 500克
// with 0.19, 済 of 品質 検査済 with 0, 造 of 製造番号 with 0. Its line read
// again cut out, at LINE_READ_HEIGHT whatever its own height, reads the same
// character at the same place surely enough (0.48, 0.62, 0.96). That read
// only confirms: where a word of it stands over as many characters of the
// page's words, the page's characters it reads the same, with the confidence
// a word is kept at, take its confidence; nothing else of it is taken
// (scaled, a ring beside a line reads as a letter surely). A line both
// unread and holding such a character is read at that height once.
bool unsure_character(py::handle w) {
    return kit::to_float(w.attr("conf")) < kit::to_float(own("_DEFAULT_MIN_CONF")) && all_cjk(w.attr("text"));
}

void confirm_unsure_characters(const std::vector<ReadLine>& again, py::list& out) {
    const double least = kit::to_float(own("_DEFAULT_MIN_CONF"));
    for (const ReadLine& line : again) {
        for (py::handle a : line.words) {
            const double conf = kit::to_float(a.attr("conf"));
            if (conf < least) continue;
            std::vector<std::size_t> under;
            std::vector<py::object> words;
            for (std::size_t i = 0; i < py::len(out); ++i) {
                if (holds_middle(box_of(a), box_of(out[i]))) under.push_back(i), words.push_back(out[i]);
            }
            // Read as one word with characters the page read otherwise, or not at all (型番 over 番 alone), the
            // read tells no character's place: what it reads more is the business of the reads of unsure words.
            const std::u32string read = printed_characters({py::reinterpret_borrow<py::object>(a)});
            if (printed_characters(words).size() != read.size()) continue;
            std::sort(under.begin(), under.end(), [&](std::size_t i, std::size_t j) {
                return box_of(out[i]).x0 < box_of(out[j]).x0;
            });
            std::size_t at = 0;
            for (std::size_t i : under) {
                const py::object w = out[i];
                const std::u32string own_characters = printed_characters({w});
                if (unsure_character(w) && read.compare(at, own_characters.size(), own_characters) == 0)
                    out[i] = word(w.attr("text"), py::float_(conf), w.attr("box"), "tesseract");
                at += own_characters.size();
            }
        }
    }
}

// Whether `read` stands over `word`: it holds the word's middle, and its own middle is within the word's width.
bool over(const Box& read, const Box& word) {
    const double rx = (read.x0 + read.x1) / 2;
    return holds_middle(read, word) && word.x0 <= rx && rx <= word.x1;
}

// Tesseract's page layout reads a word of letters and digits now and then
// wrong and doubtfully where its line cut out, at LINE_READ_HEIGHT, reads it
// right and surely: 02/27 with 0.54 for 03/27 once the underline under it is
// painted (0.93 cut out), 04/27 with 0.82 (0.95), 4/11 with 0.83 (0.90). So
// a line holding a word read under DOUBT_CONF is read at that height, and a
// word of that read standing over that word alone, of as many characters, as
// surely as print is and SURER_BY surer, takes its place. Tesseract reads a
// word of clean print with 0.86 and more (LOT 4711 in plain type on a lit
// tray), which is read once. A CJK word is only confirmed so (above):
// scaled, its character reads as another more surely as often as the page
// read it wrong.
constexpr double DOUBT_CONF = 0.85, SURER_BY = 0.05;

// A text as the read at 40 px tells it no better than the page did: the case of letters shaped alike at two sizes
// (o and O, x and X, k and K) and the marks over letters (A and À) left out. Tilted 5 degrees, LOT read LoT more
// surely cut out; a lone A beside a painted mark read À (0.93 against 0.75).
py::object bare_letters(py::handle text) {
    const py::object unicodedata = kit::import("unicodedata");
    const py::str folded = unicodedata.attr("normalize")("NFD", text).attr("casefold")();
    py::list kept;
    for (py::handle c : folded) {
        if (py::cast<int>(unicodedata.attr("combining")(c)) == 0) kept.append(c);
    }
    return py::str("").attr("join")(kept);
}

bool only_case_or_marks_differ(py::handle a, py::handle b) {
    return !a.equal(b) && bare_letters(a).equal(bare_letters(b));
}

bool doubtful_word(py::handle w) {
    return kit::to_float(w.attr("conf")) < DOUBT_CONF && has_letter_or_digit(w.attr("text"));
}

void take_surer_words(const std::vector<ReadLine>& again, py::list& out) {
    for (const ReadLine& line : again) {
        for (py::handle a : line.words) {
            const double conf = kit::to_float(a.attr("conf"));
            if (conf < SURE_CONF) continue;
            std::vector<std::size_t> under;
            for (std::size_t i = 0; i < py::len(out); ++i) {
                if (holds_middle(box_of(a), box_of(out[i]))) under.push_back(i);
            }
            if (under.size() != 1) continue;
            const py::object w = out[under[0]];
            if (!doubtful_word(w) || all_cjk(w.attr("text")) || !over(box_of(a), box_of(w)) ||
                conf < kit::to_float(w.attr("conf")) + SURER_BY ||
                printed_characters({w}).size() != printed_characters({py::reinterpret_borrow<py::object>(a)}).size() ||
                only_case_or_marks_differ(w.attr("text"), a.attr("text")))
                continue;
            out[under[0]] = word(a.attr("text"), py::float_(conf), w.attr("box"), "tesseract");
        }
    }
}

// The scale that brings the lines' middle height to `height`: 0 where that would shrink them to a quarter or less.
double scale_to(const std::vector<Box>& lines, double height) {
    std::vector<double> heights;
    for (const Box& line : lines) heights.push_back(height_of(line));
    if (heights.empty()) return 0;
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    const double middle = heights[heights.size() / 2];
    return middle <= 0 || height / middle < 1 / MOST_SHRUNK ? 0 : height / middle;
}

bool near_one(double scale) { return scale < READ_HEIGHT_NEAR && scale > 1 / READ_HEIGHT_NEAR; }

// The scale that brings the lines' middle height to `height`; 1 where it is near that already, or far above.
double to_height(const std::vector<Box>& lines, double height) {
    const double scale = scale_to(lines, height);
    return scale == 0 || near_one(scale) ? 1.0 : scale;
}

void read_lines_scaled(py::object gray, const py::list& line_tuples, py::object tess, py::str lang,
                       py::object dict, double inv, py::list& out) {
    std::vector<Box> lines, unread;
    std::vector<ReadLine> unread_again;
    bool confirming = false;
    for (const Box& line : boxes_of_lines(line_tuples)) {
        const Box there{line.x0 * inv, line.y0 * inv, line.x1 * inv, line.y1 * inv};
        bool unsure = false;
        for (py::handle w : out) {
            unsure = unsure || ((unsure_character(w) || doubtful_word(w)) && on_line(box_of(w), there));
        }
        if (!unsure && read_at_all(out, there, SURE_CONF)) continue;
        lines.push_back(line);
        confirming = confirming || unsure;
    }
    const double scale = scale_to(lines, LINE_READ_HEIGHT);
    const bool near = near_one(scale);
    if (scale > 0 && (confirming || !near)) {
        const std::vector<ReadLine> again = stack_read(gray, lines, tess, lang, dict, inv, scale, true);
        for (std::size_t k = 0; k < again.size(); ++k) {
            const Box there{lines[k].x0 * inv, lines[k].y0 * inv, lines[k].x1 * inv, lines[k].y1 * inv};
            if (near || read_at_all(out, there, SURE_CONF)) continue;
            unread.push_back(lines[k]);
            unread_again.push_back(again[k]);
        }
        take_where_read_more(unread, unread_again, inv, out, Tally::letters);
        confirm_unsure_characters(again, out);
        take_surer_words(again, out);
    }
    const std::vector<Box> blank = lines_where(line_tuples, out, inv, [](const py::list& words, const Box& line) {
        return !read_at_all(words, line, kit::to_float(own("_DEFAULT_MIN_CONF")));
    });
    const double blank_scale = to_height(blank, BLANK_READ_HEIGHT);
    if (blank_scale != 1.0)
        take_lines_read_again(gray, blank, tess, lang, dict, inv, out, blank_scale, true, Tally::letters);
}

// Tesseract's page layout reads some words worse than it reads them cut out:
// CJK characters right with a confidence of 0 (製 of 製造番号, 路 of 回路, 克
// of 500克), and a word with no rule under it otherwise than with one (MAD
// 0.30 for MHD, which reads 0.92 cut out). Where it decides the blanks of a
// line of CJK characters, the character after a blank it put in may take the
// confidence of nothing. So a word read under LINE_WORD_CONF, on the level of
// a word read with SURE_CONF, is read again, cut out with the others like it
// in one block. Where that read reads the same text the word takes its
// confidence. Where it reads other text over the word with SURE_CONF, of as
// many letters and digits at least, that text is the word, unless its box
// runs over another word read with LINE_WORD_CONF (型番 0.93 where the line
// read 番 0 and lost 型). A CJK word the block reads no better is then read as
// a word alone, with no blank to decide (製 0 in the line and in the block,
// 0.91 alone), at most MOST_READ_ALONE of them a part; where it reads other
// CJK characters with LINE_WORD_CONF, they are the word's (製 read 貞 with a
// confidence of 0 in the line).
constexpr std::size_t MOST_READ_ALONE = 3;
// The ground round a character read alone, of its height: more ground than
// that read 克 0.68 and 净 0.02 where they read 0.91 and 0.61.
constexpr double ALONE_GROUND = 0.15;

std::pair<std::string, double> read_alone(const Grey& g, const Box& box, py::object tess, py::str lang, py::object dict) {
    const auto x0 = static_cast<py::ssize_t>(std::clamp(std::floor(box.x0), 0.0, static_cast<double>(g.columns)));
    const auto y0 = static_cast<py::ssize_t>(std::clamp(std::floor(box.y0), 0.0, static_cast<double>(g.rows)));
    const auto x1 = static_cast<py::ssize_t>(std::clamp(std::ceil(box.x1), 0.0, static_cast<double>(g.columns)));
    const auto y1 = static_cast<py::ssize_t>(std::clamp(std::ceil(box.y1), 0.0, static_cast<double>(g.rows)));
    if (x1 <= x0 || y1 <= y0) return {"", 0.0};
    const py::ssize_t ground = std::max<py::ssize_t>(3, static_cast<py::ssize_t>(ALONE_GROUND * double(y1 - y0)));
    const py::ssize_t rows = y1 - y0 + 2 * ground, columns = x1 - x0 + 2 * ground;
    Pixels cut(std::vector<py::ssize_t>{rows, columns});
    std::fill(cut.mutable_data(), cut.mutable_data() + rows * columns, printpass::edge_median(g));
    for (py::ssize_t y = y0; y < y1; ++y) {
        const std::uint8_t* from = g.pixels + y * g.columns;
        std::copy(from + x0, from + x1, cut.mutable_data() + (y - y0 + ground) * columns + ground);
    }
    py::object data = tess.attr("image_to_data")(cut, py::arg("lang") = lang, py::arg("output_type") = dict,
                                                 py::arg("config") = "--psm 8");
    std::string text;
    double conf = 1.0;
    bool any = false;
    const py::ssize_t n = py::len(data["text"]);
    for (py::ssize_t i = 0; i < n; ++i) {
        py::object t = stripped_text(data["text"][py::int_(i)]);
        // A sign at the cut's edge (賞 read with a ! of nothing beside it) is no part of the word.
        if (!py::bool_(t) || !has_letter_or_digit(t)) continue;
        text += py::cast<std::string>(t);
        conf = std::min(conf, std::max(0.0, kit::to_float(data["conf"][py::int_(i)]) / 100.0));
        any = true;
    }
    return {text, any ? conf : 0.0};
}

void unsure_words_read_again(py::object gray, py::object tess, py::str lang, py::object dict, double inv,
                             py::list& out) {
    const double least = kit::to_float(own("_DEFAULT_MIN_CONF"));
    std::vector<std::size_t> unsure;
    std::vector<Box> boxes;
    const std::size_t n = static_cast<std::size_t>(py::len(out));
    for (std::size_t i = 0; i < n; ++i) {
        py::handle w = out[i];
        // A CJK character is a word; a Latin word of a letter is as often a texture's scratch read as one (<i).
        const std::size_t characters = letters_or_digits(w.attr("text"));
        if (kit::to_float(w.attr("conf")) >= LINE_WORD_CONF || characters == 0 ||
            (characters < 2 && !all_cjk(w.attr("text"))))
            continue;
        const Box b = box_of(w);
        bool beside_sure = false;
        for (std::size_t j = 0; j < n && !beside_sure; ++j) {
            const Box o = box_of(out[j]);
            beside_sure = j != i && kit::to_float(out[j].attr("conf")) >= SURE_CONF && one_level({o.y0, o.y1}, {b.y0, b.y1});
        }
        if (!beside_sure) continue;
        unsure.push_back(i);
        boxes.push_back({b.x0 / inv, b.y0 / inv, b.x1 / inv, b.y1 / inv});
    }
    if (unsure.empty()) return;
    std::vector<bool> covered(n, false);
    // The word `i` read as `text` in `box`: the page's words whose middle that box holds were the rest of it.
    auto replace = [&](std::size_t i, py::object text, double conf, const Box& read) {
        const Box wide = joined(box_of(out[i]), read);
        py::list box;
        for (double v : {wide.x0, wide.y0, width_of(wide), height_of(wide)}) box.append(py::int_(static_cast<long>(v)));
        out[i] = word(text, py::float_(conf), box, "tesseract");
        for (std::size_t j = 0; j < n; ++j) covered[j] = covered[j] || (j != i && holds_middle(wide, box_of(out[j])));
    };
    auto take = [&](std::size_t i, const std::string& text, double conf) {
        const py::object w = out[i];
        if (conf < least || text != py::cast<std::string>(w.attr("text"))) return false;
        out[i] = word(w.attr("text"), py::float_(conf), w.attr("box"), "tesseract");
        return true;
    };
    const std::vector<ReadLine> again = stack_read(gray, boxes, tess, lang, dict, inv);
    std::vector<bool> settled(unsure.size(), false);
    for (std::size_t k = 0; k < again.size(); ++k) {
        for (py::handle a : again[k].words) {
            const double conf = kit::to_float(a.attr("conf"));
            if (take(unsure[k], py::cast<std::string>(a.attr("text")), conf)) {
                settled[k] = true;
                break;
            }
            const Box read = box_of(a), was = box_of(out[unsure[k]]);
            // A read of fewer characters lost some (品 of 品質, 質 read 買 with a confidence of 0 beside it).
            if (conf < SURE_CONF || !over(read, was) ||
                letters_or_digits(a.attr("text")) < letters_or_digits(out[unsure[k]].attr("text")))
                continue;
            bool runs_over_a_sure_word = false;
            for (std::size_t j = 0; j < n && !runs_over_a_sure_word; ++j) {
                runs_over_a_sure_word = j != unsure[k] && kit::to_float(out[j].attr("conf")) >= LINE_WORD_CONF &&
                                        holds_middle(read, box_of(out[j]));
            }
            if (runs_over_a_sure_word) continue;
            replace(unsure[k], a.attr("text"), conf, read);
            settled[k] = true;
            break;
        }
    }
    auto pixels = Pixels::ensure(gray);
    if (!pixels || pixels.ndim() != 2) return;
    const Grey g{pixels.data(), pixels.shape(0), pixels.shape(1)};
    std::size_t read = 0;
    for (std::size_t k = 0; k < unsure.size() && read < MOST_READ_ALONE; ++k) {
        const py::object w = out[unsure[k]];
        if (settled[k] || covered[unsure[k]] || kit::to_float(w.attr("conf")) >= least || !all_cjk(w.attr("text")))
            continue;
        ++read;
        const auto [text, conf] = read_alone(g, boxes[k], tess, lang, dict);
        if (take(unsure[k], text, conf) || conf < LINE_WORD_CONF) continue;
        // Read alone as surely as print nearly always is, the characters are those the page layout took for
        // others with a confidence of next to nothing (綱 for 賞, alone 0.76): its words within their box were the
        // rest of them (軸 for 質 where 品's box held 品質).
        py::str read_text(text);
        if (all_cjk(read_text)) replace(unsure[k], read_text, conf, box_of(w));
    }
    py::list kept;
    for (std::size_t j = 0; j < n; ++j) {
        if (!covered[j]) kept.append(out[j]);
    }
    out = kept;
}

// A mark Tesseract read at a line's end that is then left out (a sign set
// apart from the line, a logo read with next to no confidence) still told
// the page layout how wide the line's blanks are: LOTN°4711 beside rings
// read &, CAV3 beside a recycling mark read te with 0.02, where the line
// read alone reads LOT N° 4711 and CAV 3. Such lines are read again, cut
// out without their marks, as one block at the height Tesseract reads best
// (CAV 3 13 px tall reads with a confidence of 0, 40 px tall 0.91); a
// line's words take that read's place where it reads the same characters,
// blanks aside, each with the confidence a word is kept at and one surely.
void blanks_read_without_marks(py::object gray, py::object tess, py::str lang, py::object dict, double inv,
                               const py::list& read, py::list& kept) {
    const double least = kit::to_float(own("_DEFAULT_MIN_CONF"));
    std::vector<py::object> standing;
    for (py::handle w : kept) {
        if (kit::to_float(w.attr("conf")) >= least) standing.push_back(py::reinterpret_borrow<py::object>(w));
    }
    auto among = [](const std::vector<py::object>& words, py::handle w) {
        return std::any_of(words.begin(), words.end(), [&](const py::object& o) { return o.is(w); });
    };
    std::vector<std::vector<py::object>> lines;  // the standing words of each line with a mark left out
    std::vector<Box> cuts;                        // in the pixels of the picture read
    for (py::handle mark : read) {
        if (among(standing, mark)) continue;
        const Box m = box_of(mark);
        std::vector<py::object> line;
        for (const py::object& w : standing) {
            if (one_level({m.y0, m.y1}, {box_of(w).y0, box_of(w).y1})) line.push_back(w);
        }
        if (line.empty()) continue;
        Box around = box_of(line.front());
        for (const py::object& w : line) around = joined(around, box_of(w));
        const double margin = std::max(4.0, height_of(around) / 2);
        const bool at_an_end = m.x1 <= around.x0 - margin || m.x0 >= around.x1 + margin;
        const bool seen =
            std::any_of(lines.begin(), lines.end(), [&](const auto& other) { return among(other, line.front()); });
        if (!at_an_end || seen) continue;
        lines.push_back(std::move(line));
        cuts.push_back({around.x0 / inv, around.y0 / inv, around.x1 / inv, around.y1 / inv});
    }
    if (lines.empty()) return;
    const std::vector<ReadLine> again =
        stack_read(gray, cuts, tess, lang, dict, inv, to_height(cuts, LINE_READ_HEIGHT), true);
    for (std::size_t k = 0; k < again.size(); ++k) {
        std::vector<py::object> words;
        bool all_kept = true;
        for (py::handle w : again[k].words) {
            words.push_back(py::reinterpret_borrow<py::object>(w));
            all_kept = all_kept && kit::to_float(w.attr("conf")) >= least;
        }
        if (!again[k].sure || !all_kept || printed_characters(words) != printed_characters(lines[k])) continue;
        py::list replaced;
        bool placed = false;
        for (py::handle w : kept) {
            if (!among(lines[k], w)) {
                replaced.append(w);
            } else if (!placed) {
                for (const py::object& a : words) replaced.append(a);
                placed = true;
            }
        }
        kept = replaced;
    }
}

py::list read_tesseract(py::object image, py::object langs, bool expects_text) {
    py::list out;
    // What the words were read with, for the characters read again after.
    struct Read {
        py::object gray, tess, dict;
        py::str lang;
        double inv = 1.0;
    };
    std::optional<Read> read_gray;
    engine_guard("tesseract 인식 예외: %s", [&] {
        // Grey before the downscale, which then averages one channel instead of three: 7 of the 14 ms a colour
        // picture of 4000 x 3000 took.
        py::object full = image;
        if (!kit::equal(image.attr("ndim"), py::int_(2))) {
            py::object cv = kit::import("cv2");
            full = cv.attr("cvtColor")(image, cv.attr("COLOR_BGR2GRAY"));
        }
        py::tuple pair = own("_downscale")(full);
        py::object gray = pair[0], scale = pair[1];
        py::str lang = tesseract_lang(langs);
        py::tuple shown = own("_print_alone")(gray, py::arg("expects_text") = expects_text);
        const py::object unpainted = gray;
        gray = shown[0];
        if (gray.is_none()) return;
        const bool lined = py::len(shown) < 3 || py::bool_(shown[2]);
        const py::list lines = py::len(shown) >= 4 ? py::list(shown[3]) : py::list();
        const bool dotted = py::len(shown) >= 5 && py::bool_(shown[4]);
        py::object tess = own("_pytesseract");
        py::object dict = tess.attr("Output").attr("DICT");
        const double inv = 1.0 / kit::to_float(scale);
        read_gray = Read{gray, tess, dict, lang, inv};
        // A page's layout finds no text in one character alone; read as a character, it is read. Only the
        // character and the ground around it are read so: Tesseract's character mode takes minutes over a
        // picture of a part's size.
        if (py::bool_(shown[1])) {
            py::object part = gray;
            double x0 = 0, y0 = 0;
            if (PyTuple_Check(shown[1].ptr()) && py::len(shown[1]) == 4) {
                py::tuple at = shown[1];
                x0 = kit::to_float(at[0]), y0 = kit::to_float(at[1]);
                part = gray[py::make_tuple(py::slice(at[1], at[3], py::none()), py::slice(at[0], at[2], py::none()))];
                part = kit::attr("numpy", "ascontiguousarray")(part);
            }
            tesseract_words(tess.attr("image_to_data")(part, py::arg("lang") = lang, py::arg("output_type") = dict,
                                                       py::arg("config") = "--psm 10"),
                            -x0, -y0, gray, inv, out);
            return;
        }
        const std::optional<Box> block = lines_block(lines, gray);
        std::optional<std::pair<py::object, int>> framing;
        // The picture framed in a margin of its own ground (whole: `one_block` false), or the block of its lines
        // cut out and framed: the words of the read that read as print, in the picture's pixels.
        auto read_framed = [&](bool whole, bool one_block) {
            py::object part = gray;
            double x0 = 0, y0 = 0;
            if (!whole) {
                x0 = block->x0, y0 = block->y0;
                part = kit::attr("numpy", "ascontiguousarray")(gray[py::make_tuple(
                    py::slice(static_cast<py::ssize_t>(block->y0), static_cast<py::ssize_t>(block->y1), 1),
                    py::slice(static_cast<py::ssize_t>(block->x0), static_cast<py::ssize_t>(block->x1), 1))]);
            }
            const auto [padded, margin] = with_margin(part);
            py::list framed;
            std::vector<Box> boxes;
            py::dict options(py::arg("lang") = lang, py::arg("output_type") = dict);
            if (one_block) options["config"] = "--psm 6";
            tesseract_words(tess.attr("image_to_data")(padded, **options), margin - x0, margin - y0, gray, inv, framed,
                            &boxes);
            return printed_words(framed, boxes, gray);
        };
        // Lines scattered over the picture, or standing among rows of a speckle's dots, are a texture's chance
        // rows, or print among them: the lines alone are read, cut out, and what of them reads surely as print
        // stands. Painted round its chance rows, a speckled part reads as print in the page layout, 127 words in
        // 18 s where Tesseract alone took 0.4 s on it.
        // A part whose texture the pass painted over for the most part keeps its ground's finer grain between
        // the paint, which the page layout reads as a field of specks: 2.8 s on a grained part of 1600 x 1200
        // that Tesseract alone reads in 1.1 s as it is. Its chance rows are read so too.
        if (lined && py::len(lines) > 0 && (!block || dotted || texture_painted_round(block, unpainted, gray))) {
            for (const ReadLine& line : stack_read(gray, boxes_of_lines(lines), tess, lang, dict, inv)) {
                if (!line.sure) continue;
                for (py::handle w : line.words) out.append(w);
            }
            return;
        }
        // The picture's whole area is read once. Where that read finds no word, the block of the lines the pass
        // found is read again as one block of text, and, where the engine is sure of none of its print, in its
        // page layout; never the whole picture again, and not lines scattered over a texture, whose block is the
        // picture: a speckled part of 1600 x 900 was read three times over, 27 s where Tesseract alone took 1.
        // A picture in which the pass found no line holds none that runs to its edges either: the marks of a
        // bare textured part near its edges are no line, and Tesseract's page layout took minutes over the part
        // framed (204 s against 76 s as it is, on brushed metal of 4000 x 3000).
        const bool tight = lined && runs_to_edges(gray);
        if (tight) {
            out = read_framed(true, false).words;
        } else {
            tesseract_words(tess.attr("image_to_data")(gray, py::arg("lang") = lang, py::arg("output_type") = dict),
                            0, 0, gray, inv, out);
        }
        // Where the pixels hold no line of print (a bare grained or brushed part), a read of one block would
        // only find words in the texture, at the cost of a second read.
        if (!lined) return;
        // A label's few lines are read harder only where the caller names the text it expects: then a line read
        // as nothing fails a good part, and is worth two reads more. Asked only whether there is print, the reader
        // would read a bare part's chance marks (a logo's chevrons, a scratch) twice more, each read a Tesseract
        // process of its own, and take four times Tesseract alone's time over a part.
        const bool labels_lines = expects_text && block && py::len(lines) <= LABEL_LINES;
        auto read_lines_again_scaled = [&] {
            if (!labels_lines) return;
            read_lines_scaled(gray, lines, tess, lang, dict, inv, out);
        };
        // Where the page layout read words but not those of a line the pass found (the line and a mark beside it
        // read as one sign, two lines and a code's bars run into one word), that line is read again; a label's
        // line however much of a tight region it fills (생산라인 3 of 24 px, of which the page layout read 산 and
        // 인, fills half its region cut out). A label's line read again stands where it reads more words or more
        // letters: beside a QR code the page layout read 로트 번호 as three words of noise (1, ㅁ, 또), and 합격
        // beside a CE mark as 102 with 0.41, where the line cut out reads surely.
        if (reads_more(out, py::list())) {
            take_lines_read_again(gray, lines_where(lines, out, inv, [](const py::list& words, const Box& line) {
                                      return !read_there(words, line);
                                  }), tess, lang, dict, inv, out, 1.0, labels_lines,
                                  labels_lines ? Tally::either : Tally::words);
            read_lines_again_scaled();
            return;
        }
        // The block of a label's few lines may be all its region; the rows of a texture, which the pass takes for
        // lines by the dozen and which reach from edge to edge, are read once as the picture, never again.
        if (!block || (py::len(lines) > LABEL_LINES &&
                       width_of(*block) * height_of(*block) > MOST_READ_AGAIN * kit::to_float(gray.attr("size"))))
            return;
        // What the first read found here is no print (a label's edge, words too unsure to keep).
        out = py::list();
        Printed kept = read_framed(false, true);
        if (kept.sure) out = kept.words;
        else if (!tight && py::len(kept.words) > 0) out = read_framed(false, false).words;
        read_lines_again_scaled();
    });
    if (!read_gray) return apart_from_the_lines(in_print(out));
    engine_guard("tesseract 인식 예외: %s", [&] {
        unsure_words_read_again(read_gray->gray, read_gray->tess, read_gray->lang, read_gray->dict, read_gray->inv, out);
    });
    const py::list read = in_print(out);
    py::list kept = apart_from_the_lines(read);
    engine_guard("tesseract 인식 예외: %s", [&] {
        blanks_read_without_marks(read_gray->gray, read_gray->tess, read_gray->lang, read_gray->dict, read_gray->inv,
                                  read, kept);
    });
    return kept;
}

// ------------------------------------------------------------- probes

// Tesseract starts OpenMP threads in every read, one per core by default:
// they spin against the run's other threads (the camera's, the other
// modules', the next part's read), and a read on a busy line PC costs two
// or three times what it does on one thread. So the Tesseract the binding
// starts reads on one thread, unless the server's environment sets
// OMP_THREAD_LIMIT itself. Only that child process is told: the server's
// own environment, which PyTorch (EasyOCR) and the training processes read,
// stays as it is. The binding hands its module's `environ` to every child
// it starts; this mapping stands in for it, and reads the server's
// environment at each start.
constexpr const char* THREAD_LIMIT = "OMP_THREAD_LIMIT";

bool limit_set() { return kit::contains(kit::attr("os", "environ"), THREAD_LIMIT); }

void tesseract_environ(py::module_& m) {
    kit::PyClass cls(m, "_TesseractEnviron", {kit::attr("collections.abc", "Mapping")},
                     "The server's environment as the Tesseract child process gets it: one OpenMP thread unless "
                     "OMP_THREAD_LIMIT is set.");
    cls.def("__getitem__", [](py::object, py::object key) -> py::object {
        if (!limit_set() && kit::equal(key, py::str(THREAD_LIMIT))) return py::str("1");
        return kit::attr("os", "environ")[key];
    }, py::arg("key"));
    cls.def("__iter__", [](py::object) -> py::object {
        py::list keys(kit::attr("os", "environ"));
        if (!limit_set()) keys.append(py::str(THREAD_LIMIT));
        return py::iter(keys);
    });
    cls.def("__len__", [](py::object) -> py::ssize_t {
        return py::len(kit::attr("os", "environ")) + (limit_set() ? 0 : 1);
    });
    // The methods came after the class: the mapping's abstract ones are there now.
    kit::attr("abc", "update_abstractmethods")(cls.type());
}

void probe(py::module_& m) {
    py::object easyocr = py::none();
    kit::catching([&] { easyocr = kit::import("easyocr"); }, [&](py::error_already_set&) { easyocr = py::none(); });
    m.attr("_easyocr") = easyocr;
    m.attr("_HAS_EASYOCR") = py::bool_(!easyocr.is_none());

    py::object tess = py::none();
    bool answered = false;
    kit::catching([&] { tess = kit::import("pytesseract"); }, [&](py::error_already_set&) { tess = py::none(); });
    if (!tess.is_none()) {
        kit::catching([&] { kit::import("pytesseract.pytesseract").attr("environ") = m.attr("_TesseractEnviron")(); },
                      [&](py::error_already_set&) {});
        kit::catching(
            [&] {
                tess.attr("get_tesseract_version")();
                answered = true;
            },
            [&](py::error_already_set&) { answered = false; });
    }
    m.attr("_pytesseract") = tess;
    m.attr("_HAS_TESSERACT") = py::bool_(answered);
}

}  // namespace

PYBIND11_MODULE(reader, m) {
    m.doc() = "Reading text with EasyOCR, or Tesseract when EasyOCR is absent; empty results without either.";
    kit::import("cv2");
    kit::import("numpy");
    m.attr("_log") = kit::attr("logging", "getLogger")("oxbel.ocr");
    m.attr("_DEFAULT_LANGS") = py::make_tuple("en");
    m.attr("_DEFAULT_MIN_CONF") = py::float_(0.3);
    m.attr("_MAX_LONG_SIDE") = py::int_(1600);

    py::object builtins = kit::import("builtins");
    OcrWord = kit::make_dataclass(m, "OcrWord",
                                  {kit::field("text", builtins.attr("str")),
                                   kit::field("conf", builtins.attr("float"), py::float_(0.0)),
                                   kit::field("box", builtins.attr("object"), py::none()),
                                   kit::field("backend", builtins.attr("str"), py::str(""))})
                  .release()
                  .ptr();
    py::setattr(OcrWord, "__doc__", py::str("One recognised piece of text; box [x, y, w, h] in pixels of the image read."));

    tesseract_environ(m);
    probe(m);
    m.attr("_EASY_READERS") = py::dict();

    kit::def(m, "available_backends", &available_backends, "The OCR engines present: 'easyocr', then 'tesseract'.");
    kit::def(m, "has_backend", &has_backend, "True when at least one OCR engine is present.");
    kit::def(m, "read", &read_words, py::arg("image"), py::arg("langs") = py::none(), py::arg("min_conf") = 0.3,
             py::kw_only(), py::arg("expects_text") = false,
             "Words read by EasyOCR, or else Tesseract, whose confidence reaches min_conf; expects_text: the caller "
             "names the text it expects, so a lone mark may be its character.");
    kit::def(m, "join_text", &join_text, py::arg("words"), "The words' texts in reading order, joined by blanks.");
    kit::def(m, "installed_langs", &installed_langs,
             "The language codes the engine in use reads on this PC, sorted; none without an engine.");
    kit::def(m, "missing_langs", &missing_langs, py::arg("langs"),
             "The codes of langs (as read normalises them) that the engine in use cannot read; none without one.");
    kit::def(m, "_norm_langs", &norm_langs, py::arg("langs"), "Trimmed, lower-cased language codes; ('en',) by default.");
    kit::def(m, "_downscale", &downscale, py::arg("image"), "(image, scale) with the long side capped at _MAX_LONG_SIDE.");
    kit::def(m, "_easyocr_model_dir", &easyocr_model_dir, "The EasyOCR model folder under the weights root, created.");
    kit::def(m, "_get_easy_reader", &get_easy_reader, py::arg("langs"), "The EasyOCR Reader for a language tuple.");
    kit::def(m, "_bbox_to_xywh", &bbox_to_xywh, py::arg("bbox"), py::arg("scale"),
             "[x, y, w, h] enclosing a polygon, in pixels before the reduction; None when it cannot.");
    kit::def(m, "_read_easyocr", &read_easyocr, py::arg("image"), py::arg("langs"), "Words read by EasyOCR.");
    kit::def(m, "_print_alone", &print_alone, py::arg("gray"), py::arg("expects_text") = false,
             "(the grey picture with its marks that are no print in its background, or None where it holds no "
             "text; (x0, y0, x1, y1) around a character alone in it, or None; whether a line of print was found "
             "in it; (x0, y0, x1, y1) of each line; whether rows of speckle's dots were found beside them).");
    kit::def(m, "_read_tesseract", &read_tesseract, py::arg("image"), py::arg("langs"), py::arg("expects_text") = false,
             "Words read by Tesseract.");
}


