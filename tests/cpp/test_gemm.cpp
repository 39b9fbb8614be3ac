// General matrix products against a plain host loop: every kernel (forced
// through ZORV_GEMM_PATH), both element types, all four transpose pairs, odd
// and degenerate shapes, strided views, k split into slices, folded grids and
// the shape errors of the entry point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/device_array.hpp"
#include "device/launch_blocks.hpp"
#include "device/pool.hpp"
#include "prims/gemm.hpp"

using namespace zorv_device;
namespace prims = zorv_prims;
using device_array::DeviceArray;
using prims::gemm::MatView;
using zorv_core::error::PrimError;

namespace {

runtime::Client& C() { return runtime::active_client(); }

// Values with a small exact representation, varied along both dimensions.
template <class F>
std::vector<F> pattern(size_t n, uint32_t seed) {
  std::vector<F> v(n);
  uint32_t s = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    v[i] = F(int((s >> 16) % 17) - 8) / F(4);
  }
  return v;
}

// Reference: element (i, j) = Σ_k A(i, k) B(k, j) over views, in double.
template <class F>
std::vector<double> host_product(const std::vector<F>& a, const MatView& va, const std::vector<F>& b,
                                 const MatView& vb) {
  std::vector<double> c(va.rows * vb.cols, 0.0);
  for (size_t i = 0; i < va.rows; ++i)
    for (size_t j = 0; j < vb.cols; ++j) {
      double s = 0;
      for (size_t k = 0; k < va.cols; ++k)
        s += double(a[va.offset + i * va.row_stride + k * va.col_stride]) *
             double(b[vb.offset + k * vb.row_stride + j * vb.col_stride]);
      c[i * vb.cols + j] = s;
    }
  return c;
}

template <class F>
double tolerance(size_t k) {
  // The pattern values are multiples of 1/4 up to 2 in magnitude: products
  // and their sums are exact in f64 and within k·eps·|sum| in f32.
  return sizeof(F) == 8 ? 1e-9 : 4e-6 * double(std::max<size_t>(k, 1));
}

// Kernel configurations: the ZORV_GEMM_PATH value and whether the f32
// register kernel may read 8 floats per load ("" = the default choice).
struct Config {
  const char* path;
  bool f32x8;
};
const Config kPaths[] = {{"naive", true}, {"tiled", true}, {"register", true}, {"register", false}, {"", true}};

struct Case {
  size_t m, k, n;
  bool ta, tb;
};

// How the f32 register kernel with 8-float loads reads its operands: from
// storage buffers, as texels in place, or as texels from packed panels
// (forced whatever the size of the product).
struct Reads {
  const char* texel;
  const char* pack;
};
const Reads kWideReads[] = {{"0", "0"}, {"1", "0"}, {"1", "1"}};

// Runs `body` once per way of reading where the configuration may use the
// 8-float kernel, else once.
template <class Body>
void for_each_read(Config cfg, Body body) {
  const bool wide = cfg.f32x8 && (std::string(cfg.path) == "register" || std::string(cfg.path).empty());
  for (const Reads& r : kWideReads) {
    abflag::ScopedOverride t("ZORV_GEMM_TEXEL", std::string(r.texel));
    abflag::ScopedOverride p("ZORV_GEMM_PACK", std::string(r.pack));
    body(r);
    if (!wide) return;
  }
}

