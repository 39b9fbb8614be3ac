// The UMAP epoch loop shared by the fit and the transform of new points: the
// per-edge sampling schedule, the negative samples of every epoch and edge
// from their own SplitMix64 stream, the per-vertex lists packed into
// compressed rows, and the launches of the layout kernel with the embedding
// kept on the device from the first epoch to the last.
//
// An epoch runs as one or more rounds: every due edge and every negative
// sample falls into one round (a head's items go round the rounds in turn,
// from a round drawn from the stream of its first due edge), and each round is one step of the kernel over
// two device arrays, the positions the round starts from and the positions it
// leaves (the two swap for the next round). An owner moves its own row and
// reads every other row from the round's start, so a round's result is fixed
// by its start and its lists, whatever order the device runs the owners in.
// With two-sided edges (the fit) an edge pulls both of its ends in its round,
// each towards where the other started the round, as umap-learn's update
// moves both ends of an edge; the pull of one end then follows the other's
// earlier rounds, and rounds of few edges each come close to umap-learn's
// edge-after-edge updates.
//
// An owner whose lists would pass the device's per-invocation loop budget in
// one launch gets its round split into launches over consecutive ranges of
// its items (positive items first, then negative samples, in list order); the
// round's start stays as it was between them, so the split gives the bits of
// one launch. The index lists of all rounds of an epoch are uploaded
// together, into one device buffer each for the whole call, replaced by a
// larger one only when an epoch needs more.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "algos/error.hpp"
#include "device/device_array.hpp"
#include "device/pool.hpp"
#include "kernels/umap_layout.hpp"

namespace zorv_algos::manifold::umap_layout {

using zorv_algos::error::AlgoError;
using zorv_algos::error::AlgoResult;
using zorv_device::pool::BufferPool;

// Per-edge sampling periods: n_epochs / ((w / w_max) · n_epochs) for weights
// giving a positive count, else −1 (never sampled); all −1 when no weight is
// positive. A non-finite weight is the invalid-graph-input error.
AlgoResult<std::vector<double>> make_epochs_per_sample(std::span<const double> weights, size_t n_epochs);

// The negative sample stream of epoch e and edge i.
uint64_t negative_stream_state(uint64_t seed, size_t epoch, size_t edge);

// A vertex uniform over [0, n) from the stream (rejection of the top partial
// range); 0 without a draw when n is 1.
uint32_t draw_vertex(uint64_t& state, uint64_t n);

// The per-vertex lists of one epoch in compressed rows.
struct EpochLists {
  std::vector<uint32_t> pos_offsets, pos_tail, neg_offsets, neg_idx;
};

// A round of `rounds` drawn for edge i in epoch e from its own SplitMix64
// stream, uniform over the rounds (0 for a single round): the round where
// the items of i's head start in that epoch, when i is its first due edge.
uint32_t round_of(uint64_t seed, size_t epoch, size_t edge, uint32_t rounds);

// The schedule of a set of positive edges (head → tail) over the epochs.
// Lists come out numbered by device row: the identity until `order_by_load`
// lays the vertices out by their expected load.
class Schedule {
 public:
  // With `two_sided` a due edge is also listed for its tail, with its head as
  // the row to pull towards (after the tail's own edges, in edge order).
  Schedule(std::vector<uint32_t> heads, std::vector<uint32_t> tails, std::vector<double> epochs_per_sample,
           size_t negative_sample_rate, bool two_sided = false);
  // The lists of epoch e over `n_vertices` vertices, one per round (out.size()
  // rounds): a head's items, each due edge's pull and then each of its
  // negatives (drawn from all the vertices from the edge's own stream), dealt
  // to the rounds in turn; advances the schedule. Asked to stop while it
  // draws the negatives, Interrupted naming "umap_layout" (the lists are then
  // unfinished).
  zorv_core::error::PrimResult<void> epoch(size_t e, size_t n_vertices, uint64_t seed, std::span<EpochLists> out);
  zorv_core::error::PrimResult<void> epoch(size_t e, size_t n_vertices, uint64_t seed, EpochLists& out) {
    return epoch(e, n_vertices, seed, std::span<EpochLists>(&out, 1));
  }
  // Lays the vertices out by the items they are expected to own per epoch:
  // owners worked side by side in one vector carry similar loads, and every
  // workgroup a like share of the whole; returns the device row of every
  // vertex. The lists keep the order of descending load (ties by vertex).
  const std::vector<uint32_t>& order_by_load(size_t n_vertices);

 private:
  // Per edge, in the order the lists are built (by device row of the head,
  // then edge number): the edge number (its stream), head and tail rows.
  std::vector<uint32_t> edge_, head_, tail_;
  std::vector<double> eps_, eps_neg_, next_, next_neg_;
  std::vector<uint32_t> rows_;  // device row of each vertex (empty: the identity)
  bool two_sided_;
  // Per epoch: the due edges, their rounds, their negatives' count and, per
  // round, the first slot of their negatives there; per round and vertex, the
  // next free slots of its own edges' and its tail pulls' positive items and
  // of its negatives.
  std::vector<size_t> due_, draws_, slot_;
  std::vector<uint32_t> round_;
  std::vector<uint32_t> head_cur_, tail_cur_, neg_cur_;
  void reorder(const std::vector<size_t>& perm);
  // The passes of `epoch`: the due edges, their rounds and the lists' counts;
  // the offsets and every due edge's slots (returns the negatives' total);
  // the negatives drawn into their slots.
  void count_due(size_t e, size_t n_vertices, uint64_t seed, std::span<EpochLists> out);
  size_t place_slots(size_t n_vertices, std::span<EpochLists> out);
  zorv_core::error::PrimResult<void> draw_negatives(size_t e, size_t n_vertices, uint64_t seed,
                                                    std::span<EpochLists> out);
};

struct StepParams {
  double a, b, gamma, learning_rate;
  size_t dim;
  size_t rounds = 1;  // rounds per epoch
  zorv_kernels::umap_layout::OwnerMode mode = zorv_kernels::umap_layout::kDefaultMode;
};

// Loop iterations one owner item costs in the kernel, for the split.
uint64_t item_cost(bool positive, size_t dim);

// Whether some owner's items pass `budget` loop iterations.
bool over_budget(const EpochLists& lists, size_t n_owners, size_t dim, uint64_t budget);

// Cuts one round's lists into launches of at most `budget` loop iterations
// per owner, each owner's items in order. One element when nothing needs a
// split.
std::vector<EpochLists> split_by_budget(const EpochLists& lists, size_t n_owners, size_t dim, uint64_t budget);

// Runs epochs 0 … n_epochs − 1 on `embedding` (n_vertices × dim, f64, updated
// in place; every owner row that has no edges or samples keeps its values).
// The same embedding, schedule and seed give the same bits on every run.
template <class F>
AlgoResult<void> run_epochs(BufferPool& pool, std::vector<double>& embedding, size_t n_vertices, Schedule& schedule,
                            size_t n_epochs, uint64_t seed, const StepParams& sp);

}  // namespace zorv_algos::manifold::umap_layout
