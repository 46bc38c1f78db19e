/*
 * Evaluates a model graph in double precision, one node after another, to produce reference
 * outputs. The evaluator looks each input up by name, picks the computation from the node's
 * operation text, stores the result under the node's output name and drops values once nothing
 * reads them again. Linear layers and general convolutions share one tiled matrix product, while
 * attention and depthwise convolution hand their own loops to the thread helper. Parallel tasks
 * write separate parts of a result and add their terms in a fixed order, so the thread count does
 * not change the values. Nodes must be stored after the nodes whose outputs they read.
 */
#include "reference.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include "velkora/formats/errors.hpp"

namespace velkora::pack {

// A count of zero or less becomes one thread here; it is not expanded to the number of processors.
Workers::Workers(int threads) : threads_(std::max(1, threads)) {}

// Cuts [0, n) into contiguous ranges and returns only when all have finished. fn runs concurrently
// on different ranges, so it may write only to data that belongs to its own range. With n of zero
// or less fn is not called at all.
void Workers::parallelFor(std::int64_t n, const std::function<void(std::int64_t, std::int64_t)>& fn) const {
  if (n <= 0) return;
  // Never more chunks than items, so no thread receives an empty range.
  const std::int64_t chunks = std::min<std::int64_t>(threads_, n);
  if (chunks == 1) {
    fn(0, n);
    return;
  }
  std::exception_ptr first;
  std::mutex mu;
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(chunks));
  for (std::int64_t c = 0; c < chunks; ++c) {
    // c is captured by value because the loop changes it while the threads run. Everything else is
    // captured by reference, which holds because the threads are joined before these locals go
    // away.
    pool.emplace_back([&, c] {
      try {
        // Neighbouring chunks compute the same boundary, so nothing is skipped or done twice: n =
        // 10 in 3 chunks gives 0-3, 3-6 and 6-10.
        fn(n * c / chunks, n * (c + 1) / chunks);
      } catch (...) {
        // An exception leaving a thread's function would end the process, so it is caught here.
        // The first one to take the lock is kept for the caller and later ones are dropped.
        std::lock_guard lock(mu);
        if (!first) first = std::current_exception();
      }
    });
  }
  // Every thread is joined before the rethrow: destroying a joinable thread terminates the
  // program, and the others may still be using first and mu.
  for (auto& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

namespace {

// One tile of C: rows [i0, i1), columns [j0, j1). Columns go in groups of 4
// whose B rows are first interleaved into one contiguous panel, so that the
// 4x4 register block reads both operands sequentially. Every C element sums
// its k terms in ascending order from +0.0, then adds the bias: the result
// does not depend on the blocking.
void gemmTile(std::int64_t i0, std::int64_t i1, std::int64_t j0, std::int64_t j1, std::int64_t k, const double* a,
              const double* b, const double* bias, double* c, std::int64_t ldc) {
  // Room for four columns of k values; one allocation serves every column group of the tile.
  std::vector<double> panel(static_cast<std::size_t>(4 * k));
  std::int64_t j = j0;
  for (; j + 4 <= j1; j += 4) {
    // b holds the k factors of one output column side by side, so column j + q starts at (j + q) *
    // k. After this loop the four factors for the same p are adjacent.
    for (std::int64_t p = 0; p < k; ++p)
      for (int q = 0; q < 4; ++q) panel[static_cast<std::size_t>(4 * p + q)] = b[(j + q) * k + p];
    const double* bp = panel.data();
    std::int64_t i = i0;
    for (; i + 4 <= i1; i += 4) {
      const double* a0 = a + i * k;
      const double* a1 = a0 + k;
      const double* a2 = a1 + k;
      const double* a3 = a2 + k;
      // Sixteen separate sums, one per C element. Splitting one element's sum into partial sums
      // would change the rounding, so the speed comes from computing several elements at once.
      double s0[4] = {}, s1[4] = {}, s2[4] = {}, s3[4] = {};
      for (std::int64_t p = 0; p < k; ++p) {
        const double* y = bp + 4 * p;
        const double x0 = a0[p], x1 = a1[p], x2 = a2[p], x3 = a3[p];
        for (int q = 0; q < 4; ++q) {
          s0[q] += x0 * y[q];
          s1[q] += x1 * y[q];
          s2[q] += x2 * y[q];
          s3[q] += x3 * y[q];
        }
      }
      const double* rows[4] = {s0, s1, s2, s3};
      // The bias belongs to the column and is added once, after the complete sum; a null bias adds
      // 0.0.
      for (int r = 0; r < 4; ++r)
        for (int q = 0; q < 4; ++q) c[(i + r) * ldc + j + q] = rows[r][q] + (bias ? bias[j + q] : 0.0);
    }
    // The up to three rows left over from the groups of four reuse the same panel.
    for (; i < i1; ++i) {
      const double* ai = a + i * k;
      double sq[4] = {};
      for (std::int64_t p = 0; p < k; ++p)
        for (int q = 0; q < 4; ++q) sq[q] += ai[p] * bp[4 * p + q];
      for (int q = 0; q < 4; ++q) c[i * ldc + j + q] = sq[q] + (bias ? bias[j + q] : 0.0);
    }
  }
  // Columns left over from the groups of four read b directly without a panel, still in ascending
  // p.
  for (; j < j1; ++j) {
    const double* bj = b + j * k;
    for (std::int64_t i = i0; i < i1; ++i) {
      const double* ai = a + i * k;
      double sum = 0.0;
      for (std::int64_t p = 0; p < k; ++p) sum += ai[p] * bj[p];
      c[i * ldc + j] = sum + (bias ? bias[j] : 0.0);
    }
  }
}

}  // namespace

// Computes C = A * B^T + bias, with A as m rows of k, B as n rows of k and C as m rows of n, all
// stored without gaps. bias is null or holds n values. C is overwritten, not added to.
void gemmNT(std::int64_t m, std::int64_t n, std::int64_t k, const double* a, const double* b, const double* bias,
            double* c, const Workers& workers) {
  constexpr std::int64_t kRows = 32;
  constexpr std::int64_t kCols = 64;
  // Rounded up so that a partial tile is counted: m = 70 gives 3 row tiles, covering rows 0-32,
  // 32-64 and 64-70.
  const std::int64_t rowTiles = (m + kRows - 1) / kRows;
  const std::int64_t colTiles = (n + kCols - 1) / kCols;
  const std::int64_t tiles = rowTiles * colTiles;
  auto run = [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      // Tiles are numbered row by row. With 3 column tiles, tile 5 has rt = 1 and ct = 2, so it
      // starts at row 32, column 128. No two tiles share a C element, so they need no lock.
      const std::int64_t rt = t / colTiles;
      const std::int64_t ct = t % colTiles;
      gemmTile(rt * kRows, std::min(m, (rt + 1) * kRows), ct * kCols, std::min(n, (ct + 1) * kCols), k, a, b, bias, c,
               n);
    }
  };
  // Small products stay on the calling thread, where starting threads would cost more than it
  // saves: 32 x 64 x 64 is 131072 and runs inline, 64 x 64 x 64 is 262144 and is shared out. The
  // product is formed in double so that it cannot overflow an integer.
  if (static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k) < 2e5) {
    run(0, tiles);
  } else {
    workers.parallelFor(tiles, run);
  }
}

