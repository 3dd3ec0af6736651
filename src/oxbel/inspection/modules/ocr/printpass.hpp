// The pass before a read: which of a grey picture's marks are print, and
// the picture with the others painted over in its ground.
//
// A label carries a 2-D code, a bar code, a logo or a ruled box beside its
// line, and the engine reads their marks as words (= of a QR code's squares,
// O of a ring, >> of chevrons) and runs them into the line's first word. So
// the marks known to be no print are painted over, and every mark that may
// be print stays.
//
// This unit knows no Python: it works on a grey picture's bytes and gives
// back which marks are print. The code engines are asked by the caller, at
// the sites this unit shows, and what they find is handed back in.
//
// Cost. A line PC reads parts at the line's pace, and a bare knurled, meshed
// or speckled part holds tens of thousands of marks. So every search for a
// mark's neighbours goes through a grid of cells about the size of what it
// looks for (Cells), never through all pairs, and every step pays into a
// budget of its own, a bounded number of units per pixel: a step that runs
// out of it throws GaveUp, and the caller reads the picture as it is.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace printpass {

// ------------------------------------------------------------- pictures

// A grey picture, row after row.
struct Grey {
    const std::uint8_t* pixels;
    std::ptrdiff_t rows, columns;
    std::size_t size() const { return static_cast<std::size_t>(rows * columns); }
};

struct Box {
    double x0, y0, x1, y1;
};

struct Span {
    double top, bottom;
};

inline double width_of(const Box& b) { return b.x1 - b.x0; }
inline double height_of(const Box& b) { return b.y1 - b.y0; }
inline bool box_within(const Box& a, const Box& b) {
    return b.x0 <= a.x0 && a.x1 <= b.x1 && b.y0 <= a.y0 && a.y1 <= b.y1;
}
inline Box grown(const Box& b, double by) { return {b.x0 - by, b.y0 - by, b.x1 + by, b.y1 + by}; }
inline Box joined(const Box& a, const Box& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}
// The blank between two boxes, across or along (negative where they overlap).
inline double gap_between(const Box& a, const Box& b) {
    return std::max(std::max(a.x0, b.x0) - std::min(a.x1, b.x1), std::max(a.y0, b.y0) - std::min(a.y1, b.y1));
}

// How much of the smaller of two spans the other covers (0 when apart).
inline double shared_height(Span a, Span b) {
    const double overlap = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    return overlap <= 0 ? 0.0 : overlap / std::min(a.bottom - a.top, b.bottom - b.top);
}
inline bool one_level(Span a, Span b) { return shared_height(a, b) > 0.5; }

// ------------------------------------------------------------- budget

struct GaveUp {};

// What a step may spend: about one unit a pixel or a mark it touches. A step
// that costs more than WORK_PER_PIXEL units a pixel of the picture (and
// WORK_FLOOR on a small one) meets a picture it was not made for, and gives up.
constexpr std::size_t WORK_PER_PIXEL = 40, WORK_FLOOR = 400000;

class Budget {
public:
    explicit Budget(std::size_t pixels) : left_(WORK_FLOOR + WORK_PER_PIXEL * pixels) {}
    void spend(std::size_t units) {
        if (units > left_) throw GaveUp{};
        left_ -= units;
    }

private:
    std::size_t left_;
};

// ------------------------------------------------------------- ink

// Otsu's threshold of the picture's grey levels, as OpenCV computes it: the
// level at or below which the darker class lies.
inline int otsu_level(const Grey& g) {
    std::array<double, 256> counts{};
    for (std::size_t i = 0; i < g.size(); ++i) ++counts[g.pixels[i]];
    const double n = static_cast<double>(g.size());
    double mu = 0;
    for (int v = 0; v < 256; ++v) mu += v * counts[v] / n;
    double q1 = 0, mu1 = 0, best = 0;
    int level = 0;
    for (int v = 0; v < 256; ++v) {
        const double p = counts[v] / n;
        mu1 *= q1;
        q1 += p;
        const double q2 = 1.0 - q1;
        if (std::min(q1, q2) < std::numeric_limits<float>::epsilon() ||
            std::max(q1, q2) > 1.0 - std::numeric_limits<float>::epsilon())
            continue;
        mu1 = (mu1 + v * p) / q1;
        const double mu2 = (mu - q1 * mu1) / q2;
        const double sigma = q1 * q2 * (mu1 - mu2) * (mu1 - mu2);
        if (sigma > best) best = sigma, level = v;
    }
    return level;
}

// The two sides of Otsu's split, 1 where a pixel is on that side: first the
// ink (the side that covers less of the picture: dark print on a light
// label, light print on a dark part), then the ground.
inline std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> ink_and_ground(const Grey& g) {
    const int level = otsu_level(g);
    std::vector<std::uint8_t> ink(g.size()), ground(g.size());
    std::size_t light = 0;
    for (std::size_t i = 0; i < g.size(); ++i) light += g.pixels[i] > level ? 1 : 0;
    const bool dark_ink = 2 * light >= g.size();
    for (std::size_t i = 0; i < g.size(); ++i) {
        const bool dark = g.pixels[i] <= level;
        ink[i] = dark == dark_ink ? 1 : 0;
        ground[i] = 1 - ink[i];
    }
    return {std::move(ink), std::move(ground)};
}

// The root of `i` in a union-find forest (each entry its parent, a root its own), the path halved on the way.
template <class Index>
Index root_of(std::vector<Index>& root, Index i) {
    while (root[static_cast<std::size_t>(i)] != i) {
        root[static_cast<std::size_t>(i)] = root[static_cast<std::size_t>(root[static_cast<std::size_t>(i)])];
        i = root[static_cast<std::size_t>(i)];
    }
    return i;
}

// Connected components of the 1 pixels (8- or 4-connected), labelled 1, 2,
// ... in the order their first pixel comes row by row; 0 elsewhere; with
// each one's box (x0, y0, x1, y1, inclusive) and its pixels. Runs of 1s are
// joined to the runs they touch in the row above (union-find over runs, a
// run's stand-in kept at its first pixel), then written out: linear in the
// pixels, and beside the labels no more than two rows of runs are kept.
struct Components {
    std::vector<std::int32_t> label;
    std::int32_t count = 0;
    std::vector<std::array<std::ptrdiff_t, 5>> stats;
};

template <class Visit>
void runs_of_row(const std::uint8_t* row, std::ptrdiff_t columns, Visit&& visit) {
    for (std::ptrdiff_t x = 0; x < columns;) {
        while (x < columns && !row[x]) ++x;
        if (x == columns) return;
        const std::ptrdiff_t x0 = x;
        while (x < columns && row[x]) ++x;
        visit(x0, x);
    }
}

inline Components components(const std::vector<std::uint8_t>& on, std::ptrdiff_t rows, std::ptrdiff_t columns,
                             bool eight) {
    struct Run {
        std::ptrdiff_t x0, x1;  // [x0, x1)
        std::int32_t id;        // until all are joined, a stand-in for its component
    };
    std::vector<std::int32_t> root;
    auto find = [&](std::int32_t i) { return root_of(root, i); };
    auto unite = [&](std::int32_t a, std::int32_t b) {
        a = find(a), b = find(b);
        if (a != b) root[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    };
    Components out;
    out.label.assign(on.size(), 0);
    // A run touches one above that reaches within `reach` of it: diagonally too where 8-connected.
    const std::ptrdiff_t reach = eight ? 1 : 0;
    std::vector<Run> above, here;
    for (std::ptrdiff_t y = 0; y < rows; ++y) {
        here.clear();
        std::size_t k = 0;
        runs_of_row(on.data() + y * columns, columns, [&](std::ptrdiff_t x0, std::ptrdiff_t x1) {
            std::int32_t id = -1;
            while (k < above.size() && above[k].x1 + reach <= x0) ++k;
            for (std::size_t j = k; j < above.size() && above[j].x0 < x1 + reach; ++j) {
                if (id < 0) id = above[j].id;
                else unite(id, above[j].id);
            }
            if (id < 0) {
                id = static_cast<std::int32_t>(root.size());
                root.push_back(id);
            }
            here.push_back({x0, x1, id});
            out.label[static_cast<std::size_t>(y * columns + x0)] = id;
        });
        std::swap(above, here);
    }
    // Stand-ins are numbered as their runs come, and each points to a smaller one, its component's first run's
    // at the end: numbered in one sweep, the components come in the order of their first pixels.
    std::vector<std::int32_t> final_of(root.size(), 0);
    for (std::size_t i = 0; i < root.size(); ++i) {
        const auto up = static_cast<std::size_t>(root[i]);
        final_of[i] = up == i ? ++out.count : final_of[up];
    }
    out.stats.assign(static_cast<std::size_t>(out.count), {columns, rows, -1, -1, 0});
    for (std::ptrdiff_t y = 0; y < rows; ++y) {
        std::int32_t* row = out.label.data() + y * columns;
        runs_of_row(on.data() + y * columns, columns, [&](std::ptrdiff_t x0, std::ptrdiff_t x1) {
            const std::int32_t final = final_of[static_cast<std::size_t>(row[x0])];
            auto& s = out.stats[static_cast<std::size_t>(final - 1)];
            if (s[2] < 0) s[1] = y;
            s[0] = std::min(s[0], x0), s[2] = std::max(s[2], x1 - 1), s[3] = y;
            s[4] += x1 - x0;
            std::fill(row + x0, row + x1, final);
        });
    }
    return out;
}

// A component of one side of the split.
struct Mark {
    Box box;
    double area, fill;
    bool frame;  // hollow, its ink round its box: a ruled rectangle, upright or tilted
    bool speck;  // a pixel or three: grain, left as it is and weighed for nothing
};

// A dot of print (a full stop, an i's dot) is four pixels at least; a grained
// or brushed part has thousands of smaller marks, which no step need weigh.
constexpr double MIN_MARK_AREA = 4;

// One side of the split: its marks (mark i is label i + 1).
struct Side {
    std::ptrdiff_t rows = 0, columns = 0;
    std::vector<std::int32_t> label;
    std::vector<Mark> marks;
};

inline Side side_of(const std::vector<std::uint8_t>& on, std::ptrdiff_t rows, std::ptrdiff_t columns) {
    Side side;
    side.rows = rows, side.columns = columns;
    Components parts = components(on, rows, columns, true);
    side.label = std::move(parts.label);
    const std::size_t n = static_cast<std::size_t>(parts.count);
    const auto& stats = parts.stats;
    side.marks.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& s = stats[k];
        const std::ptrdiff_t x = s[0], y = s[1], w = s[2] - s[0] + 1, h = s[3] - s[1] + 1;
        const std::int32_t id = static_cast<std::int32_t>(k + 1);
        // A frame's ink runs round its box: along each side near its edge, straight (tilted, a little further
        // in at one end), and not through its middle. An E, an X or a 2 misses the middle of a side, a ring's
        // sides bow, and a loop of a texture's grain runs crooked.
        auto ink = [&](std::ptrdiff_t dy, std::ptrdiff_t dx) {
            return side.label[static_cast<std::size_t>((y + dy) * columns + x + dx)] == id;
        };
        // How far in from (from_y, from_x) stepping (step_y, step_x) the ink is, looked for within `within`.
        auto depth = [&](std::ptrdiff_t from_y, std::ptrdiff_t from_x, std::ptrdiff_t step_y, std::ptrdiff_t step_x,
                         std::ptrdiff_t within) -> std::ptrdiff_t {
            for (std::ptrdiff_t k = 0; k < within; ++k) {
                if (ink(from_y + k * step_y, from_x + k * step_x)) return k;
            }
            return -1;
        };
        // One side, looked at from three points along it a quarter apart: reached near the edge, and in line.
        auto straight = [&](std::ptrdiff_t from_y, std::ptrdiff_t from_x, std::ptrdiff_t along_y, std::ptrdiff_t along_x,
                            std::ptrdiff_t step_y, std::ptrdiff_t step_x, std::ptrdiff_t within) {
            std::ptrdiff_t d[3];
            for (int q = 0; q < 3; ++q) {
                d[q] = depth(from_y + (q + 1) * along_y, from_x + (q + 1) * along_x, step_y, step_x, within);
                if (d[q] < 0) return false;
            }
            return std::abs(2 * d[1] - d[0] - d[2]) <= 3;
        };
        const bool frame = w >= 8 && h >= 8 && !ink(h / 2, w / 2) &&
                           straight(0, 0, 0, w / 4, 1, 0, h / 4) && straight(h - 1, 0, 0, w / 4, -1, 0, h / 4) &&
                           straight(0, 0, h / 4, 0, 0, 1, w / 4) && straight(0, w - 1, h / 4, 0, 0, -1, w / 4);
        const double area = static_cast<double>(s[4]);
        side.marks.push_back({{double(x), double(y), double(x + w), double(y + h)}, area,
                              area / static_cast<double>(w * h), frame, area < MIN_MARK_AREA});
    }
    return side;
}

// ------------------------------------------------------------- neighbours

// A grid of square cells over the picture, each listing the marks whose box
// meets it: the marks near a box are those listed in the cells it meets.
// The side is about what the searches look for; on a picture of very many
// small marks it grows so that the cells stay fewer than the marks.
class Cells {
public:
    Cells(const std::vector<Mark>& marks, const std::vector<std::size_t>& among, double side, std::ptrdiff_t rows,
          std::ptrdiff_t columns, Budget& budget)
        : marks_(marks), stamp_(marks.size(), 0) {
        const double least = std::sqrt(static_cast<double>(rows * columns) / (static_cast<double>(among.size()) + 1));
        side_ = std::max({side, least, 1.0});
        across_ = static_cast<std::ptrdiff_t>(std::ceil(static_cast<double>(columns) / side_)) + 1;
        down_ = static_cast<std::ptrdiff_t>(std::ceil(static_cast<double>(rows) / side_)) + 1;
        budget.spend(static_cast<std::size_t>(across_ * down_));
        start_.assign(static_cast<std::size_t>(across_ * down_) + 1, 0);
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::size_t> at;
            if (pass == 1) {
                for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
                at.assign(start_.begin(), start_.end() - 1);
                listed_.resize(start_.back());
            }
            for (std::size_t i : among) {
                const Range r = range(marks_[i].box);
                budget.spend(static_cast<std::size_t>((r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1)));
                for (std::ptrdiff_t cy = r.y0; cy <= r.y1; ++cy) {
                    for (std::ptrdiff_t cx = r.x0; cx <= r.x1; ++cx) {
                        const std::size_t cell = static_cast<std::size_t>(cy * across_ + cx);
                        if (pass == 0) ++start_[cell + 1];
                        else listed_[at[cell]++] = i;
                    }
                }
            }
        }
    }

    // Calls visit(i) once for each listed mark whose box meets `window`.
    template <class Visit>
    void near(const Box& window, Budget& budget, Visit&& visit) {
        ++round_;
        const Range r = range(window);
        budget.spend(static_cast<std::size_t>((r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1)));
        for (std::ptrdiff_t cy = r.y0; cy <= r.y1; ++cy) {
            for (std::ptrdiff_t cx = r.x0; cx <= r.x1; ++cx) {
                const std::size_t cell = static_cast<std::size_t>(cy * across_ + cx);
                budget.spend(start_[cell + 1] - start_[cell]);
                for (std::size_t k = start_[cell]; k < start_[cell + 1]; ++k) {
                    const std::size_t i = listed_[k];
                    if (stamp_[i] == round_) continue;
                    stamp_[i] = round_;
                    if (gap_between(marks_[i].box, window) <= 0) visit(i);
                }
            }
        }
    }

