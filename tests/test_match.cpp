// The matcher: the pyramid inference on cost tables whose answer is known,
// and MatchImages on rendered pairs whose true field is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "densedesc/dense_descriptor.h"
#include "densematch/frame.h"
#include "densematch/global_motion.h"
#include "densematch/match_images.h"
#include "densematch/match_steps.h"
#include "densematch/pyramid_inference.h"
#include "test_threads.h"

namespace {

using densecorr::ColumnMajorImage;
using densecorr::InferCellShifts;
using densecorr::MatchImages;
using densecorr::MatchOptions;
using densecorr::MatchResult;
using densecorr::PixelType;
using densecorr::PyramidInferenceParams;

int LevelOffset(int l) { return ((1 << (2 * l)) - 1) / 3; }

TEST(TruncatedL1Envelope, MatchesTheBruteForceMinimum) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> cost(0.0f, 1.0f);
  for (int trial = 0; trial < 20; ++trial) {
    const int nx = 1 + trial % 7, ny = 1 + (trial * 3) % 5;
    const float weight = 0.05f * (trial % 4), truncate = 0.1f + 0.2f * (trial % 3);
    std::vector<float> h(nx * ny);
    for (float& v : h) v = cost(rng);
    std::vector<float> got = h;
    densecorr::TruncatedL1Envelope(got.data(), nx, ny, weight, truncate);
    const float lowest = *std::min_element(h.begin(), h.end());
    for (int x = 0; x < nx; ++x) {
      for (int y = 0; y < ny; ++y) {
        float best = lowest + truncate;
        for (int x2 = 0; x2 < nx; ++x2)
          for (int y2 = 0; y2 < ny; ++y2)
            best = std::min(best, h[x2 * ny + y2] + weight * (std::abs(x - x2) + std::abs(y - y2)));
        EXPECT_NEAR(got[x * ny + y], best, 1e-5f) << "trial " << trial;
      }
    }
  }
}

// A three-level table on a 5 x 5 translation grid where every cell prefers
// translation `common` by `margin`, with per-cell exceptions.
struct Table {
  int nx = 5, ny = 5, levels = 3;
  int n_shift() const { return nx * ny; }
  int n_cell() const { return LevelOffset(levels); }
  std::vector<float> cost;
  Table(int common, float margin) : cost(static_cast<size_t>(25 * LevelOffset(3)), 0.5f) {
    for (int c = 0; c < n_cell(); ++c) cost[c * n_shift() + common] = 0.5f - margin;
  }
  void Prefer(int cell, int shift, float value) { cost[cell * n_shift() + shift] = value; }
  std::vector<int> Infer(const PyramidInferenceParams& p) const {
    std::vector<int> labels(n_cell(), -1);
    InferCellShifts(cost.data(), nx, ny, levels, p, labels.data());
    return labels;
  }
};

PyramidInferenceParams Smooth(float weight, float truncate) {
  PyramidInferenceParams p;
  p.neighbour_weight = p.parent_weight = weight;
  p.neighbour_truncate = p.parent_truncate = truncate;
  p.n_iterations = 4;
  return p;
}

TEST(InferCellShifts, WithoutSmoothnessEachCellTakesItsCheapestTranslation) {
  Table t(12, 0.1f);
  const int cell = LevelOffset(2) + 5;
  t.Prefer(cell, 3, 0.35f);   // beats the common 0.4
  t.Prefer(cell + 1, 0, 0.4f);  // ties with the common translation: the first index wins
  const std::vector<int> labels = t.Infer(Smooth(0.0f, 0.0f));
  for (int c = 0; c < t.n_cell(); ++c) {
    const int expected = c == cell ? 3 : (c == cell + 1 ? 0 : 12);
    EXPECT_EQ(labels[c], expected) << "cell " << c;
  }
}

TEST(InferCellShifts, NeighboursOutvoteAWeakOutlierButNotAStrongOne) {
  Table t(12, 0.1f);
  const int weak = LevelOffset(2) + 5, strong = LevelOffset(2) + 10;
  // Slightly cheaper elsewhere: smoothness should pull it back.
  t.Prefer(weak, 0, 0.38f);
  // Far cheaper than the capped smoothness cost of leaving its neighbours.
  t.Prefer(strong, 24, 0.0f);
  // Caps: a cell pays at most 0.05 per edge; `strong` has 4 neighbours + a
  // parent = 0.25 < 0.4 gained.
  const std::vector<int> labels = t.Infer(Smooth(0.05f, 0.05f));
  EXPECT_EQ(labels[weak], 12);
  EXPECT_EQ(labels[strong], 24);
  for (int c = 0; c < t.n_cell(); ++c)
    if (c != strong) {
      EXPECT_EQ(labels[c], 12) << "cell " << c;
    }
}

TEST(InferCellShifts, AFlatCellFollowsItsNeighboursNearestTranslation) {
  // Cells of one level split between translations 6 (left half) and 8
  // (right half); a cell with no information in between takes one of its
  // neighbours' translations, not an arbitrary one.
  Table t(0, 0.0f);
  const int l = 2, n = 4;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) t.Prefer(LevelOffset(l) + i * n + j, i < 2 ? 6 : 8, 0.2f);
  const int flat = LevelOffset(l) + 1 * n + 2;
  for (int k = 0; k < t.n_shift(); ++k) t.Prefer(flat, k, 0.5f);
  const std::vector<int> labels = t.Infer(Smooth(0.02f, 1.0f));
  EXPECT_EQ(labels[flat], 6);
}

TEST(InferCellShifts, SameLabelsWhateverTheThreadCount) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> cost(0.0f, 1.0f);
  const int nx = 9, ny = 7, levels = 4;
  std::vector<float> table(static_cast<size_t>(nx * ny * LevelOffset(levels)));
  for (float& v : table) v = cost(rng);
  std::vector<int> one(LevelOffset(levels)), two(LevelOffset(levels));
  const PyramidInferenceParams p = Smooth(0.03f, 0.3f);
  WithThreads(1, [&] { InferCellShifts(table.data(), nx, ny, levels, p, one.data()); });
  WithThreads(3, [&] { InferCellShifts(table.data(), nx, ny, levels, p, two.data()); });
  EXPECT_EQ(one, two);
}

// The inference written out literally: every message from scratch each
// update, the envelope as the lowest of all chains h[j] + weight + weight
// + ... (one addition per step, as the distance transform adds them),
// messages 0 at first and added whether written or not, the lowest value
// searched after the cap. Cells in the order the header gives: levels coarse
// to fine and back, each level's checkerboard colours in turn; each cell's
// edges up, down, left, right, parent, children.
std::vector<int> LiteralInference(const std::vector<float>& cost, int nx, int ny, int levels,
                                  const PyramidInferenceParams& p) {
  const int n_shift = nx * ny, n_cell = LevelOffset(levels);
  struct Edge {
    int to;
    bool parent;
  };
  std::vector<std::vector<Edge>> edges(n_cell);
  for (int l = 0; l < levels; ++l) {
    const int n = 1 << l;
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) {
        auto& e = edges[LevelOffset(l) + i * n + j];
        const int c = LevelOffset(l) + i * n + j;
        if (i > 0) e.push_back({c - n, false});
        if (i + 1 < n) e.push_back({c + n, false});
        if (j > 0) e.push_back({c - 1, false});
        if (j + 1 < n) e.push_back({c + 1, false});
        if (l > 0) e.push_back({LevelOffset(l - 1) + (i / 2) * (n / 2) + j / 2, true});
        if (l + 1 < levels)
          for (int a = 0; a < 2; ++a)
            for (int b = 0; b < 2; ++b)
              e.push_back({LevelOffset(l + 1) + (2 * i + a) * 2 * n + 2 * j + b, true});
      }
  }
  // message[from][k]: from cell `from` to its k-th neighbour.
  std::vector<std::vector<std::vector<float>>> message(n_cell);
  for (int c = 0; c < n_cell; ++c)
    message[c].assign(edges[c].size(), std::vector<float>(n_shift, 0.0f));
  const auto incoming = [&](int c, int k) -> const std::vector<float>& {
    const int t = edges[c][k].to;
    for (size_t r = 0; r < edges[t].size(); ++r)
      if (edges[t][r].to == c) return message[t][r];
    throw std::logic_error("no reverse edge");
  };
  const auto belief = [&](int c) {
    std::vector<float> b(cost.begin() + c * n_shift, cost.begin() + (c + 1) * n_shift);
    for (size_t k = 0; k < edges[c].size(); ++k)
      for (int s = 0; s < n_shift; ++s) b[s] += incoming(c, static_cast<int>(k))[s];
    return b;
  };
  const auto update = [&](int c) {
    const std::vector<float> b = belief(c);
    for (size_t k = 0; k < edges[c].size(); ++k) {
      const std::vector<float>& in = incoming(c, static_cast<int>(k));
      const float w = edges[c][k].parent ? p.parent_weight : p.neighbour_weight;
      const float t = edges[c][k].parent ? p.parent_truncate : p.neighbour_truncate;
      std::vector<float> h(n_shift), out(n_shift);
      for (int s = 0; s < n_shift; ++s) h[s] = b[s] - in[s];
      const float cap = *std::min_element(h.begin(), h.end()) + t;
      // chain[j * n_steps + m]: h[j] with m additions of w.
      const int n_steps = nx + ny - 1;
      std::vector<float> chain(static_cast<size_t>(n_shift) * n_steps);
      for (int j = 0; j < n_shift; ++j) {
        chain[j * n_steps] = h[j];
        for (int m = 1; m < n_steps; ++m) chain[j * n_steps + m] = chain[j * n_steps + m - 1] + w;
      }
      for (int s = 0; s < n_shift; ++s) {
        float best = cap;
        for (int j = 0; j < n_shift; ++j) {
          const int steps = std::abs(s / ny - j / ny) + std::abs(s % ny - j % ny);
          best = std::min(best, chain[j * n_steps + steps]);
        }
        out[s] = best;
      }
      const float lowest = *std::min_element(out.begin(), out.end());
      for (int s = 0; s < n_shift; ++s) message[c][k][s] = out[s] - lowest;
    }
  };
  std::vector<std::vector<int>> groups;
  for (int l = 0; l < levels; ++l) {
    const int n = 1 << l;
    for (int colour = 0; colour < 2; ++colour) {
      std::vector<int> g;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          if (((i + j) & 1) == colour) g.push_back(LevelOffset(l) + i * n + j);
      if (!g.empty()) groups.push_back(g);
    }
  }
  for (int it = 0; it < p.n_iterations; ++it) {
    for (const auto& g : groups)
      for (int c : g) update(c);
    for (auto g = groups.rbegin(); g != groups.rend(); ++g)
      for (int c : *g) update(c);
  }
  std::vector<int> labels(n_cell);
  for (int c = 0; c < n_cell; ++c) {
    const std::vector<float> b = belief(c);
    labels[c] = static_cast<int>(std::min_element(b.begin(), b.end()) - b.begin());
  }
  return labels;
}

