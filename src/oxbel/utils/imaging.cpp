// Image helpers shared by the inspection side: decoding uploaded files,
// handing pictures over as PNG text, the grey preprocessing of feature
// extraction and the input check every inspector runs before inference.
//
// OpenCV is always reached through the cv2 module, looked up at each call:
// one OpenCV lives in the process and its errors reach callers as they are.
#include "kit/kit.hpp"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

namespace {

py::object cv2() { return kit::import("cv2"); }

// ------------------------------------------------------- image headers

// Width and height from the header of an image file, read before anything is
// decoded: a small file can describe a picture of gigabytes, and the decoder
// allocates what the header says. Covers the formats OpenCV reads here; for
// any other the size is known only once it is decoded.
struct Bytes {
    const unsigned char* p;
    size_t n;
    bool has(size_t at, size_t count) const { return at <= n && count <= n - at; }
    uint32_t be(size_t at, int width) const {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) v = v << 8 | p[at + i];
        return v;
    }
    uint32_t le(size_t at, int width) const {
        uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = v << 8 | p[at + i];
        return v;
    }
    bool starts(size_t at, std::string_view text) const {
        return has(at, text.size()) && std::memcmp(p + at, text.data(), text.size()) == 0;
    }
};

using Size = std::optional<std::pair<uint64_t, uint64_t>>;

Size jpeg_size(const Bytes& b) {
    size_t i = 2;
    while (b.has(i, 4)) {
        if (b.p[i] != 0xFF) return std::nullopt;
        unsigned marker = b.p[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            i += 2;
            continue;
        }
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            if (!b.has(i + 5, 4)) return std::nullopt;
            return std::make_pair(uint64_t{b.be(i + 7, 2)}, uint64_t{b.be(i + 5, 2)});
        }
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // data before any frame header
        i += 2 + b.be(i + 2, 2);
    }
    return std::nullopt;
}

Size tiff_size(const Bytes& b) {
    bool little = b.p[0] == 'I';
    auto get = [&](size_t at, int width) { return little ? b.le(at, width) : b.be(at, width); };
    if (!b.has(4, 4)) return std::nullopt;
    size_t ifd = get(4, 4);
    if (!b.has(ifd, 2)) return std::nullopt;
    uint32_t count = get(ifd, 2);
    std::optional<uint64_t> w, h;
    for (uint32_t k = 0; k < count && b.has(ifd + 2 + 12 * k, 12); ++k) {
        size_t e = ifd + 2 + 12 * k;
        uint32_t tag = get(e, 2), type = get(e + 2, 2);
        uint64_t value = type == 3 ? get(e + 8, 2) : get(e + 8, 4);  // SHORT or LONG
        if (tag == 256) w = value;
        if (tag == 257) h = value;
    }
    if (w && h) return std::make_pair(*w, *h);
    return std::nullopt;
}

// The decimal numbers of a netpbm header ("P6 640 480 255", comments
// allowed), or of a PAM header's WIDTH and HEIGHT lines.
Size netpbm_size(const Bytes& b) {
    size_t i = 2;
    uint64_t values[2];
    if (b.p[1] == '7') {
        std::optional<uint64_t> w, h;
        size_t end = std::min(b.n, size_t{4096});
        for (size_t at = 2; at < end; ++at) {
            if (b.p[at - 1] != '\n') continue;
            for (auto [key, slot] : {std::pair{"WIDTH ", &w}, std::pair{"HEIGHT ", &h}}) {
                if (!b.starts(at, key)) continue;
                uint64_t v = 0;
                for (size_t k = at + std::strlen(key); k < end && std::isdigit(b.p[k]) && v < (1ULL << 40); ++k) {
                    v = v * 10 + (b.p[k] - '0');
                }
                *slot = v;
            }
        }
        if (w && h) return std::make_pair(*w, *h);
        return std::nullopt;
    }
    for (uint64_t& v : values) {
        for (;;) {
            while (i < b.n && std::isspace(b.p[i])) ++i;
            if (i < b.n && b.p[i] == '#') {
                while (i < b.n && b.p[i] != '\n') ++i;
                continue;
            }
            break;
        }
        if (i >= b.n || !std::isdigit(b.p[i])) return std::nullopt;
        v = 0;
        while (i < b.n && std::isdigit(b.p[i]) && v < (1ULL << 40)) v = v * 10 + (b.p[i++] - '0');
    }
    return std::make_pair(values[0], values[1]);
}

