// Plain float64 reference implementations of the runtime's operations, written
// from their definitions and independent of the kernels.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace ref {

using V = std::vector<double>;
using S = std::vector<std::int64_t>;

// Applies the activation named a to one value. An empty or unlisted name falls through to the last
// line and returns x unchanged, so a misspelt name acts as no activation.
inline double act(const std::string& a, double x) {
  if (a == "relu") return x > 0 ? x : 0;
  if (a == "relu6") return std::min(6.0, std::max(0.0, x));
  if (a == "hardswish") return x * std::min(6.0, std::max(0.0, x + 3)) / 6;
  if (a == "hardsigmoid") return std::min(6.0, std::max(0.0, x + 3)) / 6;
  if (a == "sigmoid") return 1 / (1 + std::exp(-x));
  if (a == "silu") return x / (1 + std::exp(-x));
  if (a == "tanh") return std::tanh(x);
  if (a == "gelu") return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0)));
  if (a == "gelu_tanh") return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
  return x;
}

// y[m, n] = sum_k x[m, k] w[n, k] + b[n]
inline V linear(const V& x, const V& w, const V& b, std::int64_t m, std::int64_t k, std::int64_t n, const std::string& a) {
  V y(static_cast<std::size_t>(m * n));
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      // An empty b means no bias; otherwise it holds one value per output column, added before the
      // activation.
      double s = b.empty() ? 0 : b[static_cast<std::size_t>(j)];
      for (std::int64_t c = 0; c < k; ++c) s += x[static_cast<std::size_t>(i * k + c)] * w[static_cast<std::size_t>(j * k + c)];
      y[static_cast<std::size_t>(i * n + j)] = act(a, s);
    }
  return y;
}

// Geometry of a grouped 2-D convolution. Without constructors the fields are filled in declaration
// order, so reordering them changes what a braced list means.
struct Conv {
  std::int64_t n, c, h, w, o, kh, kw, groups, sh, sw, dh, dw, pt, pl, pb, pr;
  // A dilated kernel spans dh * (kh - 1) + 1 rows. With h = 5, padding 1 + 1, kh = 3, dh = 1 and
  // sh = 2, this gives (7 - 2 - 1) / 2 + 1 = 3. The division rounds down only while the kernel
  // fits the padded input.
  std::int64_t oh() const { return (h + pt + pb - dh * (kh - 1) - 1) / sh + 1; }
  std::int64_t ow() const { return (w + pl + pr - dw * (kw - 1) - 1) / sw + 1; }
};

inline V conv(const Conv& g, const V& x, const V& wt, const V& b, const std::string& a) {
  // groups must divide both c and o. With c = 4, o = 6 and groups = 2, each group has 2 input and
  // 3 output channels, so output 4 is in group 1 and reads channels 2 and 3.
  const std::int64_t OH = g.oh(), OW = g.ow(), cg = g.c / g.groups, og = g.o / g.groups;
  V y(static_cast<std::size_t>(g.n * g.o * OH * OW));
  for (std::int64_t n = 0; n < g.n; ++n)
    for (std::int64_t o = 0; o < g.o; ++o)
      for (std::int64_t oy = 0; oy < OH; ++oy)
        for (std::int64_t ox = 0; ox < OW; ++ox) {
          double s = b.empty() ? 0 : b[static_cast<std::size_t>(o)];
          const std::int64_t grp = o / og;
          for (std::int64_t ci = 0; ci < cg; ++ci)
            for (std::int64_t ky = 0; ky < g.kh; ++ky)
              for (std::int64_t kx = 0; kx < g.kw; ++kx) {
                const std::int64_t iy = oy * g.sh - g.pt + ky * g.dh, ix = ox * g.sw - g.pl + kx * g.dw;
                // Skipping positions outside the image is the same as padding with zeros, and it
                // keeps negative coordinates out of the index below.
                if (iy < 0 || iy >= g.h || ix < 0 || ix >= g.w) continue;
                const std::int64_t c = grp * cg + ci;
                s += x[static_cast<std::size_t>(((n * g.c + c) * g.h + iy) * g.w + ix)] *
                     wt[static_cast<std::size_t>(((o * cg + ci) * g.kh + ky) * g.kw + kx)];
              }
          y[static_cast<std::size_t>(((n * g.o + o) * OH + oy) * OW + ox)] = act(a, s);
        }
  return y;
}

}  // namespace ref
