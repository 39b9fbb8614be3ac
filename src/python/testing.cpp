// `_zorv._testing`: a private submodule (not in `__all__`) through which the
// test suite and the demo reach the runtime beneath the estimator classes:
// device facts, the Arrow round trip through a device buffer, the pool's
// counters and its poisoning, a host allocation failed on purpose, the
// random matrices and sign alignment.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>

#include "device/abflag.hpp"
#include "device/capability.hpp"
#include "device/host_parallel.hpp"
#include "device/pool.hpp"
#include "prims/knn_graph.hpp"
#include "prims/rng.hpp"
#include "device/runtime.hpp"
#include "core/sign_flip.hpp"
#include "python/allocation.hpp"
#include "python/egress.hpp"
#include "python/capability.hpp"
#include "python/errors.hpp"
#include "python/ingress.hpp"
#include "python/estimators/common.hpp"

namespace nb = nanobind;

namespace zorv_py {

namespace {

using zorv_device::pool::lock_global_pool;

const char* kind_name(zorv_device::runtime::DeviceKind k) {
  using K = zorv_device::runtime::DeviceKind;
  switch (k) {
    case K::Discrete: return "discrete";
    case K::Integrated: return "integrated";
    case K::Virtual: return "virtual";
    case K::Cpu: return "cpu";
    default: return "other";
  }
}

nb::dict device_info() {
  const auto& p = zorv_device::runtime::default_props();
  nb::dict d;
  d["name"] = p.name;
  d["kind"] = kind_name(p.kind);
  d["float64"] = zorv_device::capability::feature_enabled(zorv_device::capability::kKindF64);
  d["subgroup"] = zorv_device::capability::plane_supported();
  d["subgroup_width"] = zorv_device::capability::active_plane_width();
  d["max_shared_memory"] = zorv_device::capability::active_max_shared_memory();
  d["max_workgroups_per_dim"] = zorv_device::capability::max_workgroups_per_dim();
  d["max_binding_bytes"] = zorv_device::capability::max_binding_bytes();
  d["gather_launch_width"] = zorv_device::capability::gather_launch_width();
  d["cpu_launch_units"] = zorv_device::capability::cpu_launch_units();
  return d;
}

template <class T>
std::expected<std::vector<T>, errors::PyErr> upload_and_read(const ingress::ArrayRef& a) {
  auto guard = lock_global_pool();
  std::expected<zorv_device::device_array::DeviceArray<T>, errors::PyErr> dev;
  if constexpr (std::is_same_v<T, float>) {
    dev = ingress::validated_f32(a, *guard);
  } else {
    dev = ingress::validated_f64(a, *guard);
  }
  if (!dev) return std::unexpected(dev.error());
  auto host = dev->read(*guard, "arrow_roundtrip");
  guard->readbacks++;
  dev->release(*guard);
  if (!host) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(host.error())));
  return std::move(*host);
}

// Imports an Arrow array, uploads it through the validated path, reads it back
// and exports the result as a new pyarrow array.
nb::object arrow_roundtrip(nb::handle obj) {
  auto array = ingress::capsule_to_array(obj);
  auto dtype = ingress::float_dtype(array);
  if (dtype == ingress::FloatDtype::F32) {
    std::expected<std::vector<float>, errors::PyErr> r;
    {
      nb::gil_scoped_release unlock;
      r = upload_and_read<float>(array);
    }
    if (!r) errors::raise(r.error());
    return egress::f32_vec_to_pyarrow(std::move(*r));
  }
  std::expected<std::vector<double>, errors::PyErr> r;
  {
    nb::gil_scoped_release unlock;
    r = [&]() -> std::expected<std::vector<double>, errors::PyErr> {
      if (auto g = capability::guard_f64()) return std::unexpected(*g);
      return upload_and_read<double>(array);
    }();
  }
  if (!r) errors::raise(r.error());
  return egress::f64_vec_to_pyarrow(std::move(*r));
}