private:
    struct Range {
        std::ptrdiff_t x0, y0, x1, y1;
    };
    Range range(const Box& b) const {
        // Truncation is the floor where it matters (a cell left of the first is the first), without a call to
        // floor per coordinate.
        auto cell = [&](double v, std::ptrdiff_t count) {
            return v <= 0 ? 0 : std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(v / side_), count - 1);
        };
        return {cell(b.x0, across_), cell(b.y0, down_), cell(b.x1, across_), cell(b.y1, down_)};
    }

    const std::vector<Mark>& marks_;
    double side_ = 1;
    std::ptrdiff_t across_ = 1, down_ = 1;
    std::vector<std::size_t> start_, listed_;
    std::vector<std::uint32_t> stamp_;
    std::uint32_t round_ = 0;
};

// The median of `values` (0 for none).
inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

// Groups of the marks of `among`, each joined to those `linked` says. A pair
// is linked only within `reach(i)` of one of its two marks, so each mark
// looks for its links within its own reach.
template <class Reach, class Linked>
std::vector<std::vector<std::size_t>> clusters(const Side& side, const std::vector<std::size_t>& among, Reach reach,
                                               Linked linked, Budget& budget) {
    const std::vector<Mark>& marks = side.marks;
    std::vector<std::size_t> root(marks.size());
    for (std::size_t i = 0; i < root.size(); ++i) root[i] = i;
    auto find = [&](std::size_t i) { return root_of(root, i); };
    std::vector<double> sizes;
    for (std::size_t i : among) sizes.push_back(std::max(width_of(marks[i].box), height_of(marks[i].box)) + reach(i));
    Cells cells(marks, among, median(sizes), side.rows, side.columns, budget);
    for (std::size_t a : among) {
        cells.near(grown(marks[a].box, reach(a)), budget, [&](std::size_t b) {
            if (b == a) return;
            const std::size_t root_a = find(a), root_b = find(b);
            // The neighbour's tree joins a's: a's root is most often a large cluster's, and hanging it under
            // each new neighbour in turn made its members' paths as long as the cluster.
            if (root_a != root_b && linked(a, b)) root[root_b] = root_a;
        });
    }
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::ptrdiff_t> group_of(marks.size(), -1);
    for (std::size_t i : among) {
        const std::size_t r = find(i);
        if (group_of[r] < 0) group_of[r] = static_cast<std::ptrdiff_t>(groups.size()), groups.emplace_back();
        groups[static_cast<std::size_t>(group_of[r])].push_back(i);
    }
    return groups;
}

// ------------------------------------------------------------- codes

// Where a code may stand: a cluster of many small marks packed square (a
// 2-D code's modules), a blob full of holes (a blurred one), or a row of
// bars of like height (a 1-D code). Only the code engines tell whether one
// does.
struct CodeSite {
    Box box;
    bool bars;
    bool finder;  // has a DataMatrix's solid L, where libdmtx is worth asking
    std::vector<std::size_t> members;
};

constexpr std::size_t MIN_MODULES = 10, MIN_BARS = 8;
// No 2-D code is wider than 177 modules (a QR code's largest; a DataMatrix's is 144), and no module is smaller
// than the median mark of its code. A grained or brushed part links its marks into one cluster across the whole
// picture, hundreds of marks wide, where a code engine would search a picture's worth for nothing.
constexpr double MOST_MODULES_ACROSS = 177;
constexpr double MODULE_LINK = 1.0, MOST_CODE_ASPECT = 3.0, MIN_CODE_INK = 0.2, MODULES_ACROSS = 4.0,
                 BAR_SHAPE = 3.0, MIN_BAR_HEIGHT = 12.0, BAR_LINK = 4.0, MIN_BAR_FILL = 0.75, BAR_LIKE = 1.5;
// A glyph of print fills 0.25 to 0.55 of its box; a code's module, a dot or a disc more.
constexpr double MAX_GLYPH_FILL = 0.7;

// How many holes a mark has: the blanks inside its box that it closes round.
inline std::size_t holes_of(const Side& side, std::size_t mark, Budget& budget) {
    const Box& box = side.marks[mark].box;
    const std::int32_t id = static_cast<std::int32_t>(mark + 1);
    const std::ptrdiff_t x0 = static_cast<std::ptrdiff_t>(box.x0), y0 = static_cast<std::ptrdiff_t>(box.y0);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width_of(box)), h = static_cast<std::ptrdiff_t>(height_of(box));
    budget.spend(static_cast<std::size_t>(w * h));
    auto ink = [&](std::ptrdiff_t at) { return side.label[static_cast<std::size_t>((y0 + at / w) * side.columns + x0 + at % w)] == id; };
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(w * h), 0);
    std::vector<std::ptrdiff_t> stack;
    std::size_t holes = 0;
    for (std::ptrdiff_t start = 0; start < w * h; ++start) {
        if (seen[static_cast<std::size_t>(start)] || ink(start)) continue;
        bool closed = true;
        stack.assign(1, start);
        seen[static_cast<std::size_t>(start)] = 1;
        while (!stack.empty()) {
            const std::ptrdiff_t at = stack.back(), x = at % w, y = at / w;
            stack.pop_back();
            closed = closed && x > 0 && y > 0 && x + 1 < w && y + 1 < h;
            for (const auto& [dx, dy] : {std::pair{1, 0}, std::pair{-1, 0}, std::pair{0, 1}, std::pair{0, -1}}) {
                const std::ptrdiff_t u = x + dx, v = y + dy;
                if (u < 0 || v < 0 || u >= w || v >= h) continue;
                const std::ptrdiff_t next = v * w + u;
                if (seen[static_cast<std::size_t>(next)] || ink(next)) continue;
                seen[static_cast<std::size_t>(next)] = 1;
                stack.push_back(next);
            }
        }
        holes += closed ? 1 : 0;
    }
    return holes;
}

// A code blurred into one mark (a photographed DataMatrix) still has its
// blank modules as holes: a letter has two at most.
constexpr double MIN_BLOB_SIDE = 24, MOST_BLOB_ASPECT = 2.0;
constexpr std::size_t MIN_BLOB_HOLES = 5;

// A 2-D code stands in a quiet zone: ink that spans the picture from edge to edge, across or down (the mark
// or the cluster that grain, brushing or noise links through a whole part), is none.
inline bool edge_to_edge(const Box& b, const Side& side) {
    return (b.x0 <= 0 && b.x1 >= static_cast<double>(side.columns)) ||
           (b.y0 <= 0 && b.y1 >= static_cast<double>(side.rows));
}

// A DataMatrix's finder is a solid L along two adjacent sides of it, one mark with the modules it touches:
// along each side its ink stands in an outer band (a photograph's tilt within its depth) nearly all the way. A
// cluster of grain, or a blob of it full of holes, has ragged sides, and libdmtx searched each one to its
// time-out. A site may hold the letters of a line beside the code, so each of its marks is looked at.
constexpr double FINDER_BAND = 0.08, FINDER_RUN = 0.8, FINDER_SIDE = 8;

inline bool finder_along_two_sides(const Side& side, std::size_t mark, Budget& budget) {
    const Box& box = side.marks[mark].box;
    const std::int32_t id = static_cast<std::int32_t>(mark + 1);
    const std::ptrdiff_t x0 = static_cast<std::ptrdiff_t>(box.x0), y0 = static_cast<std::ptrdiff_t>(box.y0);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width_of(box)), h = static_cast<std::ptrdiff_t>(height_of(box));
    const std::ptrdiff_t band = std::max<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(FINDER_BAND * std::max(w, h)));
    budget.spend(static_cast<std::size_t>(4 * band * std::max(w, h)));
    // How much of a side has ink within the band: along x (top or bottom) or along y (left or right).
    auto covered = [&](bool along_x, bool far) {
        const std::ptrdiff_t length = along_x ? w : h, depth = std::min(band, along_x ? h : w);
        std::ptrdiff_t inked = 0;
        for (std::ptrdiff_t t = 0; t < length; ++t) {
            for (std::ptrdiff_t d = 0; d < depth; ++d) {
                const std::ptrdiff_t across = far ? (along_x ? h : w) - 1 - d : d;
                const std::ptrdiff_t y = y0 + (along_x ? across : t), x = x0 + (along_x ? t : across);
                if (side.label[static_cast<std::size_t>(y * side.columns + x)] == id) {
                    ++inked;
                    break;
                }
            }
        }
        return static_cast<double>(inked) >= FINDER_RUN * static_cast<double>(length);
    };
    return (covered(true, false) || covered(true, true)) && (covered(false, false) || covered(false, true));
}

// The L spans the code it stands round, so the mark that holds it is half as large as the site at least: each small
// solid square of a field of holes has ink along two sides of its own box too.
constexpr double FINDER_SHARE = 0.5;

inline bool has_finder(const Side& side, const CodeSite& site, Budget& budget) {
    const double least = std::max(FINDER_SIDE, FINDER_SHARE * std::min(width_of(site.box), height_of(site.box)));
    for (std::size_t i : site.members) {
        const Box& b = side.marks[i].box;
        if (std::min(width_of(b), height_of(b)) >= least && finder_along_two_sides(side, i, budget)) return true;
    }
    return false;
}

inline std::vector<CodeSite> all_code_sites(const Side& side, Budget& budget) {
    const std::vector<Mark>& marks = side.marks;
    const std::size_t m = marks.size();
    std::vector<CodeSite> sites;
    for (std::size_t i = 0; i < m; ++i) {
        const Box& b = marks[i].box;
        const double w = width_of(b), h = height_of(b);
        if (edge_to_edge(b, side) || std::min(w, h) < MIN_BLOB_SIDE || std::max(w, h) > MOST_BLOB_ASPECT * std::min(w, h) ||
            marks[i].fill < MIN_CODE_INK || marks[i].fill > MAX_GLYPH_FILL)
            continue;
        if (holes_of(side, i, budget) >= MIN_BLOB_HOLES) sites.push_back({b, false, false, {i}});
    }
    std::vector<std::size_t> all;
    for (std::size_t i = 0; i < m; ++i) {
        if (!marks[i].speck) all.push_back(i);
    }
    // About a stroke's width: a module's side, a letter's stroke. Modules lie a module or two apart, a code's
    // quiet zone and a word's blank further.
    auto stroke = [&](std::size_t i) { return marks[i].fill * std::min(width_of(marks[i].box), height_of(marks[i].box)); };
    auto module_reach = [&](std::size_t i) { return MODULE_LINK * stroke(i) + 1; };
    for (const auto& group : clusters(side, all, module_reach, [&](std::size_t i, std::size_t j) {
             return gap_between(marks[i].box, marks[j].box) <= MODULE_LINK * std::min(stroke(i), stroke(j)) + 1;
         }, budget)) {
        if (group.size() < MIN_MODULES) continue;
        Box box = marks[group[0]].box;
        double ink = 0;
        std::vector<double> heights;
        for (std::size_t i : group) {
            box = joined(box, marks[i].box);
            ink += marks[i].area;
            heights.push_back(height_of(marks[i].box));
        }
        const double w = width_of(box), h = height_of(box), typical = median(heights);
        if (std::max(w, h) <= MOST_CODE_ASPECT * std::min(w, h) && ink >= MIN_CODE_INK * w * h &&
            std::min(w, h) >= MODULES_ACROSS * typical && std::max(w, h) <= MOST_MODULES_ACROSS * typical &&
            !edge_to_edge(box, side))
            sites.push_back({box, false, false, group});
    }
    std::vector<std::size_t> bars;
    for (std::size_t i = 0; i < m; ++i) {
        const Box& b = marks[i].box;
        if (height_of(b) >= MIN_BAR_HEIGHT && height_of(b) >= BAR_SHAPE * width_of(b)) bars.push_back(i);
    }
    auto bar_reach = [&](std::size_t i) { return BAR_LINK * width_of(marks[i].box) + 1; };
    for (const auto& group : clusters(side, bars, bar_reach, [&](std::size_t i, std::size_t j) {
             const Box &a = marks[i].box, &b = marks[j].box;
             return one_level({a.y0, a.y1}, {b.y0, b.y1}) &&
                    std::max(height_of(a), height_of(b)) <= BAR_LIKE * std::min(height_of(a), height_of(b)) &&
                    gap_between(a, b) <= BAR_LINK * std::max(width_of(a), width_of(b)) + 1;
         }, budget)) {
        if (group.size() < MIN_BARS) continue;
        Box box = marks[group[0]].box;
        for (std::size_t i : group) box = joined(box, marks[i].box);
        sites.push_back({box, true, false, group});
    }
    return sites;
}

// The bars of a row of bars, whether a code engine decodes them or not, and however a tilt widens their boxes
// (which the fill of a bar's box no longer tells): the members of its site no wider than the code's widest bar
// (four modules) beside its narrowest. A digit grown into a guard bar, some eight modules wide, stays; the part of
// it that stands above the digits, where the code's bars end, is the bar's (its stub), which read with the digit
// turned 67890 into seed.
constexpr double WIDEST_BAR = 4.5;