// "-Y 480 +X 640" (either axis first, either sign) after the blank line
// that ends a Radiance header.
Size radiance_size(const Bytes& b) {
    std::string_view text(reinterpret_cast<const char*>(b.p), std::min(b.n, size_t{65536}));
    size_t blank = text.find("\n\n");
    if (blank == std::string_view::npos) return std::nullopt;
    unsigned long long first = 0, second = 0;
    char s1, a1, s2, a2;
    std::string line(text.substr(blank + 2, 64));
    if (std::sscanf(line.c_str(), "%c%c %llu %c%c %llu", &s1, &a1, &first, &s2, &a2, &second) != 6) return std::nullopt;
    return std::make_pair(uint64_t{second}, uint64_t{first});
}

Size header_size(const Bytes& b) {
    if (b.starts(0, "\x89PNG\r\n\x1a\n") && b.starts(12, "IHDR") && b.has(16, 8)) {
        return std::make_pair(uint64_t{b.be(16, 4)}, uint64_t{b.be(20, 4)});
    }
    if (b.starts(0, "\xFF\xD8")) return jpeg_size(b);
    if (b.starts(0, "BM") && b.has(14, 12)) {
        if (b.le(14, 4) == 12) return std::make_pair(uint64_t{b.le(18, 2)}, uint64_t{b.le(20, 2)});
        int32_t w = static_cast<int32_t>(b.le(18, 4)), h = static_cast<int32_t>(b.le(22, 4));
        return std::make_pair(uint64_t(std::abs(int64_t{w})), uint64_t(std::abs(int64_t{h})));
    }
    if ((b.starts(0, "GIF87a") || b.starts(0, "GIF89a")) && b.has(6, 4)) {
        return std::make_pair(uint64_t{b.le(6, 2)}, uint64_t{b.le(8, 2)});
    }
    if (b.starts(0, "RIFF") && b.starts(8, "WEBP")) {
        if (b.starts(12, "VP8 ") && b.has(26, 4)) {
            return std::make_pair(uint64_t{b.le(26, 2) & 0x3FFF}, uint64_t{b.le(28, 2) & 0x3FFF});
        }
        if (b.starts(12, "VP8L") && b.has(21, 4)) {
            uint32_t bits = b.le(21, 4);
            return std::make_pair(uint64_t{(bits & 0x3FFF) + 1}, uint64_t{((bits >> 14) & 0x3FFF) + 1});
        }
        if (b.starts(12, "VP8X") && b.has(24, 6)) {
            return std::make_pair(uint64_t{b.le(24, 3)} + 1, uint64_t{b.le(27, 3)} + 1);
        }
        return std::nullopt;
    }
    if (b.starts(0, "II*\0") || b.starts(0, "MM\0*")) return tiff_size(b);
    if (b.has(0, 3) && b.p[0] == 'P' && std::strchr("1234567fF", b.p[1]) && b.p[1] && std::isspace(b.p[2])) {
        return netpbm_size(b);
    }
    if (b.starts(0, "\x59\xA6\x6A\x95") && b.has(4, 8)) {
        return std::make_pair(uint64_t{b.be(4, 4)}, uint64_t{b.be(8, 4)});
    }
    if (b.starts(0, "\xFF\x4F\xFF\x51") && b.has(8, 16)) {  // a bare JPEG 2000 codestream: its SIZ segment
        return std::make_pair(uint64_t{b.be(8, 4)} - std::min(b.be(8, 4), b.be(16, 4)),
                              uint64_t{b.be(12, 4)} - std::min(b.be(12, 4), b.be(20, 4)));
    }
    if (b.starts(0, std::string_view("\0\0\0\x0CjP  \r\n\x87\n", 12))) {
        std::string_view text(reinterpret_cast<const char*>(b.p), std::min(b.n, size_t{4096}));
        size_t at = text.find("ihdr");
        if (at != std::string_view::npos && b.has(at + 4, 8)) {
            return std::make_pair(uint64_t{b.be(at + 8, 4)}, uint64_t{b.be(at + 4, 4)});
        }
        return std::nullopt;
    }
    if (b.starts(0, "#?RADIANCE") || b.starts(0, "#?RGBE")) return radiance_size(b);
    return std::nullopt;
}

// The site's bound, read once per picture: it lives in site.yaml, which is parsed on every read.
py::object megapixel_limit() { return kit::call("oxbel.config", "limit", "max_image_megapixels"); }

void check_pixels(uint64_t width, uint64_t height, py::handle megapixels) {
    double limit = kit::to_float(megapixels) * 1e6;
    if (static_cast<double>(width) * static_cast<double>(height) > limit) {
        kit::raise(PyExc_ValueError,
                   "image of {} x {} pixels is larger than this site takes ({} megapixels; site.yaml: "
                   "site.max_image_megapixels)",
                   width, height, megapixels);
    }
}

// The bound comes as the caller read it (a camera reads it once per open), or
// from the site when none is given.
py::object bound_or_site(py::object megapixels) { return megapixels.is_none() ? megapixel_limit() : megapixels; }