template <class F>
void check_case(const Case& cs, Config cfg) {
  const char* path = cfg.path;
  pool::BufferPool pool(C());
  abflag::ScopedOverride o("ZORV_GEMM_PATH", std::string(path));
  abflag::ScopedOverride x8("ZORV_GEMM_F32X8", std::string(cfg.f32x8 ? "1" : "0"));
  auto ha = pattern<F>(cs.m * cs.k, uint32_t(cs.m * 31 + cs.k));
  auto hb = pattern<F>(cs.k * cs.n, uint32_t(cs.n * 17 + cs.k + 1));
  auto a = *DeviceArray<F>::from_host(pool, ha);
  auto b = *DeviceArray<F>::from_host(pool, hb);
  auto r = prims::gemm::gemm<F>(pool, a, cs.m, cs.k, b, cs.k, cs.n, cs.ta, cs.tb);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->len, cs.m * cs.n);
  auto got = r->to_host(pool);
  MatView va = cs.ta ? MatView::row_major(cs.k, cs.m).transposed() : MatView::row_major(cs.m, cs.k);
  MatView vb = cs.tb ? MatView::row_major(cs.n, cs.k).transposed() : MatView::row_major(cs.k, cs.n);
  auto want = host_product(ha, va, hb, vb);
  double tol = tolerance<F>(cs.k);
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(double(got[i]), want[i], tol * (1 + std::abs(want[i])))
        << "path '" << path << "' m=" << cs.m << " k=" << cs.k << " n=" << cs.n << " ta=" << cs.ta
        << " tb=" << cs.tb << " at " << i;
}

const Case kShapes[] = {
    {1, 1, 1, false, false},   {3, 5, 2, false, false},   {7, 3, 9, false, false},   {33, 17, 65, false, false},
    {64, 64, 64, false, false}, {100, 40, 36, false, false}, {37, 129, 70, false, false}, {5, 700, 6, false, false},
    {128, 8, 96, false, false}, {96, 1, 40, false, false}, {40, 24, 72, false, false}, {24, 16, 200, false, false},
};

}  // namespace

// Every kernel, every transpose pair, shapes with and without 4-aligned
// dimensions (the register kernel reads aligned operands as 4-wide vectors).
TEST(Gemm, MatchesHostProductOnEveryPathAndTranspose) {
  for (Config path : kPaths)
    for (Case cs : kShapes)
      for (int t = 0; t < 4; ++t) {
        cs.ta = t & 1;
        cs.tb = t & 2;
        check_case<float>(cs, path);
        check_case<double>(cs, path);
      }
}

// Long k with few output tiles is split into slices that are added after;
// the sum must cover every k exactly once, including a ragged last slice.
TEST(Gemm, SplitAlongKCoversEveryStep) {
  for (Config path : kPaths) {
    check_case<float>({8, 5000, 8, true, false}, path);
    check_case<double>({16, 3001, 12, true, false}, path);
    check_case<double>({64, 4100, 1, true, false}, path);  // Xᵀy shape
    check_case<float>({70, 2999, 40, false, true}, path);
  }
}

namespace {
// An inf in row 5 of op(A) at the last k and a NaN in the last column of
// op(B) at the first k (and, with `b_last_inf`, an inf in column 0 of op(B)
// at the last k) reach exactly the outputs that use them, as on the host.
void check_non_finite(Config path, size_t m, size_t k, size_t n, bool ta, bool tb, bool b_last_inf = false) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  pool::BufferPool pool(C());
  abflag::ScopedOverride o("ZORV_GEMM_PATH", std::string(path.path));
  abflag::ScopedOverride x8("ZORV_GEMM_F32X8", std::string(path.f32x8 ? "1" : "0"));
  auto ha = pattern<float>(m * k, 1), hb = pattern<float>(k * n, 2);
  const MatView va = ta ? MatView::row_major(k, m).transposed() : MatView::row_major(m, k);
  const MatView vb = tb ? MatView::row_major(n, k).transposed() : MatView::row_major(k, n);
  ha[va.offset + 5 * va.row_stride + (k - 1) * va.col_stride] = inf;
  hb[vb.offset + 0 * vb.row_stride + (n - 1) * vb.col_stride] = nan;
  if (b_last_inf) hb[vb.offset + (k - 1) * vb.row_stride] = inf;
  auto a = *DeviceArray<float>::from_host(pool, ha);
  auto b = *DeviceArray<float>::from_host(pool, hb);
  auto r = prims::gemm::gemm<float>(pool, a, m, k, b, k, n, ta, tb);
  ASSERT_TRUE(r);
  auto got = r->to_host(pool);
  auto want = host_product(ha, va, hb, vb);
  for (size_t i = 0; i < m * n; ++i) {
    ASSERT_EQ(std::isnan(got[i]), std::isnan(want[i])) << path.path << " ta=" << ta << " tb=" << tb << " at " << i;
    ASSERT_EQ(std::isinf(got[i]), std::isinf(want[i])) << path.path << " ta=" << ta << " tb=" << tb << " at " << i;
  }
}
}  // namespace