// Applies one scalar function chosen by name. An empty name and "none" both return x unchanged,
// and an unknown name throws instead of passing the value through.
double activate(const std::string& name, double x) {
  if (name.empty() || name == "none") return x;
  if (name == "relu") return x > 0 ? x : 0.0;
  if (name == "relu6") return std::min(std::max(x, 0.0), 6.0);
  if (name == "hardsigmoid") return std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0;
  // The clamped factor runs from 0 to 6 before the division: x = 1 gives 1 * 4 / 6, about 0.667, x
  // at or below -3 gives zero and x at or above 3 gives x itself.
  if (name == "hardswish") return x * std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0;
  if (name == "sigmoid") return 1.0 / (1.0 + std::exp(-x));
  // x times sigmoid(x), written as a single division.
  if (name == "silu") return x / (1.0 + std::exp(-x));
  if (name == "tanh") return std::tanh(x);
  // The exact form through erf. The tanh approximation below has its own name, and the two give
  // slightly different values, so they are not interchangeable in a reference.
  if (name == "gelu") return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0)));
  if (name == "gelu_tanh") {
    const double c = std::sqrt(2.0 / M_PI);
    return 0.5 * x * (1.0 + std::tanh(c * (x + 0.044715 * x * x * x)));
  }
  throw ArgumentError("unknown activation " + name);
}