// The pool's counters once the device has finished the queued work: a
// buffer that only a finished batch still holds is gone, so `live_bytes`
// counts the buffers out of the pool that something still holds.
nb::dict pool_stats() {
  auto guard = lock_global_pool();
  guard->client().sync();
  nb::dict d;
  d["misses"] = guard->misses;
  d["hits"] = guard->hits;
  d["peak_bytes"] = guard->peak_bytes;
  d["live_bytes"] = guard->live_bytes();
  d["readbacks"] = guard->readbacks;
  d["free_buffers"] = guard->free_total();
  d["free_bytes"] = guard->free_bytes();
  d["poisoned"] = zorv_device::pool::global_pool_poisoned();
  return d;
}

// Fails inside a locked section with an internal fatal error, as a failed
// read-back would: the pool lock is left poisoned.
void panic_in_locked_section() {
  nb::gil_scoped_release unlock;
  auto guard = lock_global_pool();
  zorv_core::error::panic("deliberate failure inside a locked section");
}

// Asks, inside the classes' locked section and while holding a pooled buffer,
// for a host vector of `count` doubles: a count no allocation can serve (std::
// bad_alloc) or one past what a vector holds (std::length_error) is the
// module's MemoryError, and the pool lock stays sound.
void allocate_in_locked_section(size_t count) {
  namespace common = estimators::common;
  auto body = [&](zorv_device::pool::BufferPool& pool) -> common::PyResult<void> {
    auto held = zorv_device::device_array::DeviceArray<float>::empty(pool, 3);
    std::vector<double> v;
    v.reserve(count);
    static double* volatile kept;  // the allocation is used
    kept = v.data();
    if (held) held->release(pool);
    return {};
  };
  common::unwrap(common::run_on_device({"testing", "allocate_in_locked_section"}, body));
}

template <class F>
std::vector<double> to_list(const zorv_prims::rng::PrimResult<std::vector<F>>& r) {
  if (!r) errors::raise(errors::algo_err_to_py(zorv_algos::error::AlgoError(r.error())));
  return std::vector<double>(r->begin(), r->end());
}

template <class F>
std::vector<double> device_matrix(bool sparse, uint64_t seed, size_t nc, size_t nf, double density) {
  zorv_core::error::PrimResult<std::vector<F>> out;
  {
    nb::gil_scoped_release unlock;
    auto guard = lock_global_pool();
    auto dev = sparse ? zorv_prims::rng::sparse_achlioptas_matrix<F>(*guard, seed, nc, nf, density)
                      : zorv_prims::rng::gaussian_matrix<F>(*guard, seed, nc, nf);
    if (dev) {
      out = dev->read(*guard, "device_matrix");
      dev->release(*guard);
    } else {
      out = std::unexpected(dev.error());
    }
  }
  return to_list<F>(out);
}

// The row-block machinery of the prediction bodies with a device-form
// operation that copies its block: the blocks' outputs joined, and the number
// of blocks the rows ran in (the read-backs counted meanwhile).
template <class F>
nb::tuple row_block_echo(const ingress::ArrayRef& a, size_t rows, size_t cols) {
  namespace common = estimators::common;
  std::expected<std::pair<std::vector<F>, uint64_t>, errors::PyErr> r;
  {
    nb::gil_scoped_release unlock;
    auto guard = lock_global_pool();
    const uint64_t before = guard->readbacks;
    auto echo = [](zorv_device::pool::BufferPool& p, const zorv_device::device_array::DeviceArray<F>& block,
                   size_t) -> zorv_algos::error::AlgoResult<zorv_device::device_array::DeviceArray<F>> {
      ZORV_TRY(auto out, zorv_device::device_array::DeviceArray<F>::empty(p, block.len));
      p.client().copy(block.handle, 0, out.handle, 0, block.bytes());
      return out;
    };
    const common::InputRule rule{"row_block_echo", common::XValues::Routed};
    const common::ResultSize result{"row_block_echo", common::entry_bytes<F>()};
    auto v = common::predict_in_row_blocks<F, F>(*guard, a, rows, cols, rule, cols, result, echo);
    if (v) r = std::pair{std::move(*v), guard->readbacks - before};
    else r = std::unexpected(v.error());
  }
  if (!r) errors::raise(r.error());
  return nb::make_tuple(r->first, r->second);
}