TEST(InferCellShifts, SameLabelsAsTheLiteralInference) {
  // Costs on a coarse grid of values, so that ties are common, and weak
  // enough beside the smoothness that most labels depend on the messages;
  // small and ordinary scales, and one beyond what the messages' shortcut
  // accepts. Grids within one vector, and grids of several vectors with a
  // partial last one on either axis, odd and even extents (the envelope's
  // two chains meet on a row or between two); one to three iterations (the
  // messages that nobody reads before they are rewritten are skipped).
  std::mt19937 rng(11);
  struct Size {
    int nx, ny, levels;
  };
  for (const Size size : {Size{7, 6, 4}, Size{17, 35, 2}, Size{34, 19, 2}}) {
    for (float scale : {1.0f, 3e-3f, 1e31f}) {
      const int nx = size.nx, ny = size.ny, levels = size.levels;
      if (nx > 16 && scale != 1.0f) continue;
      for (int trial = 0; trial < 3; ++trial) {
        std::vector<float> table(static_cast<size_t>(nx * ny * LevelOffset(levels)));
        for (float& v : table) v = scale * static_cast<float>(rng() % 32) / 64.0f;
        PyramidInferenceParams p = Smooth(scale * 0.03f * (1 + trial), scale * 0.25f);
        p.n_iterations = 1 + trial;
        p.parent_weight *= 0.5f;
        std::vector<int> got(LevelOffset(levels));
        InferCellShifts(table.data(), nx, ny, levels, p, got.data());
        const std::vector<int> literal = LiteralInference(table, nx, ny, levels, p);
        EXPECT_EQ(got, literal) << "scale " << scale << " trial " << trial;
        // The caller's scratch, full of garbage, for the messages: none is
        // read before it is written.
        std::vector<float> scratch(
            static_cast<size_t>(densecorr::InferenceScratchFloats(nx, ny, levels)),
            std::numeric_limits<float>::quiet_NaN());
        std::vector<int> again(LevelOffset(levels), -1);
        InferCellShifts(table.data(), nx, ny, levels, p, again.data(), nullptr, scratch.data());
        EXPECT_EQ(again, literal) << "scale " << scale << " trial " << trial;
      }
    }
  }
}

TEST(InferCellShifts, RefusesCostsThatAreNotFinite) {
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    Table t(0, 0.1f);
    t.Prefer(3, 4, bad);
    EXPECT_THROW(t.Infer(Smooth(0.01f, 0.1f)), std::invalid_argument) << bad;
  }
}

// A smooth random texture that can be sampled anywhere: image 2 rendered at
// exactly the true (sub-pixel) positions.
struct Texture {
  std::vector<float> a, fx, fy, phase;
  explicit Texture(unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int k = 0; k < 24; ++k) {
      const float freq = 0.08f + 0.5f * u(rng), angle = 6.2831853f * u(rng);
      fx.push_back(freq * std::cos(angle));
      fy.push_back(freq * std::sin(angle));
      phase.push_back(6.2831853f * u(rng));
      a.push_back(0.5f / 24 * (0.5f + u(rng)));
    }
  }
  float operator()(double x, double y) const {
    double s = 0.5;
    for (size_t k = 0; k < a.size(); ++k) s += a[k] * std::sin(fx[k] * x + fy[k] * y + phase[k]);
    return static_cast<float>(s);
  }
};

// Column-major grey image whose pixel (x, y) shows the texture at map(x, y).
template <class Map>
std::vector<float> Render(const Texture& t, int w, int h, Map map) {
  std::vector<float> img(static_cast<size_t>(w) * h);
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      double sx, sy;
      map(x, y, &sx, &sy);
      img[static_cast<size_t>(x) * h + y] = t(sx, sy);
    }
  return img;
}

MatchResult Match(const std::vector<float>& a, const std::vector<float>& b, int w, int h,
                  const MatchOptions& o) {
  return MatchImages(ColumnMajorImage(a.data(), PixelType::kFloat32, w, h, 1),
                     ColumnMajorImage(b.data(), PixelType::kFloat32, w, h, 1), o);
}

// The same field, bit for bit: displacements, costs and the valid mask.
void ExpectSameField(const MatchResult& a, const MatchResult& b) {
  ASSERT_EQ(a.dx.size(), b.dx.size());
  ASSERT_EQ(a.cost.size(), b.cost.size());
  EXPECT_EQ(0, std::memcmp(a.dx.data(), b.dx.data(), a.dx.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(a.dy.data(), b.dy.data(), a.dy.size() * sizeof(float)));
  EXPECT_EQ(0, std::memcmp(a.cost.data(), b.cost.data(), a.cost.size() * sizeof(float)));
  EXPECT_EQ(a.valid, b.valid);
}

MatchOptions SmallOptions() {
  MatchOptions o;
  o.grid_size = 4;
  o.search_radius_x = o.search_radius_y = 16;
  return o;
}

TEST(Frame, IsTheBlackThatReachesTheBorder) {
  // 7 x 6, two channels: a black band down the left and along the top, a
  // black hole inside, a pixel black in one channel only beside the band.
  const int w = 7, h = 6, n = w * h;
  std::vector<float> img(2 * n, 0.5f);
  const auto black = [&](int x, int y) { img[x * h + y] = img[n + x * h + y] = 0.0f; };
  for (int y = 0; y < h; ++y) black(0, y);
  for (int x = 0; x < w; ++x) black(x, 0);
  black(1, 3);  // joins the band
  black(4, 3);  // a hole: not the frame
  img[2 * h + 3] = 0.0f;  // channel 0 only: content
  const auto frame = densecorr::FindFrame(img.data(), w, h, 2);
  ASSERT_EQ(frame.size(), static_cast<size_t>(n));
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y)
      EXPECT_EQ(frame[x * h + y], x == 0 || y == 0 || (x == 1 && y == 3)) << x << "," << y;
  // No frame: none at the border, or nothing but black.
  std::vector<float> inner(n, 0.5f);
  inner[3 * h + 2] = 0.0f;
  EXPECT_TRUE(densecorr::FindFrame(inner.data(), w, h, 1).empty());
  const std::vector<float> all(n, 0.0f);
  EXPECT_TRUE(densecorr::FindFrame(all.data(), w, h, 1).empty());
}

TEST(Frame, EachFramePixelTakesAValueOfTheNearestContent) {
  // A frame of uneven width on every side and a notch, content values all
  // different: each frame pixel must end up with the value of some content
  // pixel at the least Euclidean distance.
  const int w = 23, h = 17;
  std::vector<float> img(static_cast<size_t>(w) * h);
  std::vector<std::uint8_t> frame(img.size());
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const bool f = x < 3 || x > w - 6 || y < 2 + x / 6 || y > h - 2 || (x == 9 && y < 8);
      frame[x * h + y] = f;
      img[x * h + y] = f ? 0.0f : 1.0f + x * 100 + y;
    }
  ASSERT_EQ(densecorr::FindFrame(img.data(), w, h, 1), frame);
  std::vector<float> filled = img;
  densecorr::FillFrame(frame, w, h, 1, filled.data());
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      if (!frame[p]) {
        EXPECT_EQ(filled[p], img[p]);
        continue;
      }
      int best = INT_MAX;
      for (int q = 0; q < w * h; ++q)
        if (!frame[q]) best = std::min(best, (q / h - x) * (q / h - x) + (q % h - y) * (q % h - y));
      bool one_of_them = false;
      for (int q = 0; q < w * h; ++q)
        one_of_them |= !frame[q] && filled[p] == img[q] &&
                       (q / h - x) * (q / h - x) + (q % h - y) * (q % h - y) == best;
      EXPECT_TRUE(one_of_them) << x << "," << y << " took " << filled[p];
    }
}

TEST(MatchImages, ABlackFrameNeitherPullsTheMatchesBesideItNorCountsAsValid) {
  // Image 2: image 1 moved by (6, 4) and turned a little, black where it
  // shows nothing of image 1 (as a rendered or rectified image is); image 1
  // has a black band of its own down its right side.
  const Texture t(71);
  const int w = 112, h = 90, band = 5;
  const double c = std::cos(0.03), s = std::sin(0.03), tx = 6.0, ty = 4.0;
  // Image 1's (x, y) lands at R (x, y) + t in image 2.
  auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) { *sx = x; *sy = y; });
  for (int x = w - band; x < w; ++x)
    for (int y = 0; y < h; ++y) a[static_cast<size_t>(x) * h + y] = 0.0f;
  std::vector<float> b(a.size());
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const double qx = x - tx, qy = y - ty;
      const double px = c * qx + s * qy, py = -s * qx + c * qy;
      b[static_cast<size_t>(x) * h + y] =
          px < 0.0 || py < 0.0 || px > w - 1 - band ? 0.0f : t(px, py);
    }
  MatchOptions on = SmallOptions();
  MatchOptions off = on;
  off.fill_frame = false;
  const MatchResult r_on = Match(a, b, w, h, on), r_off = Match(a, b, w, h, off);
  // Image 1's pixels within 3 px of its top and left edges land right
  // beside image 2's frame.
  const auto edge_error = [&](const MatchResult& r) {
    double sum = 0.0;
    int count = 0;
    for (int x = 0; x < w - band; ++x)
      for (int y = 0; y < h; ++y) {
        if (x >= 3 && y >= 3) continue;
        const double mx = c * x - s * y + tx, my = s * x + c * y + ty;
        if (mx > w - 1 || my > h - 1) continue;
        const size_t p = static_cast<size_t>(x) * h + y;
        sum += std::hypot(x + r.dx[p] - mx, y + r.dy[p] - my);
        ++count;
      }
    return sum / count;
  };
  EXPECT_LT(edge_error(r_on), 0.05) << "frame filled";  // 0.016 when written, 0.10 unfilled
  EXPECT_GT(edge_error(r_off), 2.0 * edge_error(r_on)) << "frame read as content";
  for (int x = w - band; x < w; ++x)
    for (int y = 0; y < h; ++y) EXPECT_EQ(r_on.valid[static_cast<size_t>(x) * h + y], 0);
  // Matches on image 2's frame are not valid either.
  for (int x = 0; x < w - band; ++x)
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      const long qx = std::lround(x + r_on.dx[p]), qy = std::lround(y + r_on.dy[p]);
      if (r_on.valid[p]) {
        EXPECT_NE(b[qx * h + qy], 0.0f) << x << "," << y;
      }
    }
}

TEST(MatchImages, APhotosOwnBlackEdgeTakesTheMotionAroundIt) {
  // Image 1: a photo with a black edge of 3 px on every side; image 2: that
  // photo, edge and all, zoomed by 6 %, turned and moved. The edge shows
  // nothing to match in either image, so its field should carry on the
  // motion of the content beside it rather than follow the frame's fill.
  const Texture t(83);
  const int w = 120, h = 96, edge = 3;
  const double zoom = 1.06, c = zoom * std::cos(0.05), s = zoom * std::sin(0.05);
  const double tx = -4.0, ty = 3.0;
  const auto photo = [&](double x, double y) {
    return x < edge || y < edge || x > w - 1 - edge || y > h - 1 - edge ? 0.0f : t(x, y);
  };
  std::vector<float> a(static_cast<size_t>(w) * h), b(a.size());
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      a[static_cast<size_t>(x) * h + y] = photo(x, y);
      // Image 2's (x, y) shows image 1 at M^-1 ((x, y) - t), M = [c -s; s c].
      const double qx = x - tx, qy = y - ty, det = c * c + s * s;
      b[static_cast<size_t>(x) * h + y] = photo((c * qx + s * qy) / det, (-s * qx + c * qy) / det);
    }
  const MatchResult r = Match(a, b, w, h, SmallOptions());
  double sum = 0.0;
  int count = 0;
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      if (x >= edge && y >= edge && x <= w - 1 - edge && y <= h - 1 - edge) continue;
      const double mx = c * x - s * y + tx, my = s * x + c * y + ty;
      if (mx < 0.0 || my < 0.0 || mx > w - 1 || my > h - 1) continue;
      const size_t p = static_cast<size_t>(x) * h + y;
      sum += std::hypot(x + r.dx[p] - mx, y + r.dy[p] - my);
      ++count;
    }
  ASSERT_GT(count, 300);
  // 0.022 px when written; 0.092 with the frame's fill as data.
  EXPECT_LT(sum / count, 0.05);
}