// Infinities and NaNs reach exactly the outputs that use them, as on the
// host: the padding of ragged tiles and slices never forms 0 · inf.
TEST(Gemm, NonFiniteValuesStayInTheirRowsAndColumns) {
  for (Config path : kPaths)
    for (int t = 0; t < 4; ++t) check_non_finite(path, 37, 129, 70, t & 1, t & 2);
}

// Split results are the same from run to run (slices are added in order).
TEST(Gemm, RepeatedProductsAreBitIdentical) {
  pool::BufferPool pool(C());
  auto ha = pattern<float>(4000 * 24, 3);
  for (auto& v : ha) v = v * 1.37f + 0.011f;
  auto a = *DeviceArray<float>::from_host(pool, ha);
  auto r1 = prims::gemm::gemm<float>(pool, a, 24, 4000, a, 4000, 24, true, false);
  auto r2 = prims::gemm::gemm<float>(pool, a, 24, 4000, a, 4000, 24, true, false);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->to_host(pool), r2->to_host(pool));
}

// Operands embedded in larger buffers whose rows past k hold infinities:
// the vector kernels must not use anything past k (each operand zeroed there,
// since 0 · inf is NaN) even when it is not a multiple of
// their width (A read transposed and B plain: neither contiguous along k),
// within a slice and at the end of the last one.
TEST(Gemm, VectorReadsStopAtK) {
  for (Config cfg : kPaths)
    for_each_read(cfg, [&](const Reads& reads) {
    for (size_t k : {size_t(5), size_t(13), size_t(3001)}) {
      pool::BufferPool pool(C());
      abflag::ScopedOverride o("ZORV_GEMM_PATH", std::string(cfg.path));
      abflag::ScopedOverride x8("ZORV_GEMM_F32X8", std::string(cfg.f32x8 ? "1" : "0"));
      const size_t m = 16, n = 16, extra = 8;
      auto ha = pattern<float>((k + extra) * m, 21), hb = pattern<float>((k + extra) * n, 22);
      const float inf = std::numeric_limits<float>::infinity();
      for (size_t i = k * m; i < ha.size(); ++i) ha[i] = inf;
      for (size_t i = k * n; i < hb.size(); ++i) hb[i] = inf;
      auto a = *DeviceArray<float>::from_host(pool, ha);
      auto b = *DeviceArray<float>::from_host(pool, hb);
      auto c = *DeviceArray<float>::empty(pool, m * n);
      const MatView va = MatView::row_major(k, m).transposed(), vb = MatView::row_major(k, n);
      auto r = prims::gemm::gemm_view<float>(pool, a, va, b, vb, c, MatView::row_major(m, n));
      ASSERT_TRUE(r) << r.error().message();
      auto got = c.to_host(pool);
      auto want = host_product(ha, va, hb, vb);
      for (size_t i = 0; i < m * n; ++i)
        ASSERT_NEAR(got[i], want[i], tolerance<float>(k) * (1 + std::abs(want[i])))
            << cfg.path << " texel=" << reads.texel << " pack=" << reads.pack << " k=" << k;
    }
    });
}

