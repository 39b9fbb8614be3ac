#include "algos/manifold/umap_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "device/host_parallel.hpp"
#include "core/format.hpp"
#include "device/capability.hpp"
#include "device/interrupt.hpp"

namespace zorv_algos::manifold::umap_layout {

namespace k = zorv_kernels::umap_layout;
using zorv_device::device_array::DeviceArray;
using zorv_device::runtime::Binding;
using zorv_device::runtime::BufferHandle;
using zorv_device::runtime::Client;

namespace {

// Loop iterations counted for each power evaluation: a margin for the loops
// a device compiler may leave in zpow.
constexpr uint64_t kPowLoops = 24;

// A grow-only device buffer of u32 for one list of the call.
class ListBuffer {
 public:
  AlgoResult<Binding> put(Client& c, const std::vector<uint32_t>& v) {
    const size_t n = std::max<size_t>(v.size(), 1);
    if (n > cap_) {
      auto h = c.create_empty(n * sizeof(uint32_t));
      if (!h) return std::unexpected(AlgoError(h.error()));
      buf_ = std::move(*h);  // the old buffer is freed once its batches finish
      cap_ = n;
    }
    if (!v.empty()) c.write(buf_, 0, std::as_bytes(std::span<const uint32_t>(v)));
    return Binding{buf_, 0, v.size()};
  }

 private:
  BufferHandle buf_;
  size_t cap_ = 0;
};

}  // namespace

AlgoResult<std::vector<double>> make_epochs_per_sample(std::span<const double> weights, size_t n_epochs) {
  for (size_t i = 0; i < weights.size(); ++i)
    if (!std::isfinite(weights[i]))
      return std::unexpected(AlgoError::InvalidGraphInput(
          "umap", zorv_core::format::fill("fuzzy-graph edge weight {} is non-finite at index {}",
                                          {std::isnan(weights[i]) ? "NaN" : (weights[i] > 0 ? "inf" : "-inf"),
                                           zorv_core::format::count(i)})));
  double wmax = 0.0;
  for (double w : weights) wmax = std::max(wmax, w);
  std::vector<double> out(weights.size(), -1.0);
  if (!(wmax > 0.0)) return out;
  const double ne = double(n_epochs);
  for (size_t i = 0; i < weights.size(); ++i) {
    const double s = (weights[i] / wmax) * ne;
    out[i] = s > 0.0 ? ne / s : -1.0;
  }
  return out;
}

uint64_t negative_stream_state(uint64_t seed, size_t epoch, size_t edge) {
  return seed * 0x9E3779B97F4A7C15ull + uint64_t(epoch) * 0x10000001ull + uint64_t(edge);
}

namespace {

// z mod n for every 64-bit z, by Lemire's direct remainder with a 128-bit
// multiplier (exact for 64-bit operands): no division per draw.
struct FastMod {
  unsigned __int128 m;
  uint64_t n;
  explicit FastMod(uint64_t d) : m(~(unsigned __int128)0 / d + 1), n(d) {}
  uint64_t operator()(uint64_t z) const {
    const unsigned __int128 low = m * z;
    const unsigned __int128 lo = (unsigned __int128)(uint64_t)low * n;
    const unsigned __int128 hi = (unsigned __int128)(uint64_t)(low >> 64) * n;
    return uint64_t((hi + (lo >> 64)) >> 64);
  }
};

template <class Mod>
uint32_t draw_with(uint64_t& s, uint64_t n, uint64_t top, const Mod& mod) {
  if (n <= 1) return 0;
  for (;;) {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z = z ^ (z >> 31);
    if (z < top) return uint32_t(mod(z));
  }
}

}  // namespace

uint32_t draw_vertex(uint64_t& s, uint64_t n) {
  if (n <= 1) return 0;
  return draw_with(s, n, UINT64_MAX - (UINT64_MAX % n), [n](uint64_t z) { return z % n; });
}

Schedule::Schedule(std::vector<uint32_t> heads, std::vector<uint32_t> tails, std::vector<double> eps,
                   size_t negative_sample_rate, bool two_sided)
    : head_(std::move(heads)), tail_(std::move(tails)), eps_(std::move(eps)), two_sided_(two_sided) {
  edge_.resize(head_.size());
  for (size_t i = 0; i < edge_.size(); ++i) edge_[i] = uint32_t(i);
  eps_neg_.resize(eps_.size());
  const double rate = double(negative_sample_rate);
  for (size_t i = 0; i < eps_.size(); ++i) eps_neg_[i] = eps_[i] > 0.0 ? eps_[i] / rate : -1.0;
  next_ = eps_;
  next_neg_ = eps_neg_;
  // The lists are built by running over the edges in head order.
  std::vector<size_t> perm(head_.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) { return head_[a] < head_[b]; });
  reorder(perm);
}