struct RowOfBars {
    std::vector<std::size_t> bars;
    std::vector<Box> stubs;
};

inline RowOfBars bars_of(const Side& side, const CodeSite& site) {
    RowOfBars row;
    if (!site.bars || site.members.empty()) return row;
    double narrowest = width_of(side.marks[site.members[0]].box);
    for (std::size_t i : site.members) narrowest = std::min(narrowest, width_of(side.marks[i].box));
    std::vector<double> ends;
    for (std::size_t i : site.members) {
        if (width_of(side.marks[i].box) <= WIDEST_BAR * narrowest) row.bars.push_back(i), ends.push_back(side.marks[i].box.y1);
    }
    if (ends.empty()) return row;
    const double bars_end = median(ends);
    for (std::size_t i : site.members) {
        const Box& b = side.marks[i].box;
        if (width_of(b) > WIDEST_BAR * narrowest && b.y0 < bars_end && b.y1 > bars_end + 2)
            row.stubs.push_back({b.x0, b.y0, b.x1, bars_end + 1});
    }
    return row;
}

// A picture whose ink is all texture (a grained or brushed part) has sites
// everywhere: the engines are asked at the largest two of each kind, and once
// where one site lies within another.
constexpr std::size_t MOST_SITES = 2;

inline std::vector<CodeSite> code_sites(const Side& side, Budget& budget) {
    std::vector<CodeSite> sites = all_code_sites(side, budget);
    std::stable_sort(sites.begin(), sites.end(), [](const CodeSite& a, const CodeSite& b) {
        return width_of(a.box) * height_of(a.box) > width_of(b.box) * height_of(b.box);
    });
    std::vector<CodeSite> asked;
    std::size_t kinds[2] = {0, 0};
    for (CodeSite& site : sites) {
        bool seen = false;
        for (const CodeSite& other : asked) seen = seen || (other.bars == site.bars && box_within(site.box, other.box));
        if (seen || kinds[site.bars] == MOST_SITES) continue;
        ++kinds[site.bars];
        site.finder = !site.bars && has_finder(side, site, budget);
        asked.push_back(std::move(site));
    }
    return asked;
}

// A code the engines found: the area a 2-D code covers, or where a 1-D
// code's bars stand (its site) and reach along it (its outline).
struct FoundCode {
    Box area;
    bool bars;
    Box site;
};

// The part of its outline grown round what goes with a code (the grey edge of a blurred module): a tenth reached
// 19 px past a DataMatrix of 172 px, into the print 15 px under it.
constexpr double OUTLINE_MARGIN = 0.05;

// What the engines' outline at a site covers. An outline as libdmtx fits it may reach past the code's modules
// into the line beside it; the modules at the site that touch the outline are the code's too, as an outline
// found in a photograph may miss a row of them.
inline FoundCode code_found(const Side& side, const CodeSite& site, const Box& outline) {
    const Box reach = grown(outline, OUTLINE_MARGIN * std::max(width_of(outline), height_of(outline)) + 2);
    if (site.bars) return {reach, true, site.box};
    const Box bound = grown(site.box, OUTLINE_MARGIN * std::max(width_of(site.box), height_of(site.box)) + 2);
    Box area{std::max(reach.x0, bound.x0), std::max(reach.y0, bound.y0), std::min(reach.x1, bound.x1),
             std::min(reach.y1, bound.y1)};
    for (std::size_t i : site.members) {
        if (gap_between(side.marks[i].box, grown(outline, 2)) < 0) area = joined(area, side.marks[i].box);
    }
    return {area, false, site.box};
}

// What of a picture is a code's: the marks within a 2-D code's outline and
// the outline itself (its grey between the modules), the bars of a 1-D code.
struct Codes {
    std::vector<bool> marks;
    std::vector<Box> areas;
    std::vector<bool> beside_bars;  // in a 1-D code's outline but no bar: a digit, maybe touching a guard bar
};

inline Codes code_marks(const std::vector<Mark>& marks, const std::vector<FoundCode>& found) {
    Codes codes{std::vector<bool>(marks.size(), false), {}, std::vector<bool>(marks.size(), false)};
    for (const FoundCode& c : found) {
        if (!c.bars) codes.areas.push_back(c.area);
        for (std::size_t i = 0; i < marks.size(); ++i) {
            const Box& b = marks[i].box;
            const double x = (b.x0 + b.x1) / 2, y = (b.y0 + b.y1) / 2;
            if (!c.bars) {
                codes.marks[i] = codes.marks[i] || (c.area.x0 <= x && x <= c.area.x1 && c.area.y0 <= y && y <= c.area.y1);
                continue;
            }
            // A bar is a full bar of the code's height. A digit touching a guard bar makes a mark with it that
            // fills far less of its box; a digit beside the bars (an EAN's first, a UPC-A's last) is print.
            const bool bar = height_of(b) >= BAR_SHAPE * width_of(b) && marks[i].fill >= MIN_BAR_FILL &&
                             height_of(b) >= height_of(c.site) / BAR_LIKE;
            const bool within = c.area.x0 <= x && x <= c.area.x1 && gap_between(b, c.site) < 0;
            codes.marks[i] = codes.marks[i] || (bar && within && box_within(b, grown(c.site, 1)));
            codes.beside_bars[i] = codes.beside_bars[i] || (c.area.x0 <= x && x <= c.area.x1 && !codes.marks[i] &&
                                                            gap_between(b, grown(c.site, height_of(c.site) / 2)) < 0);
        }
    }
    return codes;
}

// ------------------------------------------------------------- textures

// A field of like marks (the holes of a perforated plate, a mesh, the
// diamonds of knurling, grain): marks of one size and fill that have like
// marks on both sides of them, as near as their nearest, in two directions
// at least; and every mark like them (the field's edge, a hole whose
// neighbours a scratch joined). A line's letters lie along the line alone,
// and a like letter seldom stands at one pitch on both sides of another.
constexpr std::size_t GRID_MIN = 8;
constexpr double GRID_LIKE = 0.15, GRID_FILL = 0.08, GRID_NEAR = 1.25, GRID_TURN = 0.5, GRID_OPPOSITE = 0.3,
                 // Where a mark's like neighbours are looked for, in its own size: a field's pitch is a few.
                 GRID_LOOK = 4.0, GRID_FIRST_LOOK = 2.5, GRID_CELL = 1.5;
// Of a mark's like neighbours, the nearest are weighed for the directions they stand in.
constexpr std::size_t GRID_NEIGHBOURS = 12;

inline std::vector<bool> grid_marks(const Side& side, const std::vector<bool>& left_out, Budget& budget) {
    const std::vector<Mark>& marks = side.marks;
    const std::size_t m = marks.size();
    std::vector<bool> grid(m, false);
    std::vector<std::size_t> among;
    for (std::size_t i = 0; i < m; ++i) {
        if (!left_out[i] && height_of(marks[i].box) >= 3) among.push_back(i);
    }
    auto like = [&](std::size_t i, std::size_t j) {
        const Box &a = marks[i].box, &b = marks[j].box;
        return std::abs(width_of(a) - width_of(b)) <= GRID_LIKE * width_of(a) &&
               std::abs(height_of(a) - height_of(b)) <= GRID_LIKE * height_of(a) &&
               std::abs(marks[i].fill - marks[j].fill) <= GRID_FILL;
    };
    auto centre = [&](std::size_t i) {
        const Box& b = marks[i].box;
        return std::pair{(b.x0 + b.x1) / 2, (b.y0 + b.y1) / 2};
    };
    auto look = [&](std::size_t i) { return GRID_LOOK * std::max(width_of(marks[i].box), height_of(marks[i].box)); };
    std::vector<double> sizes;
    for (std::size_t i : among) sizes.push_back(look(i));
    Cells cells(marks, among, median(sizes) / GRID_LOOK * GRID_CELL, side.rows, side.columns, budget);
    auto apart = [](double a, double b) {  // between two directions, 0 to pi
        const double turn = std::fmod(std::abs(a - b), 2 * M_PI);
        return std::min(turn, 2 * M_PI - turn);
    };
    std::vector<std::size_t> inner;
    std::vector<std::pair<double, std::size_t>> near;  // (distance, like mark)
    std::vector<double> directions;
    for (std::size_t i : among) {
        const auto [x, y] = centre(i);
        // Most fields stand at a pitch of less than twice their marks' size: looked for that near first, the
        // like marks as near as the nearest are all found there, wherever the nearest is near enough.
        const double size = look(i) / GRID_LOOK;
        double nearest = std::numeric_limits<double>::infinity();
        auto gather = [&](double reach) {
            near.clear();
            nearest = std::numeric_limits<double>::infinity();
            cells.near(grown(marks[i].box, reach), budget, [&](std::size_t j) {
                if (j == i || !like(i, j)) return;
                const auto [u, v] = centre(j);
                const double distance = std::sqrt((u - x) * (u - x) + (v - y) * (v - y));
                nearest = std::min(nearest, distance);
                near.push_back({distance, j});
            });
        };
        gather(GRID_FIRST_LOOK * size);
        if (near.size() < 2 || GRID_NEAR * nearest > GRID_FIRST_LOOK * size) gather(look(i));
        if (near.size() < 2) continue;
        // Only the nearest few, and only those about as near as the nearest, are weighed: the directions
        // (the costly part) are taken of those alone.
        near.erase(std::remove_if(near.begin(), near.end(), [&](const auto& n) { return n.first > GRID_NEAR * nearest; }),
                   near.end());
        if (near.size() > GRID_NEIGHBOURS) {
            std::nth_element(near.begin(), near.begin() + GRID_NEIGHBOURS, near.end());
            near.resize(GRID_NEIGHBOURS);
        }
        directions.clear();
        for (const auto& [distance, j] : near) {
            const auto [u, v] = centre(j);
            directions.push_back(std::atan2(v - y, u - x));
        }
        std::vector<double> axes;  // directions in which like marks stand on both sides
        for (std::size_t a = 0; a < directions.size(); ++a) {
            for (std::size_t b = a + 1; b < directions.size(); ++b) {
                if (apart(directions[a], directions[b]) >= M_PI - GRID_OPPOSITE) axes.push_back(directions[a]);
            }
        }
        bool turned = false;
        for (std::size_t a = 0; a < axes.size() && !turned; ++a) {
            for (std::size_t b = a + 1; b < axes.size() && !turned; ++b) {
                const double turn = apart(axes[a], axes[b]);
                turned = std::min(turn, M_PI - turn) >= GRID_TURN;
            }
        }
        if (turned) inner.push_back(i);
    }
    if (inner.size() < GRID_MIN) return grid;
    // Every mark like one of the field's: the field's kinds of mark, each size and fill once.
    std::vector<std::array<double, 3>> kinds;
    for (std::size_t i : inner) {
        kinds.push_back({width_of(marks[i].box), height_of(marks[i].box), std::round(marks[i].fill * 100) / 100});
    }
    std::sort(kinds.begin(), kinds.end());
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    for (std::size_t j : among) {
        const double w = width_of(marks[j].box), h = height_of(marks[j].box), f = marks[j].fill;
        auto from = std::lower_bound(kinds.begin(), kinds.end(), std::array<double, 3>{w / (1 + GRID_LIKE), -1, -1});
        for (auto k = from; k != kinds.end() && (*k)[0] * (1 - GRID_LIKE) <= w && !grid[j]; ++k) {
            budget.spend(1);
            const auto& [kw, kh, kf] = *k;
            grid[j] = std::abs(kw - w) <= GRID_LIKE * kw && std::abs(kh - h) <= GRID_LIKE * kh &&
                      std::abs(kf - f) <= GRID_FILL + 0.005;
        }
    }
    // A scratch across the field joins the holes it crosses into a mark of its own: it is the field's too.
    std::vector<std::size_t> holes;
    for (std::size_t j : among) {
        if (grid[j]) holes.push_back(j);
    }
    Cells hole_cells(marks, holes, median(sizes) / GRID_LOOK, side.rows, side.columns, budget);
    std::vector<bool> crossing(m, false);
    for (std::size_t i = 0; i < m; ++i) {
        if (grid[i] || left_out[i] || marks[i].speck) continue;
        std::size_t crossed = 0;
        hole_cells.near(marks[i].box, budget, [&](std::size_t j) { crossed += gap_between(marks[i].box, marks[j].box) < 0; });
        crossing[i] = crossed >= 2;
    }
    for (std::size_t i = 0; i < m; ++i) grid[i] = grid[i] || crossing[i];
    return grid;
}

// ------------------------------------------------------------- lines

// A mark of ink is a glyph where it is as tall as a word of print, a quarter
// of its height wide or more (a barcode's bars are narrower), and fills from
// a twelfth (a label's frame is thinner) to 0.7 of its box (a code's module,
// a dot or a disc fills more).
// A line is glyphs side by side on one level, at most LINE_LIKE of each
// other's height (capitals beside small letters), at most LINE_GAP of the
// taller's height apart, and overlapping one another by less than INTERLOCK
// of the narrower (kerned capitals do by a tenth; the halves of a disc with a
// cut by far more). A bold letter filling more of its box than a glyph (up to
// MAX_SOLID_FILL) joins a line, but a line holds one glyph at least.
// A line takes in every mark within its reach, again and again as it grows:
// no taller than BAND_TALL of its height, within BAND_V of its height above
// or below it (accents, dots, the parts of a Hangul syllable, an underline),
// and nearer its ends than REACH of its height (punctuation, narrow letters,
// letters set wide apart, the next syllable). What no line reaches beside a
// line (a logo) is no print.
// A mark inside the outline of another goes with it (a ring within a ring,
// the box inside 回 or 目), unless the outer one is a ruled frame round a
// line of print: a frame holds two glyphs at least, and is FRAME_DWARFS the
// height of the tallest (口 round one square, 囗 round the parts of 或, is a
// glyph's own stroke).
constexpr double MIN_GLYPH_HEIGHT = 8, MIN_GLYPH_BREADTH = 0.25, MIN_GLYPH_FILL = 0.08, LINE_LIKE = 1.5,
                 LINE_GAP = 1.5, INTERLOCK = 0.3, MIN_HOLDER_FILL = 0.2, BAND_TALL = 1.5, BAND_V = 0.45,
                 REACH = 2.0, RULE = 0.25, MAX_SOLID_FILL = 0.9, LOCK_DEPTH = 0.25, FRAME_DWARFS = 1.6;