// Views of sub-blocks: offsets, leading dimensions larger than the width,
// a transposed view and an output block inside a larger matrix; elements of
// the output matrix outside the view stay untouched.
TEST(Gemm, StridedViewsReadAndWriteOnlyTheirBlocks) {
  for (Config cfg : kPaths) {
    const char* path = cfg.path;
    pool::BufferPool pool(C());
    abflag::ScopedOverride o("ZORV_GEMM_PATH", std::string(path));
    auto ha = pattern<double>(40 * 50, 7);
    auto hb = pattern<double>(60 * 30, 8);
    auto a = *DeviceArray<double>::from_host(pool, ha);
    auto b = *DeviceArray<double>::from_host(pool, hb);
    std::vector<double> hc(45 * 41, -7.0);
    auto c = *DeviceArray<double>::from_host(pool, hc);
    const MatView va{3 * 50 + 2, 33, 21, 50, 1};                  // rows 3..35, cols 2..22 of a 40 × 50
    const MatView vb = MatView{5 * 30 + 1, 25, 21, 30, 1}.transposed();  // (25 × 21 block of a 60 × 30)ᵀ
    const MatView vc{2 * 41 + 4, 33, 25, 41, 1};
    auto r = prims::gemm::gemm_view<double>(pool, a, va, b, vb, c, vc);
    ASSERT_TRUE(r) << r.error().message();
    auto got = c.to_host(pool);
    auto want = host_product(ha, va, hb, vb);
    for (size_t i = 0; i < 45; ++i)
      for (size_t j = 0; j < 41; ++j) {
        bool inside = i >= 2 && i < 35 && j >= 4 && j < 29;
        double w = inside ? want[(i - 2) * 25 + (j - 4)] : -7.0;
        ASSERT_NEAR(got[i * 41 + j], w, 1e-9) << path << " at " << i << "," << j;
      }
  }
}

TEST(Gemm, ZeroSizedDimensions) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(12, 1.5f));
  auto empty = *DeviceArray<float>::from_host(pool, std::span<const float>());
  // k = 0: the product is all zeros, also over a reused buffer holding garbage.
  auto out = *DeviceArray<float>::from_host(pool, std::vector<float>(12, 9.0f));
  auto r = prims::gemm::gemm<float>(pool, empty, 4, 0, empty, 0, 3, false, false, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->to_host(pool), std::vector<float>(12, 0.0f));
  // m = 0 or n = 0: an empty result, nothing launched.
  auto r0 = prims::gemm::gemm<float>(pool, empty, 0, 4, a, 4, 3, false, false);
  ASSERT_TRUE(r0);
  EXPECT_EQ(r0->len, 0u);
  auto r1 = prims::gemm::gemm<float>(pool, a, 3, 4, empty, 4, 0, false, true);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->len, 0u);
}

// The given output array is the one returned, its old contents overwritten.
TEST(Gemm, GivenOutputIsReturnedAndOverwritten) {
  pool::BufferPool pool(C());
  auto ha = pattern<float>(6 * 5, 1), hb = pattern<float>(5 * 7, 2);
  auto a = *DeviceArray<float>::from_host(pool, ha);
  auto b = *DeviceArray<float>::from_host(pool, hb);
  auto out = *DeviceArray<float>::from_host(pool, std::vector<float>(42, std::nanf("")));
  auto id = out.handle->id();
  auto r = prims::gemm::gemm<float>(pool, a, 6, 5, b, 5, 7, false, false, out);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->handle->id(), id);
  auto want = host_product(ha, MatView::row_major(6, 5), hb, MatView::row_major(5, 7));
  auto got = r->to_host(pool);
  for (size_t i = 0; i < 42; ++i) EXPECT_NEAR(got[i], want[i], 1e-5);
}