void Schedule::reorder(const std::vector<size_t>& perm) {
  auto take = [&perm](auto& v) {
    auto old = v;
    for (size_t i = 0; i < perm.size(); ++i) v[i] = old[perm[i]];
  };
  take(edge_), take(head_), take(tail_), take(eps_), take(eps_neg_), take(next_), take(next_neg_);
}

namespace {

// The device row of every vertex, given the vertices in descending order of
// load: runs of kLanes consecutive vertices (owners of like load, worked side
// by side in one vector) dealt round the workgroups of kOwnerWidth owners in
// turn, so that every workgroup carries a like share of the heavy and the
// light owners and a device that hands each thread one contiguous range of
// workgroups keeps all its threads busy to the end of the launch.
std::vector<uint32_t> dealt_rows(const std::vector<uint32_t>& order) {
  constexpr size_t kLanes = 8;
  const size_t n = order.size(), width = k::kOwnerWidth;
  const size_t groups = (n + width - 1) / width, runs = (n + kLanes - 1) / kLanes;
  std::vector<uint32_t> rows(n);
  size_t row = 0;
  for (size_t g = 0; g < groups; ++g)
    for (size_t run = g; run < runs; run += groups)
      for (size_t r = run * kLanes; r < std::min(n, (run + 1) * kLanes); ++r) rows[order[r]] = uint32_t(row++);
  return rows;
}

}  // namespace

const std::vector<uint32_t>& Schedule::order_by_load(size_t n_vertices) {
  std::vector<double> load(n_vertices, 0.0);
  for (size_t i = 0; i < head_.size(); ++i)
    if (eps_[i] > 0.0) {
      load[head_[i]] += (1.0 + (eps_neg_[i] > 0.0 ? eps_[i] / eps_neg_[i] : 0.0)) / eps_[i];
      if (two_sided_) load[tail_[i]] += 1.0 / eps_[i];
    }
  std::vector<uint32_t> order(n_vertices);
  for (size_t v = 0; v < n_vertices; ++v) order[v] = uint32_t(v);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return load[a] > load[b]; });
  std::vector<uint32_t> rank(n_vertices);
  for (size_t r = 0; r < n_vertices; ++r) rank[order[r]] = uint32_t(r);
  rows_ = dealt_rows(order);
  // The edges by load rank of their head (stable), renumbered by device row.
  std::vector<size_t> perm(head_.size());
  for (size_t i = 0; i < perm.size(); ++i) perm[i] = i;
  std::stable_sort(perm.begin(), perm.end(), [&](size_t a, size_t b) { return rank[head_[a]] < rank[head_[b]]; });
  reorder(perm);
  for (auto& h : head_) h = rows_[h];
  for (auto& t : tail_) t = rows_[t];
  return rows_;
}

uint32_t round_of(uint64_t seed, size_t epoch, size_t edge, uint32_t rounds) {
  if (rounds <= 1) return 0;
  uint64_t z = negative_stream_state(seed, epoch, edge) ^ 0xD1B54A32D192ED03ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  return uint32_t(((z >> 32) * uint64_t(rounds)) >> 32);
}

namespace {

// The round after r of R, round the rounds.
uint32_t next_round(uint32_t R, uint32_t r) { return r + 1 == R ? 0u : r + 1; }

}  // namespace