namespace {

std::int64_t elements(const Shape& s) { return elementsOf(s); }

// Negative axes count from the end: -1 with rank 4 becomes 3.
std::int64_t normAxis(std::int64_t axis, std::size_t rank) {
  return axis < 0 ? axis + static_cast<std::int64_t>(rank) : axis;
}

// Anything but a list gives an empty result, which callers read as "attribute not given". A stride
// or padding therefore has to be written as a list, even for one number.
std::vector<std::int64_t> intList(const Value& v) {
  std::vector<std::int64_t> out;
  if (v.isList())
    for (const Value& x : v.asList()) out.push_back(x.asInt());
  return out;
}

const Value& get(const Map& attrs, const char* key) {
  const Value* v = attrs.find(key);
  return v != nullptr ? *v : Value::null();
}

// The fallback covers a missing key and also a value of another type, without an error. numAttr
// and flagAttr below follow the same rule.
std::string textAttr(const Map& attrs, const char* key, const char* fallback) {
  const Value* v = attrs.find(key);
  return v != nullptr && v->isString() ? v->asString() : fallback;
}

double numAttr(const Map& attrs, const char* key, double fallback) {
  const Value* v = attrs.find(key);
  return v != nullptr && v->isNumber() ? v->asDouble() : fallback;
}

bool flagAttr(const Map& attrs, const char* key, bool fallback) {
  const Value* v = attrs.find(key);
  return v != nullptr && v->isBool() ? v->asBool() : fallback;
}

// Elementwise operation on shapes aligned at their last dimension, where an extent of 1 stretches
// to match the other side. The caller passes only the four operation names it has checked, since
// whatever is not add, sub or mul divides.
Array64 broadcastBinary(const Array64& a, const Array64& b, const std::string& op) {
  const std::size_t rank = std::max(a.shape.size(), b.shape.size());
  Shape out(rank), sa(rank, 1), sb(rank, 1);
  // The shorter shape is filled with ones on the left: {4} against {2, 3, 4} becomes {1, 1, 4}.
  std::copy(a.shape.begin(), a.shape.end(), sa.begin() + static_cast<std::ptrdiff_t>(rank - a.shape.size()));
  std::copy(b.shape.begin(), b.shape.end(), sb.begin() + static_cast<std::ptrdiff_t>(rank - b.shape.size()));
  for (std::size_t i = 0; i < rank; ++i) {
    if (sa[i] != sb[i] && sa[i] != 1 && sb[i] != 1) throw ArgumentError(op + ": shapes do not broadcast");
    out[i] = std::max(sa[i], sb[i]);
  }
  // A stride of 0 makes a stretched dimension read the same element again. Shape {2, 1, 4} gets
  // strides {4, 0, 1}, so the middle index has no effect on the position.
  std::vector<std::int64_t> stA(rank), stB(rank);
  std::int64_t pa = 1, pb = 1;
  for (std::size_t i = rank; i-- > 0;) {
    stA[i] = sa[i] == 1 ? 0 : pa;
    stB[i] = sb[i] == 1 ? 0 : pb;
    pa *= sa[i];
    pb *= sb[i];
  }
  Array64 r;
  r.shape = out;
  r.v.resize(static_cast<std::size_t>(elements(out)));
  std::vector<std::int64_t> idx(rank, 0);
  for (std::size_t flat = 0; flat < r.v.size(); ++flat) {
    std::int64_t ia = 0, ib = 0;
    for (std::size_t d = 0; d < rank; ++d) {
      ia += idx[d] * stA[d];
      ib += idx[d] * stB[d];
    }
    const double x = a.v[static_cast<std::size_t>(ia)], y = b.v[static_cast<std::size_t>(ib)];
    double z = 0;
    if (op == "add") z = x + y;
    else if (op == "sub") z = x - y;
    else if (op == "mul") z = x * y;
    else z = x / y;
    r.v[flat] = z;
    // Steps idx like an odometer with the last dimension fastest, matching the order of flat: for
    // shape {2, 3}, {0, 2} is followed by {1, 0}.
    for (std::size_t d = rank; d-- > 0;) {
      if (++idx[d] < out[d]) break;
      idx[d] = 0;
    }
  }
  return r;
}

// Convolution of x [N, C, H, W] with w [O, C / groups, Kh, Kw]. Depthwise shapes are computed
// directly; otherwise each input patch is copied into a matrix row and gemmNT does the sums. flops
// is added to, not set.
Array64 conv2d(const Array64& x, const Array64& w, const Array64* bias, const Map& attrs, const Workers& workers,
               double& flops) {
  const std::int64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], wd = x.shape[3];
  const std::int64_t o = w.shape[0], cg = w.shape[1], kh = w.shape[2], kw = w.shape[3];
  const auto stride = intList(get(attrs, "stride"));
  const auto dil = intList(get(attrs, "dilation"));
  auto pad = intList(get(attrs, "padding"));
  const std::int64_t groups = attrs.contains("groups") ? attrs.at("groups").asInt() : 1;
  // A list with a single entry applies to both directions, and a missing one means 1; dilation
  // works the same way.
  const std::int64_t sh = stride.empty() ? 1 : stride[0], sw = stride.size() > 1 ? stride[1] : sh;
  const std::int64_t dh = dil.empty() ? 1 : dil[0], dw = dil.size() > 1 ? dil[1] : dh;
  std::int64_t pt = 0, pl = 0, pbm = 0, pr = 0;
  // One entry pads all sides, two are vertical then horizontal, and four are top, left, bottom,
  // right. No list means no padding.
  if (pad.size() == 1) pt = pl = pbm = pr = pad[0];
  else if (pad.size() == 2) { pt = pbm = pad[0]; pl = pr = pad[1]; }
  else if (pad.size() == 4) { pt = pad[0]; pl = pad[1]; pbm = pad[2]; pr = pad[3]; }
  if (c != cg * groups || o % groups != 0) throw ArgumentError("conv2d: channels do not match groups");
  // dh * (kh - 1) + 1 is the span of the dilated kernel, and the integer division drops a last
  // incomplete step. Height 224 with kernel 3, padding 1 on both sides and stride 2 gives 223 / 2
  // + 1 = 112.
  const std::int64_t oh = (h + pt + pbm - dh * (kh - 1) - 1) / sh + 1;
  const std::int64_t ow = (wd + pl + pr - dw * (kw - 1) - 1) / sw + 1;
  const std::int64_t og = o / groups;
  const std::string act = textAttr(attrs, "activation", "none");
  Array64 y;
  y.shape = {n, o, oh, ow};
  y.v.assign(static_cast<std::size_t>(elements(y.shape)), 0.0);
  // Two operations per multiply-add, with positions that fall in the padding counted as well.
  flops += 2.0 * static_cast<double>(n * o * oh * ow) * static_cast<double>(cg * kh * kw);
  const std::int64_t kk = cg * kh * kw;
  // With one input and one output channel per group, c, o and groups are equal, so the index ch
  // serves input, filter and output alike. Several outputs per group make og larger than 1 and
  // take the general path.
  if (cg == 1 && og == 1) {
    // Depthwise: one channel per group, computed directly.
    workers.parallelFor(n * o, [&](std::int64_t b0, std::int64_t b1) {
      for (std::int64_t bc = b0; bc < b1; ++bc) {
        const std::int64_t b = bc / o, ch = bc % o;
        const double* src = x.v.data() + (b * c + ch) * h * wd;
        const double* wk = w.v.data() + ch * kh * kw;
        double* dst = y.v.data() + (b * o + ch) * oh * ow;
        for (std::int64_t i = 0; i < oh; ++i)
          for (std::int64_t j = 0; j < ow; ++j) {
            double s = 0.0;
            for (std::int64_t u = 0; u < kh; ++u) {
              const std::int64_t yy = i * sh - pt + u * dh;
              // Skipping a position outside the image has the effect of zero padding.
              if (yy < 0 || yy >= h) continue;
              for (std::int64_t t = 0; t < kw; ++t) {
                const std::int64_t xx = j * sw - pl + t * dw;
                if (xx < 0 || xx >= wd) continue;
                s += src[yy * wd + xx] * wk[u * kw + t];
              }
            }
            dst[i * ow + j] = activate(act, s + (bias ? bias->v[static_cast<std::size_t>(ch)] : 0.0));
          }
      }
    });
    return y;
  }
  // cols has one row of kk inputs per output pixel and out one row of og results per pixel. Both
  // are fully rewritten for each image and group, so they are allocated once.
  std::vector<double> cols(static_cast<std::size_t>(oh * ow * kk));
  std::vector<double> out(static_cast<std::size_t>(oh * ow * og));
  for (std::int64_t b = 0; b < n; ++b) {
    for (std::int64_t g = 0; g < groups; ++g) {
      workers.parallelFor(oh, [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t i = r0; i < r1; ++i)
          for (std::int64_t j = 0; j < ow; ++j) {
            // The row is filled by channel, then kernel row, then kernel column, the order in
            // which w stores a filter. A plain dot product of the two is then the convolution, so
            // this loop order must stay in step with the weight layout.
            double* row = cols.data() + (i * ow + j) * kk;
            for (std::int64_t ci = 0; ci < cg; ++ci) {
              const double* src = x.v.data() + (b * c + g * cg + ci) * h * wd;
              for (std::int64_t u = 0; u < kh; ++u) {
                const std::int64_t yy = i * sh - pt + u * dh;
                for (std::int64_t t = 0; t < kw; ++t) {
                  const std::int64_t xx = j * sw - pl + t * dw;
                  *row++ = (yy < 0 || yy >= h || xx < 0 || xx >= wd) ? 0.0 : src[yy * wd + xx];
                }
              }
            }
          }
      });
      // Each group owns og consecutive filters of kk weights and og consecutive bias values, hence
      // the two offsets.
      gemmNT(oh * ow, og, kk, cols.data(), w.v.data() + g * og * kk, bias ? bias->v.data() + g * og : nullptr,
             out.data(), workers);
      // out keeps the channels of one pixel together while y keeps one plane per channel, so the
      // result is transposed here, with the activation applied on the way.
      for (std::int64_t p = 0; p < oh * ow; ++p)
        for (std::int64_t q = 0; q < og; ++q)
          y.v[static_cast<std::size_t>(((b * o) + g * og + q) * oh * ow + p)] =
              activate(act, out[static_cast<std::size_t>(p * og + q)]);
    }
  }
  return y;
}