// Grids past the per-dimension workgroup limit fold into two dimensions; a
// grid that cannot fit even folded is refused before anything is launched.
TEST(Gemm, FoldedGridsCoverEveryTile) {
  abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "3");
  check_case<float>({40, 12, 50, false, false}, {"naive", true});    // 8 workgroups of 256
  check_case<float>({60, 12, 70, false, true}, {"register", false});  // 2 × 3 tiles
  check_case<float>({40, 16, 136, false, true}, {"register", true});  // 3 × 3 tiles of 16 × 64
  check_case<double>({130, 5, 140, true, false}, {"tiled", true});    // 3 × 3 tiles
  pool::BufferPool pool(C());
  abflag::ScopedOverride o("ZORV_GEMM_PATH", std::string("naive"));
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(100 * 30, 1.0f));
  auto r = prims::gemm::gemm<float>(pool, a, 100, 30, a, 30, 100, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
}

TEST(Gemm, ShapeErrorsInOrder) {
  pool::BufferPool pool(C());
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(6, 1.0f));
  auto b = *DeviceArray<float>::from_host(pool, std::vector<float>(8, 1.0f));
  using K = PrimError::Kind;
  struct Row {
    size_t m, k, k2, n;
    size_t out_len;  // 0: no output array
    K kind;
    const char* message;
  };
  const Row rows[] = {
      // a's length wrong and k ≠ k2: the lhs error comes first.
      {2, 4, 2, 4, 0, K::ShapeMismatch, "primitive 'lhs' shape mismatch: rows(2) * cols(4) = 8 != len(6)"},
      {2, 3, 3, 3, 0, K::ShapeMismatch, "primitive 'rhs' shape mismatch: rows(3) * cols(3) = 9 != len(8)"},
      {3, 2, 4, 2, 0, K::DimensionMismatch, "primitive dimension mismatch (k): lhs declares 2, rhs declares 4"},
      {2, 3, 3, 0, 0, K::ShapeMismatch, "primitive 'rhs' shape mismatch: rows(3) * cols(0) = 0 != len(8)"},
      {3, 2, 2, 4, 5, K::ShapeMismatch, "primitive 'out' shape mismatch: rows(3) * cols(4) = 12 != len(5)"},
      // m·k wraps to a's length: still the lhs error.
      {(size_t(1) << 63) + 3, 2, 2, 4, 0, K::ShapeMismatch, nullptr},
  };
  for (const auto& row : rows) {
    std::optional<DeviceArray<float>> out;
    if (row.out_len) out = *DeviceArray<float>::empty(pool, row.out_len);
    auto r = prims::gemm::gemm<float>(pool, a, row.m, row.k, b, row.k2, row.n, false, false, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind);
    if (row.message) {
      EXPECT_EQ(r.error().message(), row.message);
    } else {
      EXPECT_EQ(r.error().prim(), "lhs");
    }
  }
  // Views that reach past their arrays.
  auto c = *DeviceArray<float>::empty(pool, 4);
  auto rv = prims::gemm::gemm_view<float>(pool, a, MatView{1, 2, 3, 3, 1}, b, MatView::row_major(3, 2), c,
                                          MatView::row_major(2, 2));
  ASSERT_FALSE(rv);
  EXPECT_EQ(rv.error().prim(), "lhs");
}

// A result larger than one device binding is an error, not a launch.
TEST(Gemm, OversizedResultIsRefused) {
  pool::BufferPool pool(C());
  abflag::ScopedOverride o(capability::kOverrideMaxBinding, "4096");
  auto a = *DeviceArray<float>::from_host(pool, std::vector<float>(64, 1.0f));
  auto r = prims::gemm::gemm<float>(pool, a, 64, 1, a, 1, 64, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), PrimError::Kind::GeometryOverflow);
}