TEST(MatchImages, ARectifiedPairMatchesAlongRowsAndFillsOcclusionsFromTheBackground) {
  // A stereo pair: the background 4 px of disparity, a box in front of it
  // 12 px (image 1's pixel (x, y) is image 2's (x - d, y)). In image 2 the
  // box covers the 8 px of background left of it in image 1.
  const Texture back(81), front(82);
  const int w = 128, h = 96, x0 = 48, x1 = 80, y0 = 24, y1 = 72, d_back = 4, d_front = 12;
  const auto in_box = [&](double x, int y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
  std::vector<float> a(static_cast<size_t>(w) * h), b(a.size());
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      // The box is brighter than the background: its outline is an edge.
      a[static_cast<size_t>(x) * h + y] = in_box(x, y) ? 0.4f + front(x, y) : back(x, y);
      b[static_cast<size_t>(x) * h + y] =
          in_box(x + d_front, y) ? 0.4f + front(x + d_front, y) : back(x + d_back, y);
    }
  MatchOptions o = SmallOptions();
  o.rectified = true;
  MatchResult r, r3;
  WithThreads(1, [&] { r = Match(a, b, w, h, o); });
  WithThreads(3, [&] { r3 = Match(a, b, w, h, o); });
  ExpectSameField(r, r3);
  // Occluded pixels that the check flags take the background's motion;
  // the others, at the box's edge, keep the refinement's (the box's motion
  // spreads a few pixels past its edge).
  int seen = 0, right = 0, flagged = 0, filled = 0;
  for (int x = 0; x < w - d_back; ++x)
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      ASSERT_EQ(r.dy[p], 0.0f) << x << "," << y;
      const bool box = in_box(x, y);
      const bool hidden = !box && in_box(x - d_back + d_front, y);
      const double truth = box ? -d_front : -d_back;
      if (hidden && !r.valid[p]) {
        ++flagged;
        filled += std::fabs(r.dx[p] - truth) < 1.0;
      } else if (!hidden && x >= d_front) {
        ++seen;
        right += std::fabs(r.dx[p] - truth) < 1.0;
      }
    }
  EXPECT_GT(right, 0.97 * seen);  // 0.98 when written
  EXPECT_GT(flagged, 128);  // of 384 hidden; 259 when written
  EXPECT_GT(filled, 0.85 * flagged);  // 0.89 when written
}

TEST(MatchImages, ARectifiedPairsValidMatchesStayInsideImageTwo) {
  // The edge steps move valid matches to a neighbour's disparity, which near
  // image 2's edge can lead out of it; such a pixel must lose its flag.
  // Small pairs of unrelated noise give fields with steep slopes and many
  // such moves (a fuzzer found the first one).
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> noise(-0.1f, 1.1f);
  int checked = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const int w = 19 + trial % 9, h = 15 + trial % 7;
    std::vector<float> a(static_cast<size_t>(w) * h), b(a.size());
    for (float& v : a) v = noise(rng);
    for (float& v : b) v = noise(rng);
    MatchOptions o;
    o.rectified = true;
    const MatchResult r = Match(a, b, w, h, o);
    for (int x = 0; x < w; ++x)
      for (int y = 0; y < h; ++y) {
        const size_t p = static_cast<size_t>(x) * h + y;
        if (!r.valid[p]) continue;
        ++checked;
        const float x2 = x + r.dx[p];
        EXPECT_TRUE(x2 >= 0.0f && x2 <= w - 1.0f) << trial << ": " << x << "," << y;
      }
  }
  EXPECT_GT(checked, 0);
}

TEST(MatchImages, RecoversASubPixelTranslation) {
  const Texture t(11);
  const int w = 96, h = 80;
  const double tx = 5.3, ty = -2.6;
  const auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) { *sx = x; *sy = y; });
  // Pixel q of image 2 shows what image 1 shows at q - (tx, ty).
  const auto b = Render(t, w, h, [&](int x, int y, double* sx, double* sy) {
    *sx = x - tx;
    *sy = y - ty;
  });
  const MatchResult r = Match(a, b, w, h, SmallOptions());
  ASSERT_EQ(r.width, w);
  ASSERT_EQ(r.height, h);
  double sum = 0.0;
  int count = 0, valid_inside = 0;
  for (int x = 4; x < w - 10; ++x) {
    for (int y = 6; y < h - 4; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      sum += std::hypot(r.dx[p] - tx, r.dy[p] - ty);
      valid_inside += r.valid[p];
      ++count;
    }
  }
  EXPECT_LT(sum / count, 0.05) << "mean endpoint error, px";
  EXPECT_GT(valid_inside, 0.97 * count);
  // The backward field the check used comes with the result.
  ASSERT_EQ(r.back_dx.size(), r.dx.size());
  ASSERT_EQ(r.back_dy.size(), r.dx.size());
  const size_t middle = static_cast<size_t>(w / 2) * h + h / 2;
  EXPECT_NEAR(r.back_dx[middle], -tx, 0.1);
  EXPECT_NEAR(r.back_dy[middle], -ty, 0.1);
  // Matches that leave image 2 (the last 5 columns map beyond its edge) are
  // never valid, and their cost says so.
  for (int x = w - 5; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      EXPECT_EQ(r.valid[p], 0) << x << "," << y;
      EXPECT_TRUE(std::isinf(r.cost[p]));
    }
}

TEST(MatchImages, ConsistencyCheckMarksTheOccludedBand) {
  // A background that stays put and a foreground square that moves 8 px to
  // the right: in image 1, the background strip right of the square is
  // covered in image 2 and has no true match.
  const Texture back(21), front(22);
  const int w = 112, h = 96, shift = 8;
  const int x0 = 36, x1 = 68, y0 = 28, y1 = 68;  // the square in image 1, [x0, x1) x [y0, y1)
  const auto in_square = [&](double x, double y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };
  const auto a = Render(back, w, h, [](int x, int y, double* sx, double* sy) { *sx = x; *sy = y; });
  std::vector<float> img1(a), img2(a);
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      if (in_square(x, y)) img1[p] = front(x, y);
      if (in_square(x - shift, y)) img2[p] = front(x - shift, y);
    }
  MatchOptions o = SmallOptions();
  const MatchResult r = Match(img1, img2, w, h, o);
  int band = 0, band_valid = 0, far = 0, far_valid = 0, sq = 0, sq_right = 0;
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      if (y >= y0 + 3 && y < y1 - 3 && x >= x1 + 1 && x < x1 + shift - 1) {
        ++band;
        band_valid += r.valid[p];
      }
      const bool near_square = x >= x0 - 10 && x < x1 + shift + 10 && y >= y0 - 10 && y < y1 + 10;
      if (!near_square && x > 4 && x < w - 4 && y > 4 && y < h - 4) {
        ++far;
        far_valid += r.valid[p] && std::hypot(r.dx[p], r.dy[p]) < 0.5;
      }
      if (x >= x0 + 4 && x < x1 - 4 && y >= y0 + 4 && y < y1 - 4) {
        ++sq;
        sq_right += r.valid[p] && std::hypot(r.dx[p] - shift, r.dy[p]) < 0.5;
      }
    }
  // The smoothness term blends both fields over a pixel or two at the
  // square's edges, where forward and backward then agree by accident; most
  // of the band is still caught.
  EXPECT_LT(band_valid, 0.5 * band) << band_valid << " of " << band;
  EXPECT_GT(far_valid, 0.97 * far) << far_valid << " of " << far;
  EXPECT_GT(sq_right, 0.95 * sq) << sq_right << " of " << sq;
}

TEST(MatchImages, SameBitsWhateverTheThreadCount) {
  const Texture t(31);
  const int w = 72, h = 60;
  auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = x;
    *sy = y;
  });
  const auto b = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    // A slight rotation and zoom: every stage has work to do.
    const double cx = x - 36, cy = y - 30;
    *sx = 36 + 0.97 * cx + 0.05 * cy - 3.2;
    *sy = 30 - 0.05 * cx + 0.97 * cy + 1.7;
  });
  // A black edge down image 1's left side: its frame steps run too.
  for (int x = 0; x < 3; ++x)
    for (int y = 0; y < h; ++y) a[static_cast<size_t>(x) * h + y] = 0.0f;
  MatchResult one, three;
  WithThreads(1, [&] { one = Match(a, b, w, h, SmallOptions()); });
  WithThreads(3, [&] { three = Match(a, b, w, h, SmallOptions()); });
  ExpectSameField(one, three);
}

// Images larger than match_size are matched at that size, then refined at
// their own: the field comes back in full-size pixels, sub-pixel, and the
// same bits whatever the thread count.
TEST(MatchImages, ALargePairIsMatchedAtTheMatchSizeAndRefinedAtItsOwn) {
  const Texture t(41);
  const int w = 192, h = 160;
  const double tx = 9.4, ty = -5.2;
  const auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = 0.5 * x;
    *sy = 0.5 * y;
  });
  const auto b = Render(t, w, h, [&](int x, int y, double* sx, double* sy) {
    *sx = 0.5 * (x - tx);
    *sy = 0.5 * (y - ty);
  });
  MatchOptions o = SmallOptions();
  o.match_size = 96;  // 192 px is twice that: past the quarter
  MatchResult one, three;
  WithThreads(1, [&] { one = Match(a, b, w, h, o); });
  WithThreads(3, [&] { three = Match(a, b, w, h, o); });
  ExpectSameField(one, three);
  ASSERT_EQ(one.width, w);
  ASSERT_EQ(one.height, h);
  double sum = 0.0;
  int count = 0, valid = 0;
  for (int x = 8; x < w - 20; ++x)
    for (int y = 12; y < h - 8; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      sum += std::hypot(one.dx[p] - tx, one.dy[p] - ty);
      valid += one.valid[p];
      ++count;
    }
  EXPECT_LT(sum / count, 0.1) << "mean endpoint error, px";
  EXPECT_GT(valid, 0.95 * count);
  for (int x = w - 8; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      EXPECT_EQ(one.valid[p], 0) << x << "," << y;
      EXPECT_TRUE(std::isinf(one.cost[p]));
    }
  o.match_size = -1;
  EXPECT_THROW(Match(a, b, w, h, o), std::invalid_argument);
}

// cell_size 0 is the grid's choice: 3 up to grid_size 4, 3/4 of it beyond.
TEST(MatchImages, DescriptorCellSizeFollowsTheGrid) {
  const Texture t(53);
  const int w = 96, h = 72;
  const auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = x;
    *sy = y;
  });
  const auto b = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = x + 5.3;
    *sy = y - 2.6;
  });
  for (const auto& [grid, cell] : {std::pair<int, int>{4, 3}, {8, 6}, {10, 8}}) {
    MatchOptions chosen = SmallOptions(), explicit_cell = SmallOptions();
    chosen.grid_size = explicit_cell.grid_size = grid;
    explicit_cell.descriptor.cell_size = cell;
    ASSERT_EQ(chosen.descriptor.cell_size, 0);
    ExpectSameField(Match(a, b, w, h, chosen), Match(a, b, w, h, explicit_cell));
  }
}