// The k-nearest-neighbour graph of the rows of `x` (Float32 or Float64, n x d
// row-major) as (indices, distances) lists of n x k entries.
template <class F>
std::pair<std::vector<int32_t>, std::vector<F>> knn_graph_of(const ingress::ArrayRef& a, size_t n, size_t d, size_t k,
                                                            double p, double effective_p, uint32_t metric,
                                                            bool include_self) {
  std::expected<std::pair<std::vector<int32_t>, std::vector<F>>, errors::PyErr> r;
  {
    nb::gil_scoped_release unlock;
    auto guard = lock_global_pool();
    r = [&]() -> std::expected<std::pair<std::vector<int32_t>, std::vector<F>>, errors::PyErr> {
      if constexpr (std::is_same_v<F, double>)
        if (auto g = capability::guard_f64()) return std::unexpected(*g);
      std::expected<zorv_device::device_array::DeviceArray<F>, errors::PyErr> dev;
      if constexpr (std::is_same_v<F, float>) dev = ingress::validated_f32(a, *guard);
      else dev = ingress::validated_f64(a, *guard);
      if (!dev) return std::unexpected(dev.error());
      auto g = zorv_prims::knn_graph::knn_graph<F>(*guard, *dev, n, d, k, p, effective_p, metric, include_self);
      dev->release(*guard);
      if (!g) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(g.error())));
      auto first = g->first.read(*guard, "knn_graph");
      auto second = g->second.read(*guard, "knn_graph");
      g->first.release(*guard);
      g->second.release(*guard);
      if (!first) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(first.error())));
      if (!second) return std::unexpected(errors::algo_err_to_py(zorv_algos::error::AlgoError(second.error())));
      return std::pair{std::move(*first), std::move(*second)};
    }();
  }
  if (!r) errors::raise(r.error());
  return std::move(*r);
}

}  // namespace