// The default choice follows the device: register kernel on CPU devices with
// subgroups, tiled elsewhere, naive for thin or tiny products.
TEST(Gemm, PathChoice) {
  using prims::gemm::Path;
  EXPECT_EQ(prims::gemm::choose_path(1000, 1, 1000, 4), Path::Naive);
  EXPECT_EQ(prims::gemm::choose_path(3, 1000, 1000, 4), Path::Naive);
  EXPECT_EQ(prims::gemm::choose_path(16, 16, 16, 4), Path::Naive);
  const auto& p = C().props();
  Path big = prims::gemm::choose_path(512, 512, 512, 4);
  if (p.kind == runtime::DeviceKind::Cpu && p.subgroup)
    EXPECT_EQ(big, Path::Register);
  else
    EXPECT_EQ(big, Path::Tiled);
  {
    abflag::ScopedOverride o("ZORV_GEMM_PATH", std::string("tiled"));
    EXPECT_EQ(prims::gemm::choose_path(512, 512, 512, 4), Path::Tiled);
  }
  {
    // No subgroups: the register kernel cannot run and is never chosen.
    abflag::ScopedOverride o(capability::kOverrideSubgroup, std::string("0"));
    abflag::ScopedOverride f("ZORV_GEMM_PATH", std::string("register"));
    EXPECT_NE(prims::gemm::choose_path(512, 512, 512, 4), Path::Register);
  }
}

// A k longer than one invocation may loop over (65,535 iterations on this
// device) is split along k into more slices than the device's work units
// ask for: two outputs (one naive work unit, for which a CPU device asks 32
// slices) with k = 1,100,000 on the one-step-per-iteration naive kernel take
// 34 slices of at most 32,752 steps. A lowered budget splits short products
// the same way on every kernel.
TEST(Gemm, LongKSplitsWithinTheLoopBudget) {
  check_case<double>({1, 1100000, 2, false, false}, {"naive", true});
  check_case<float>({2, 1100000, 1, true, false}, {"naive", true});
  abflag::ScopedOverride o(capability::kOverrideLoopBudget, "1000");
  for (Config path : kPaths) {
    check_case<float>({96, 3000, 96, false, false}, path);
    check_case<double>({64, 2100, 70, true, true}, path);
  }
}

// The wide kernels (32 rows × 2 units of 8 floats or 4 doubles per
// invocation, tiles of 64 × 4 units, or 128 × 2 and 256 × 1 units for narrow
// results, 8, 16 or 32 rows × up to 16 units for products of at most 32 rows,
// 16-invocation workgroups on 16-wide devices, k in steps of 8),
// f32 reading storage buffers, texels and packed panels, f64 texels and packed
// panels, past their tiles in both dimensions, on every transpose pair, with
// k not a multiple of 8 where neither operand runs along k, on a folded grid
// and with k split by a lowered loop budget.
TEST(Gemm, WideRegisterKernelPastTilesGridAndLoopBudget) {
  const Config wide{"register", true};
  const Case shapes[] = {{200, 72, 264, false, false}, {136, 13, 264, true, false}, {72, 40, 392, false, false},
                         {264, 24, 136, false, false}, {300, 16, 24, false, false},  {300, 48, 64, false, false},
                         {300, 40, 16, false, false}, {8, 40, 264, false, false},  {10, 64, 520, false, false},
                         {24, 16, 136, false, false}};
  for_each_read(wide, [&](const Reads& reads) {
    const bool f64 = std::string(reads.texel) == "1";  // the f64 kernel reads texels only
    for (Case cs : shapes)
      for (int t = 0; t < 4; ++t) {
        cs.ta = t & 1;
        cs.tb = t & 2;
        check_case<float>(cs, wide);
        if (f64) check_case<double>(cs, wide);
      }
    {
      abflag::ScopedOverride lim(capability::kOverrideMaxWorkgroups, "7");  // 4 × 5 tiles fold over 7 × 3
      check_case<float>({200, 72, 264, false, false}, wide);
      check_case<float>({200, 13, 264, true, false}, wide);
      if (f64) check_case<double>({200, 13, 264, true, false}, wide);
    }
    {
      abflag::ScopedOverride lanes(capability::kOverrideSubgroupWidth, "16");
      for (int t = 0; t < 4; ++t) {
        check_case<float>({200, 24, 264, bool(t & 1), bool(t & 2)}, wide);
        if (f64) check_case<double>({200, 24, 264, bool(t & 1), bool(t & 2)}, wide);
      }
    }
    // Steps past k read as zero in both operands: an inf at the last k never
    // meets the zero padding.
    for (int t = 0; t < 4; ++t) check_non_finite(wide, 136, 13, 264, t & 1, t & 2, true);
    check_non_finite(wide, 72, 40, 136, false, false);
    abflag::ScopedOverride budget(capability::kOverrideLoopBudget, "200");
    check_case<float>({136, 3000, 136, false, true}, wide);
    check_case<float>({136, 2999, 136, true, false}, wide);
    if (f64) check_case<double>({136, 2999, 136, true, false}, wide);
  });
}