// The reported cost is the descriptor distance at each match rounded to
// whole pixels, summed channel by channel in order, +Inf off image 2: checked
// literally on a column height that leaves a partial block of pixels, with
// a shift that takes the last columns off image 2.
TEST(MatchImages, CostIsTheDescriptorDistanceAtTheRoundedMatch) {
  const Texture t(47);
  const int w = 50, h = 45;
  const auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = x;
    *sy = y;
  });
  const auto b = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = x - 4.4;
    *sy = y + 1.3;
  });
  const MatchOptions o = SmallOptions();
  const MatchResult r = Match(a, b, w, h, o);
  densecorr::DescribeOptions described = o.descriptor;
  described.cell_size = 3;  // the matcher's choice at grid_size 4
  const int dim = densecorr::DescriptorChannels(described);
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<float> d1(n * dim), d2(n * dim);
  densecorr::DescribeImage(ColumnMajorImage(a.data(), PixelType::kFloat32, w, h, 1), described,
                           d1.data());
  densecorr::DescribeImage(ColumnMajorImage(b.data(), PixelType::kFloat32, w, h, 1), described,
                           d2.data());
  int outside = 0;
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      const float x2 = x + r.dx[p], y2 = y + r.dy[p];
      if (!(x2 >= 0.0f && x2 <= w - 1.0f && y2 >= 0.0f && y2 <= h - 1.0f)) {
        EXPECT_TRUE(std::isinf(r.cost[p])) << x << "," << y;
        ++outside;
        continue;
      }
      const size_t q = static_cast<size_t>(std::lround(x2)) * h + std::lround(y2);
      float sum = 0.0f;
      for (int c = 0; c < dim; ++c) {
        const float e = d1[c * n + p] - d2[c * n + q];
        sum += e * e;
      }
      ASSERT_EQ(r.cost[p], std::sqrt(sum)) << x << "," << y;
    }
  }
  EXPECT_GT(outside, 2 * h);
}

// Global motion: a homography behind noisy matches, among many that are wrong.
TEST(FitHomography, RecoversTheModelDespiteOutliersAndInvertsIt) {
  densecorr::Homography truth;
  const double h[9] = {1.12, 0.21, -14.0, -0.17, 0.95, 9.0, 4e-4, -3e-4, 1.0};
  std::copy(h, h + 9, truth.h);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(0.0f, 300.0f), noise(-0.4f, 0.4f);
  std::vector<densecorr::PointMatch> matches;
  for (int k = 0; k < 600; ++k) {
    densecorr::PointMatch m;
    m.x1 = pos(rng);
    m.y1 = pos(rng);
    if (k % 5 < 2) {  // 40 % wrong, scattered anywhere
      m.x2 = pos(rng);
      m.y2 = pos(rng);
    } else {
      double X, Y;
      ASSERT_TRUE(truth.Apply(m.x1, m.y1, &X, &Y));
      m.x2 = static_cast<float>(X) + noise(rng);
      m.y2 = static_cast<float>(Y) + noise(rng);
    }
    matches.push_back(m);
  }
  densecorr::Homography fitted, again;
  std::vector<std::uint8_t> inliers;
  const int count = densecorr::FitHomography(matches, densecorr::HomographyFitParams(), &fitted,
                                             &inliers);
  EXPECT_GE(count, 355);
  EXPECT_LE(count, 370);  // a wrong match lands within 2 px by chance only rarely
  int flagged_wrong = 0;
  for (int k = 0; k < 600; ++k) flagged_wrong += (k % 5 < 2) && inliers[k];
  EXPECT_LE(flagged_wrong, 5);
  densecorr::Homography inverse;
  ASSERT_TRUE(fitted.Inverse(&inverse));
  for (double x = 0; x <= 300; x += 50) {
    for (double y = 0; y <= 300; y += 50) {
      double tx, ty, fx, fy, bx, by;
      ASSERT_TRUE(truth.Apply(x, y, &tx, &ty));
      ASSERT_TRUE(fitted.Apply(x, y, &fx, &fy));
      EXPECT_LT(std::hypot(fx - tx, fy - ty), 0.3) << x << "," << y;
      ASSERT_TRUE(inverse.Apply(fx, fy, &bx, &by));
      EXPECT_NEAR(bx, x, 1e-6);
      EXPECT_NEAR(by, y, 1e-6);
    }
  }
  // The same matches give the same model whatever the thread count: the
  // samples come from a fixed sequence, and the first of equal counts wins.
  for (int threads : {1, 3}) {
    WithThreads(threads, [&] {
      densecorr::FitHomography(matches, densecorr::HomographyFitParams(), &again);
    });
    EXPECT_EQ(0, std::memcmp(fitted.h, again.h, sizeof fitted.h)) << threads << " threads";
  }
}

// Samples stop counting once they cannot catch up with a count some other
// sample reached, which depends on which ones finish first. Two motions with
// exactly the same support (exact matches, 150 px apart, so that neither
// counts the other's) make every clean sample tie: the first of them in the
// sample sequence must win at any thread count and on every run.
TEST(FitHomography, SamplesThatCannotWinStopEarlyWithoutChangingTheWinner) {
  densecorr::Homography one, other;
  const double a[9] = {1.05, 0.04, 8.0, -0.03, 0.98, -5.0, 1e-4, -2e-4, 1.0};
  std::copy(a, a + 9, one.h);
  std::copy(a, a + 9, other.h);
  other.h[2] += 150.0 * other.h[8];  // the same map, shifted 150 px along x
  other.h[0] += 150.0 * other.h[6];
  other.h[1] += 150.0 * other.h[7];
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(0.0f, 320.0f);
  std::vector<densecorr::PointMatch> matches;
  for (int k = 0; k < 6000; ++k) {
    densecorr::PointMatch m;
    m.x1 = pos(rng);
    m.y1 = pos(rng);
    double X = -1000.0, Y = pos(rng);  // a fifth: wrong, and far from both
    if (k % 5 != 0) {
      ASSERT_TRUE((k % 5 < 3 ? one : other).Apply(m.x1, m.y1, &X, &Y));
    }
    m.x2 = static_cast<float>(X);
    m.y2 = static_cast<float>(Y);
    matches.push_back(m);
  }
  densecorr::HomographyFitParams params;
  params.n_samples = 400;
  densecorr::Homography first;
  std::vector<std::uint8_t> first_inliers;
  const int count = densecorr::FitHomography(matches, params, &first, &first_inliers);
  EXPECT_EQ(count, 2400);
  EXPECT_EQ(count, std::count(first_inliers.begin(), first_inliers.end(), 1));
  for (int threads : {1, 2, 3, 4}) {
    for (int run = 0; run < 4; ++run) {
      densecorr::Homography again;
      std::vector<std::uint8_t> inliers;
      int again_count = 0;
      WithThreads(threads, [&] {
        again_count = densecorr::FitHomography(matches, params, &again, &inliers);
      });
      EXPECT_EQ(again_count, count) << threads << " threads";
      EXPECT_EQ(0, std::memcmp(first.h, again.h, sizeof first.h)) << threads << " threads";
      EXPECT_EQ(inliers, first_inliers) << threads << " threads";
    }
  }
}

TEST(FitHomography, TooFewOrDegenerateMatchesGiveNoModel) {
  densecorr::Homography model;
  model.h[2] = 5.0;
  std::vector<densecorr::PointMatch> three(3);
  EXPECT_EQ(0, densecorr::FitHomography(three, densecorr::HomographyFitParams(), &model));
  EXPECT_EQ(model.h[2], 0.0);  // the identity, not the stale value
  // Every point on one line: no sample determines a homography.
  std::vector<densecorr::PointMatch> line;
  for (int k = 0; k < 50; ++k) {
    densecorr::PointMatch m;
    m.x1 = m.x2 = static_cast<float>(k);
    m.y1 = m.y2 = 2.0f * k;
    line.push_back(m);
  }
  EXPECT_EQ(0, densecorr::FitHomography(line, densecorr::HomographyFitParams(), &model));
  densecorr::Homography singular;
  std::fill(singular.h, singular.h + 9, 1.0);
  EXPECT_FALSE(singular.Inverse(&model));
}

// The homography h and the same motion followed by a shift of one period,
// 24 px to the right: what a repeated structure lends many matches to.
void TruthAndPeriodOff(const std::array<double, 9>& h, densecorr::Homography* truth,
                       densecorr::Homography* shifted) {
  std::copy(h.begin(), h.end(), truth->h);
  std::copy(h.begin(), h.end(), shifted->h);
  shifted->h[2] += 24.0 * h[8];
  shifted->h[0] += 24.0 * h[6];
  shifted->h[1] += 24.0 * h[7];
}

// A repeated structure: many matches agree on a model off by one period (24
// px), the rest on the true one; which one wins is the images' word.
TEST(FitGlobalMotion, TheImagesDecideBetweenTheMajorityAndARival) {
  densecorr::Homography truth, shifted;
  TruthAndPeriodOff({1.08, 0.09, 6.0, -0.07, 1.05, -4.0, 2e-4, 1e-4, 1.0}, &truth, &shifted);
  const auto place = [&](double share_shifted, double share_true) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f), noise(-0.3f, 0.3f);
    std::vector<densecorr::PointMatch> matches;
    for (int k = 0; k < 1000; ++k) {
      densecorr::PointMatch m;
      const float r = u(rng);
      const densecorr::Homography* model = nullptr;
      if (r < share_shifted) {
        model = &shifted;  // the repeated part: the right two thirds
        m.x1 = 100.0f + 200.0f * u(rng);
      } else if (r < share_shifted + share_true) {
        model = &truth;  // the unique part: the left third
        m.x1 = 100.0f * u(rng);
      } else {
        m.x1 = 300.0f * u(rng);  // wrong anywhere
      }
      m.y1 = 240.0f * u(rng);
      double x2 = 300.0 * u(rng), y2 = 240.0 * u(rng);
      if (model != nullptr) model->Apply(m.x1, m.y1, &x2, &y2);
      m.x2 = static_cast<float>(x2) + noise(rng);
      m.y2 = static_cast<float>(y2) + noise(rng);
      matches.push_back(m);
    }
    return matches;
  };
  // How far the model lays a pixel from the truth stands in for how badly
  // it pairs the images' descriptors.
  const auto off = [&](const densecorr::Homography& model) {
    double x, y, tx, ty;
    model.Apply(150.0, 120.0, &x, &y);
    truth.Apply(150.0, 120.0, &tx, &ty);
    return std::hypot(x - tx, y - ty);
  };
  const auto close_to = [&](const densecorr::Homography& model, const densecorr::Homography& ref) {
    for (double x = 0; x <= 300; x += 100) {
      for (double y = 0; y <= 240; y += 80) {
        double a, b, c, d;
        model.Apply(x, y, &a, &b);
        ref.Apply(x, y, &c, &d);
        if (std::hypot(a - c, b - d) > 0.5) return false;
      }
    }
    return true;
  };
  int calls = 0;
  double truth_score = 0.3, shifted_score = 0.6;
  const densecorr::ModelDisagreement judge = [&](const densecorr::Homography& model,
                                                 const densecorr::Homography&) {
    ++calls;
    return off(model) < 1.0 ? truth_score : shifted_score;
  };
  const densecorr::HomographyFitParams fit;
  densecorr::Homography model;
  const auto split = place(0.55, 0.30);
  ASSERT_TRUE(densecorr::FitGlobalMotion(split, fit, judge, &model));
  EXPECT_TRUE(close_to(model, truth));
  EXPECT_EQ(calls, 2);
  // A rival that is only a little better leaves the majority's model.
  truth_score = 0.5;
  shifted_score = 0.55;
  ASSERT_TRUE(densecorr::FitGlobalMotion(split, fit, judge, &model));
  EXPECT_TRUE(close_to(model, shifted));
  // Few matches left out: no rival is fitted or judged.
  calls = 0;
  truth_score = 0.3;
  shifted_score = 0.6;
  ASSERT_TRUE(densecorr::FitGlobalMotion(place(0.90, 0.08), fit, judge, &model));
  EXPECT_TRUE(close_to(model, shifted));
  EXPECT_EQ(calls, 0);
  // A judge that cannot tell leaves the majority too.
  const densecorr::ModelDisagreement unsure = [](const densecorr::Homography&,
                                                 const densecorr::Homography&) { return -1.0; };
  ASSERT_TRUE(densecorr::FitGlobalMotion(split, fit, unsure, &model));
  EXPECT_TRUE(close_to(model, shifted));
  // Without a majority, a model needs a quarter of the matches and the
  // images' clear word.
  const auto no_majority = place(0.45, 0.40);
  ASSERT_TRUE(densecorr::FitGlobalMotion(no_majority, fit, judge, &model));
  EXPECT_TRUE(close_to(model, truth));
  truth_score = 0.5;
  shifted_score = 0.55;
  EXPECT_FALSE(densecorr::FitGlobalMotion(no_majority, fit, judge, &model));
  truth_score = 0.3;
  shifted_score = 0.6;
  EXPECT_FALSE(densecorr::FitGlobalMotion(place(0.45, 0.20), fit, judge, &model));
}