constexpr std::size_t FRAME_HOLDS = 2;
// How much taller than a line a stroke within its span that spans its height may be and be its character's.
constexpr double ENCLOSING_TALL = 2.5;
// What an interlocked group that is a character fills of its box at most (a glyph 0.25 to 0.55, a disc cut in
// two 0.55 to 0.7), and how much taller or smaller than the line it stands in it may be: a CJK character's parts
// make one of the line's height, a logo of a disc cut in two 40 px tall beside capitals of 28 px is 1.4 of it.
constexpr double LOCKED_GLYPH_FILL = 0.6, LOCKED_LIKE = 1.2;
// Interlocked marks share rows deeper than LOCK_ROWS of the taller (the roof and the shell of 賞 a fifth to a third
// of it, the halves of a cut disc all of it). Marks one over the other that share fewer are stacked parts: ㅂㅓ over
// ㄴ of 번 share a row or three of 40, 今 over 口 of 含 three of 37. Taken for interlocked, 번 started no line, and
// 로트 번호 held none.
constexpr double LOCK_ROWS = 0.18;

inline bool glyph_shaped(const Mark& mark) {
    const double h = height_of(mark.box);
    return h >= MIN_GLYPH_HEIGHT && width_of(mark.box) >= MIN_GLYPH_BREADTH * h && mark.fill >= MIN_GLYPH_FILL &&
           mark.fill <= MAX_GLYPH_FILL;
}
// A character alone is no wider than twice its height (W, a cavity number 10).
constexpr double ONE_MARK_WIDE = 2.0;

// A field of marks scattered at random (speckle, a rough cast surface)
// lines some of them up by chance: two clumps of speckle side by side are a
// line to the rule above. Print stands apart from what lies around it; so a
// line around which, within FIELD_LOOK of its height, lie FIELD_MARKS times
// as many marks that no line holds as it has marks, is one of the field's.
// Grain of a pixel or three is no mark here (speck), and a code the engines
// found is left out before.
constexpr double FIELD_LOOK = 3.0, FIELD_MARKS = 4.0;
// A line of which this share of marks or more stand in a field of like marks is a row of the field.
constexpr double FIELD_SHARE = 0.75;

// A dot of speckle or of a cast surface is about square (no more than DOT_SQUARE as wide as tall or tall as
// wide), inked solid (DOT_FILL of its box at least) and convex along both axes: its rows and columns are runs of
// ink, but for DOT_CONVEX of the span from each one's first ink to its last (a dot another was drawn over has a
// notch in its rim, one a grain of speckle touches a spur). A glyph of print that is all that is a full stop or a
// square bullet, never a line's every mark: two or three dots of speckle side by side read as `oe` or `toe`, and
// a bare part passed as print. A letter has a hole or a second run in its rows or columns (H, C, S, N, o, e), or
// is far taller than wide (I, l, 1).
// Dots that overlap make one mark longer than square (`oe`, `ae` on a dense speckle): a mark up to DOT_CHAIN as
// long as wide is a chain of dots where it misses its box's four corners and its cross-sections are so convex,
// each about its middle line (within CHAIN_AXIS of its breadth). A letter as solid and as long inks a corner (a
// bold L or T, a hyphen) or strays from its middle line (S, 3).
constexpr double DOT_SQUARE = 1.33, DOT_FILL = 0.45, DOT_CONVEX = 0.93, DOT_CHAIN = 3.0, CHAIN_AXIS = 0.25;

inline bool dot_shaped(const Side& side, std::size_t i, Budget& budget) {
    const Mark& mark = side.marks[i];
    const double w = width_of(mark.box), h = height_of(mark.box);
    if (mark.fill < DOT_FILL || w > DOT_CHAIN * h || h > DOT_CHAIN * w) return false;
    const std::int32_t id = static_cast<std::int32_t>(i + 1);
    const auto x0 = static_cast<std::ptrdiff_t>(mark.box.x0), y0 = static_cast<std::ptrdiff_t>(mark.box.y0);
    const auto columns = static_cast<std::ptrdiff_t>(w), rows = static_cast<std::ptrdiff_t>(h);
    auto ink = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
        return side.label[static_cast<std::size_t>((y0 + y) * side.columns + x0 + x)] == id;
    };
    const bool across = w > DOT_SQUARE * h, down = h > DOT_SQUARE * w;
    if ((across || down) && (ink(0, 0) || ink(columns - 1, 0) || ink(0, rows - 1) || ink(columns - 1, rows - 1)))
        return false;
    budget.spend(static_cast<std::size_t>(columns * rows));
    // Each row's and each column's first and last ink.
    std::vector<std::ptrdiff_t> first_in_row(static_cast<std::size_t>(rows), -1), last_in_row(static_cast<std::size_t>(rows), -1);
    std::vector<std::ptrdiff_t> first_in_column(static_cast<std::size_t>(columns), -1),
        last_in_column(static_cast<std::size_t>(columns), -1);
    double inked = 0;
    for (std::ptrdiff_t y = 0; y < rows; ++y) {
        for (std::ptrdiff_t x = 0; x < columns; ++x) {
            if (!ink(x, y)) continue;
            ++inked;
            const auto r = static_cast<std::size_t>(y), c = static_cast<std::size_t>(x);
            if (first_in_row[r] < 0) first_in_row[r] = x;
            last_in_row[r] = x;
            if (first_in_column[c] < 0) first_in_column[c] = y;
            last_in_column[c] = y;
        }
    }
    // Whether the runs of one direction are convex and, along a chain, about its middle line.
    auto sections = [&](const std::vector<std::ptrdiff_t>& first, const std::vector<std::ptrdiff_t>& last,
                        std::ptrdiff_t breadth, bool centred) {
        double spans = 0;
        for (std::size_t k = 0; k < first.size(); ++k) {
            if (first[k] < 0) continue;
            spans += static_cast<double>(last[k] - first[k] + 1);
            const double middle = static_cast<double>(first[k] + last[k]) / 2;
            if (centred && std::abs(middle - static_cast<double>(breadth - 1) / 2) > CHAIN_AXIS * static_cast<double>(breadth))
                return false;
        }
        return inked >= DOT_CONVEX * spans;
    };
    // A chain's cross-sections: its columns where it runs across, its rows where it runs down; a dot's both.
    return (across || sections(first_in_row, last_in_row, columns, down)) &&
           (down || sections(first_in_column, last_in_column, rows, across));
}

struct Line {
    Box box;
    std::vector<std::size_t> members;
};

// The box round marks `members` (one at least): a line's, once some of its marks went.
inline Box box_of_members(const Side& side, const std::vector<std::size_t>& members) {
    Box box = side.marks[members.front()].box;
    for (std::size_t i : members) box = joined(box, side.marks[i].box);
    return box;
}

// How thick a mark's strokes are, in pixels: at their thickest, twice the
// distance from its deepest pixel to the ground; as a rule, four times the
// mean distance of its pixels (a stroke t wide holds distances 0 to t / 2).
// The distances are 3-4 chamfer distances, in two passes over its box.
struct Strokes {
    double thickest, typical;
};

inline Strokes strokes_of(const Side& side, std::size_t i, Budget& budget) {
    const Box& b = side.marks[i].box;
    const std::ptrdiff_t x0 = static_cast<std::ptrdiff_t>(b.x0), y0 = static_cast<std::ptrdiff_t>(b.y0);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width_of(b)), h = static_cast<std::ptrdiff_t>(height_of(b));
    budget.spend(static_cast<std::size_t>(2 * w * h));
    const std::int32_t id = static_cast<std::int32_t>(i + 1);
    std::vector<std::int32_t> d(static_cast<std::size_t>(w * h));
    auto at = [&](std::ptrdiff_t x, std::ptrdiff_t y) -> std::int32_t& { return d[static_cast<std::size_t>(y * w + x)]; };
    auto near = [&](std::ptrdiff_t x, std::ptrdiff_t y) { return x < 0 || y < 0 || x >= w || y >= h ? 0 : at(x, y); };
    for (std::ptrdiff_t y = 0; y < h; ++y) {
        for (std::ptrdiff_t x = 0; x < w; ++x) {
            const bool own = side.label[static_cast<std::size_t>((y0 + y) * side.columns + x0 + x)] == id;
            at(x, y) = own ? std::min({3 + near(x - 1, y), 4 + near(x - 1, y - 1), 3 + near(x, y - 1),
                                       4 + near(x + 1, y - 1)})
                           : 0;
        }
    }
    std::int32_t deepest = 0;
    double total = 0, pixels = 0;
    for (std::ptrdiff_t y = h - 1; y >= 0; --y) {
        for (std::ptrdiff_t x = w - 1; x >= 0; --x) {
            if (!at(x, y)) continue;
            at(x, y) = std::min({at(x, y), 3 + near(x + 1, y), 4 + near(x + 1, y + 1), 3 + near(x, y + 1),
                                 4 + near(x - 1, y + 1)});
            deepest = std::max(deepest, at(x, y));
            total += at(x, y), ++pixels;
        }
    }
    return {2.0 * deepest / 3.0, pixels > 0 ? 4.0 * total / pixels / 3.0 : 0.0};
}

// A logo printed before or after a line (an arrow, a disc) may stand as near it as a word and be as tall as its
// glyphs; its strokes are not as thin as theirs. A mark at a line's end whose thickest stroke is LOGO_THICK times
// the line's strokes as a rule, or whose strokes as a rule are LOGO_TYPICAL times theirs, and whose thickest is
// LOGO_MIN_STROKE px at least (a glyph of small print blurred shut stays print), is no print where it stands
// LOGO_THICK_APART of the glyphs' height from the line's next mark or more, as a logo is set. A glyph's strokes
// are thickest where they meet (the cross of a bold 4, 1.4 times its strokes as a rule) but as a rule as thick as
// its neighbours'; a ring or a disc cut in two is thick all round (1.6 to 2.2 times the line's as a rule, its
// thickest under 2.5 times beside bold print) and stands a blank apart from the line (LOGO_APART of its glyphs'
// height at least). A solid mark is never weighed so: a CJK character of small print blurred shut is one, its
// thickest stroke all its height.
// Nor is a ring holding a ring that holds a mark (a target, rings one inside the other): a character's outlines
// stand two deep at most where they are round (◎, ©).
constexpr double LOGO_THICK = 2.5, LOGO_THICK_APART = 0.25, LOGO_TYPICAL = 1.35, LOGO_APART = 0.4,
                 LOGO_MIN_STROKE = 8, RING_SQUARE = 1.2, RING_CORNER = 0.08;

// Whether a mark touches its box at the middle of each side, MIDDLE_SPAN of the side either way: the rim of a disc
// photographed is ragged, its lowest pixels a few px off the middle (at 30 and 37 of 66).
constexpr double MIDDLE_SPAN = 0.125;

inline bool touches_each_side_midway(const Side& side, std::size_t i) {
    const Box& b = side.marks[i].box;
    const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(b.x0), y = static_cast<std::ptrdiff_t>(b.y0);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width_of(b)), h = static_cast<std::ptrdiff_t>(height_of(b));
    const std::int32_t id = static_cast<std::int32_t>(i + 1);
    auto ink = [&](std::ptrdiff_t dy, std::ptrdiff_t dx) {
        return side.label[static_cast<std::size_t>((y + dy) * side.columns + x + dx)] == id;
    };
    const std::ptrdiff_t across = std::lround(MIDDLE_SPAN * static_cast<double>(w));
    const std::ptrdiff_t down = std::lround(MIDDLE_SPAN * static_cast<double>(h));
    auto row_inked = [&](std::ptrdiff_t dy) {
        for (std::ptrdiff_t dx = w / 2 - across; dx <= w / 2 + across; ++dx) {
            if (ink(dy, dx)) return true;
        }
        return false;
    };
    auto column_inked = [&](std::ptrdiff_t dx) {
        for (std::ptrdiff_t dy = h / 2 - down; dy <= h / 2 + down; ++dy) {
            if (ink(dy, dx)) return true;
        }
        return false;
    };
    return row_inked(0) && row_inked(h - 1) && column_inked(0) && column_inked(w - 1);
}

// A ring: a mark about as wide as tall that touches its box at the middle of each side, misses its corners (where
// a square's strokes meet) and the diagonals in from them, and is hollow.
inline bool ring_shaped(const Side& side, std::size_t i) {
    const Box& b = side.marks[i].box;
    const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(b.x0), y = static_cast<std::ptrdiff_t>(b.y0);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width_of(b)), h = static_cast<std::ptrdiff_t>(height_of(b));
    if (w < 8 || h < 8 || std::max(w, h) > RING_SQUARE * std::min(w, h)) return false;
    const std::int32_t id = static_cast<std::int32_t>(i + 1);
    auto ink = [&](std::ptrdiff_t dy, std::ptrdiff_t dx) {
        return side.label[static_cast<std::size_t>((y + dy) * side.columns + x + dx)] == id;
    };
    auto corners_missed = [&](std::ptrdiff_t c) {
        return !ink(c, c) && !ink(c, w - 1 - c) && !ink(h - 1 - c, c) && !ink(h - 1 - c, w - 1 - c);
    };
    const std::ptrdiff_t c = std::max<std::ptrdiff_t>(2, std::lround(RING_CORNER * static_cast<double>(std::min(w, h))));
    return touches_each_side_midway(side, i) && corners_missed(1) && corners_missed(c) && !ink(h / 2, w / 2);
}

// A solid disc, or a small logo photographed blurred into a solid round blob: a mark about as wide as tall that
// misses its corners, and is inked through its middle and for the most part (π/4 of its box). A CJK character of
// small print blurred shut is solid too, and square: it inks its corners.
constexpr double DISC_FILL = 0.7;