// Sub-blocks of larger matrices whose offsets and leading dimensions are
// multiples of 8 (so that the wide kernels read them in place, as texels and
// packed), on every transpose pair, into an output block of a larger matrix
// whose other elements stay untouched.
template <class F>
void check_aligned_views() {
  const Config wide{"register", true};
  for_each_read(wide, [&](const Reads& reads) {
    for (int t = 0; t < 4; ++t) {
      const bool ta = t & 1, tb = t & 2;
      const size_t m = 72, k = 40, n = 80, lda = 120, ldb = 104, ldc = 96;
      pool::BufferPool pool(C());
      auto ha = pattern<F>(130 * lda, 5);
      auto hb = pattern<F>(130 * ldb, 6);
      auto a = *DeviceArray<F>::from_host(pool, ha);
      auto b = *DeviceArray<F>::from_host(pool, hb);
      std::vector<F> hc(90 * ldc, F(-7));
      auto c = *DeviceArray<F>::from_host(pool, hc);
      const MatView va = ta ? MatView{8 * lda + 16, k, m, lda, 1}.transposed() : MatView{8 * lda + 16, m, k, lda, 1};
      const MatView vb = tb ? MatView{16 * ldb + 8, n, k, ldb, 1}.transposed() : MatView{16 * ldb + 8, k, n, ldb, 1};
      const MatView vc{8 * ldc + 8, m, n, ldc, 1};
      auto r = prims::gemm::gemm_view<F>(pool, a, va, b, vb, c, vc);
      ASSERT_TRUE(r) << r.error().message();
      auto got = c.to_host(pool);
      auto want = host_product(ha, va, hb, vb);
      for (size_t i = 0; i < 90; ++i)
        for (size_t j = 0; j < ldc; ++j) {
          const bool inside = i >= 8 && i < 8 + m && j >= 8 && j < 8 + n;
          const double w = inside ? want[(i - 8) * n + (j - 8)] : -7.0;
          ASSERT_NEAR(got[i * ldc + j], w, tolerance<F>(k) * (1 + std::abs(w)))
              << "texel=" << reads.texel << " pack=" << reads.pack << " ta=" << ta << " tb=" << tb << " at " << i
              << "," << j;
        }
    }
  });
}

TEST(Gemm, WideRegisterKernelReadsAlignedViews) {
  check_aligned_views<float>();
  check_aligned_views<double>();
}

namespace {
// Values with full mantissas, so that any change in the order of a sum
// shows in its bits.
template <class F>
std::vector<F> rough(size_t n, uint32_t seed) {
  std::vector<F> v(n);
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    v[i] = F(double(int64_t(s >> 11) - (int64_t(1) << 52)) / double(int64_t(1) << 52));
  }
  return v;
}

// The product's bits; `launches` counts the launches that formed it.
template <class F>
std::vector<uint8_t> product_bits(const Case& cs, uint32_t seed, uint64_t* launches = nullptr) {
  pool::BufferPool pool(C());
  const uint64_t before = C().stats().launches;
  auto a = *DeviceArray<F>::from_host(pool, rough<F>(cs.m * cs.k, seed));
  auto b = *DeviceArray<F>::from_host(pool, rough<F>(cs.k * cs.n, seed + 1));
  auto r = prims::gemm::gemm<F>(pool, a, cs.m, cs.k, b, cs.k, cs.n, cs.ta, cs.tb);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return {};
  if (launches) *launches = C().stats().launches - before;
  const auto v = r->to_host(pool);
  std::vector<uint8_t> bits(v.size() * sizeof(F));
  std::memcpy(bits.data(), v.data(), bits.size());
  return bits;
}
}  // namespace