void register_testing(nb::module_& m) {
  nb::module_ t = m.def_submodule("_testing", "Runtime access for zorv's own tests and demo.");
  t.def("device_info", &device_info);
  // What each estimator class declares: {class name: {"est", "fits_once",
  // "x_values" ("finite", "routed", "counts"), "scaling" (None or {"x", "y",
  // "together", "degree"}), "lists_fitted"}}.
  t.def("declarations", [] {
    using estimators::common::XValues;
    nb::dict out;
    for (const auto& d : estimators::common::declarations()) {
      nb::dict e;
      e["est"] = d.est;
      e["fits_once"] = d.fits_once;
      e["x_values"] = d.x == XValues::Routed ? "routed" : d.x == XValues::Counts ? "counts" : "finite";
      if (d.scaling) {
        nb::dict sc;
        sc["x"] = d.scaling->x;
        sc["y"] = d.scaling->y;
        sc["together"] = d.scaling->together;
        sc["degree"] = d.scaling->degree;
        e["scaling"] = sc;
      } else {
        e["scaling"] = nb::none();
      }
      e["lists_fitted"] = d.lists_fitted;
      out[d.name.c_str()] = e;
    }
    return out;
  });
  // Per-thread switch and device-limit overrides (the ZORV_CAP_* names lower
  // a device limit), so tests can reach folded, blocked and fallback paths
  // with small data. None unsets the name on this thread.
  t.def("set_override", [](const std::string& name, std::optional<std::string> value) {
    if (value) zorv_device::abflag::set_override(name, std::move(value));
    else zorv_device::abflag::clear_override(name);
  });
  t.def("clear_overrides", [] { zorv_device::abflag::clear_overrides(); });
  t.def("arrow_roundtrip", &arrow_roundtrip);
  t.def("row_block_echo", [](nb::handle x, size_t rows, size_t cols) {
    auto a = ingress::capsule_to_array(x);
    return ingress::float_dtype(a) == ingress::FloatDtype::F32 ? row_block_echo<float>(a, rows, cols)
                                                              : row_block_echo<double>(a, rows, cols);
  });
  t.def("egress_f32", [](std::vector<float> v) { return egress::f32_vec_to_pyarrow(std::move(v)); });
  t.def("egress_f64", [](std::vector<double> v) { return egress::f64_vec_to_pyarrow(std::move(v)); });
  t.def("egress_i32", [](std::vector<int32_t> v) { return egress::i32_vec_to_pyarrow(std::move(v)); });
  t.def("pool_stats", &pool_stats);
  // The device client's counters since the device was opened: compiles,
  // pipelines, launches, submits, waits, uploads (straight into mapped
  // memory or recorded in a batch) and read-backs.
  t.def("client_stats", [] {
    const auto s = zorv_device::runtime::active_client().stats();
    nb::dict d;
    d["compiles"] = s.compiles;
    d["pipelines"] = s.pipelines;
    d["launches"] = s.launches;
    d["submits"] = s.submits;
    d["waits"] = s.waits;
    d["direct_writes"] = s.direct_writes;
    d["recorded_writes"] = s.recorded_writes;
    d["uploads"] = s.direct_writes + s.recorded_writes;
    d["reads"] = s.reads;
    d["cache_loads"] = s.cache_loads;
    return d;
  });
  // The host threads the library has started and not yet joined: the host
  // loops' worker threads ("workers"; at most the worker count less one,
  // the calling thread being the one more) and the kernel compile's thread
  // ("compile"), each with the most alive at once since the last
  // reset_thread_peaks() ("peak_…"), and the worker threads started in all.
  // The device's driver threads are not the library's and are not counted.
  t.def("thread_stats", [] {
    const auto s = zorv_device::host_parallel::thread_stats();
    nb::dict d;
    d["workers"] = s.workers;
    d["peak_workers"] = s.peak_workers;
    d["started_workers"] = s.started_workers;
    d["compile"] = s.background;
    d["peak_compile"] = s.peak_background;
    return d;
  });
  t.def("reset_thread_peaks", [] { zorv_device::host_parallel::reset_thread_peaks(); });
  // The commands that took over 100 ms of device time since the last call:
  // (kernel name, ms) pairs, longest first.
  t.def("slow_commands", [] {
    nb::list out;
    for (auto& [name, ns] : zorv_device::runtime::active_client().take_slow_commands())
      out.append(nb::make_tuple(name, ns / 1e6));
    return out;
  });
  // Empties the pool's cache once the device has finished its queued work
  // (which releases the buffers its commands held).
  t.def("drop_free_buffers", [] {
    nb::gil_scoped_release unlock;
    auto guard = lock_global_pool();
    guard->client().sync();
    guard->drop_free();
  });
  // The module's host allocations made to fail on purpose: the n-th from
  // now (n >= 1, on any thread) fails as a refused allocation does; 0
  // disarms. `allocations()` counts those made since the switch was armed.
  t.def("fail_allocation", [](uint64_t n) { allocation::fail_nth(n); }, nb::arg("n"));
  t.def("allocations", [] { return allocation::counted(); });
  // With True, the next arming also notes the places that allocate;
  // `allocation_sites()` then gives the number of each place's first
  // allocation, as fail_allocation counts them.
  t.def("note_allocation_sites", [](bool on) { allocation::note_sites(on); }, nb::arg("on"));
  t.def("allocation_sites", [] { return allocation::site_firsts(); });
  t.def("panic_in_locked_section", &panic_in_locked_section);
  t.def("allocate_in_locked_section", &allocate_in_locked_section);
  t.def("gaussian_matrix", [](uint64_t seed, size_t nc, size_t nf, const std::string& dtype) {
    return dtype == "f32" ? device_matrix<float>(false, seed, nc, nf, 0.0) : device_matrix<double>(false, seed, nc, nf, 0.0);
  });
  t.def("sparse_matrix", [](uint64_t seed, size_t nc, size_t nf, double density, const std::string& dtype) {
    return dtype == "f32" ? device_matrix<float>(true, seed, nc, nf, density)
                          : device_matrix<double>(true, seed, nc, nf, density);
  });
  t.def(
      "knn_graph",
      [](nb::handle x, size_t n, size_t d, size_t k, double p, double effective_p, uint32_t metric,
         bool include_self) -> nb::object {
        auto a = ingress::capsule_to_array(x);
        if (ingress::float_dtype(a) == ingress::FloatDtype::F32)
          return nb::cast(knn_graph_of<float>(a, n, d, k, p, effective_p, metric, include_self));
        return nb::cast(knn_graph_of<double>(a, n, d, k, p, effective_p, metric, include_self));
      },
      nb::arg("x"), nb::arg("n"), nb::arg("d"), nb::arg("k"), nb::arg("p"), nb::arg("effective_p"),
      nb::arg("metric"), nb::arg("include_self"));
  t.def("align_sign", [](std::vector<double> v) { return zorv_core::sign_flip::align_sign(v); });
}

}  // namespace zorv_py