inline bool disc_shaped(const Side& side, std::size_t i) {
    const Mark& mark = side.marks[i];
    const Box& b = mark.box;
    const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(b.x0), y = static_cast<std::ptrdiff_t>(b.y0);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width_of(b)), h = static_cast<std::ptrdiff_t>(height_of(b));
    if (w < 8 || h < 8 || std::max(w, h) > RING_SQUARE * std::min(w, h) || mark.fill < DISC_FILL) return false;
    const std::int32_t id = static_cast<std::int32_t>(i + 1);
    auto ink = [&](std::ptrdiff_t dy, std::ptrdiff_t dx) {
        return side.label[static_cast<std::size_t>((y + dy) * side.columns + x + dx)] == id;
    };
    const std::ptrdiff_t c = std::max<std::ptrdiff_t>(2, std::lround(RING_CORNER * static_cast<double>(std::min(w, h))));
    for (std::ptrdiff_t k = 0; k < c; ++k) {
        if (ink(k, k) || ink(k, w - 1 - k) || ink(h - 1 - k, k) || ink(h - 1 - k, w - 1 - k)) return false;
    }
    return ink(h / 2, w / 2);
}

// An arrow pointing along the line (read `=>`, `7?` or `->`): a shaft through the middle of its height, then a
// head that widens from its tip to most of the mark's height. Along the tail (the ARROW_TAIL of its width away from
// the head) each column is one thin run (ARROW_SHAFT of its height at most) about the middle (within ARROW_MIDDLE);
// the tip column is thin too (ARROW_TIP), and a quarter of the width in from it the head is open (ARROW_OPEN of its
// widest at least). A glyph's stem at that end (ト) is no tip, a cross's bar (十) no widening head.
constexpr double ARROW_WIDEST = 2.5, ARROW_NARROWEST = 0.8, ARROW_TAIL = 0.4, ARROW_SHAFT = 0.4, ARROW_MIDDLE = 0.15,
                 ARROW_TIP = 0.5, ARROW_HEAD = 0.8, ARROW_OPEN = 0.35;

inline bool arrow_shaped(const Side& side, std::size_t i, Budget& budget) {
    const Box& b = side.marks[i].box;
    const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(b.x0), y = static_cast<std::ptrdiff_t>(b.y0);
    const std::ptrdiff_t w = static_cast<std::ptrdiff_t>(width_of(b)), h = static_cast<std::ptrdiff_t>(height_of(b));
    if (w < 8 || h < 8 || w > ARROW_WIDEST * h || w < ARROW_NARROWEST * h) return false;
    budget.spend(static_cast<std::size_t>(w * h));
    const std::int32_t id = static_cast<std::int32_t>(i + 1);
    // Each column's ink: its top and bottom, and whether it is one run.
    std::vector<std::ptrdiff_t> top(static_cast<std::size_t>(w), -1), bottom(static_cast<std::size_t>(w), -1);
    std::vector<bool> one_run(static_cast<std::size_t>(w), true);
    for (std::ptrdiff_t dx = 0; dx < w; ++dx) {
        const auto c = static_cast<std::size_t>(dx);
        for (std::ptrdiff_t dy = 0; dy < h; ++dy) {
            if (side.label[static_cast<std::size_t>((y + dy) * side.columns + x + dx)] != id) continue;
            if (top[c] < 0) top[c] = dy;
            else if (dy > bottom[c] + 1) one_run[c] = false;
            bottom[c] = dy;
        }
    }
    auto extent = [&](std::ptrdiff_t dx) {
        const auto c = static_cast<std::size_t>(dx);
        return top[c] < 0 ? 0.0 : static_cast<double>(bottom[c] - top[c] + 1);
    };
    double left = 0, right = 0;  // the widest column of each half
    for (std::ptrdiff_t dx = 0; dx < w; ++dx) {
        double& widest_here = dx < w / 2 ? left : right;
        widest_here = std::max(widest_here, extent(dx));
    }
    const bool head_right = right > left;
    const double widest = std::max(left, right), height = static_cast<double>(h);
    if (widest < ARROW_HEAD * height) return false;
    auto from_tip = [&](std::ptrdiff_t k) { return head_right ? w - 1 - k : k; };
    const auto tail = static_cast<std::ptrdiff_t>(ARROW_TAIL * static_cast<double>(w));
    for (std::ptrdiff_t k = 0; k < tail; ++k) {
        const std::ptrdiff_t dx = head_right ? k : w - 1 - k;
        const auto c = static_cast<std::size_t>(dx);
        const double middle = static_cast<double>(top[c] + bottom[c]) / 2;
        if (top[c] < 0 || !one_run[c] || extent(dx) > ARROW_SHAFT * height ||
            std::abs(middle - (height - 1) / 2) > ARROW_MIDDLE * height)
            return false;
    }
    return extent(from_tip(0)) <= ARROW_TIP * height && extent(from_tip(w / 4)) >= ARROW_OPEN * widest;
}

// A rule under or over a line (an underline, a label's rule) is no print: Tesseract's page layout read the line
// above one short of its first characters (期限 2027年3月 for 賞味期限 2027年3月), or every word of it unsurely. A rule
// is a mark no thicker than RULE_THIN of the line's height and at least RULE_LONG of it wide, with no part of it
// level with the glyphs' middle. A dash is shorter, and a rule a glyph touches is one mark with it: both stay.
constexpr double RULE_THIN = 0.25, RULE_LONG = 2.0;

inline void rules_off_the_lines(const Side& side, std::vector<Line>& lines, const std::vector<bool>& glyph,
                                std::vector<bool>& print) {
    const std::vector<Mark>& marks = side.marks;
    for (Line& line : lines) {
        std::vector<double> middles, centres;
        for (std::size_t i : line.members) {
            if (!glyph[i]) continue;
            middles.push_back((marks[i].box.y0 + marks[i].box.y1) / 2);
            centres.push_back((marks[i].box.x0 + marks[i].box.x1) / 2);
        }
        if (middles.size() < 2) continue;
        const double height = height_of(line.box), middle = median(middles);
        // Under or over half the line's glyphs at least, two or more: a Hangul syllable's ㅡ (응) is as wide as
        // its syllable, and a line of a syllable's parts no taller than they are.
        auto spans_the_line = [&](const Box& b) {
            std::size_t under = 0;
            for (double x : centres) under += b.x0 <= x && x <= b.x1 ? 1 : 0;
            return under >= 2 && 2 * under >= centres.size();
        };
        std::vector<std::size_t> kept;
        for (std::size_t i : line.members) {
            const Box& b = marks[i].box;
            // Its thickness is its ink over its width: photographed askew, a rule's box is far taller than it.
            const bool rule = marks[i].area <= RULE_THIN * height * width_of(b) && width_of(b) >= RULE_LONG * height &&
                              (b.y0 > middle || b.y1 < middle) && spans_the_line(b);
            if (rule) print[i] = false;
            else kept.push_back(i);
        }
        if (kept.size() == line.members.size()) continue;
        line.members = std::move(kept);
        line.box = box_of_members(side, line.members);
    }
}

inline void logos_off_the_ends(const Side& side, std::vector<Line>& lines, const std::vector<bool>& glyph,
                               const std::vector<std::ptrdiff_t>& holder, std::vector<bool>& print, Budget& budget) {
    const std::vector<Mark>& marks = side.marks;
    // Rings that hold a mark, and the rings that hold one of those.
    std::vector<bool> holds(marks.size(), false), target(marks.size(), false);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (holder[i] >= 0) holds[static_cast<std::size_t>(holder[i])] = true;
    }
    for (std::size_t i = 0; i < marks.size(); ++i) {
        budget.spend(1);
        if (holder[i] < 0 || !holds[i] || !ring_shaped(side, i)) continue;
        const std::size_t outer = static_cast<std::size_t>(holder[i]);
        target[outer] = target[outer] || ring_shaped(side, outer);
    }
    for (Line& line : lines) {
        std::vector<std::size_t>& members = line.members;
        std::sort(members.begin(), members.end(),
                  [&](std::size_t a, std::size_t b) { return marks[a].box.x0 < marks[b].box.x0; });
        // Measured only where a line's end may be a logo: most ends are glyphs of thin strokes, and the line's
        // other glyphs need not be measured at all.
        std::vector<std::optional<Strokes>> strokes(members.size());
        auto strokes_at = [&](std::size_t k) -> const Strokes& {
            if (!strokes[k]) strokes[k] = strokes_of(side, members[k], budget);
            return *strokes[k];
        };
        std::size_t first = 0, last = members.size();
        // Weighed against the line's other glyphs: a logo's own strokes would weigh in a short line.
        auto logo = [&](std::size_t k) {
            if (target[members[k]]) return true;
            std::vector<double> heights;
            for (std::size_t o = first; o < last; ++o) {
                if (o != k && glyph[members[o]]) heights.push_back(height_of(marks[members[o]].box));
            }
            if (heights.empty()) return false;
            // A solid disc or an arrow a blank apart (read ®&, ” or 和, => at the line's end), and a ring far taller
            // than the line's glyphs (rings 52 px tall before capitals of 31, read (©)): a character's round outline
            // is sized like its neighbours (◎ before 品質, whose 品 is three small boxes: the glyphs weighed are
            // those half as tall as the tallest at least).
            const double tallest = *std::max_element(heights.begin(), heights.end());
            std::vector<double> whole;
            for (const double h : heights) {
                if (h >= tallest / 2) whole.push_back(h);
            }
            const bool tall_ring =
                ring_shaped(side, members[k]) && height_of(marks[members[k]].box) > LINE_LIKE * median(whole);
            if (tall_ring || disc_shaped(side, members[k]) || arrow_shaped(side, members[k], budget)) {
                const Box &mark = marks[members[k]].box, &next = marks[members[k == first ? k + 1 : k - 1]].box;
                return (k == first ? next.x0 - mark.x1 : mark.x0 - next.x1) >= LOGO_APART * median(heights);
            }
            if (!glyph[members[k]] || strokes_at(k).thickest < LOGO_MIN_STROKE) return false;
            std::vector<double> others;
            for (std::size_t o = first; o < last; ++o) {
                if (o != k && glyph[members[o]]) others.push_back(strokes_at(o).typical);
            }
            const double line_strokes = median(others);
            const double thick = LOGO_TYPICAL * line_strokes;
            auto thick_all_round = [&](std::size_t o) { return strokes_at(o).typical >= thick; };
            auto thickest_far_over = [&](std::size_t o) {
                return strokes_at(o).thickest >= LOGO_THICK * line_strokes;
            };
            const bool far_over = thickest_far_over(k);
            if (!far_over && !thick_all_round(k)) return false;
            // The blank is the one between the thick marks at this end (a disc's two halves, two glyphs blurred
            // shut) and the line's first thin one.
            Box mark = marks[members[k]].box;
            const std::ptrdiff_t step = k == first ? 1 : -1;
            std::size_t inner = k + static_cast<std::size_t>(step);
            while (inner > first && inner + 1 < last && (thick_all_round(inner) || thickest_far_over(inner))) {
                mark = joined(mark, marks[members[inner]].box);
                inner += static_cast<std::size_t>(step);
            }
            const Box& next = marks[members[inner]].box;
            const double apart = k == first ? next.x0 - mark.x1 : mark.x0 - next.x1;
            // Thick all round is no glyph only where the mark stands a blank apart: small print blurred shut (유
            // and 통 of 유통기한 photographed at 18 px) is thick all round too, and set tight. A CJK character
            // photographed blurred is thickest where its strokes run together, and set as tight as its
            // neighbours (賞 before 味期限, 5 px apart at 36 px).
            return apart >= (far_over ? LOGO_THICK_APART : LOGO_APART) * median(heights);
        };
        while (last - first > 2 && logo(first)) print[members[first++]] = false;
        while (last - first > 2 && logo(last - 1)) print[members[--last]] = false;
        members = std::vector<std::size_t>(members.begin() + static_cast<std::ptrdiff_t>(first),
                                           members.begin() + static_cast<std::ptrdiff_t>(last));
        line.box = box_of_members(side, members);
    }
}

inline std::vector<Line> lines_apart_from_a_field(const Side& side, const std::vector<std::size_t>& among,
                                                  std::vector<Line> lines, std::vector<bool>& print, Budget& budget) {
    const std::vector<Mark>& marks = side.marks;
    std::vector<std::size_t> loose;
    std::vector<double> sizes;
    for (std::size_t i : among) {
        if (!print[i]) loose.push_back(i), sizes.push_back(std::max(width_of(marks[i].box), height_of(marks[i].box)));
    }
    if (loose.empty()) return lines;
    Cells cells(marks, loose, median(sizes), side.rows, side.columns, budget);
    std::vector<Line> apart;
    for (Line& line : lines) {
        std::size_t around = 0;
        cells.near(grown(line.box, FIELD_LOOK * height_of(line.box)), budget, [&](std::size_t) { ++around; });
        if (static_cast<double>(around) < FIELD_MARKS * static_cast<double>(line.members.size())) {
            apart.push_back(std::move(line));
            continue;
        }
        for (std::size_t i : line.members) print[i] = false;
    }
    return apart;
}

// A line of dots is a row of speckle however it grew: two dots touching are no dot, and seeded a line that took in
// the dots along it. Within another line's box it is that line's (the strokes at the foot of 期). A row of dots
// dropped tells of a speckled texture round the lines kept: their dots touching two by two read as words too.
inline std::vector<Line> lines_not_of_dots(const Side& side, std::vector<Line> lines, std::vector<bool>& print,
                                           bool& dotted, Budget& budget) {
    std::vector<bool> of_dots(lines.size(), false);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        std::size_t dots = 0;
        for (std::size_t i : lines[k].members) dots += dot_shaped(side, i, budget) ? 1 : 0;
        of_dots[k] = static_cast<double>(dots) >= FIELD_SHARE * static_cast<double>(lines[k].members.size());
    }
    auto within_another = [&](std::size_t k) {
        for (std::size_t o = 0; o < lines.size(); ++o) {
            budget.spend(1);
            if (!of_dots[o] && box_within(lines[k].box, lines[o].box)) return true;
        }
        return false;
    };
    std::vector<Line> kept;
    std::size_t dropped = 0;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (!of_dots[k] || within_another(k)) {
            kept.push_back(std::move(lines[k]));
            continue;
        }
        for (std::size_t i : lines[k].members) print[i] = false;
        ++dropped;
    }
    dotted = dropped > 0;
    return kept;
}