// The true motion's RANSAC consensus can be one narrow part of the image
// (here a strip 40 px wide; its other matches lie 2.2 - 3.5 px off, outside
// the fit's threshold): a model fitted to the strip alone strays across the
// rest of the image, and the images would judge it as badly as the majority
// off by a period. Each model is judged after a refit to the matches near
// it, and the one that wins is that refit.
TEST(FitGlobalMotion, JudgesARivalFittedToOnePartOfTheImageAfterARefit) {
  densecorr::Homography truth, shifted;
  TruthAndPeriodOff({1.2, -0.1, 10.0, 0.12, 1.22, -45.0, -5e-4, -4e-4, 1.0}, &truth, &shifted);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0.0f, 1.0f), noise(-0.3f, 0.3f);
  std::vector<densecorr::PointMatch> matches;
  for (int k = 0; k < 2000; ++k) {
    densecorr::PointMatch m;
    const float r = u(rng);
    const bool strip = r >= 0.55f && r < 0.7f;
    m.x1 = strip ? 40.0f * u(rng) : 300.0f * u(rng);
    m.y1 = 240.0f * u(rng);
    double x2 = 0.0, y2 = 0.0;
    (r < 0.55f ? shifted : truth).Apply(m.x1, m.y1, &x2, &y2);
    float ex = noise(rng), ey = noise(rng);
    if (r >= 0.7f) {  // the true motion's matches off the strip: a ring of errors
      const float angle = 6.2831853f * u(rng), length = 2.2f + 1.3f * u(rng);
      ex = length * std::cos(angle);
      ey = length * std::sin(angle);
    }
    m.x2 = static_cast<float>(x2) + ex;
    m.y2 = static_cast<float>(y2) + ey;
    matches.push_back(m);
  }
  // The images' word: a model that lays every part of the image within
  // 1.5 px of the truth pairs the descriptors well.
  const auto worst = [&](const densecorr::Homography& model) {
    double most = 0.0;
    for (double x = 0; x <= 300; x += 50) {
      for (double y = 0; y <= 240; y += 40) {
        double a = 0, b = 0, c = 0, d = 0;
        if (!model.Apply(x, y, &a, &b) || !truth.Apply(x, y, &c, &d)) return 1e9;
        most = std::max(most, std::hypot(a - c, b - d));
      }
    }
    return most;
  };
  const densecorr::ModelDisagreement judge = [&](const densecorr::Homography& model,
                                                 const densecorr::Homography&) {
    return worst(model) < 1.5 ? 0.3 : 0.6;
  };
  densecorr::Homography model;
  ASSERT_TRUE(densecorr::FitGlobalMotion(matches, densecorr::HomographyFitParams(), judge, &model));
  EXPECT_LT(worst(model), 1.5);
}

// A pan wider than the window chosen from the image size (a quarter of the
// longer side: 30 px here) is found by the second try with twice the window
// (the first confirms 30 % of the pixels, every one of them wrong, with
// descriptors that disagree); a window the caller gave is kept.
TEST(MatchImages, AShiftBeyondTheDefaultWindowIsFoundOnASecondTry) {
  const int w = 120, h = 90, shift = 45;
  // Random values every 3 px, interpolated: texture without repeats.
  const int gw = (w + shift) / 3 + 2, gh = h / 3 + 2;
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> grid(static_cast<size_t>(gw) * gh), unrelated(grid.size());
  for (float& g : grid) g = u(rng);
  for (float& g : unrelated) g = u(rng);
  const auto scene = [&](const std::vector<float>& values, double x, double y) {
    const double gx = (x + shift) / 3.0, gy = y / 3.0;
    const int ix = static_cast<int>(gx), iy = static_cast<int>(gy);
    const double fx = gx - ix, fy = gy - iy;
    const auto at = [&](int i, int j) { return values[static_cast<size_t>(i) * gh + j]; };
    return static_cast<float>((1 - fx) * ((1 - fy) * at(ix, iy) + fy * at(ix, iy + 1)) +
                              fx * ((1 - fy) * at(ix + 1, iy) + fy * at(ix + 1, iy + 1)));
  };
  std::vector<float> a(static_cast<size_t>(w) * h), b(a.size()), other(a.size());
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      a[static_cast<size_t>(x) * h + y] = scene(grid, x, y);
      // Pixel (x, y) of image 1 shows up at (x + 45, y) of image 2.
      b[static_cast<size_t>(x) * h + y] = scene(grid, x - shift, y);
      other[static_cast<size_t>(x) * h + y] = scene(unrelated, x, y);
    }
  }
  const auto within_1px = [&](const MatchResult& r) {
    int good = 0, count = 0;
    for (int x = 2; x < w - shift - 2; ++x)
      for (int y = 2; y < h - 2; ++y) {
        const size_t p = static_cast<size_t>(x) * h + y;
        good += std::hypot(r.dx[p] - shift, r.dy[p]) < 1.0;
        ++count;
      }
    return static_cast<double>(good) / count;
  };
  const MatchResult found = Match(a, b, w, h, MatchOptions());
  EXPECT_GT(within_1px(found), 0.95);
  MatchOptions given;
  given.search_radius_x = given.search_radius_y = 30;
  EXPECT_LT(within_1px(Match(a, b, w, h, given)), 0.5);
  // Two views with nothing in common: the second try finds nothing whose
  // descriptors agree either, and the first result stands, bit for bit.
  ExpectSameField(Match(a, other, w, h, MatchOptions()), Match(a, other, w, h, given));
}

// Column-major values of a random grid every `step` px, bilinear between:
// texture without repeats.
std::vector<float> ValueNoise(unsigned seed, int w, int h, int step) {
  const int gw = w / step + 2, gh = h / step + 2;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> grid(static_cast<size_t>(gw) * gh);
  for (float& g : grid) g = u(rng);
  std::vector<float> img(static_cast<size_t>(w) * h);
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const int ix = x / step, iy = y / step;
      const float fx = static_cast<float>(x % step) / step;
      const float fy = static_cast<float>(y % step) / step;
      const auto at = [&](int i, int j) { return grid[static_cast<size_t>(i) * gh + j]; };
      img[static_cast<size_t>(x) * h + y] =
          (1 - fx) * ((1 - fy) * at(ix, iy) + fy * at(ix, iy + 1)) +
          fx * ((1 - fy) * at(ix + 1, iy) + fy * at(ix + 1, iy + 1));
    }
  return img;
}

// Two unrelated textures: a smooth field that both directions keep to passes
// the forward-backward check over much of the image (a quarter of it
// before), though its matches pair unlike descriptors. No pixel is valid,
// whatever the window or the global motion; the field keeps its values.
// (Where a quarter of the textured pixels or more pass, the field stands as
// it is: seed 1 of these passes 32 %, and a sharp image matched with a
// blurred one, next, has its right matches there.)
TEST(MatchImages, TwoUnrelatedTexturesHaveNoValidPixel) {
  const int w = 120, h = 90;
  MatchOptions given, still;
  given.search_radius_x = given.search_radius_y = 30;
  still.global_motion = false;
  for (const unsigned seed : {2u, 3u}) {
    const std::vector<float> a = ValueNoise(2 * seed, w, h, 3),
                             b = ValueNoise(2 * seed + 1, w, h, 3);
#if defined(DENSECORR_TESTS_EMULATED)
    // The defaults look at all 23 views first: minutes under emulation.
    const std::vector<MatchOptions> options = {given, still};
#else
    const std::vector<MatchOptions> options = {MatchOptions(), given, still};
#endif
    for (const MatchOptions& o : options) {
      const MatchResult r = Match(a, b, w, h, o);
      EXPECT_EQ(0, std::count(r.valid.begin(), r.valid.end(), std::uint8_t{1})) << seed;
      EXPECT_TRUE(std::all_of(r.dx.begin(), r.dx.end(), [](float d) { return std::isfinite(d); }));
    }
  }
}

// Image 2 out of focus (a Gaussian blur of 5 px, rendered exactly: each
// sinusoid of the texture damped by its transfer) and shifted: the
// descriptors at the right matches differ as much as two unrelated images'
// (median 0.67, beyond the clip), yet most pixels pass the check, and those
// that do are right; they stay valid.
TEST(MatchImages, ABlurredImageTwoKeepsItsValidMatches) {
  const int w = 120, h = 90;
  const double tx = 5.3, ty = -2.7, sigma = 5.0;
  const Texture t(71);
  Texture blurred = t;
  for (size_t k = 0; k < blurred.a.size(); ++k) {
    const double f2 = blurred.fx[k] * blurred.fx[k] + blurred.fy[k] * blurred.fy[k];
    blurred.a[k] *= static_cast<float>(std::exp(-0.5 * sigma * sigma * f2));
  }
  const auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) { *sx = x; *sy = y; });
  const auto b = Render(blurred, w, h, [&](int x, int y, double* sx, double* sy) {
    *sx = x - tx;
    *sy = y - ty;
  });
  MatchOptions still;
  still.global_motion = false;
#if defined(DENSECORR_TESTS_EMULATED)
  const std::vector<MatchOptions> options = {still};  // (the views: see above)
#else
  const std::vector<MatchOptions> options = {MatchOptions(), still};
#endif
  for (const MatchOptions& o : options) {
    const MatchResult r = Match(a, b, w, h, o);
    int valid = 0, right = 0;
    for (int x = 0; x < w; ++x)
      for (int y = 0; y < h; ++y) {
        const size_t p = static_cast<size_t>(x) * h + y;
        if (!r.valid[p]) continue;
        ++valid;
        right += std::hypot(r.dx[p] - tx, r.dy[p] - ty) < 1.0;
      }
    EXPECT_GT(valid, w * h / 2);
    EXPECT_GT(right, 0.95 * valid);
  }
}

// Mean distance of a field from a smooth warp's truth, over the pixels 12 or
// more from image 1's border: image 2's pixel (x, y) shows image 1's
// (x - dx(x, y), y - dy(x, y)), so pixel (x, y) of image 1 went to the x2 of
// x2 = x + dx(x2, y2), found by iteration.
template <class Dx, class Dy>
double MeanErrorFromWarp(const MatchResult& r, int w, int h, const Dx& dx, const Dy& dy) {
  double sum = 0.0;
  int count = 0;
  for (int x = 12; x < w - 12; ++x) {
    for (int y = 12; y < h - 12; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      double x2 = x, y2 = y;
      for (int k = 0; k < 20; ++k) {
        const double nx = x + dx(x2, y2), ny = y + dy(x2, y2);
        x2 = nx;
        y2 = ny;
      }
      sum += std::hypot(r.dx[p] - (x2 - x), r.dy[p] - (y2 - y));
      ++count;
    }
  }
  return sum / count;
}

