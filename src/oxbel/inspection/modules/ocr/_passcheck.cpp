// Private: exposes the print pass's labelling so the tests can set it
// against OpenCV's on pictures no reading would single out.
#include "kit/kit.hpp"
#include "printpass.hpp"

namespace {

using Pixels = py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>;

// The labels of the pixels that are not 0 (8- or 4-connected), and per label its x0, y0, x1, y1 (inclusive) and
// its pixels.
py::tuple components(const Pixels& on, bool eight) {
    if (on.ndim() != 2) throw py::value_error("components: a 2-D picture is needed");
    const std::ptrdiff_t rows = on.shape(0), columns = on.shape(1);
    std::vector<std::uint8_t> bits(on.data(), on.data() + on.size());
    for (auto& b : bits) b = b ? 1 : 0;
    const printpass::Components parts = printpass::components(bits, rows, columns, eight);
    py::array_t<std::int32_t> label({rows, columns});
    std::copy(parts.label.begin(), parts.label.end(), label.mutable_data());
    py::array_t<std::int64_t> stats({static_cast<py::ssize_t>(parts.stats.size()), py::ssize_t{5}});
    auto s = stats.mutable_unchecked<2>();
    for (std::size_t k = 0; k < parts.stats.size(); ++k) {
        for (py::ssize_t c = 0; c < 5; ++c) s(static_cast<py::ssize_t>(k), c) = parts.stats[k][static_cast<std::size_t>(c)];
    }
    return py::make_tuple(label, stats);
}

}  // namespace

PYBIND11_MODULE(_passcheck, m) {
    m.def("components", &components, py::arg("on"), py::arg("eight") = true);
}