zorv_core::error::PrimResult<void> Schedule::epoch(size_t e, size_t n_vertices, uint64_t seed,
                                                   std::span<EpochLists> out) {
  count_due(e, n_vertices, seed, out);
  if (place_slots(n_vertices, out) > 0) return draw_negatives(e, n_vertices, seed, out);
  return {};
}

void Schedule::count_due(size_t e, size_t n_vertices, uint64_t seed, std::span<EpochLists> out) {
  const double ef = double(e);
  const uint32_t R = uint32_t(out.size());
  for (auto& l : out) {
    l.pos_offsets.assign(n_vertices + 1, 0);
    l.neg_offsets.assign(n_vertices + 1, 0);
  }
  due_.clear();
  draws_.clear();
  round_.clear();
  head_cur_.assign(size_t(R) * n_vertices, 0);
  uint32_t r_next = 0;
  // Pass 1, in list order: the due edges and how many negatives each draws.
  // A head's items (each due edge's pull, then each of its negatives) go
  // round the rounds in turn, from the round its first due edge draws, so
  // that every round holds a like share of them; an edge's pull of its tail
  // is in the round of the edge. Counts per round and vertex.
  for (size_t i = 0; i < head_.size(); ++i) {
    if (!(eps_[i] > 0.0) || next_[i] > ef) continue;
    int64_t t = 0;
    if (eps_neg_[i] > 0.0) {
      const double q = std::floor((ef - next_neg_[i]) / eps_neg_[i]);
      if (std::isnan(q)) t = 0;
      else if (q >= 9.2233720368547758e18) t = std::numeric_limits<int64_t>::max();
      else if (q <= -9.2233720368547758e18) t = std::numeric_limits<int64_t>::min();
      else t = int64_t(q);
      if (t > 0) next_neg_[i] += double(t) * eps_neg_[i];
    }
    const size_t draws = t > 0 ? size_t(t) : 0;
    if (due_.empty() || head_[i] != head_[due_.back()]) r_next = round_of(seed, e, edge_[i], R);
    const uint32_t r = r_next;
    auto& l = out[r];
    l.pos_offsets[head_[i] + 1]++;
    head_cur_[size_t(r) * n_vertices + head_[i]]++;
    if (two_sided_) l.pos_offsets[tail_[i] + 1]++;
    r_next = next_round(R, r);
    // The negatives' rounds follow on from the pull's: whole turns, then the rest.
    const size_t turns = draws / R, rest = draws % R;
    for (uint32_t q = 0, rr = r_next; q < R && (turns > 0 || q < rest); ++q, rr = next_round(R, rr))
      out[rr].neg_offsets[head_[i] + 1] += uint32_t(turns + (q < rest ? 1 : 0));
    for (size_t q = 0; q < rest; ++q) r_next = next_round(R, r_next);
    due_.push_back(i);
    draws_.push_back(draws);
    round_.push_back(r);
    next_[i] += eps_[i];
  }
}