// Image 2 taken with another exposure (a gain of 1.25 and an offset, or two
// stops under: a gain of 1/4), or darkened towards its corners by up to half
// (a lens's vignetting, which no single gain undoes): the refinement, which
// compares brightness and its gradient, works on image 2 brought back to
// image 1's, and the field is as good as without the change (nearly, with
// the vignetting).
TEST(MatchImages, AnExposureChangeKeepsTheFieldSubPixel) {
  const Texture t(61);
  const int w = 160, h = 120;
  const auto scene = [&](double x, double y) {
    // Fine texture on large-scale shading: blocks of 16 px differ in mean.
    return static_cast<float>(0.2 + 0.6 * t(x, y) + 0.2 * std::sin(x / 23.0) * std::cos(y / 17.0));
  };
  const auto dx = [](double x, double y) { return 3.3 + 0.02 * y + 1.5 * std::sin(x / 40.0); };
  const auto dy = [](double x, double) { return -1.7 + 0.01 * x; };
  std::vector<float> a(static_cast<size_t>(w) * h), b(a.size()), bright(a.size()), dark(a.size()),
      vignetted(a.size());
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      a[p] = scene(x, y);
      // Image 2's pixel (x, y) shows image 1's (x - dx, y - dy), to first order.
      b[p] = scene(x - dx(x, y), y - dy(x, y));
      bright[p] = 1.25f * b[p] + 0.04f;
      dark[p] = 0.25f * b[p] + 0.02f;
      const double rx = (x - 0.5 * (w - 1)) / (0.5 * w), ry = (y - 0.5 * (h - 1)) / (0.5 * h);
      vignetted[p] = static_cast<float>(b[p] * (1.0 - 0.25 * (rx * rx + ry * ry)));
    }
  }
  const auto mean_error = [&](const MatchResult& r) { return MeanErrorFromWarp(r, w, h, dx, dy); };
  const double plain = mean_error(Match(a, b, w, h, MatchOptions()));
  EXPECT_LT(plain, 0.1);
  for (const auto* two : {&bright, &dark})
    EXPECT_LT(mean_error(Match(a, *two, w, h, MatchOptions())), 1.5 * plain + 0.02);
  // (0.41 px with one gain; 0.04 px with the gain across the image.)
  EXPECT_LT(mean_error(Match(a, vignetted, w, h, MatchOptions())), 0.1);
#if !defined(DENSECORR_TESTS_EMULATED)  // (minutes under emulation; plain C++)
  // Exposures that clip: image 2 blown out over most of the scene, or its
  // darker half crushed to black. The fit leaves the clipped matches out,
  // and the refinement compares both images clamped to what both show
  // (before: 1.67 and 0.16 px).
  std::vector<float> blown(a.size()), crushed(a.size());
  for (size_t p = 0; p < a.size(); ++p) {
    blown[p] = std::min(1.0f, 2.2f * b[p]);
    crushed[p] = std::max(0.0f, 2.0f * b[p] - 0.9f);
  }
  EXPECT_LT(mean_error(Match(a, blown, w, h, MatchOptions())), 0.6);
  EXPECT_LT(mean_error(Match(a, crushed, w, h, MatchOptions())), 0.13);
  // Image 2 through a tone curve that no gain undoes, a gamma of 2: the fit
  // finds the curve (before: 0.12 px).
  std::vector<float> toned(a.size());
  for (size_t p = 0; p < a.size(); ++p) toned[p] = b[p] * b[p];
  EXPECT_LT(mean_error(Match(a, toned, w, h, MatchOptions())), 0.05);
#endif
}

// A colour pair, planar: image 1 shows scene(c, x, y); image 2's pixel
// (x, y) shows image 1's (x - dx(x, y), y - dy(x, y)) through expose(c, v).
template <class Scene, class Dx, class Dy, class Expose>
void RenderColourPair(int w, int h, const Scene& scene, const Dx& dx, const Dy& dy,
                      const Expose& expose, std::vector<float>* a, std::vector<float>* b) {
  const size_t n = static_cast<size_t>(w) * h;
  a->resize(3 * n);
  b->resize(3 * n);
  for (int c = 0; c < 3; ++c) {
    for (int x = 0; x < w; ++x) {
      for (int y = 0; y < h; ++y) {
        const size_t p = c * n + static_cast<size_t>(x) * h + y;
        (*a)[p] = scene(c, x, y);
        (*b)[p] = expose(c, scene(c, x - dx(x, y), y - dy(x, y)));
      }
    }
  }
}

// A colour pair whose image 2 took more light and deeper shadows: its blue
// channel, dark in the scene, is crushed to black over most of the image,
// too much for a fit of its own; the three channels share one model (an
// exposure scales them alike), the field stays sub-pixel, and it is the
// same bit for bit whatever the thread count (the clip masks' and extremes'
// parallel loops).
TEST(MatchImages, AChannelCrushedOverMostOfTheImageSharesTheOthersModel) {
#if defined(DENSECORR_TESTS_EMULATED)
  // Whole colour matches: minutes under emulation, and the brightness fit
  // is plain C++ that no kernel path changes.
  GTEST_SKIP() << "too slow under emulation";
#endif
  const Texture t(67), t2(68);
  const int w = 160, h = 120;
  const size_t n = static_cast<size_t>(w) * h;
  const auto dx = [](double x, double y) { return 2.6 + 0.015 * y + std::sin(x / 35.0); };
  const auto dy = [](double x, double) { return 1.2 - 0.01 * x; };
  const auto scene = [&](int c, double x, double y) {
    const double v = 0.2 + 0.6 * (c == 1 ? t2(x, y) : t(x, y)) +
                     0.2 * std::sin(x / 23.0) * std::cos(y / 17.0);
    return static_cast<float>(c == 2 ? 0.2 * v : v * (c == 0 ? 0.9 : 0.7));
  };
  std::vector<float> a, b;
  RenderColourPair(w, h, scene, dx, dy, [](int, float v) {
    return std::min(1.0f, std::max(0.0f, 1.5f * v - 0.2f));
  }, &a, &b);
  const auto match = [&] {
    return MatchImages(ColumnMajorImage(a.data(), PixelType::kFloat32, w, h, 3),
                       ColumnMajorImage(b.data(), PixelType::kFloat32, w, h, 3), MatchOptions());
  };
  MatchResult one, three;
  WithThreads(1, [&] { one = match(); });
  WithThreads(3, [&] { three = match(); });
  ExpectSameField(one, three);
  // (A fit of each channel alone found no model: 0.08 px.)
  EXPECT_LT(MeanErrorFromWarp(one, w, h, dx, dy), 0.03);
  // The premise: image 2's blue channel is mostly black.
  EXPECT_GT(std::count(b.begin() + 2 * n, b.end(), 0.0f), 0.8 * n);
}

// Each colour channel of image 2 through a tone curve of its own (a
// gamma of 2, of 1/2, and none): each channel's model is its own.
TEST(MatchImages, EachColourChannelFollowsItsOwnToneCurve) {
#if defined(DENSECORR_TESTS_EMULATED)
  // Whole colour matches: minutes under emulation, and the brightness fit
  // is plain C++ that no kernel path changes.
  GTEST_SKIP() << "too slow under emulation";
#endif
  const Texture t(71), t2(72), t3(73);
  const int w = 160, h = 120;
  const auto dx = [](double, double y) { return -3.1 + 0.01 * y + std::sin(y / 30.0); };
  const auto dy = [](double x, double) { return 0.8 + 0.012 * x; };
  const Texture* const textures[3] = {&t, &t2, &t3};
  const auto scene = [&](int c, double x, double y) {
    return static_cast<float>(0.15 + 0.6 * (*textures[c])(x, y) +
                              0.2 * std::sin(x / 19.0 + c) * std::cos(y / 27.0));
  };
  std::vector<float> a, b;
  RenderColourPair(w, h, scene, dx, dy, [](int c, float v) {
    return c == 0 ? v * v : c == 1 ? std::sqrt(v) : v;
  }, &a, &b);
  const MatchResult r =
      MatchImages(ColumnMajorImage(a.data(), PixelType::kFloat32, w, h, 3),
                  ColumnMajorImage(b.data(), PixelType::kFloat32, w, h, 3), MatchOptions());
  // (With the gains alone: 0.08 px.)
  EXPECT_LT(MeanErrorFromWarp(r, w, h, dx, dy), 0.04);
}

TEST(MatchImages, AStrongRotationAndZoomIsFoundThroughTheGlobalMotion) {
  // Image 2 turned by 24 degrees and zoomed by 1.2 about the centre: the
  // descriptor, neither rotation- nor scale-invariant, fails on most of it
  // alone.
  const Texture t(51);
  const int w = 120, h = 104;
  const double angle = 24.0 * 3.14159265358979 / 180.0, zoom = 1.2;
  const double c = std::cos(angle) / zoom, s = std::sin(angle) / zoom;
  const double cx = 60.0, cy = 52.0;
  const auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = x;
    *sy = y;
  });
  // Pixel q of image 2 shows what image 1 shows at R^-1 (q - c) / zoom + c.
  const auto b = Render(t, w, h, [&](int x, int y, double* sx, double* sy) {
    *sx = cx + c * (x - cx) + s * (y - cy);
    *sy = cy - s * (x - cx) + c * (y - cy);
  });
  const auto within_3px = [&](const MatchResult& r) {
    int good = 0, count = 0;
    for (int x = 0; x < w; ++x)
      for (int y = 0; y < h; ++y) {
        // True match of (x, y): c + zoom * R (p - c).
        const double tx = cx + zoom * (std::cos(angle) * (x - cx) - std::sin(angle) * (y - cy));
        const double ty = cy + zoom * (std::sin(angle) * (x - cx) + std::cos(angle) * (y - cy));
        if (tx < 2 || tx > w - 3 || ty < 2 || ty > h - 3) continue;
        const size_t p = static_cast<size_t>(x) * h + y;
        good += std::hypot(x + r.dx[p] - tx, y + r.dy[p] - ty) < 3.0;
        ++count;
      }
    return static_cast<double>(good) / count;
  };
  MatchOptions on;
  // Two inference sweeps: with one, the plain pass already finds 0.96 of
  // this scene, and the check below needs one it fails on.
  on.bp_iterations = 2;
  MatchOptions off = on;
  off.global_motion = false;
  MatchResult with, with3;
  WithThreads(1, [&] { with = Match(a, b, w, h, on); });
  WithThreads(3, [&] { with3 = Match(a, b, w, h, on); });
  const MatchResult without = Match(a, b, w, h, off);
  EXPECT_GT(within_3px(with), 0.98);  // 0.9999 when written
  // 0.49 when written; 0.73 since the refinement carries the local motion
  // into weakly matched areas.
  EXPECT_LT(within_3px(without), 0.85);
  ExpectSameField(with, with3);
}