// Scaled dot-product attention over q [B, Hq, Tq, D], k [B, Hk, Tk, D] and v [B, Hk, Tk, Dv]. For
// each query it scores the visible keys, turns the scores into softmax weights and adds up the
// weighted values.
Array64 attention(const Array64& q, const Array64& k, const Array64& v, const Array64* mask, const Map& attrs,
                  const Workers& workers, double& flops) {
  const std::int64_t b = q.shape[0], hq = q.shape[1], tq = q.shape[2], d = q.shape[3];
  const std::int64_t hk = k.shape[1], tk = k.shape[2], dv = v.shape[3];
  const double scale = numAttr(attrs, "scale", 1.0 / std::sqrt(static_cast<double>(d)));
  const bool causal = flagAttr(attrs, "causal", false);
  // Several query heads may share one key and value head: with hq = 8 and hk = 2, group is 4 and
  // query heads 0-3 read head 0. hq must be a multiple of hk.
  const std::int64_t group = hq / hk;
  Array64 y;
  y.shape = {b, hq, tq, dv};
  y.v.assign(static_cast<std::size_t>(elements(y.shape)), 0.0);
  flops += 2.0 * static_cast<double>(b * hq * tq * tk) * static_cast<double>(d + dv);
  // The mask broadcasts to [B, Hq, Tq, Tk].
  Shape ms(4, 1);
  if (mask != nullptr)
    std::copy(mask->shape.begin(), mask->shape.end(), ms.begin() + static_cast<std::ptrdiff_t>(4 - mask->shape.size()));
  // One item is one query row, which writes only its own dv outputs. The scratch vectors are
  // created per range, so threads do not share them.
  workers.parallelFor(b * hq * tq, [&](std::int64_t r0, std::int64_t r1) {
    std::vector<double> s(static_cast<std::size_t>(tk));
    std::vector<bool> seen(static_cast<std::size_t>(tk));
    for (std::int64_t r = r0; r < r1; ++r) {
      // Undoes r = (bi * hq + h) * tq + i. With hq = 2 and tq = 3, r = 10 gives bi = 1, h = 1, i =
      // 1.
      const std::int64_t bi = r / (hq * tq), h = (r / tq) % hq, i = r % tq;
      const std::int64_t kh = h / group;
      const double* qi = q.v.data() + r * d;
      double mx = -INFINITY;
      bool any = false;
      for (std::int64_t j = 0; j < tk; ++j) {
        // The queries line up with the last tq keys, so tk - tq earlier keys are visible to all of
        // them. With tq = 1 and tk = 5 the single query sees keys 0-4; with equal lengths this is
        // the usual j <= i.
        bool visible = !causal || j <= i + tk - tq;
        double add = 0.0;
        if (mask != nullptr) {
          // A mask extent of 1 pins its index to 0, so a mask of shape {1, 1, Tq, Tk} serves every
          // batch and head.
          const std::int64_t mi = ((ms[0] == 1 ? 0 : bi) * ms[1] + (ms[1] == 1 ? 0 : h)) * ms[2] + (ms[2] == 1 ? 0 : i);
          const double mv = mask->v[static_cast<std::size_t>(mi * ms[3] + (ms[3] == 1 ? 0 : j))];
          // An integer mask hides the keys where it is 0, in addition to the causal rule. Any
          // other mask is added to the score after scaling.
          if (mask->integer) visible = visible && mv != 0.0;
          else add = mv;
        }
        seen[static_cast<std::size_t>(j)] = visible;
        if (!visible) continue;
        const double* kj = k.v.data() + ((bi * hk + kh) * tk + j) * d;
        double dot = 0.0;
        for (std::int64_t p = 0; p < d; ++p) dot += qi[p] * kj[p];
        s[static_cast<std::size_t>(j)] = dot * scale + add;
        mx = std::max(mx, s[static_cast<std::size_t>(j)]);
        any = true;
      }
      double* out = y.v.data() + r * dv;
      // With no visible key the row keeps the zeros it was assigned; going on would divide by a
      // sum of 0.
      if (!any) continue;
      double sum = 0.0;
      for (std::int64_t j = 0; j < tk; ++j) {
        if (!seen[static_cast<std::size_t>(j)]) continue;
        // Subtracting the largest score keeps the exponent at or below 0, so exp cannot overflow,
        // and the shift cancels out in the division by sum.
        s[static_cast<std::size_t>(j)] = std::exp(s[static_cast<std::size_t>(j)] - mx);
        sum += s[static_cast<std::size_t>(j)];
      }
      for (std::int64_t j = 0; j < tk; ++j) {
        if (!seen[static_cast<std::size_t>(j)]) continue;
        const double p = s[static_cast<std::size_t>(j)] / sum;
        const double* vj = v.v.data() + ((bi * hk + kh) * tk + j) * dv;
        for (std::int64_t e = 0; e < dv; ++e) out[e] += p * vj[e];
      }
    }
  });
  return y;
}