size_t Schedule::place_slots(size_t n_vertices, std::span<EpochLists> out) {
  const uint32_t R = uint32_t(out.size());
  // Pass 2: the offsets, and every due edge's slots: its tail in the head's
  // own items, its head in the tail's pulls after them; the first slot of
  // its negatives in each round.
  tail_cur_.resize(two_sided_ ? size_t(R) * n_vertices : 0);
  neg_cur_.resize(size_t(R) * n_vertices);
  size_t total = 0;
  for (uint32_t r = 0; r < R; ++r) {
    auto& l = out[r];
    uint32_t* hc = &head_cur_[size_t(r) * n_vertices];
    uint32_t* nc = &neg_cur_[size_t(r) * n_vertices];
    for (size_t v = 0; v < n_vertices; ++v) {
      l.pos_offsets[v + 1] += l.pos_offsets[v];
      l.neg_offsets[v + 1] += l.neg_offsets[v];
      if (two_sided_) tail_cur_[size_t(r) * n_vertices + v] = l.pos_offsets[v] + hc[v];
      hc[v] = l.pos_offsets[v];
      nc[v] = l.neg_offsets[v];
    }
    l.pos_tail.resize(l.pos_offsets[n_vertices]);
    l.neg_idx.resize(l.neg_offsets[n_vertices]);
    total += l.neg_idx.size();
  }
  slot_.resize(due_.size() * R);
  for (size_t k = 0; k < due_.size(); ++k) {
    const size_t i = due_[k];
    const uint32_t r = round_[k];
    auto& l = out[r];
    l.pos_tail[head_cur_[size_t(r) * n_vertices + head_[i]]++] = tail_[i];
    if (two_sided_) l.pos_tail[tail_cur_[size_t(r) * n_vertices + tail_[i]]++] = head_[i];
    // Draw j of the edge goes to round (r + 1 + j) mod R.
    const size_t turns = draws_[k] / R, rest = draws_[k] % R;
    for (uint32_t q = 0, rr = next_round(R, r); q < R; ++q, rr = next_round(R, rr)) {
      uint32_t& nc = neg_cur_[size_t(rr) * n_vertices + head_[i]];
      slot_[k * R + rr] = nc;
      nc += uint32_t(turns + (q < rest ? 1 : 0));
    }
  }
  return total;
}

zorv_core::error::PrimResult<void> Schedule::draw_negatives(size_t e, size_t n_vertices, uint64_t seed,
                                                            std::span<EpochLists> out) {
  const uint32_t R = uint32_t(out.size());
  // Pass 3: every due edge's negatives from its own stream, edges in parallel
  // (the draws of one edge stay in order, so the lists do not depend on the
  // thread count).
  const FastMod mod(std::max<uint64_t>(n_vertices, 1));
  const uint64_t top = n_vertices > 1 ? UINT64_MAX - (UINT64_MAX % n_vertices) : 0;
  const std::vector<uint32_t>* rows = rows_.empty() ? nullptr : &rows_;
  auto draw = [&](size_t k) {
    const size_t i = due_[k];
    uint64_t s = negative_stream_state(seed, e, edge_[i]);
    for (size_t d = 0, rr = next_round(R, round_[k]), at = 0; d < draws_[k]; ++d, rr = next_round(R, uint32_t(rr))) {
      if (d > 0 && rr == next_round(R, round_[k])) ++at;  // the next turn round the rounds
      const uint32_t v = draw_with(s, n_vertices, top, mod);
      out[rr].neg_idx[slot_[k * R + rr] + at] = rows ? (*rows)[v] : v;
    }
  };
  // An edge draws a handful of negatives.
  return zorv_device::host_parallel::for_ranges_or_stop("umap_layout", due_.size(), 4096, 8, [&](size_t b, size_t end) {
    for (size_t k = b; k < end; ++k) draw(k);
  });
}

uint64_t item_cost(bool positive, size_t dim) { return 1 + 2 * uint64_t(dim) + (positive ? 2 : 1) * kPowLoops; }

bool over_budget(const EpochLists& lists, size_t n_owners, size_t dim, uint64_t budget) {
  const uint64_t cp = item_cost(true, dim), cn = item_cost(false, dim);
  for (size_t o = 0; o < n_owners; ++o)
    if (cp * (lists.pos_offsets[o + 1] - lists.pos_offsets[o]) + cn * (lists.neg_offsets[o + 1] - lists.neg_offsets[o]) >
        budget)
      return true;
  return false;
}