// A camera turned or zoomed far beyond what the descriptor tolerates: image
// 1 (120 x 96) and image 2 (w2 x h2) rendered from one texture, `truth`
// image 1's pixel's true match. The upright descriptors match next to
// nothing of image 2; a turned view must find it.
struct TurnedView {
  const Texture t{57};
  static constexpr int w = 120, h = 96;
  static constexpr double cx = 60.0, cy = 48.0;
  std::vector<float> a = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = x;
    *sy = y;
  });

  MatchResult Match(const std::vector<float>& b, int w2, int h2, int threads,
                    const MatchOptions& o) const {
    MatchResult r;
    WithThreads(threads, [&] {
      r = MatchImages(ColumnMajorImage(a.data(), PixelType::kFloat32, w, h, 1),
                      ColumnMajorImage(b.data(), PixelType::kFloat32, w2, h2, 1), o);
    });
    return r;
  }

  // Shares of image 1's pixels (true match inside image 2) matched within
  // 1 px, and marked valid; of the valid ones, the share within 1 px.
  template <class Truth>
  static void Judge(const MatchResult& r, int w2, int h2, Truth truth, double* right,
                    double* valid, double* valid_right) {
    int good = 0, count = 0, flagged = 0, flagged_good = 0;
    for (int x = 0; x < w; ++x)
      for (int y = 0; y < h; ++y) {
        double tx, ty;
        truth(x, y, &tx, &ty);
        if (tx < 2 || tx > w2 - 3 || ty < 2 || ty > h2 - 3) continue;
        const size_t p = static_cast<size_t>(x) * h + y;
        const bool near = std::hypot(x + r.dx[p] - tx, y + r.dy[p] - ty) < 1.0;
        good += near;
        ++count;
        flagged += r.valid[p];
        flagged_good += r.valid[p] && near;
      }
    *right = static_cast<double>(good) / count;
    *valid = static_cast<double>(flagged) / count;
    *valid_right = flagged > 0 ? static_cast<double>(flagged_good) / flagged : 0.0;
  }

  template <class Truth>
  static void ExpectFound(const MatchResult& r, int w2, int h2, Truth truth) {
    double right, valid, valid_right;
    Judge(r, w2, h2, truth, &right, &valid, &valid_right);
    EXPECT_GT(right, 0.95);
    EXPECT_GT(valid, 0.5);
    EXPECT_GT(valid_right, 0.99);
  }
};

TEST(MatchImages, ACameraHeldSidewaysIsFoundThroughAQuarterTurnWhateverTheThreadCount) {
  // Width and height swapped: pixel (x, y) of image 1 lies at (h - 1 - y, x).
  const TurnedView v;
  const int h = TurnedView::h, w = TurnedView::w;
  const auto b = Render(v.t, h, w, [&](int x, int y, double* sx, double* sy) {
    *sx = y;
    *sy = h - 1 - x;
  });
  const MatchResult r = v.Match(b, h, w, 1, MatchOptions());
  TurnedView::ExpectFound(r, h, w, [&](int x, int y, double* tx, double* ty) {
    *tx = h - 1 - y;
    *ty = x;
  });
  ExpectSameField(r, v.Match(b, h, w, 3, MatchOptions()));
}

TEST(MatchImages, ACameraTurnedBy150DegreesIsFoundOnlyWithTheGlobalMotion) {
  const TurnedView v;
  const int w = TurnedView::w, h = TurnedView::h;
  const double cx = TurnedView::cx, cy = TurnedView::cy;
  const double angle = 150.0 * 3.14159265358979 / 180.0;
  const double c = std::cos(angle), s = std::sin(angle);
  const auto b = Render(v.t, w, h, [&](int x, int y, double* sx, double* sy) {
    *sx = cx + c * (x - cx) + s * (y - cy);
    *sy = cy - s * (x - cx) + c * (y - cy);
  });
  const auto truth = [&](int x, int y, double* tx, double* ty) {
    *tx = cx + c * (x - cx) - s * (y - cy);
    *ty = cy + s * (x - cx) + c * (y - cy);
  };
  TurnedView::ExpectFound(v.Match(b, w, h, 1, MatchOptions()), w, h, truth);
  // The views go with the global motion.
  MatchOptions upright;
  upright.global_motion = false;
  double right, valid, valid_right;
  TurnedView::Judge(v.Match(b, w, h, 1, upright), w, h, truth, &right, &valid, &valid_right);
  EXPECT_LT(right, 0.1);
}

TEST(MatchImages, ACameraZoomedOutByTwoAndTurnedIsFoundThroughAZoomedView) {
#if defined(DENSECORR_TESTS_EMULATED)
  // Some 30 looks and whole matches: minutes under emulation, and nothing
  // here depends on the processor.
  GTEST_SKIP() << "too slow under emulation";
#endif
  const TurnedView v;
  const int w = TurnedView::w, h = TurnedView::h;
  const double cx = TurnedView::cx, cy = TurnedView::cy;
  const double angle = 100.0 * 3.14159265358979 / 180.0, zoom = 0.5;
  const double c = std::cos(angle), s = std::sin(angle);
  const auto b = Render(v.t, w, h, [&](int x, int y, double* sx, double* sy) {
    *sx = cx + (c * (x - cx) + s * (y - cy)) / zoom;
    *sy = cy + (-s * (x - cx) + c * (y - cy)) / zoom;
  });
  TurnedView::ExpectFound(v.Match(b, w, h, 1, MatchOptions()), w, h,
                          [&](int x, int y, double* tx, double* ty) {
                            *tx = cx + zoom * (c * (x - cx) - s * (y - cy));
                            *ty = cy + zoom * (s * (x - cx) + c * (y - cy));
                          });
}

TEST(MatchImages, ATurnedAndTiltedViewLooksOnlyAtTheNearestView) {
  // Turned by 30 or 42 degrees and tilted: the upright descriptors match
  // most of image 2 or half of it, at distances near the clip, and agree
  // only once the images are aligned. No wider window is tried, and only
  // the view nearest to the motion those matches fit is looked at (the
  // upright match with its second pass, that view's look and its whole
  // match: 5 passes; a wider window and every view: 30), and where the
  // upright match holds only part of the image, that view's match wins.
  const TurnedView v;
  const int w = TurnedView::w, h = TurnedView::h;
  const double cx = TurnedView::cx, cy = TurnedView::cy;
  for (const double degrees : {30.0, 42.0}) {
    SCOPED_TRACE(degrees);
    const double angle = degrees * 3.14159265358979 / 180.0;
    const double c = std::cos(angle), s = std::sin(angle);
    // Turned about the centre, then divided by 1 + gx x + gy y.
    const double gx = 0.1 / w, gy = -0.1 / h;
    const auto b = Render(v.t, w, h, [&](int x, int y, double* sx, double* sy) {
      const double den = 1.0 - gx * x - gy * y;
      const double rx = x / den, ry = y / den;
      *sx = cx + c * (rx - cx) + s * (ry - cy);
      *sy = cy - s * (rx - cx) + c * (ry - cy);
    });
    const std::int64_t before = densecorr::MatchPassesRun();
    const std::int64_t described_before = densecorr::ImagesDescribedRun();
    const MatchResult r = v.Match(b, w, h, 1, MatchOptions());
    EXPECT_LE(densecorr::MatchPassesRun() - before, 6);
    // Each image, warped view and alignment described once: 12 and 13
    // (15 and 16 when the views described both images again and measured
    // the upright match's aligned agreement a second time).
    EXPECT_LE(densecorr::ImagesDescribedRun() - described_before, 13);
    TurnedView::ExpectFound(r, w, h, [&](int x, int y, double* tx, double* ty) {
      const double rx = cx + c * (x - cx) - s * (y - cy), ry = cy + s * (x - cx) + c * (y - cy);
      const double den = 1.0 + gx * rx + gy * ry;
      *tx = rx / den;
      *ty = ry / den;
    });
#if !defined(DENSECORR_TESTS_EMULATED)
    // The same bits on 3 threads (a third of the test's minute under
    // emulation; the thread-count tests above cover the matcher there).
    if (degrees == 42.0) ExpectSameField(r, v.Match(b, w, h, 3, MatchOptions()));
#endif
  }
}

TEST(MatchImages, AMildRotationIsLeftToTheFirstPass) {
  // 2.5 degrees about the centre of a 240 x 200 image: the corners stray by
  // about 7 px from a translation, more than a grid step and 3 px but under
  // 5 % of the half-diagonal (7.8 px). The first pass matches this alone,
  // so the call must not pay for a second: the field is the one-pass field.
  const Texture t(53);
  const int w = 240, h = 200;
  const double angle = 2.5 * 3.14159265358979 / 180.0;
  const double c = std::cos(angle), s = std::sin(angle), cx = 120.0, cy = 100.0;
  const auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = x;
    *sy = y;
  });
  const auto b = Render(t, w, h, [&](int x, int y, double* sx, double* sy) {
    *sx = cx + c * (x - cx) + s * (y - cy);
    *sy = cy - s * (x - cx) + c * (y - cy);
  });
  MatchOptions on;
  MatchOptions off = on;
  off.global_motion = false;
  const MatchResult with = Match(a, b, w, h, on), without = Match(a, b, w, h, off);
  ExpectSameField(with, without);
  int good = 0, count = 0;
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const double tx = cx + c * (x - cx) - s * (y - cy), ty = cy + s * (x - cx) + c * (y - cy);
      if (tx < 2 || tx > w - 3 || ty < 2 || ty > h - 3) continue;
      const size_t p = static_cast<size_t>(x) * h + y;
      good += std::hypot(x + with.dx[p] - tx, y + with.dy[p] - ty) < 1.0;
      ++count;
    }
  EXPECT_GT(static_cast<double>(good) / count, 0.97);
}

TEST(MatchImages, WithoutTheCheckThereIsNoGlobalMotionPass) {
  // The second pass needs the backward field; with the check off the call
  // must neither use one nor differ from a single pass.
  const Texture t(52);
  const int w = 96, h = 80;
  const auto a = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    *sx = x;
    *sy = y;
  });
  const auto b = Render(t, w, h, [](int x, int y, double* sx, double* sy) {
    const double cx = x - 48, cy = y - 40;
    *sx = 48 + 0.8 * cx + 0.3 * cy;
    *sy = 40 - 0.3 * cx + 0.8 * cy;
  });
  MatchOptions on;
  on.consistency_threshold = 0.0f;
  MatchOptions off = on;
  off.global_motion = false;
  const MatchResult r_on = Match(a, b, w, h, on), r_off = Match(a, b, w, h, off);
  ExpectSameField(r_on, r_off);
}

TEST(MatchImages, AThinPartFollowsTheCellsOfItsWidePart) {
  // A static background and an object moving 11 px right, 36 px wide in the
  // upper half and 12 px in the lower: the cells (16 x 12 px here) that the
  // wide part fills take its motion, those the thin part shares with the
  // background may not, and the pixel search around the cells' bilinear mix
  // does not reach it. The thin part's first row of cells borders the wide
  // part's.
  const Texture back(61), object(62);
  const int w = 128, h = 96, x0 = 32, shift = 11;
  const auto inside = [&](int x, int y) { return x >= x0 && x < x0 + (y < 48 ? 36 : 12); };
  std::vector<float> a(static_cast<size_t>(w) * h), b(a.size());
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      a[p] = inside(x, y) ? object(x, y) : back(x, y);
      b[p] = inside(x - shift, y) ? object(x - shift, y) : back(x, y);
    }
  const MatchResult r = Match(a, b, w, h, SmallOptions());
  int good = 0, count = 0;
  for (int x = x0 + 1; x < x0 + 11; ++x)
    for (int y = 49; y < 59; ++y) {
      const size_t p = static_cast<size_t>(x) * h + y;
      good += std::hypot(r.dx[p] - shift, r.dy[p]) < 1.0;
      ++count;
    }
  // 85 of 100 when written; 51 without the neighbouring cells' candidates.
  EXPECT_GT(good, 0.75 * count) << good << " of " << count;
}