// Rotates pairs of values in the last dimension of x [B, H, T, D] by an angle that grows with the
// position. Only the first dims values take part; the rest keep the copy made from x.
Array64 rotary(const Array64& x, const Array64* positions, const Map& attrs) {
  const std::int64_t b = x.shape[0], h = x.shape[1], t = x.shape[2], d = x.shape[3];
  const double base = numAttr(attrs, "base", 10000.0);
  const auto offset = static_cast<std::int64_t>(numAttr(attrs, "offset", 0.0));
  const auto dims = static_cast<std::int64_t>(numAttr(attrs, "dims", static_cast<double>(d)));
  const bool interleaved = flagAttr(attrs, "interleaved", false);
  Array64 y = x;
  for (std::int64_t bi = 0; bi < b; ++bi)
    for (std::int64_t hi = 0; hi < h; ++hi)
      for (std::int64_t ti = 0; ti < t; ++ti) {
        double pos = static_cast<double>(offset + ti);
        // Given positions replace the counted ones, offset included. They are either per batch,
        // [B, T], or one list of T shared by all batches.
        if (positions != nullptr)
          pos = positions->shape.size() == 2 ? positions->v[static_cast<std::size_t>(bi * t + ti)]
                                             : positions->v[static_cast<std::size_t>(ti)];
        double* row = y.v.data() + ((bi * h + hi) * t + ti) * d;
        const double* src = x.v.data() + ((bi * h + hi) * t + ti) * d;
        for (std::int64_t i = 0; i < dims / 2; ++i) {
          // Later pairs turn more slowly: with base 10000 and dims 4, pair 1 has the factor
          // 10000^-0.5 = 0.01, so position 3 gives an angle of 0.03.
          const double angle = pos * std::pow(base, -2.0 * static_cast<double>(i) / static_cast<double>(dims));
          // For dims 4, the interleaved layout pairs (0, 1) and (2, 3), the other one (0, 2) and
          // (1, 3). The choice has to match the layout the model uses, as the two give different
          // results.
          const std::int64_t a = interleaved ? 2 * i : i;
          const std::int64_t c = interleaved ? 2 * i + 1 : i + dims / 2;
          const double x1 = src[a], x2 = src[c];
          row[a] = x1 * std::cos(angle) - x2 * std::sin(angle);
          row[c] = x2 * std::cos(angle) + x1 * std::sin(angle);
        }
      }
  return y;
}

Array64 resizeBilinear(const Array64& x, const Map& attrs) {
  const std::int64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], w = x.shape[3];
  const auto size = intList(get(attrs, "size"));
  // at() throws when the size attribute is missing or has fewer than two entries.
  const std::int64_t oh = size.at(0), ow = size.at(1);
  const bool corners = flagAttr(attrs, "align_corners", false);
  // Maps an output index to its two source neighbours and the weight f of the second. Without
  // align_corners pixel centres are matched: from 2 to 4 pixels the sources are -0.25, 0.25, 0.75
  // and 1.25. With it the end pixels coincide: from 3 to 5, index 1 maps to 0.5.
  auto coord = [&](std::int64_t o, std::int64_t in, std::int64_t out, std::int64_t& i0, std::int64_t& i1, double& f) {
    double src = corners ? (out > 1 ? static_cast<double>(o) * static_cast<double>(in - 1) / static_cast<double>(out - 1) : 0.0)
                         : (static_cast<double>(o) + 0.5) * static_cast<double>(in) / static_cast<double>(out) - 0.5;
    // Positions before the first centre take the edge pixel: the -0.25 above becomes 0.
    src = std::max(src, 0.0);
    i0 = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(src)), in - 1);
    i1 = std::min<std::int64_t>(i0 + 1, in - 1);
    f = src - static_cast<double>(i0);
    // At the far edge both neighbours are the last pixel, so its value is taken as it is.
    if (i0 == i1) f = 0.0;
  };
  Array64 y;
  y.shape = {n, c, oh, ow};
  y.v.resize(static_cast<std::size_t>(elements(y.shape)));
  for (std::int64_t p = 0; p < n * c; ++p) {
    const double* src = x.v.data() + p * h * w;
    double* dst = y.v.data() + p * oh * ow;
    for (std::int64_t i = 0; i < oh; ++i) {
      std::int64_t y0, y1;
      double fy;
      coord(i, h, oh, y0, y1, fy);
      for (std::int64_t j = 0; j < ow; ++j) {
        std::int64_t x0, x1;
        double fx;
        coord(j, w, ow, x0, x1, fx);
        const double top = src[y0 * w + x0] * (1 - fx) + src[y0 * w + x1] * fx;
        const double bot = src[y1 * w + x0] * (1 - fx) + src[y1 * w + x1] * fx;
        dst[i * ow + j] = top * (1 - fy) + bot * fy;
      }
    }
  }
  return y;
}

// Axis i of the result is axis perm[i] of x, so perm needs one non-negative entry for each
// dimension.
Array64 transpose(const Array64& x, const std::vector<std::int64_t>& perm) {
  const std::size_t rank = x.shape.size();
  Array64 y;
  y.integer = x.integer;
  y.shape.resize(rank);
  for (std::size_t i = 0; i < rank; ++i) y.shape[i] = x.shape[static_cast<std::size_t>(perm[i])];
  std::vector<std::int64_t> stride(rank, 1);
  // Strides of the input layout: shape {2, 3, 4} gives {12, 4, 1}.
  for (std::size_t i = rank; i-- > 1;) stride[i - 1] = stride[i] * x.shape[i];
  y.v.resize(x.v.size());
  std::vector<std::int64_t> idx(rank, 0);
  for (std::size_t flat = 0; flat < y.v.size(); ++flat) {
    std::int64_t src = 0;
    // Walks the output in order and looks up the source. For that shape and perm {2, 0, 1}, output
    // index {1, 1, 2} reads 1 * 1 + 1 * 12 + 2 * 4 = 21, which is input index {1, 2, 1}.
    for (std::size_t d = 0; d < rank; ++d) src += idx[d] * stride[static_cast<std::size_t>(perm[d])];
    y.v[flat] = x.v[static_cast<std::size_t>(src)];
    for (std::size_t d = rank; d-- > 0;) {
      if (++idx[d] < y.shape[d]) break;
      idx[d] = 0;
    }
  }
  return y;
}