// Bytes of an image file to a BGR image, or None when they do not decode. A
// picture over the bound is refused from its header, before the decoder
// allocates a pixel: a file of a few hundred kilobytes can claim gigabytes.
py::object decode_bounded(py::object buf, py::object megapixels) {
    megapixels = bound_or_site(megapixels);
    // A view of the caller's bytes; the decoder reads them in place.
    py::object data = kit::attr("numpy", "frombuffer")(buf, py::arg("dtype") = kit::attr("numpy", "uint8"));
    {
        py::buffer_info view = py::reinterpret_borrow<py::buffer>(data).request();
        // OpenCV's decoder asserts on an empty buffer: its error names its own source line, not the picture.
        if (view.size == 0) kit::raise(PyExc_ValueError, "the image is empty (0 bytes): there is nothing to decode");
        Size size = header_size(Bytes{static_cast<const unsigned char*>(view.ptr), static_cast<size_t>(view.size)});
        if (size) check_pixels(size->first, size->second, megapixels);
    }
    py::object cv = cv2();
    py::object image = cv.attr("imdecode")(data, cv.attr("IMREAD_COLOR"));
    if (image.is_none()) return image;
    // A format whose header is not read here is held to the bound once decoded.
    py::object shape = image.attr("shape");
    check_pixels(kit::to_int(shape[py::int_(1)]), kit::to_int(shape[py::int_(0)]), megapixels);
    return image;
}

py::object decode_image(py::object buf) {
    py::object image = decode_bounded(buf, py::none());
    if (image.is_none()) kit::raise(PyExc_ValueError, "image decode failed: unsupported format or corrupt data");
    return image;
}

py::object encode_png_b64(py::object img) {
    py::object result = cv2().attr("imencode")(".png", img);
    py::object ok = result[py::int_(0)];
    if (!py::bool_(ok)) kit::raise(PyExc_ValueError, "PNG encode failed");
    py::object encoded = kit::attr("base64", "b64encode")(result[py::int_(1)]);
    return encoded.attr("decode")("ascii");
}

// float32 copy of `resized` divided by 255: NumPy's own astype and division,
// so the values are NumPy's to the bit. A native loop measured no faster on
// the 256 x 256 maps this makes.
py::object scaled_to_unit(py::object resized) {
    py::object as_float = resized.attr("astype")(kit::attr("numpy", "float32"));
    return as_float / py::float_(255.0);
}

py::object to_gray_resized(py::object img, py::object size) {
    py::object cv = cv2();
    py::object gray = img;
    if (py::object(img.attr("ndim")).equal(py::int_(3))) gray = cv.attr("cvtColor")(img, cv.attr("COLOR_BGR2GRAY"));
    // The size goes to OpenCV as given: a size it cannot take fails there.
    py::object resized =
        cv.attr("resize")(gray, py::make_tuple(size, size), py::arg("interpolation") = cv.attr("INTER_AREA"));
    return scaled_to_unit(resized);
}

void validate_image(py::object img) {
    if (!py::isinstance(img, kit::attr("numpy", "ndarray"))) {
        kit::raise(PyExc_TypeError, "image must be an np.ndarray, got {}", py::type::handle_of(img));
    }
    py::object ndim = img.attr("ndim");
    long long rank = kit::to_int(ndim);
    if (rank != 2 && rank != 3) kit::raise(PyExc_ValueError, "bad image rank: ndim={}", ndim);
    if (!py::bool_(img.attr("size"))) kit::raise(PyExc_ValueError, "empty image");
}

}  // namespace

PYBIND11_MODULE(imaging, m) {
    m.doc() = "Image decoding, PNG text, grey feature preprocessing and the input check of inspectors.";
    // Loading fails at once on a machine without them, not at the first frame.
    kit::import("cv2");
    kit::import("numpy");
    kit::import("base64");

    kit::def(m, "decode_image", &decode_image, py::arg("buf"),
             "Bytes of an image file to an 8-bit BGR image; grey files come back with three equal channels.");
    kit::def(m, "decode_bounded", &decode_bounded, py::arg("buf"), py::arg("megapixels") = py::none(),
             "Bytes of an image file to an 8-bit BGR image, or None when they do not decode (OpenCV's errors pass "
             "unchanged); ValueError for empty bytes, and, naming the size, for a picture over `megapixels` "
             "(default: the site's max_image_megapixels).");
    kit::def(m, "encode_png_b64", &encode_png_b64, py::arg("img"),
             "The image as a PNG file in standard, padded Base64 text, without prefix or line breaks.");
    kit::def(m, "to_gray_resized", &to_gray_resized, py::arg("img"), py::arg("size") = 256,
             "Grey, resized to size x size with area interpolation, as float32 between 0 and 1.");
    kit::def(m, "validate_image", &validate_image, py::arg("img"),
             "Raises TypeError unless img is an ndarray, ValueError unless it has rank 2 or 3 and an element.");
}