// A CE mark is no print, wherever it stands: beside a line, or as a line of its own above or below the print,
// its C and its E read as `CE`, `Ce`, `C€` or kana (`てに`). It is two arcs of one circle's size side by side,
// open to the right, the second with a bar at its middle; a typeface's E has a stem and corners, and a C of
// print set beside it (PIÈCE) is no mark. Its two arcs may touch as one mark, and the bar may stand apart. Under
// CE_MIN_HEIGHT an arc's stroke is a pixel or two, and a C beside an H or an O fits the circles as well (BATCH,
// CHARGE and CONSOMMER at 12 to 20 px).
constexpr double CE_WIDEST = 2.0, CE_NARROWEST = 1.3, CE_MIN_HEIGHT = 24, CE_ON_ARCS = 0.92, CE_ARC_INKED = 0.85,
                 CE_CORNER = 0.1, CE_ASKEW = 0.1;

// Whether the marks that lie on mark `first`'s rows, within CE_WIDEST of its height from its left edge, make a CE
// mark, `first` its C; `group` takes their labels.
inline bool ce_mark(const Side& side, std::size_t first, std::vector<std::int32_t>& group, Budget& budget) {
    const Box& c = side.marks[first].box;
    const double h = height_of(c);
    if (h < CE_MIN_HEIGHT || width_of(c) < 0.6 * h || width_of(c) > CE_WIDEST * h) return false;
    const auto y0 = static_cast<std::ptrdiff_t>(c.y0), y1 = static_cast<std::ptrdiff_t>(c.y1);
    const auto x0 = static_cast<std::ptrdiff_t>(c.x0);
    const auto x1 = std::min<std::ptrdiff_t>(side.columns, static_cast<std::ptrdiff_t>(std::ceil(c.x0 + CE_WIDEST * h)));
    budget.spend(static_cast<std::size_t>((x1 - x0) * (y1 - y0)));
    auto at = [&](std::ptrdiff_t x, std::ptrdiff_t y) { return side.label[static_cast<std::size_t>(y * side.columns + x)]; };
    group.clear();
    Box all = c;
    for (std::ptrdiff_t y = y0; y < y1; ++y) {
        for (std::ptrdiff_t x = x0; x < x1; ++x) {
            const std::int32_t id = at(x, y);
            if (id <= 0 || std::find(group.begin(), group.end(), id) != group.end()) continue;
            const Box& b = side.marks[static_cast<std::size_t>(id - 1)].box;
            // Photographed askew, the E stands a few pixels higher or lower than the C.
            const double askew = std::max(1.0, CE_ASKEW * h);
            if (b.x0 < c.x0 - 1 || b.x1 > static_cast<double>(x1) + 1 || b.y0 < c.y0 - askew || b.y1 > c.y1 + askew)
                continue;
            group.push_back(id);
            all = joined(all, b);
        }
    }
    const double w = width_of(all);
    if (w < CE_NARROWEST * h || w > CE_WIDEST * h) return false;
    auto ours = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
        if (x < x0 || y < y0 || x >= x1 || y >= y1) return false;
        return std::find(group.begin(), group.end(), at(x, y)) != group.end();
    };
    // The middle row: the C's left stroke at the box's edge, its inside open, then the E's left stroke.
    const double cy = (c.y0 + c.y1 - 1) / 2;
    const auto mid = static_cast<std::ptrdiff_t>(std::lround(cy));
    const auto right = static_cast<std::ptrdiff_t>(all.x1);
    std::ptrdiff_t x = x0;
    if (!ours(x, mid)) return false;
    while (x < right && ours(x, mid)) ++x;
    const double stroke = static_cast<double>(x - x0);
    if (stroke > 0.3 * h) return false;
    while (x < right && !ours(x, mid)) ++x;
    const double radius = h / 2, along = radius - stroke / 2;
    const double c_middle = c.x0 + radius - 0.5, e_middle = static_cast<double>(x) + radius - 0.5;
    if (x >= right || static_cast<double>(x) < c_middle + 0.3 * along) return false;
    // Every pixel on one arc (the right quarter open) or on the E's bar, and each arc inked along its length.
    const double slack = stroke / 2 + std::max(1.5, 0.06 * h);
    auto on_arc = [&](double px, double py, double middle) {
        const double dx = px - middle, dy = py - cy;
        return std::abs(std::hypot(dx, dy) - along) <= slack && dx <= 0.8 * std::hypot(dx, dy);
    };
    std::size_t inked = 0, on = 0;
    for (std::ptrdiff_t y = y0; y < y1; ++y) {
        for (std::ptrdiff_t px = x0; px < right; ++px) {
            if (!ours(px, y)) continue;
            ++inked;
            const double fx = static_cast<double>(px), fy = static_cast<double>(y);
            const bool bar = std::abs(fy - cy) <= slack && fx >= e_middle - along - slack && fx <= e_middle + along;
            on += on_arc(fx, fy, c_middle) || on_arc(fx, fy, e_middle) || bar ? 1 : 0;
        }
    }
    if (static_cast<double>(on) < CE_ON_ARCS * static_cast<double>(inked)) return false;
    // Each arc is one mark's: the 0 and the 3 of 03 make two arcs and a bar of two marks' strokes.
    auto arc_inked = [&](double middle) {
        const auto reach = static_cast<std::ptrdiff_t>(std::ceil(slack - stroke / 2));
        std::size_t points = 0, most = 0;
        for (std::int32_t id : group) {
            std::size_t found = 0;
            points = 0;
            for (int degrees = 70; degrees <= 290; degrees += 5, ++points) {
                const double a = degrees * 3.14159265358979 / 180;
                const auto px = static_cast<std::ptrdiff_t>(std::lround(middle + along * std::cos(a)));
                const auto py = static_cast<std::ptrdiff_t>(std::lround(cy - along * std::sin(a)));
                bool near = false;
                for (std::ptrdiff_t dy = -reach; dy <= reach && !near; ++dy) {
                    for (std::ptrdiff_t dx = -reach; dx <= reach && !near; ++dx)
                        near = ours(px + dx, py + dy) && at(px + dx, py + dy) == id;
                }
                found += near ? 1 : 0;
            }
            most = std::max(most, found);
        }
        return static_cast<double>(most) >= CE_ARC_INKED * static_cast<double>(points);
    };
    // An arc misses the corners of its circle's square, where a C of print may reach and an E's stem meets its bars.
    const auto corner = std::max<std::ptrdiff_t>(1, std::lround(CE_CORNER * h));
    // The C's ends reach into the E's square: what lies on the other arc is no corner's.
    auto corners_missed = [&](double left, double other_middle) {
        const auto from = static_cast<std::ptrdiff_t>(std::lround(left));
        auto inked = [&](std::ptrdiff_t px, std::ptrdiff_t py) {
            return ours(px, py) && !on_arc(static_cast<double>(px), static_cast<double>(py), other_middle);
        };
        for (std::ptrdiff_t dy = 0; dy < corner; ++dy) {
            for (std::ptrdiff_t dx = 0; dx < corner; ++dx) {
                if (inked(from + dx, y0 + dy) || inked(from + dx, y1 - 1 - dy)) return false;
            }
        }
        return true;
    };
    if (!corners_missed(c.x0, e_middle) || !corners_missed(static_cast<double>(x), c_middle)) return false;
    // The E's bar at its circle's middle, none inside the C.
    bool bar = false, inside_c = false;
    for (std::ptrdiff_t dy = -1; dy <= 1; ++dy) {
        bar = bar || ours(static_cast<std::ptrdiff_t>(std::lround(e_middle)), mid + dy);
        inside_c = inside_c || ours(static_cast<std::ptrdiff_t>(std::lround(c_middle)), mid + dy);
    }
    return bar && !inside_c && arc_inked(c_middle) && arc_inked(e_middle);
}

inline std::vector<Line> ce_marks_off_the_lines(const Side& side, std::vector<Line> lines,
                                                const std::vector<bool>& glyph, std::vector<bool>& print, Budget& budget) {
    std::vector<std::int32_t> group;
    std::vector<Line> kept;
    for (Line& line : lines) {
        std::vector<bool> of_a_mark(line.members.size(), false);
        for (std::size_t k = 0; k < line.members.size(); ++k) {
            if (of_a_mark[k] || !ce_mark(side, line.members[k], group, budget)) continue;
            for (std::int32_t id : group) print[static_cast<std::size_t>(id - 1)] = false;
            for (std::size_t o = 0; o < line.members.size(); ++o) {
                const auto id = static_cast<std::int32_t>(line.members[o] + 1);
                of_a_mark[o] = of_a_mark[o] || std::find(group.begin(), group.end(), id) != group.end();
            }
        }
        std::vector<std::size_t> rest;
        std::size_t glyphs = 0;
        for (std::size_t k = 0; k < line.members.size(); ++k) {
            if (of_a_mark[k]) continue;
            rest.push_back(line.members[k]);
            glyphs += glyph[line.members[k]] ? 1 : 0;
        }
        if (rest.size() == line.members.size()) {
            kept.push_back(std::move(line));
            continue;
        }
        // What stays of a line the mark had joined is print all the same (the I and the accent of PIÈCE after a
        // CE mark), though no line of its own.
        if (glyphs == 0) continue;
        line.members = std::move(rest);
        line.box = box_of_members(side, line.members);
        kept.push_back(std::move(line));
    }
    return kept;
}

// A line within another line's box is a row of that line's parts (the upper halves of 检验 beside 品质): the read
// of the line holds it. Taken for a line of its own, it was read again alone, as other characters (栓 and 哈).
// Its marks stay print.
inline std::vector<Line> lines_not_within_others(std::vector<Line> lines, Budget& budget) {
    std::vector<bool> within(lines.size(), false);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        for (std::size_t o = 0; o < lines.size() && !within[k]; ++o) {
            budget.spend(1);
            // Of two lines in one box, one stays.
            within[k] = o != k && !within[o] && box_within(lines[k].box, grown(lines[o].box, 2));
        }
    }
    std::vector<Line> kept;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        if (!within[k]) kept.push_back(std::move(lines[k]));
    }
    return kept;
}

// Parts of one character set one over another: marks overlapping across by STACK_ACROSS of the narrower, at most
// STACK_GAP of the taller apart down or sharing fewer rows than interlocked marks do, whose boxes together stay
// about square (no more than STACK_SQUARE as tall as wide or wide as tall): 品's boxes, 器's halves, a Hangul
// syllable's parts. Letters of two lines of print one over the other make a box twice as tall as wide; an i or an Ö
// one far taller than wide.
// The parts are of like size (no more than STACK_LIKE times the other's box: a code above a line is no part of its
// first character), STACK_LEAST px a side at least, and inked like glyphs (speckle's dots are not).
constexpr double STACK_ACROSS = 0.5, STACK_GAP = 0.5, STACK_SQUARE = 1.5, STACK_LIKE = 4.0, STACK_LEAST = 5;

struct Stacks {
    std::vector<std::size_t> root;   // each mark's stack (a mark alone is its own)
    std::vector<Box> box;            // by root: the stack's box
    std::vector<std::size_t> parts;  // by root: how many marks it holds
};

template <class Part>
Stacks stacked_parts(const Side& side, const std::vector<std::size_t>& among, Part part, Budget& budget) {
    const std::vector<Mark>& marks = side.marks;
    Stacks st{std::vector<std::size_t>(marks.size()), std::vector<Box>(marks.size()),
              std::vector<std::size_t>(marks.size(), 1)};
    for (std::size_t i = 0; i < marks.size(); ++i) st.root[i] = i, st.box[i] = marks[i].box;
    auto find = [&](std::size_t i) { return root_of(st.root, i); };
    std::vector<std::size_t> parts;
    std::vector<double> sizes;
    for (std::size_t i : among) {
        const Mark& k = marks[i];
        if (part(i) && std::min(width_of(k.box), height_of(k.box)) >= STACK_LEAST && k.fill >= MIN_GLYPH_FILL &&
            k.fill <= MAX_GLYPH_FILL)
            parts.push_back(i), sizes.push_back(std::max(width_of(k.box), height_of(k.box)));
    }
    if (parts.empty()) return st;
    Cells cells(marks, parts, median(sizes), side.rows, side.columns, budget);
    for (std::size_t i : parts) {
        const Box& a = marks[i].box;
        cells.near({a.x0, a.y0 - STACK_GAP * height_of(a), a.x1, a.y1 + STACK_GAP * height_of(a)}, budget,
                   [&](std::size_t j) {
                       const Box& b = marks[j].box;
                       const double over = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
                       const double gap = std::max(a.y0, b.y0) - std::min(a.y1, b.y1);
                       const double area_a = width_of(a) * height_of(a), area_b = width_of(b) * height_of(b);
                       if (j == i || over < STACK_ACROSS * std::min(width_of(a), width_of(b)) ||
                           gap < -LOCK_ROWS * std::max(height_of(a), height_of(b)) ||
                           gap > STACK_GAP * std::max(height_of(a), height_of(b)) ||
                           std::max(area_a, area_b) > STACK_LIKE * std::min(area_a, area_b))
                           return;
                       const std::size_t ri = find(i), rj = find(j);
                       if (ri == rj) return;
                       const Box both = joined(st.box[ri], st.box[rj]);
                       if (std::max(width_of(both), height_of(both)) > STACK_SQUARE * std::min(width_of(both), height_of(both)))
                           return;
                       st.root[ri] = rj, st.box[rj] = both, st.parts[rj] += st.parts[ri];
                   });
    }
    for (std::size_t i = 0; i < marks.size(); ++i) st.root[i] = find(i);
    return st;
}

// Which marks the engine is shown, and whether it is asked at all.
struct Shown {
    std::vector<bool> print;
    bool lined = false;     // a line of print was found
    std::vector<Box> lines;  // where each stands
    bool dotted = false;     // rows of dots were no line: a speckled texture lies round the lines
    bool read = true;
    std::optional<Box> one_mark;  // no line, one shape shaped like a character: where it stands
};