// Splits a shape at `axis` into outer, extent and inner counts.
void around(const Shape& s, std::int64_t axis, std::int64_t& outer, std::int64_t& mid, std::int64_t& inner) {
  // Shape {2, 3, 4} at axis 1 gives outer 2, mid 3 and inner 4, and element (o, j, i) lies at (o *
  // mid + j) * inner + i. The axis must already be non-negative.
  outer = 1;
  inner = 1;
  for (std::int64_t i = 0; i < axis; ++i) outer *= s[static_cast<std::size_t>(i)];
  mid = s[static_cast<std::size_t>(axis)];
  for (std::size_t i = static_cast<std::size_t>(axis) + 1; i < s.size(); ++i) inner *= s[i];
}

// Joins the parts in the given order. There must be at least one, and their extents may differ
// only along axis; the first part supplies the other extents and the integer flag.
Array64 concat(const std::vector<const Array64*>& parts, std::int64_t axis) {
  axis = normAxis(axis, parts[0]->shape.size());
  Array64 y;
  y.integer = parts[0]->integer;
  y.shape = parts[0]->shape;
  y.shape[static_cast<std::size_t>(axis)] = 0;
  for (const auto* p : parts) y.shape[static_cast<std::size_t>(axis)] += p->shape[static_cast<std::size_t>(axis)];
  std::int64_t outer, mid, inner;
  around(y.shape, axis, outer, mid, inner);
  y.v.reserve(static_cast<std::size_t>(elements(y.shape)));
  for (std::int64_t o = 0; o < outer; ++o)
    for (const auto* p : parts) {
      // Each part contributes one contiguous run per outer index: joining {2, 3} and {2, 1} along
      // axis 1 appends 3 values, then 1, then again 3 and 1.
      const std::int64_t len = p->shape[static_cast<std::size_t>(axis)] * inner;
      y.v.insert(y.v.end(), p->v.begin() + o * len, p->v.begin() + (o + 1) * len);
    }
  return y;
}

}  // namespace