std::vector<EpochLists> split_by_budget(const EpochLists& lists, size_t n_owners, size_t dim, uint64_t budget) {
  const uint64_t cp = item_cost(true, dim), cn = item_cost(false, dim);
  // Launches each owner needs.
  size_t launches = 1;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> cuts(n_owners);  // per owner: (pos end, neg end) per launch
  const bool split = over_budget(lists, n_owners, dim, budget);
  if (!split) return {lists};
  for (size_t o = 0; o < n_owners; ++o) {
    uint32_t p = lists.pos_offsets[o], pe = lists.pos_offsets[o + 1];
    uint32_t q = lists.neg_offsets[o], qe = lists.neg_offsets[o + 1];
    auto& c = cuts[o];
    while (p < pe || q < qe || c.empty()) {
      uint64_t used = 0;
      while (p < pe && used + cp <= budget) used += cp, ++p;
      if (p == pe)
        while (q < qe && used + cn <= budget) used += cn, ++q;
      if (used == 0 && (p < pe || q < qe)) {  // one item over the budget (refused by run_epochs)
        if (p < pe) ++p;
        else ++q;
      }
      c.emplace_back(p, q);
      if (p == pe && q == qe) break;
    }
    launches = std::max(launches, c.size());
  }
  std::vector<EpochLists> out(launches);
  for (size_t l = 0; l < launches; ++l) {
    auto& L = out[l];
    L.pos_offsets.assign(n_owners + 1, 0);
    L.neg_offsets.assign(n_owners + 1, 0);
    for (size_t o = 0; o < n_owners; ++o) {
      const auto& c = cuts[o];
      uint32_t pb = 0, pe = 0, qb = 0, qe = 0;
      if (l < c.size()) {
        pb = l == 0 ? lists.pos_offsets[o] : c[l - 1].first;
        qb = l == 0 ? lists.neg_offsets[o] : c[l - 1].second;
        pe = c[l].first;
        qe = c[l].second;
      }
      for (uint32_t i = pb; i < pe; ++i) L.pos_tail.push_back(lists.pos_tail[i]);
      for (uint32_t i = qb; i < qe; ++i) L.neg_idx.push_back(lists.neg_idx[i]);
      L.pos_offsets[o + 1] = uint32_t(L.pos_tail.size());
      L.neg_offsets[o + 1] = uint32_t(L.neg_idx.size());
    }
  }
  return out;
}