// A product cut into launches of a few tiles (or positions, or packed units)
// each by a lowered launch budget has the bits of the product in one launch,
// on every kernel and way of reading, with k split into slices or not.
TEST(Gemm, LaunchBlocksKeepTheBits) {
  const Case shapes[] = {{37, 129, 70, false, false}, {200, 72, 264, false, false}, {136, 40, 264, true, false},
                         {8, 40, 264, false, true},   {64, 3000, 96, true, false},  {3, 500, 900, false, false},
                         {300, 16, 24, true, true}};
  for (Config cfg : kPaths)
    for_each_read(cfg, [&](const Reads& reads) {
      abflag::ScopedOverride o("ZORV_GEMM_PATH", std::string(cfg.path));
      abflag::ScopedOverride x8("ZORV_GEMM_F32X8", std::string(cfg.f32x8 ? "1" : "0"));
      for (const Case& cs : shapes) {
        const uint32_t seed = uint32_t(cs.m * 7 + cs.k);
        const auto f32 = product_bits<float>(cs, seed);
        const auto f64 = product_bits<double>(cs, seed);
        abflag::ScopedOverride cap(kOverrideLaunchWork, "20000");
        EXPECT_EQ(product_bits<float>(cs, seed), f32)
            << "path '" << cfg.path << "' texel=" << reads.texel << " pack=" << reads.pack << " m=" << cs.m;
        EXPECT_EQ(product_bits<double>(cs, seed), f64)
            << "path '" << cfg.path << "' texel=" << reads.texel << " pack=" << reads.pack << " m=" << cs.m;
      }
    });
  // The budget does cut: 300 positions of 10 multiply-adds, 10 a launch.
  abflag::ScopedOverride cap(kOverrideLaunchWork, "100");
  uint64_t launches = 0;
  product_bits<float>({100, 10, 3, false, false}, 1, &launches);
  EXPECT_GE(launches, 30u);
}

// Products whose k is split into slices for want of output tiles (long k,
// few outputs: the shapes of Xᵀy, XᵀX and Xᵀs) have the same bits whatever
// the host worker count, on every kernel: the slices follow from the shape.
TEST(Gemm, SplitProductsKeepTheirBitsForAnyWorkerCount) {
  const Case shapes[] = {{16, 3001, 12, true, false}, {17, 20000, 1, true, false}, {24, 4000, 24, true, false},
                         {1, 5000, 8, false, false}};
  for (Config cfg : kPaths) {
    abflag::ScopedOverride o("ZORV_GEMM_PATH", std::string(cfg.path));
    abflag::ScopedOverride x8("ZORV_GEMM_F32X8", std::string(cfg.f32x8 ? "1" : "0"));
    for (const Case& cs : shapes) {
      const uint32_t seed = uint32_t(cs.n * 5 + cs.k);
      std::vector<uint8_t> f32, f64;
      for (const char* units : {"1", "3", "8", "64"}) {
        abflag::ScopedOverride u("ZORV_CPU_UNITS", std::string(units));
        const auto a = product_bits<float>(cs, seed), b = product_bits<double>(cs, seed);
        if (f32.empty()) {
          f32 = a;
          f64 = b;
          continue;
        }
        EXPECT_EQ(a, f32) << "path '" << cfg.path << "' units " << units << " m=" << cs.m << " k=" << cs.k;
        EXPECT_EQ(b, f64) << "path '" << cfg.path << "' units " << units << " m=" << cs.m << " k=" << cs.k;
      }
    }
  }
}