// Which marks of a side are print. `left_out` holds the code's marks;
// `may_be_print` the digits under or beside a bar code's bars. Where the
// product names the text it expects, a region without a line is read as it
// is, and a single mark may be the character it expects.
inline Shown print_of(const Side& side, std::vector<bool> left_out, const std::vector<bool>& may_be_print,
                      bool expects_text, Budget& budget) {
    const std::vector<Mark>& marks = side.marks;
    const std::size_t m = marks.size();
    std::vector<bool> speck(m);
    for (std::size_t i = 0; i < m; ++i) {
        speck[i] = marks[i].speck && !left_out[i];
        left_out[i] = left_out[i] || speck[i];
    }
    auto h = [&](std::size_t i) { return height_of(marks[i].box); };
    auto w = [&](std::size_t i) { return width_of(marks[i].box); };
    auto level = [&](std::size_t i) { return Span{marks[i].box.y0, marks[i].box.y1}; };
    auto like = [&](std::size_t a, std::size_t b) { return std::max(h(a), h(b)) <= LINE_LIKE * std::min(h(a), h(b)); };
    auto across = [&](std::size_t a, std::size_t b) {
        return std::min(marks[a].box.x1, marks[b].box.x1) - std::max(marks[a].box.x0, marks[b].box.x0);
    };
    std::vector<std::size_t> loose;  // what may lie around a line: all but codes and grain
    for (std::size_t i = 0; i < m; ++i) {
        if (!left_out[i]) loose.push_back(i);
    }
    // Without a mark as tall as a glyph there is no line, no character alone, and no field to tell from print:
    // a dense texture of small marks (a fine mesh, a part photographed from afar) is shown as it is.
    if (std::none_of(loose.begin(), loose.end(), [&](std::size_t i) { return h(i) >= MIN_GLYPH_HEIGHT; })) {
        Shown shown;
        shown.print.assign(m, false);
        bool any = false;
        for (std::size_t i = 0; i < m; ++i) any = (shown.print[i] = !left_out[i] || speck[i]) || any;
        shown.read = expects_text && any;
        return shown;
    }
    // A row of a field's holes is a line to the rules below, and the rest of the field painted over round it left
    // Tesseract a row of O's to read, at three times its cost on the part as it is: a line made of a field's marks
    // is none. A page of print repeated line under line stands in a field too (its 0s one under the other): the
    // other glyphs of its lines keep it print. Where no line is found and the product names its text, the field
    // is read as it is.
    const std::vector<bool> field = grid_marks(side, left_out, budget);
    std::vector<std::size_t> weighed;
    for (std::size_t i = 0; i < m; ++i) {
        if (!left_out[i]) weighed.push_back(i);
    }
    // The innermost mark whose outline holds each mark, or -1.
    std::vector<std::ptrdiff_t> holder(m, -1);
    {
        std::vector<double> sizes;
        for (std::size_t i : weighed) sizes.push_back(std::max(w(i), h(i)));
        Cells cells(marks, weighed, median(sizes), side.rows, side.columns, budget);
        for (std::size_t j : weighed) {
            if (marks[j].fill < MIN_GLYPH_FILL || marks[j].fill > MAX_GLYPH_FILL) continue;
            cells.near(marks[j].box, budget, [&](std::size_t i) {
                if (i == j || !box_within(marks[i].box, marks[j].box)) return;
                const std::ptrdiff_t k = holder[i];
                if (k < 0 || box_within(marks[j].box, marks[static_cast<std::size_t>(k)].box)) {
                    holder[i] = static_cast<std::ptrdiff_t>(j);
                }
            });
        }
    }
    // A frame is a ruled box round a line: round two glyph-tall marks at least, and far taller than they are.
    std::vector<std::size_t> holds(m, 0);
    std::vector<double> tallest_held(m, 0);
    for (std::size_t i : weighed) {
        if (holder[i] < 0 || h(i) < MIN_GLYPH_HEIGHT) continue;
        const std::size_t k = static_cast<std::size_t>(holder[i]);
        ++holds[k], tallest_held[k] = std::max(tallest_held[k], h(i));
    }
    std::vector<bool> framing(m, false);
    for (std::size_t k : weighed) {
        framing[k] = marks[k].frame && holds[k] >= FRAME_HOLDS && h(k) >= FRAME_DWARFS * tallest_held[k];
    }
    // What a ring, a disc or a glyph's own outline holds goes with it; what a frame holds is free.
    auto held = [&](std::size_t i) {
        return holder[i] >= 0 && !framing[static_cast<std::size_t>(holder[i])] &&
               marks[static_cast<std::size_t>(holder[i])].fill >= MIN_HOLDER_FILL;
    };
    std::vector<bool> glyph(m, false), solid(m, false);
    for (std::size_t i : weighed) {
        const double f = marks[i].fill;
        if (framing[i] || h(i) < MIN_GLYPH_HEIGHT || w(i) < MIN_GLYPH_BREADTH * h(i) || f < MIN_GLYPH_FILL || held(i))
            continue;
        glyph[i] = glyph_shaped(marks[i]);
        solid[i] = f > MAX_GLYPH_FILL && f <= MAX_SOLID_FILL;
    }
    // Only an upright mark of a glyph's height can lock into another (a brushed part's streaks are none).
    std::vector<std::size_t> upright;
    for (std::size_t j : weighed) {
        if (h(j) >= MIN_GLYPH_HEIGHT && h(j) >= RULE * w(j)) upright.push_back(j);
    }
    // Interlocked marks, and the shape each interlocked group makes (its box and ink).
    std::vector<bool> locked(m, false);
    std::vector<std::size_t> lock_root(m);
    for (std::size_t i = 0; i < m; ++i) lock_root[i] = i;
    auto lock_group = [&](std::size_t i) { return root_of(lock_root, i); };
    {
        std::vector<double> sizes;
        for (std::size_t i : upright) sizes.push_back(std::max(w(i), h(i)));
        Cells cells(marks, upright, median(sizes), side.rows, side.columns, budget);
        for (std::size_t i : weighed) {
            const Box& g = marks[i].box;
            cells.near(g, budget, [&](std::size_t j) {
                const Box& b = marks[j].box;
                // The parts of a Hangul syllable or a kerned pair overlap too, but by a sliver of their height
                // side by side, or of their rows one over the other.
                const double overlap = across(i, j);
                const double rows = std::min(b.y1, g.y1) - std::max(b.y0, g.y0);
                if (j != i && rows > LOCK_ROWS * std::max(h(i), h(j)) && overlap > INTERLOCK * std::min(w(i), w(j)) &&
                    overlap > LOCK_DEPTH * std::max(h(i), h(j)) && !box_within(b, g) && !box_within(g, b)) {
                    locked[i] = true;
                    lock_root[lock_group(i)] = lock_group(j);
                }
            });
        }
    }
    std::vector<Box> lock_box(m);
    std::vector<double> lock_ink(m, 0);
    std::vector<bool> lock_seen(m, false);
    for (std::size_t i : weighed) {
        if (!locked[i]) continue;
        const std::size_t r = lock_group(i);
        lock_box[r] = lock_seen[r] ? joined(lock_box[r], marks[i].box) : marks[i].box;
        lock_seen[r] = true;
        lock_ink[r] += marks[i].area;
    }
    // An interlocked group that makes a glyph's shape beside a line of its height is a character of it (the roof
    // and the shell of 賞); a disc cut in two fills its box far more.
    auto glyph_of_locks = [&](std::size_t i, double line_height) {
        const std::size_t r = lock_group(i);
        const Box& b = lock_box[r];
        return lock_ink[r] <= LOCKED_GLYPH_FILL * width_of(b) * height_of(b) &&
               std::max(height_of(b), line_height) <= LOCKED_LIKE * std::min(height_of(b), line_height);
    };
    // The parts of a character set one over another (the three boxes of 品, the halves of 器) are each a small glyph
    // and, beside the character's neighbours, of no like height: a line of its lower boxes alone left the rest of
    // the word unread. Parts one over the other that together make a glyph's square are weighed as that glyph.
    const Stacks stacks = stacked_parts(side, weighed, [&](std::size_t i) {
        return !held(i) && !framing[i] && !field[i] && !locked[i];
    }, budget);
    auto box_of = [&](std::size_t i) { return stacks.box[stacks.root[i]]; };
    auto stacked_glyph = [&](std::size_t i) {
        const Box& b = box_of(i);
        return stacks.parts[stacks.root[i]] >= 2 && height_of(b) >= MIN_GLYPH_HEIGHT &&
               width_of(b) >= MIN_GLYPH_BREADTH * height_of(b);
    };
    auto hs = [&](std::size_t i) { return height_of(box_of(i)); };
    auto ws = [&](std::size_t i) { return width_of(box_of(i)); };
    std::vector<std::size_t> candidates;
    for (std::size_t i : weighed) {
        if ((glyph[i] || solid[i] || stacked_glyph(i)) && !locked[i]) candidates.push_back(i);
    }
    Shown shown;
    shown.print.assign(m, false);
    std::vector<Line> lines;
    auto line_reach = [&](std::size_t i) { return LINE_GAP * hs(i) + std::max(ws(i), hs(i)); };
    for (const auto& group : clusters(side, candidates, line_reach, [&](std::size_t i, std::size_t j) {
             if (stacks.root[i] == stacks.root[j]) return true;
             if (holder[i] != holder[j]) return false;
             // Side by side as marks, or as the characters their stacks make.
             const double gap = -across(i, j);
             if (like(i, j) && one_level(level(i), level(j)) && gap <= LINE_GAP * std::max(h(i), h(j)) &&
                 gap >= -INTERLOCK * std::min(w(i), w(j)))
                 return true;
             const Box &a = box_of(i), &b = box_of(j);
             const double apart = std::max(a.x0, b.x0) - std::min(a.x1, b.x1);
             return std::max(hs(i), hs(j)) <= LINE_LIKE * std::min(hs(i), hs(j)) && one_level({a.y0, a.y1}, {b.y0, b.y1}) &&
                    apart <= LINE_GAP * std::max(hs(i), hs(j)) && apart >= -INTERLOCK * std::min(ws(i), ws(j));
         }, budget)) {
        std::size_t glyphs = 0;
        for (std::size_t i : group) glyphs += glyph[i] || stacked_glyph(i) ? 1 : 0;
        std::size_t of_a_field = 0;
        for (std::size_t i : group) of_a_field += field[i] ? 1 : 0;
        if (glyphs < 1 || group.size() < 2 || of_a_field >= FIELD_SHARE * static_cast<double>(group.size())) continue;
        Line line{marks[group[0]].box, group};
        for (std::size_t i : group) shown.print[i] = true, line.box = joined(line.box, marks[i].box);
        lines.push_back(std::move(line));
    }
    if (!lines.empty()) {
        // Each line takes in what it reaches, and reaches further for it: the marks in its band are looked for
        // in the strip it has grown by since it last looked, so a line pays for each cell of its band once.
        std::vector<std::size_t> waiting;
        std::vector<double> sizes;
        for (std::size_t i : weighed) {
            if (!shown.print[i] && !held(i) && !field[i]) waiting.push_back(i), sizes.push_back(std::max(w(i), h(i)));
        }
        Cells cells(marks, waiting, median(sizes), side.rows, side.columns, budget);
        std::vector<bool> taken(m, false);
        std::vector<Box> enclosing;
        auto between_lines = [&](const Box& b, Budget& budget) {
            const double middle = (b.x0 + b.x1) / 2;
            bool left = false, right = false;
            for (const Line& other : lines) {
                budget.spend(1);
                if (!one_level({other.box.y0, other.box.y1}, {b.y0, b.y1})) continue;
                left = left || other.box.x1 <= middle;
                right = right || other.box.x0 >= middle;
            }
            return left && right;
        };
        for (Line& line : lines) {
            // A line's height as a character set in it is weighed against: its tallest mark, its parts set one over
            // another taken together (ㅎ over ㅂ of 합), not its box: the box of a line photographed askew is taller
            // than its glyphs by its rise (賞 39 px tall before 味期限 2027年3月, rising across 53 px). Marks of any
            // shape: a Hangul syllable's are its parts, none of which need be shaped like a glyph (유통 before 기한
            // 2027.03.01, whose glyphs are the digits). Measured as the line grows, each member once.
            double tallest = 0;
            std::size_t measured = 0;
            auto glyph_height = [&] {
                for (; measured < line.members.size(); ++measured) tallest = std::max(tallest, hs(line.members[measured]));
                return tallest > 0 ? tallest : height_of(line.box);
            };
            // A line of a character's small parts (the side strokes of 小) stands within that character: the
            // stroke between them that spans the line's height and more is the character's, and the line is as
            // tall as it, so that the next character (川) is within its band. A mark round all the line is its
            // frame, tilted so that its ink misses its box's corners (a label photographed askew).
            cells.near(line.box, budget, [&](std::size_t i) {
                const Box& b = marks[i].box;
                const double middle = (b.x0 + b.x1) / 2;
                if (taken[i] || framing[i] || locked[i] || middle < line.box.x0 || middle > line.box.x1 ||
                    b.y0 > line.box.y0 || b.y1 < line.box.y1 || h(i) > ENCLOSING_TALL * height_of(line.box) ||
                    box_within(line.box, b))
                    return;
                taken[i] = shown.print[i] = true;
                line.members.push_back(i);
                enclosing.push_back(b);
            });
            for (const Box& b : enclosing) line.box = joined(line.box, b);
            enclosing.clear();
            const double height = height_of(line.box), reach = REACH * height;
            const double top = line.box.y0 - BAND_V * height, bottom = line.box.y1 + BAND_V * height;
            double looked_x0 = line.box.x0, looked_x1 = line.box.x0;  // nothing looked at yet
            for (bool grew = true; grew;) {
                grew = false;
                const double want_x0 = line.box.x0 - reach, want_x1 = line.box.x1 + reach;
                std::vector<Box> strips;
                if (looked_x0 == looked_x1) strips.push_back({want_x0, top, want_x1, bottom});
                else {
                    if (want_x0 < looked_x0) strips.push_back({want_x0, top, looked_x0, bottom});
                    if (want_x1 > looked_x1) strips.push_back({looked_x1, top, want_x1, bottom});
                }
                looked_x0 = std::min(looked_x0 == looked_x1 ? want_x0 : looked_x0, want_x0);
                looked_x1 = std::max(looked_x1, want_x1);
                for (const Box& strip : strips) {
                    cells.near(strip, budget, [&](std::size_t i) {
                        const Box& b = marks[i].box;
                        if (taken[i] || h(i) > BAND_TALL * height || b.y0 < top || b.y1 > bottom) return;
                        const double middle = (b.x0 + b.x1) / 2;
                        // Interlocked marks (a disc with a cut, the rings and stroke of a %, the box under the
                        // roof of 賞) are a line's only within it or between two lines of its level: a logo of
                        // them beside a line is none.
                        if (locked[i] && !(line.box.x0 <= middle && middle <= line.box.x1) &&
                            !between_lines(b, budget) && !glyph_of_locks(i, glyph_height()))
                            return;
                        taken[i] = shown.print[i] = grew = true;
                        line.members.push_back(i);
                        line.box.x0 = std::min(line.box.x0, b.x0), line.box.x1 = std::max(line.box.x1, b.x1);
                    });
                }
            }
            // An interlocked mark looked at before the line grew past it (a part of a syllable the line reached
            // from its far side) is within it now.
            cells.near({line.box.x0, top, line.box.x1, bottom}, budget, [&](std::size_t i) {
                const Box& b = marks[i].box;
                const double middle = (b.x0 + b.x1) / 2;
                if (taken[i] || !locked[i] || h(i) > BAND_TALL * height || b.y0 < top || b.y1 > bottom ||
                    middle < line.box.x0 || middle > line.box.x1)
                    return;
                taken[i] = shown.print[i] = true;
                line.members.push_back(i);
            });
        }
        rules_off_the_lines(side, lines, glyph, shown.print);
        logos_off_the_ends(side, lines, glyph, holder, shown.print, budget);
        // The dots of the rows of dots dropped lie round the other lines: a speckle's chance line stands among them.
        lines = lines_not_of_dots(side, std::move(lines), shown.print, shown.dotted, budget);
        // What a line's glyph closes round (the strokes inside 品 or 检) lies round the line too, and is no field's:
        // a short line of a character's parts (the roofs of 检验) among such strokes was taken for one.
        std::vector<std::size_t> not_within_print;
        for (std::size_t i : loose) {
            if (holder[i] < 0 || !shown.print[static_cast<std::size_t>(holder[i])]) not_within_print.push_back(i);
        }
        lines = lines_apart_from_a_field(side, not_within_print, std::move(lines), shown.print, budget);
        lines = ce_marks_off_the_lines(side, std::move(lines), glyph, shown.print, budget);
        lines = lines_not_within_others(std::move(lines), budget);
    }
    shown.lined = !lines.empty();
    for (const Line& line : lines) shown.lines.push_back(line.box);
    if (shown.lined) {
        for (std::size_t i = 0; i < m; ++i) shown.print[i] = shown.print[i] || may_be_print[i] || speck[i];
        // What a kept mark holds is kept with it (the rings of a %, the box inside 回).
        for (std::size_t i = 0; i < m; ++i) {
            for (std::ptrdiff_t k = holder[i]; k >= 0 && !shown.print[i]; k = holder[static_cast<std::size_t>(k)]) {
                budget.spend(1);
                shown.print[i] = shown.print[static_cast<std::size_t>(k)];
            }
        }
        return shown;
    }
    // No line: everything but what is known is shown. Without a text to expect, a part without a line of print
    // (a single mark, a logo, a field of grain, knurling, holes or speckle) holds no text, and the engine is not
    // asked; where the product names its text, a single mark is read as the character it may be.
    std::vector<Box> shapes;  // each mark of a glyph's height
    bool any = false, inked_like_a_glyph = false;
    for (std::size_t i = 0; i < m; ++i) {
        shown.print[i] = (!left_out[i] && !field[i]) || speck[i] || (expects_text && field[i]);
        any = any || shown.print[i];
        if (!left_out[i] && !field[i] && !held(i) && h(i) >= MIN_GLYPH_HEIGHT && h(i) >= RULE * w(i)) {
            shapes.push_back(marks[i].box);
            inked_like_a_glyph = inked_like_a_glyph || (marks[i].fill >= MIN_GLYPH_FILL && marks[i].fill <= MAX_SOLID_FILL);
        }
    }
    // Marks one over the other or interlocked are one shape (a disc with a cut, an i, a Ö). One shape is a
    // character alone where it is shaped like one and inked like one: the streaks of a brushed part overlap one
    // another from edge to edge, and a scratch across a bare plate is a thin stroke; each is one shape too.
    std::sort(shapes.begin(), shapes.end(), [](const Box& a, const Box& b) { return a.x0 < b.x0; });
    std::size_t count = 0;
    Box shape{0, 0, 0, 0};
    for (const Box& b : shapes) {
        if (count == 0 || b.x0 >= shape.x1) ++count, shape = b;
        else shape = joined(shape, b);
    }
    if (count == 1 && inked_like_a_glyph && width_of(shape) <= ONE_MARK_WIDE * height_of(shape) &&
        !edge_to_edge(shape, side))
        shown.one_mark = shape;
    shown.read = expects_text && (count > 0 || any);
    return shown;
}