template <class F>
AlgoResult<void> run_epochs(BufferPool& pool, std::vector<double>& embedding, size_t n_vertices, Schedule& schedule,
                            size_t n_epochs, uint64_t seed, const StepParams& sp) {
  if (n_epochs == 0 || n_vertices == 0) return {};
  const size_t dim = sp.dim;
  if (item_cost(true, dim) > zorv_device::capability::loop_budget())
    return std::unexpected(AlgoError(zorv_core::error::PrimError::GeometryOverflow(
        "umap_layout_step", item_cost(true, dim), zorv_device::capability::loop_budget())));
  if (n_vertices > UINT32_MAX || n_vertices * dim > UINT32_MAX)
    return std::unexpected(AlgoError(zorv_core::error::PrimError::ShapeMismatch("embedding", n_vertices, dim, UINT32_MAX)));
  Client& c = pool.client();
  // Device row rows[v] holds vertex v.
  const auto rows = schedule.order_by_load(n_vertices);
  std::vector<F> host(embedding.size());
  for (size_t v = 0; v < n_vertices; ++v)
    for (size_t q = 0; q < dim; ++q) host[size_t(rows[v]) * dim + q] = F(embedding[v * dim + q]);
  // `cur` holds the positions a round starts from, `nxt` receives the
  // positions it leaves; they swap after every round.
  auto a_raw = DeviceArray<F>::from_host(pool, host);
  if (!a_raw) return std::unexpected(AlgoError(a_raw.error()));
  zorv_device::device_array::ScopedArray<F> first(pool, std::move(*a_raw));
  auto b_raw = zorv_device::device_array::ScopedArray<F>::empty(pool, host.size());
  if (!b_raw) return std::unexpected(AlgoError(b_raw.error()));
  auto second = std::move(*b_raw);
  auto *cur = &first, *nxt = &second;
  const F a = F(sp.a), b = F(sp.b), gamma = F(sp.gamma);
  const auto geo = k::dims(uint32_t(n_vertices), sp.mode);
  ListBuffer pos_off, pos_tail, neg_off, neg_idx;
  std::vector<EpochLists> rounds(std::max<size_t>(1, sp.rounds));
  // One launch: where its four lists start in the epoch's uploads, and
  // whether it continues a round.
  struct Part {
    size_t po, pt, nt, no, ni, nn;
    bool resume;
  };
  std::vector<Part> parts;
  EpochLists all;
  const uint64_t budget = zorv_device::capability::loop_budget();
  auto append = [&all, &parts](const EpochLists& l, bool resume) {
    parts.push_back({all.pos_offsets.size(), all.pos_tail.size(), l.pos_tail.size(), all.neg_offsets.size(),
                     all.neg_idx.size(), l.neg_idx.size(), resume});
    all.pos_offsets.insert(all.pos_offsets.end(), l.pos_offsets.begin(), l.pos_offsets.end());
    all.pos_tail.insert(all.pos_tail.end(), l.pos_tail.begin(), l.pos_tail.end());
    all.neg_offsets.insert(all.neg_offsets.end(), l.neg_offsets.begin(), l.neg_offsets.end());
    all.neg_idx.insert(all.neg_idx.end(), l.neg_idx.begin(), l.neg_idx.end());
  };
  for (size_t e = 0; e < n_epochs; ++e) {
    // Epochs that launch nothing are steps too.
    ZORV_CHECK(zorv_device::interrupt::check("umap_layout"));
    ZORV_CHECK(schedule.epoch(e, n_vertices, seed, rounds));
    parts.clear();
    all.pos_offsets.clear(), all.pos_tail.clear(), all.neg_offsets.clear(), all.neg_idx.clear();
    for (const auto& l : rounds) {
      if (l.pos_tail.empty() && l.neg_idx.empty()) continue;  // a round with nothing to do
      if (!over_budget(l, n_vertices, dim, budget)) {
        append(l, false);
        continue;
      }
      bool resume = false;
      for (const auto& p : split_by_budget(l, n_vertices, dim, budget)) append(p, resume), resume = true;
    }
    if (parts.empty()) continue;
    const F alpha = F((1.0 - double(e) / double(n_epochs)) * sp.learning_rate);
    ZORV_TRY(auto bo, pos_off.put(c, all.pos_offsets));
    ZORV_TRY(auto bt, pos_tail.put(c, all.pos_tail));
    ZORV_TRY(auto no, neg_off.put(c, all.neg_offsets));
    ZORV_TRY(auto ni, neg_idx.put(c, all.neg_idx));
    // An empty list is bound as one element that no offset reaches.
    auto sub = [](Binding whole, size_t at, size_t len) {
      return len == 0 ? Binding{whole.buffer, 0, 1} : Binding{whole.buffer, at, len};
    };
    for (size_t p = 0; p < parts.size(); ++p) {
      const Part& q = parts[p];
      auto r = k::umap_layout_step::launch<F>(
          c, geo.count, geo.size, nxt->bind(), cur->bind(), sub(bo, q.po, n_vertices + 1), sub(bt, q.pt, q.nt),
          sub(no, q.no, n_vertices + 1), sub(ni, q.ni, q.nn), a, b, gamma, alpha, uint32_t(dim),
          uint32_t(n_vertices), uint32_t(n_vertices), 0, q.resume ? 1 : 0, sp.mode);
      if (!r) return std::unexpected(AlgoError(r.error()));
      if (p + 1 == parts.size() || !parts[p + 1].resume) std::swap(cur, nxt);
    }
    // Each epoch goes to the device as it is queued; the client's pace (the
    // batches and device time in flight) bounds how far the host runs ahead.
    c.flush();
  }
  ZORV_TRY(const auto out, cur->read("umap_layout"));
  for (size_t v = 0; v < n_vertices; ++v)
    for (size_t q = 0; q < dim; ++q) embedding[v * dim + q] = double(out[size_t(rows[v]) * dim + q]);
  return {};
}

template AlgoResult<void> run_epochs<float>(BufferPool&, std::vector<double>&, size_t, Schedule&, size_t, uint64_t,
                                            const StepParams&);
template AlgoResult<void> run_epochs<double>(BufferPool&, std::vector<double>&, size_t, Schedule&, size_t, uint64_t,
                                             const StepParams&);

}  // namespace zorv_algos::manifold::umap_layout