TEST(MatchImages, TinyAndMismatchedImagesGiveFiniteFields) {
  const Texture t(41);
  const int sizes[][4] = {{1, 1, 1, 1}, {1, 7, 5, 1}, {3, 2, 9, 7}, {17, 3, 4, 19}};
  for (const auto& s : sizes) {
    const auto a = Render(t, s[0], s[1], [](int x, int y, double* sx, double* sy) { *sx = x; *sy = y; });
    const auto b = Render(t, s[2], s[3], [](int x, int y, double* sx, double* sy) { *sx = x + 1; *sy = y; });
    const MatchResult r =
        MatchImages(ColumnMajorImage(a.data(), PixelType::kFloat32, s[0], s[1], 1),
                    ColumnMajorImage(b.data(), PixelType::kFloat32, s[2], s[3], 1), MatchOptions());
    ASSERT_EQ(r.dx.size(), static_cast<size_t>(s[0] * s[1]));
    for (size_t p = 0; p < r.dx.size(); ++p) {
      ASSERT_TRUE(std::isfinite(r.dx[p]) && std::isfinite(r.dy[p]));
      // A match is never further than the larger image allows.
      EXPECT_LE(std::fabs(r.dx[p]), 20.0f);
      EXPECT_LE(std::fabs(r.dy[p]), 20.0f);
    }
  }
}

TEST(MatchImages, HugePixelValuesGiveFiniteFields) {
  // Finite but far beyond [0, 1]: squares of differences overflow single
  // precision inside the refinement.
  const Texture t(61);
  const int w = 40, h = 36;
  std::vector<double> a(w * h), b(w * h);
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < h; ++y) {
      a[x * h + y] = 1e30 * t(x, y);
      b[x * h + y] = 1e30 * t(x - 2, y + 1);
    }
  MatchOptions o = SmallOptions();
  o.search_radius_x = o.search_radius_y = 6;
  const MatchResult r = MatchImages(ColumnMajorImage(a.data(), PixelType::kFloat64, w, h, 1),
                                    ColumnMajorImage(b.data(), PixelType::kFloat64, w, h, 1), o);
  for (size_t p = 0; p < r.dx.size(); ++p) {
    ASSERT_TRUE(std::isfinite(r.dx[p]) && std::isfinite(r.dy[p])) << p;
    EXPECT_LE(std::fabs(r.dx[p]), 6.5f);
    EXPECT_LE(std::fabs(r.dy[p]), 6.5f);
  }
}

TEST(MatchImages, ReadsEveryPixelTypeAndColour) {
  const int w = 40, h = 32;
  std::vector<unsigned char> u8(w * h * 3);
  std::vector<unsigned short> u16(w * h);
  std::vector<double> f64(w * h);
  const Texture t(51);
  for (int i = 0; i < w * h; ++i) {
    const int v = static_cast<int>(std::lround(255.0f * t(i / h, i % h)));
    u8[i] = u8[i + w * h] = u8[i + 2 * w * h] = static_cast<unsigned char>(v);
    u16[i] = static_cast<unsigned short>(v * 257);
    f64[i] = v / 255.0;
  }
  MatchOptions o = SmallOptions();
  o.search_radius_x = o.search_radius_y = 4;
  // The same grey picture in three types, and as RGB: identical content,
  // identical fields on a pair of equal images (no motion).
  const MatchResult a = MatchImages(ColumnMajorImage(u8.data(), PixelType::kUint8, w, h, 3),
                                    ColumnMajorImage(u8.data(), PixelType::kUint8, w, h, 3), o);
  const MatchResult b = MatchImages(ColumnMajorImage(u16.data(), PixelType::kUint16, w, h, 1),
                                    ColumnMajorImage(f64.data(), PixelType::kFloat64, w, h, 1), o);
  for (size_t p = 0; p < a.dx.size(); ++p) {
    EXPECT_NEAR(a.dx[p], 0.0f, 0.05f);
    EXPECT_NEAR(b.dx[p], 0.0f, 0.05f);
    EXPECT_NEAR(b.dy[p], 0.0f, 0.05f);
  }
}

TEST(MatchImages, RefusesBadImagesAndOptions) {
  std::vector<float> img(12 * 10, 0.5f);
  const auto view = ColumnMajorImage(img.data(), PixelType::kFloat32, 12, 10, 1);
  auto bad = view;
  bad.channels = 2;
  EXPECT_THROW(MatchImages(bad, view, MatchOptions()), std::invalid_argument);
  bad = view;
  bad.width = 0;
  EXPECT_THROW(MatchImages(view, bad, MatchOptions()), std::invalid_argument);
  bad = view;
  bad.data = nullptr;
  EXPECT_THROW(MatchImages(bad, view, MatchOptions()), std::invalid_argument);
  std::vector<float> with_nan(img);
  with_nan[17] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_THROW(MatchImages(ColumnMajorImage(with_nan.data(), PixelType::kFloat32, 12, 10, 1), view,
                           MatchOptions()),
               std::invalid_argument);
  MatchOptions o;
  o.n_tree_level = 9;  // 2^8 cells per side on a 12 x 10 image
  EXPECT_THROW(MatchImages(view, view, o), std::invalid_argument);
  o = MatchOptions();
  o.neighbour_weight = -1.0f;
  EXPECT_THROW(MatchImages(view, view, o), std::invalid_argument);
  o = MatchOptions();
  o.flow_smoothness = std::numeric_limits<float>::infinity();
  EXPECT_THROW(MatchImages(view, view, o), std::invalid_argument);
  for (const int radius : {-1, 65}) {
    o = MatchOptions();
    o.median_radius = radius;
    EXPECT_THROW(MatchImages(view, view, o), std::invalid_argument);
  }
  for (const int radius : {-1, 32}) {
    o = MatchOptions();
    o.snap_radius = radius;
    EXPECT_THROW(MatchImages(view, view, o), std::invalid_argument);
  }
  // Weights whose products overflow in the inference are refused by name,
  // not reported as costs that are not finite.
  o = MatchOptions();
  o.neighbour_weight = 1e38f;
  try {
    MatchImages(view, view, o);
    ADD_FAILURE() << "a weight of 1e38 was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "MatchImages: neighbour_weight must lie from 0 to 1e+06, got 1e+38");
  }
}

TEST(MatchImages, EveryOptionAtEitherEndOfItsRangeGivesAFiniteField) {
  // One option at a time at the edges of what MakePlan accepts, on a small
  // pair of unequal sizes: a result with finite fields or a refusal by
  // invalid_argument (n_tree_level too deep for the grid), never a crash.
  const Texture t(73);
  const auto a = Render(t, 13, 9, [](int x, int y, double* sx, double* sy) { *sx = x; *sy = y; });
  const auto b = Render(t, 11, 12, [](int x, int y, double* sx, double* sy) { *sx = x + 1; *sy = y; });
  const auto one = ColumnMajorImage(a.data(), PixelType::kFloat32, 13, 9, 1);
  const auto two = ColumnMajorImage(b.data(), PixelType::kFloat32, 11, 12, 1);
  const int big = std::numeric_limits<int>::max();
  const std::vector<std::pair<const char*, std::function<void(MatchOptions&)>>> ends = {
      {"grid_size 1", [](MatchOptions& o) { o.grid_size = 1; }},
      {"grid_size 2^24", [](MatchOptions& o) { o.grid_size = 1 << 24; }},
      {"radii int max", [&](MatchOptions& o) { o.search_radius_x = o.search_radius_y = big; }},
      {"radii 0", [](MatchOptions& o) { o.search_radius_x = o.search_radius_y = 0; }},
      {"n_tree_level 15", [](MatchOptions& o) { o.n_tree_level = 15; }},
      {"n_tree_level 1", [](MatchOptions& o) { o.n_tree_level = 1; }},
      {"refine 64 / 64", [](MatchOptions& o) { o.refine_radius = o.refine_step = 64; }},
      {"bp_iterations 0", [](MatchOptions& o) { o.bp_iterations = 0; }},
      {"bp_iterations 1000", [](MatchOptions& o) { o.bp_iterations = 1000; }},
      {"iterations 0", [](MatchOptions& o) {
         o.flow_warps = o.flow_coarse_warps = o.flow_fixed_point = o.flow_sor = 0;
       }},
      {"scales 64 of 0.95", [](MatchOptions& o) {
         o.flow_scales = 64;
         o.flow_scale_factor = 0.95f;
       }},
      {"scales of 0.25", [](MatchOptions& o) { o.flow_scale_factor = 0.25f; }},
      {"weights 1e6", [](MatchOptions& o) {
         o.cell_truncate = o.neighbour_weight = o.neighbour_truncate = o.parent_weight =
             o.parent_truncate = o.deform_coeff = o.flow_smoothness = o.flow_brightness =
                 o.flow_gradient = o.flow_edge = o.flow_anchor = 1e6f;
       }},
      {"weights 0", [](MatchOptions& o) {
         o.cell_truncate = o.neighbour_weight = o.neighbour_truncate = o.parent_weight =
             o.parent_truncate = o.deform_coeff = o.flow_smoothness = o.flow_brightness =
                 o.flow_gradient = o.flow_edge = o.flow_anchor = o.flow_sigma = 0.0f;
       }},
      {"flow_sigma 20", [](MatchOptions& o) { o.flow_sigma = 20.0f; }},
      {"check -1e6", [](MatchOptions& o) { o.consistency_threshold = -1e6f; }},
      {"check 1e6", [](MatchOptions& o) { o.consistency_threshold = 1e6f; }},
      {"rectified, radii 64 / 31", [](MatchOptions& o) {
         o.rectified = true;
         o.median_radius = 64;
         o.snap_radius = 31;
       }},
  };
  for (const auto& end : ends) {
    MatchOptions o;
    end.second(o);
    try {
      const MatchResult r = MatchImages(one, two, o);
      for (size_t p = 0; p < r.dx.size(); ++p)
        ASSERT_TRUE(std::isfinite(r.dx[p]) && std::isfinite(r.dy[p])) << end.first;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("n_tree_level"), std::string::npos)
          << end.first << ": " << e.what();
    }
  }
}

TEST(MatchImages, AGridStepUpToItsLimitMatchesAndOneBeyondIsRefused) {
  // Steps near the int range once wrapped the sample counts and the radii
  // (to 0 from a default radius of 4 px or more: a side of 13 px or more)
  // and divided by zero; up to 2^24 every sum of steps and radii fits.
  std::vector<float> img(16 * 12);
  const Texture t(71);
  for (int i = 0; i < 16 * 12; ++i) img[i] = t(i / 12, i % 12);
  const auto view = ColumnMajorImage(img.data(), PixelType::kFloat32, 16, 12, 1);
  MatchOptions o;
  o.grid_size = 1 << 24;
  const MatchResult r = MatchImages(view, view, o);
  for (size_t p = 0; p < r.dx.size(); ++p)
    ASSERT_TRUE(std::isfinite(r.dx[p]) && std::isfinite(r.dy[p])) << p;
  for (const int grid : {(1 << 24) + 1, std::numeric_limits<int>::max()}) {
    o.grid_size = grid;
    try {
      MatchImages(view, view, o);
      ADD_FAILURE() << "grid_size " << grid << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                "MatchImages: grid_size must be a whole number from 0 to 16777216, got " +
                    std::to_string(grid));
    }
  }
}

}  // namespace