// Runs the whole graph on the named inputs and returns the outputs in the order the graph lists
// them. flopsOut may be null; it receives the count from linear, convolution, attention and
// squeeze_excite nodes only.
std::vector<Array64> evaluate(const Graph& graph, const std::vector<std::pair<std::string, Array64>>& inputs,
                              const Workers& workers, double* flopsOut, const NodeObserver& observe) {
  std::map<std::string, Array64> values;
  for (const auto& [name, array] : inputs) values[name] = array;
  // How often each value is still read, so that large activations are freed
  // as soon as the last node that reads them has run.
  std::map<std::string, int> uses;
  // Counted per input slot, so a node that reads one value twice counts two, matching the
  // decrements after the node.
  for (const auto& n : graph.nodes())
    for (const auto& i : n.inputs) ++uses[i];
  // This extra count is never taken back in the node loop, so outputs survive until they are
  // collected at the end.
  for (const auto& o : graph.outputs()) ++uses[o];
  double flops = 0.0;
  // Weights are widened to double on first use and dropped after the last, so the whole model need
  // not be held in double at once.
  std::map<std::string, Array64> weightCache;

  // Computed values and graph inputs come before weights of the same name. The returned reference
  // stays valid while later fetches insert further entries, because std::map does not move its
  // elements; the pointers gathered in in rely on that.
  auto fetch = [&](const std::string& name) -> const Array64& {
    if (auto it = values.find(name); it != values.end()) return it->second;
    if (auto it = weightCache.find(name); it != weightCache.end()) return it->second;
    const GraphWeight* w = graph.findWeight(name);
    if (w == nullptr) throw ArgumentError("value " + name + " is not defined");
    Array64 a;
    a.shape = w->shape;
    a.v.resize(static_cast<std::size_t>(elements(w->shape)));
    if (w->coded) {
      // For example, q = -3 with exp = -2 stands for -0.75.
      const double scale = std::ldexp(1.0, w->exp);  // exact: q * 2^exp
      for (std::size_t i = 0; i < a.v.size(); ++i) a.v[i] = static_cast<double>(w->q[i]) * scale;
    } else {
      for (std::size_t i = 0; i < a.v.size(); ++i) a.v[i] = static_cast<double>(w->plain[i]);
    }
    return weightCache.emplace(name, std::move(a)).first->second;
  };

  for (const auto& node : graph.nodes()) {
    const Map& at = node.attrs;
    const std::string& op = node.op;
    std::vector<const Array64*> in;
    for (const auto& i : node.inputs) in.push_back(&fetch(i));
    // The observer sees the operands before the node runs, in input order, and they are still
    // alive at this point.
    if (observe) observe(node, in);
    Array64 y;
    if (op == "linear") {
      const Array64& x = *in[0];
      const Array64& w = *in[1];
      const std::int64_t k = w.shape[1], n = w.shape[0];
      // All leading dimensions are flattened into rows: x of shape {2, 5, 8} with k = 8 gives m =
      // 10, and the output keeps {2, 5} and ends in n.
      const std::int64_t m = elements(x.shape) / k;
      y.shape = x.shape;
      y.shape.back() = n;
      y.v.resize(static_cast<std::size_t>(m * n));
      gemmNT(m, n, k, x.v.data(), w.v.data(), in.size() > 2 ? in[2]->v.data() : nullptr, y.v.data(), workers);
      flops += 2.0 * static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
      const std::string act = textAttr(at, "activation", "none");
      if (act != "none")
        for (double& v : y.v) v = activate(act, v);
    } else if (op == "conv2d" || op == "depthwise_conv2d") {
      y = conv2d(*in[0], *in[1], in.size() > 2 ? in[2] : nullptr, at, workers, flops);
    } else if (op == "max_pool2d") {
      const Array64& x = *in[0];
      const auto kernel = intList(get(at, "kernel"));
      auto stride = intList(get(at, "stride"));
      // Without a stride the windows do not overlap.
      if (stride.empty()) stride = kernel;
      const auto pad = intList(get(at, "padding"));
      const std::int64_t p = pad.empty() ? 0 : pad[0];
      const std::int64_t n = x.shape[0], c = x.shape[1], h = x.shape[2], w = x.shape[3];
      const std::int64_t oh = (h + 2 * p - kernel[0]) / stride[0] + 1, ow = (w + 2 * p - kernel[1]) / stride[1] + 1;
      y.shape = {n, c, oh, ow};
      y.v.resize(static_cast<std::size_t>(elements(y.shape)));
      for (std::int64_t q = 0; q < n * c; ++q)
        for (std::int64_t i = 0; i < oh; ++i)
          for (std::int64_t j = 0; j < ow; ++j) {
            // Starting from minus infinity and skipping positions outside the image keeps padding
            // from winning, which a padded zero would do in a window of negative values.
            double mx = -INFINITY;
            for (std::int64_t u = 0; u < kernel[0]; ++u)
              for (std::int64_t t = 0; t < kernel[1]; ++t) {
                const std::int64_t yy = i * stride[0] - p + u, xx = j * stride[1] - p + t;
                if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
                mx = std::max(mx, x.v[static_cast<std::size_t>((q * h + yy) * w + xx)]);
              }
            y.v[static_cast<std::size_t>((q * oh + i) * ow + j)] = mx;
          }
    } else if (op == "global_avg_pool") {
      const Array64& x = *in[0];
      const std::int64_t nc = x.shape[0] * x.shape[1], hw = x.shape[2] * x.shape[3];
      y.shape = {x.shape[0], x.shape[1], 1, 1};
      y.v.resize(static_cast<std::size_t>(nc));
      for (std::int64_t q = 0; q < nc; ++q) {
        double s = 0.0;
        for (std::int64_t i = 0; i < hw; ++i) s += x.v[static_cast<std::size_t>(q * hw + i)];
        y.v[static_cast<std::size_t>(q)] = s / static_cast<double>(hw);
      }
    } else if (op == "add" || op == "sub" || op == "mul" || op == "div") {
      y = broadcastBinary(*in[0], *in[1], op);
    } else if (op == "relu" || op == "relu6" || op == "hardswish" || op == "hardsigmoid" || op == "sigmoid" ||
               op == "tanh" || op == "silu" || op == "gelu") {
      y = *in[0];
      // Only gelu has two forms; the approximate attribute selects the tanh one.
      const std::string fn = op == "gelu" && textAttr(at, "approximate", "none") == "tanh" ? "gelu_tanh" : op;
      for (double& v : y.v) v = activate(fn, v);
    } else if (op == "squeeze_excite") {
      // The inputs are x, the reducing weights [r, c] with their bias, then the expanding weights
      // [c, r] with theirs. Each image is averaged per channel, passed through both layers, and
      // its channels are multiplied by the resulting gates.
      const Array64& x = *in[0];
      const std::int64_t n = x.shape[0], c = x.shape[1], hw = x.shape[2] * x.shape[3];
      const std::int64_t r = in[1]->shape[0];
      const std::string inner = textAttr(at, "inner", "relu"), gate = textAttr(at, "gate", "hardsigmoid");
      // The copy is scaled in place, while the averages are read from the untouched x.
      y = x;
      for (std::int64_t b = 0; b < n; ++b) {
        std::vector<double> mean(static_cast<std::size_t>(c)), mid(static_cast<std::size_t>(r));
        for (std::int64_t ch = 0; ch < c; ++ch) {
          double s = 0.0;
          for (std::int64_t i = 0; i < hw; ++i) s += x.v[static_cast<std::size_t>((b * c + ch) * hw + i)];
          mean[static_cast<std::size_t>(ch)] = s / static_cast<double>(hw);
        }
        for (std::int64_t j = 0; j < r; ++j) {
          double s = 0.0;
          for (std::int64_t ch = 0; ch < c; ++ch)
            s += in[1]->v[static_cast<std::size_t>(j * c + ch)] * mean[static_cast<std::size_t>(ch)];
          mid[static_cast<std::size_t>(j)] = activate(inner, s + in[2]->v[static_cast<std::size_t>(j)]);
        }
        for (std::int64_t ch = 0; ch < c; ++ch) {
          double s = 0.0;
          for (std::int64_t j = 0; j < r; ++j)
            s += in[3]->v[static_cast<std::size_t>(ch * r + j)] * mid[static_cast<std::size_t>(j)];
          const double g = activate(gate, s + in[4]->v[static_cast<std::size_t>(ch)]);
          for (std::int64_t i = 0; i < hw; ++i) y.v[static_cast<std::size_t>((b * c + ch) * hw + i)] *= g;
        }
      }
      // Two matrices of c * r weights per image, with two operations for each weight.
      flops += 4.0 * static_cast<double>(n * c * r);
    } else if (op == "resize_bilinear") {
      y = resizeBilinear(*in[0], at);
    } else if (op == "concat") {
      y = concat(in, static_cast<std::int64_t>(numAttr(at, "axis", 0)));
    } else if (op == "reshape") {
      y = *in[0];
      auto shape = intList(get(at, "shape"));
      // One extent may be -1 and is worked out from the others: 24 values with shape {2, -1, 4}
      // give known = 8 and an extent of 3. The check below rejects a shape whose element count
      // does not match, such as one where the division left a remainder.
      std::int64_t known = 1, free = -1;
      for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) free = static_cast<std::int64_t>(i);
        else known *= shape[i];
      }
      if (free >= 0) shape[static_cast<std::size_t>(free)] = static_cast<std::int64_t>(y.v.size()) / known;
      if (elements(shape) != static_cast<std::int64_t>(y.v.size())) throw ArgumentError("reshape " + node.name);
      y.shape = shape;
    } else if (op == "transpose") {
      y = transpose(*in[0], intList(get(at, "perm")));
    } else if (op == "slice") {
      const Array64& x = *in[0];
      const std::int64_t axis = normAxis(static_cast<std::int64_t>(numAttr(at, "axis", 0)), x.shape.size());
      std::int64_t outer, mid, inner;
      around(x.shape, axis, outer, mid, inner);
      // Negative indices count from the end, and the result is clamped to 0..mid. With mid = 10, a
      // start of -3 and no end select 7 to 10.
      auto clampIndex = [&](double v) {
        auto i = static_cast<std::int64_t>(v);
        if (i < 0) i += mid;
        return std::min(std::max<std::int64_t>(i, 0), mid);
      };
      // The end is raised to at least the start, so a reversed range gives an empty slice instead
      // of a negative extent.
      const std::int64_t s = clampIndex(numAttr(at, "start", 0)), e = std::max(s, clampIndex(numAttr(at, "end", static_cast<double>(mid))));
      y.integer = x.integer;
      y.shape = x.shape;
      y.shape[static_cast<std::size_t>(axis)] = e - s;
      for (std::int64_t o = 0; o < outer; ++o)
        y.v.insert(y.v.end(), x.v.begin() + (o * mid + s) * inner, x.v.begin() + (o * mid + e) * inner);
    } else if (op == "softmax") {
      y = *in[0];
      const std::int64_t axis = normAxis(static_cast<std::int64_t>(numAttr(at, "axis", -1)), y.shape.size());
      std::int64_t outer, mid, inner;
      around(y.shape, axis, outer, mid, inner);
      for (std::int64_t o = 0; o < outer; ++o)
        for (std::int64_t i = 0; i < inner; ++i) {
          // As in attention, the largest value is subtracted before exp to avoid overflow. The
          // values along the axis lie inner elements apart, so each lane is normalised on its own.
          double mx = -INFINITY, sum = 0.0;
          for (std::int64_t j = 0; j < mid; ++j) mx = std::max(mx, y.v[static_cast<std::size_t>((o * mid + j) * inner + i)]);
          for (std::int64_t j = 0; j < mid; ++j) {
            double& v = y.v[static_cast<std::size_t>((o * mid + j) * inner + i)];
            v = std::exp(v - mx);
            sum += v;
          }
          for (std::int64_t j = 0; j < mid; ++j) y.v[static_cast<std::size_t>((o * mid + j) * inner + i)] /= sum;
        }
    } else if (op == "layer_norm" || op == "rms_norm") {
      y = *in[0];
      const bool rms = op == "rms_norm";
      const double eps = numAttr(at, "eps", rms ? 1e-6 : 1e-5);
      const std::int64_t d = y.shape.back(), rows = static_cast<std::int64_t>(y.v.size()) / d;
      for (std::int64_t r = 0; r < rows; ++r) {
        double* row = y.v.data() + r * d;
        double mean = 0.0;
        // For rms_norm the mean stays 0, which turns the variance below into the mean square, so
        // both norms share the remaining code. A row {3, 4} gives 12.5 for rms_norm, and 0.25
        // around the mean 3.5 for layer_norm.
        if (!rms) {
          for (std::int64_t i = 0; i < d; ++i) mean += row[i];
          mean /= static_cast<double>(d);
        }
        double var = 0.0;
        for (std::int64_t i = 0; i < d; ++i) var += (row[i] - mean) * (row[i] - mean);
        var /= static_cast<double>(d);
        // eps is inside the root, so a constant row does not divide by zero.
        const double inv = 1.0 / std::sqrt(var + eps);
        for (std::int64_t i = 0; i < d; ++i) {
          double v = (row[i] - mean) * inv * in[1]->v[static_cast<std::size_t>(i)];
          if (!rms && in.size() > 2) v += in[2]->v[static_cast<std::size_t>(i)];
          row[i] = v;
        }
      }
    } else if (op == "embedding") {
      const Array64& ids = *in[0];
      const Array64& table = *in[1];
      const std::int64_t vocab = table.shape[0], d = table.shape[1];
      y.shape = ids.shape;
      y.shape.push_back(d);
      y.v.resize(ids.v.size() * static_cast<std::size_t>(d));
      for (std::size_t t = 0; t < ids.v.size(); ++t) {
        const auto id = static_cast<std::int64_t>(ids.v[t]);
        // Ids are held as doubles like all other values. They are checked before the copy, which
        // would otherwise read outside the table.
        if (id < 0 || id >= vocab) throw ArgumentError("embedding id out of range");
        std::copy(table.v.begin() + id * d, table.v.begin() + (id + 1) * d,
                  y.v.begin() + static_cast<std::ptrdiff_t>(t) * d);
      }
    } else if (op == "attention") {
      y = attention(*in[0], *in[1], *in[2], in.size() > 3 ? in[3] : nullptr, at, workers, flops);
    } else if (op == "rotary") {
      y = rotary(*in[0], in.size() > 1 ? in[1] : nullptr, at);
    } else if (op == "kv_cache") {
      // Appends the second input to the first along axis 2, the axis attention reads as the key
      // length.
      y = concat({in[0], in[1]}, 2);
    } else {
      throw UnsupportedError("the reference has no operation " + op);
    }
    // The result is stored before the inputs are released, as the operands must outlive the
    // computation that points at them.
    values[node.output] = std::move(y);
    for (const auto& i : node.inputs) {
      if (--uses[i] == 0) {
        // A name may be an activation, a graph input or a weight, so both maps are asked; erasing
        // an absent key does nothing.
        values.erase(i);
        weightCache.erase(i);
      }
    }
  }
  std::vector<Array64> out;
  // Going through fetch lets a graph input or a weight be an output as well.
  for (const auto& o : graph.outputs()) out.push_back(fetch(o));
  if (flopsOut != nullptr) *flopsOut = flops;
  return out;
}

}  // namespace velkora::pack