// Where the ink holds no line, its ground's marks are weighed (a light label on a darker part splits as the ink,
// and its print as the ground). A logo alone on a bare part holds its counters there (the two triangles inside a
// hazard diamond, read `q>`): they lie within its box, and it is hollow, a stroke round them (less than
// HOLLOW_FILL of its box), where a label is light all round its print.
constexpr double HOLLOW_FILL = 0.6;

inline bool lines_within_a_hollow_mark(const Side& inked, const std::vector<Box>& lines, Budget& budget) {
    std::vector<std::size_t> hollow;
    double tallest = 0;
    for (std::size_t i = 0; i < inked.marks.size(); ++i) {
        const Mark& mark = inked.marks[i];
        if (!mark.speck && mark.fill < HOLLOW_FILL && height_of(mark.box) >= MIN_GLYPH_HEIGHT) hollow.push_back(i);
    }
    if (hollow.empty()) return false;
    for (const Box& line : lines) tallest = std::max(tallest, height_of(line));
    Cells cells(inked.marks, hollow, tallest, inked.rows, inked.columns, budget);
    for (const Box& line : lines) {
        bool within = false;
        cells.near(line, budget, [&](std::size_t i) { within = within || box_within(line, grown(inked.marks[i].box, 1)); });
        if (!within) return false;
    }
    return true;
}

// ------------------------------------------------------------- paint

// The picture with the marks not kept, and the areas given, painted in the
// ground around each (a pixel more round a mark: its grey edge). The ground
// is taken where the paint ends, since a label lit unevenly is no one grey;
// where none is, `fallback`.
inline std::vector<std::uint8_t> painted_over(const Grey& g, const Side& side, const std::vector<bool>& print,
                                              const std::vector<Box>& areas, std::uint8_t fallback) {
    const std::ptrdiff_t rows = g.rows, columns = g.columns;
    const std::size_t n = g.size();
    const std::int32_t* label = side.label.data();
    auto kept = [&](std::int32_t k) { return k > 0 && print[static_cast<std::size_t>(k - 1)]; };
    std::vector<std::uint8_t> drop(n, 0);
    for (std::size_t i = 0; i < n; ++i) drop[i] = label[i] > 0 && !kept(label[i]) ? 1 : 0;
    for (const Box& area : areas) {
        const std::ptrdiff_t x0 = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(area.x0));
        const std::ptrdiff_t y0 = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(area.y0));
        const std::ptrdiff_t x1 = std::min(columns, static_cast<std::ptrdiff_t>(std::ceil(area.x1)));
        const std::ptrdiff_t y1 = std::min(rows, static_cast<std::ptrdiff_t>(std::ceil(area.y1)));
        for (std::ptrdiff_t y = y0; y < y1; ++y) {
            for (std::ptrdiff_t x = x0; x < x1; ++x) drop[static_cast<std::size_t>(y * columns + x)] = 1;
        }
    }
    // Grown by a pixel all round (3 x 3), in two passes: along the rows, then down the columns.
    std::vector<std::uint8_t> wide(n, 0), grown_drop(n, 0);
    for (std::ptrdiff_t y = 0; y < rows; ++y) {
        for (std::ptrdiff_t x = 0; x < columns; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * columns + x);
            wide[i] = drop[i] || (x > 0 && drop[i - 1]) || (x + 1 < columns && drop[i + 1]);
        }
    }
    for (std::ptrdiff_t y = 0; y < rows; ++y) {
        for (std::ptrdiff_t x = 0; x < columns; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * columns + x);
            grown_drop[i] = wide[i] || (y > 0 && wide[i - static_cast<std::size_t>(columns)]) ||
                            (y + 1 < rows && wide[i + static_cast<std::size_t>(columns)]);
        }
    }
    const Components regions = components(grown_drop, rows, columns, false);
    const std::int32_t* region = regions.label.data();
    std::vector<std::array<std::uint32_t, 256>> around(static_cast<std::size_t>(regions.count) + 1);
    for (auto& counts : around) counts.fill(0);
    for (std::ptrdiff_t y = 0; y < rows; ++y) {
        for (std::ptrdiff_t x = 0; x < columns; ++x) {
            const std::ptrdiff_t i = y * columns + x;
            if (region[i] > 0 || kept(label[i])) continue;
            for (std::ptrdiff_t j : {x > 0 ? i - 1 : i, x + 1 < columns ? i + 1 : i, y > 0 ? i - columns : i,
                                     y + 1 < rows ? i + columns : i}) {
                if (region[j] > 0) ++around[static_cast<std::size_t>(region[j])][g.pixels[i]];
            }
        }
    }
    std::vector<std::uint8_t> ground(around.size(), fallback);
    for (std::size_t k = 1; k < around.size(); ++k) {
        std::uint64_t total = 0, seen = 0;
        for (std::uint32_t c : around[k]) total += c;
        for (int v = 0; v < 256 && total; ++v) {
            seen += around[k][static_cast<std::size_t>(v)];
            if (2 * seen >= total) {
                ground[k] = static_cast<std::uint8_t>(v);
                break;
            }
        }
    }
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = region[i] > 0 && !kept(label[i]) ? ground[static_cast<std::size_t>(region[i])] : g.pixels[i];
    }
    return out;
}

// The median grey of the picture's outermost pixels: its background.
inline std::uint8_t edge_median(const Grey& g) {
    std::array<std::size_t, 256> counts{};
    std::size_t total = 0;
    auto count = [&](std::ptrdiff_t y, std::ptrdiff_t x) { ++counts[g.pixels[y * g.columns + x]], ++total; };
    for (std::ptrdiff_t x = 0; x < g.columns; ++x) count(0, x), count(g.rows - 1, x);
    for (std::ptrdiff_t y = 1; y + 1 < g.rows; ++y) count(y, 0), count(y, g.columns - 1);
    std::size_t seen = 0;
    for (int value = 0; value < 256; ++value) {
        seen += counts[static_cast<std::size_t>(value)];
        if (2 * seen >= total) return static_cast<std::uint8_t>(value);
    }
    return 255;
}

// ------------------------------------------------------------- the pass

// The pass in its two halves, with the code engines asked between them.
struct Pass {
    Grey grey;
    std::vector<std::uint8_t> ink, ground;
    Side inked;

    explicit Pass(Grey g) : grey(g) {
        Budget budget(g.size());
        auto sides = ink_and_ground(g);
        ink = std::move(sides.first), ground = std::move(sides.second);
        budget.spend(g.size());
        inked = side_of(ink, g.rows, g.columns);
    }

    // Where the code engines are to be asked (the ink side: a code's outline is the same on either side).
    std::vector<CodeSite> sites() const {
        Budget budget(grey.size());
        return code_sites(inked, budget);
    }

    // What of the picture is print, given the codes found at the sites: the ink side's lines, or where it
    // holds none, the ground side's (a light label on a darker part splits as the ink).
    struct Outcome {
        Shown shown;
        std::vector<Box> code_areas;
        bool on_ground = false;  // shown.print speaks of the ground side's marks, kept here
        Side ground_side;
        std::vector<Box> stubs;  // the ink side's bar stubs over digits, painted whatever is kept
    };
    // `bars`: the ink side's marks that stand in a row of bars, and the stubs of bars grown into digits.
    Outcome decide(const std::vector<FoundCode>& found, bool expects_text, const std::vector<std::size_t>& bars = {},
                   const std::vector<Box>& stubs = {}) const {
        Outcome outcome;
        outcome.stubs = stubs;
        {
            Budget budget(grey.size());
            Codes codes = code_marks(inked.marks, found);
            for (std::size_t i : bars) codes.marks[i] = true, codes.beside_bars[i] = false;
            outcome.shown = print_of(inked, std::move(codes.marks), codes.beside_bars, expects_text, budget);
            outcome.code_areas = std::move(codes.areas);
        }
        if (outcome.shown.lined) return outcome;
        Side other = side_of(ground, grey.rows, grey.columns);
        Budget budget(grey.size());
        Codes codes = code_marks(other.marks, found);
        Shown seen = print_of(other, std::move(codes.marks), codes.beside_bars, expects_text, budget);
        if (seen.lined && !lines_within_a_hollow_mark(inked, seen.lines, budget)) {
            outcome.shown = std::move(seen), outcome.code_areas = std::move(codes.areas);
            outcome.on_ground = true, outcome.ground_side = std::move(other);
        }
        return outcome;
    }

    // Whether anything of the picture is no print: a picture all print is read as it is.
    static bool paints(const Outcome& outcome) {
        const std::vector<bool>& print = outcome.shown.print;
        return !outcome.code_areas.empty() || (!outcome.stubs.empty() && !outcome.on_ground) ||
               std::find(print.begin(), print.end(), false) != print.end();
    }

    // The picture with what is no print painted over.
    std::vector<std::uint8_t> painted(const Outcome& outcome) const {
        std::vector<std::uint8_t> out = painted_over(grey, outcome.on_ground ? outcome.ground_side : inked,
                                                     outcome.shown.print, outcome.code_areas, edge_median(grey));
        if (outcome.on_ground) return out;
        const std::uint8_t ground = edge_median(grey);
        for (const Box& stub : outcome.stubs) {
            const auto x0 = static_cast<std::ptrdiff_t>(stub.x0), x1 = static_cast<std::ptrdiff_t>(stub.x1);
            const auto y0 = static_cast<std::ptrdiff_t>(stub.y0), y1 = static_cast<std::ptrdiff_t>(stub.y1);
            for (std::ptrdiff_t y = std::max<std::ptrdiff_t>(0, y0); y < std::min(grey.rows, y1); ++y) {
                for (std::ptrdiff_t x = std::max<std::ptrdiff_t>(0, x0); x <= std::min(grey.columns - 1, x1); ++x) {
                    if (inked.label[static_cast<std::size_t>(y * grey.columns + x)] > 0)
                        out[static_cast<std::size_t>(y * grey.columns + x)] = ground;
                }
            }
        }
        return out;
    }
};

}  // namespace printpass
