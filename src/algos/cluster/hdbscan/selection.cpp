/*
 * Turns a condensed tree into flat cluster labels and membership probabilities. tree_to_labels
 * condenses the hierarchy and computes stabilities; get_clusters then extracts the
 * cluster-to-cluster rows, marks the chosen labels in a Selection by excess of mass or by leaves,
 * and reads labels and memberships off the full tree. Points and clusters share one label space:
 * the smallest parent is taken as the root, and labels below it are points. A child cluster must
 * have a larger label than its parent, because excess of mass visits candidates in descending
 * order to reach children first.
 */
#include "algos/cluster/hdbscan/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "core/error.hpp"

namespace zorv_algos::cluster::hdbscan {

using zorv_core::error::panic;

namespace {

// A row for a single point has child_size 1, so the rows kept link cluster to cluster. The result
// is empty when the root never splits.
std::vector<CondensedNode> cluster_rows(std::span<const CondensedNode> tree) {
  std::vector<CondensedNode> out;
  for (const auto& r : tree)
    if (r.child_size > 1) out.push_back(r);
  return out;
}

// No rows give SIZE_MAX, which is why Kids and both selection methods test for empty rows before
// they use the result as a label.
size_t smallest_parent(std::span<const CondensedNode> rows) {
  size_t s = SIZE_MAX;
  for (const auto& r : rows) s = std::min(s, r.parent);
  return s;
}

// The first cluster-tree row whose child is `label`.
const CondensedNode* incoming(std::span<const CondensedNode> cluster_tree, size_t label) {
  for (const auto& r : cluster_tree)
    if (r.child == label) return &r;
  // The root is no row's child, so looking it up ends here.
  return nullptr;
}

// Union-find by rank over the condensed labels.
struct RankedSets {
  std::vector<size_t> parent, rank;
  explicit RankedSets(size_t size) : parent(size), rank(size, 0) {
    for (size_t i = 0; i < size; ++i) parent[i] = i;
  }
  size_t find(size_t x) { return find_root(parent, x); }
  void unite(size_t x, size_t y) {
    const size_t a = find(x), b = find(y);
    if (a == b) return;
    if (rank[a] < rank[b]) {
      parent[a] = b;
    } else {
      // On equal ranks the first argument's root wins. label_points passes the parent first, so a
      // parent that takes in a still single child remains the root of the set, and a selected
      // cluster's set is found under its own label.
      parent[b] = a;
      if (rank[a] == rank[b]) rank[a]++;
    }
  }
};

// The children of every cluster label in the cluster tree, in row order.
struct Kids {
  size_t base = 0;
  std::vector<std::vector<size_t>> of;
  explicit Kids(std::span<const CondensedNode> ctree) {
    if (ctree.empty()) return;
    base = smallest_parent(ctree);
    size_t top = base;
    for (const auto& r : ctree) top = std::max({top, r.parent, r.child});
    // Sized up to the largest child too, so a leaf has an empty list of its own. Rows 6-7, 6-8 and
    // 7-9 give base 6 and four lists: {7, 8}, {9}, {} and {}.
    of.resize(top - base + 1);
    for (const auto& r : ctree) of[r.parent - base].push_back(r.child);
  }
  std::span<const size_t> operator()(size_t label) const {
    if (label < base || label - base >= of.size()) return {};
    return of[label - base];
  }
  // `root` and its descendants (the order is not used by the callers).
  std::vector<size_t> subtree(size_t root) const {
    std::vector<size_t> out{root};
    // Indexed because out grows inside the loop, which may move its storage.
    for (size_t i = 0; i < out.size(); ++i)
      for (size_t c : (*this)(out[i])) out.push_back(c);
    return out;
  }
};

}  // namespace

std::vector<size_t> bfs_from_cluster_tree(std::span<const CondensedNode> cluster_tree, size_t bfs_root) {
  std::vector<size_t> result, level{bfs_root}, next;
  while (!level.empty()) {
    result.insert(result.end(), level.begin(), level.end());
    next.clear();
    // One pass over the rows per level, so a level's children come out in row order, not grouped
    // by parent.
    for (const auto& r : cluster_tree)
      if (std::find(level.begin(), level.end(), r.parent) != level.end()) next.push_back(r.child);
    level.swap(next);
  }
  return result;
}

std::set<size_t> epsilon_search(const std::set<size_t>& clusters, std::span<const CondensedNode> cluster_tree,
                                double epsilon, bool single_cluster_allowed) {
  const size_t root = smallest_parent(cluster_tree);
  const Kids kids(cluster_tree);
  std::set<size_t> selected, processed;
  for (size_t x : clusters) {
    const CondensedNode* in = incoming(cluster_tree, x);
    if (!in) panic("leaf must have an incoming edge");
    // 1 / lambda is the distance at which x split from its parent. A split at epsilon or farther
    // stands; a closer one sends x up the tree to be merged.
    if (!(epsilon > 1.0 / in->lambda)) {
      selected.insert(x);
      continue;
    }
    if (processed.count(x)) continue;
    size_t current = x, answer = x;
    for (;;) {
      const CondensedNode* up = incoming(cluster_tree, current);
      if (!up) panic("leaf must have a parent edge in the cluster tree");
      const size_t parent = up->parent;
      if (parent == root) {
        // Every split on the way up was closer than epsilon. Without permission to select the
        // root, the climb stops at the root's child.
        answer = single_cluster_allowed ? root : current;
        break;
      }
      const CondensedNode* pin = incoming(cluster_tree, parent);
      if (!pin) panic("parent must have an incoming edge");
      // The first ancestor that split off beyond epsilon is the answer. With epsilon = 0.5, a
      // cluster at lambda 4 (distance 0.25) climbs, and a parent at lambda 1 (distance 1) is
      // taken.
      if (1.0 / pin->lambda > epsilon) {
        answer = parent;
        break;
      }
      current = parent;
    }
    selected.insert(answer);
    // Marking the answer's descendants stops later clusters below it from repeating the climb.
    for (size_t l : kids.subtree(answer))
      if (l != answer) processed.insert(l);
  }
  return selected;
}

namespace {

// The selection in progress: whether each candidate label is selected, and
// the candidates largest first (the root only when it may be selected).
struct Selection {
  std::vector<size_t> nodes;
  std::map<size_t, bool> is_cluster;
};

// Every stability key is a candidate, selected at first.
Selection candidates(const Stability& stability, const SelectionOptions& opt) {
  Selection sel;
  for (size_t i = stability.values.size(); i-- > 0;) sel.nodes.push_back(stability.root + i);
  // The root has the smallest label and so comes last: root 10 with three values gives 12, 11, 10,
  // and the pop removes 10.
  if (!opt.single_cluster_allowed && !sel.nodes.empty()) sel.nodes.pop_back();
  for (size_t l : sel.nodes) sel.is_cluster[l] = true;
  return sel;
}

void set_selection(Selection& sel, const std::set<size_t>& chosen) {
  // Only existing candidates are flagged; a chosen label that is not a candidate is not added.
  for (auto& [l, flag] : sel.is_cluster) flag = chosen.count(l) != 0;
}

// Excess of mass: from the leaves up, a cluster stays selected (and its
// descendants not) while its stability is at least its subtree's and its
// size within the limit; then the epsilon merge.
void select_excess_of_mass(Selection& sel, std::span<const CondensedNode> ctree, const Kids& kids,
                           const Stability& stability, const SelectionOptions& opt, size_t tree_root, size_t n,
                           bool eps_merge) {
  std::map<size_t, size_t> sizes;
  for (const auto& r : ctree) sizes[r.child] = r.child_size;
  if (opt.single_cluster_allowed && !sel.nodes.empty()) {
    size_t s = 0;
    for (const auto& r : ctree)
      if (r.parent == tree_root) s += r.child_size;
    // The root has no incoming row to give its size, so it is summed from its child clusters;
    // points that leave the root directly are not counted.
    sizes[tree_root] = s;
  }
  Stability work = stability;
  // No cluster holds more than n points, so n + 1 switches the size test off.
  const size_t limit = opt.max_cluster_size == 0 ? n + 1 : opt.max_cluster_size;
  for (size_t node : sel.nodes) {
    double subtree = -0.0;
    for (size_t c : kids(node)) subtree += work.at(c);
    const size_t size = sizes.count(node) ? sizes[node] : 0;
    // A tie keeps the parent. Stability 3 over children 1 and 1.5 (sum 2.5) keeps it; over 2 and
    // 1.5 (sum 3.5) it is dropped, and 3.5 is what its own parent compares against.
    if (size > limit || subtree > work.at(node)) {
      sel.is_cluster[node] = false;
      work.at(node) = subtree;
    } else {
      for (size_t l : kids.subtree(node))
        if (l != node) sel.is_cluster[l] = false;
    }
  }
  if (eps_merge && !ctree.empty()) {
    std::set<size_t> chosen;
    for (auto& [l, flag] : sel.is_cluster)
      if (flag) chosen.insert(l);
    const size_t root = smallest_parent(ctree);
    std::set<size_t> merged;
    // The root must not reach epsilon_search, which panics on a cluster without an incoming row. A
    // selected root is alone here, since selecting it cleared all its descendants.
    if (chosen.size() == 1 && *chosen.begin() == root) {
      if (opt.single_cluster_allowed) merged = {root};
    } else {
      merged = epsilon_search(chosen, ctree, opt.cluster_selection_epsilon, opt.single_cluster_allowed);
    }
    set_selection(sel, merged);
  }
}

// Leaves: the cluster tree's leaves (after the epsilon merge), or the root
// alone when it has none.
void select_leaves(Selection& sel, std::span<const CondensedNode> ctree, const Kids& kids,
                   const SelectionOptions& opt, size_t tree_root, bool eps_merge) {
  std::set<size_t> leaves;
  if (!ctree.empty()) {
    std::vector<size_t> stack{smallest_parent(ctree)};
    while (!stack.empty()) {
      const size_t node = stack.back();
      stack.pop_back();
      const auto below = kids(node);
      if (below.empty()) leaves.insert(node);
      for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
    }
  }
  if (leaves.empty()) {
    for (auto& [l, flag] : sel.is_cluster) flag = false;
    // This adds the root even when candidates left it out.
    sel.is_cluster[tree_root] = true;
  } else {
    set_selection(sel, eps_merge ? epsilon_search(leaves, ctree, opt.cluster_selection_epsilon,
                                                  opt.single_cluster_allowed)
                                 : leaves);
  }
}

// The points' labels: the number of the selected cluster each point's
// union root is (noise at the tree's root, except in a single selected root
// cluster the points that join it late enough), and the selected labels in
// order.
std::pair<std::vector<int64_t>, std::vector<size_t>> label_points(std::span<const CondensedNode> tree,
                                                                  const Selection& sel, const SelectionOptions& opt,
                                                                  size_t tree_root, size_t n, bool eps_merge) {
  std::vector<size_t> selected;
  for (auto& [l, flag] : sel.is_cluster)
    if (flag) selected.push_back(l);
  std::map<size_t, int64_t> number;
  // The map iterates in ascending order, so numbers follow the labels: selected 11 and 14 become 0
  // and 1.
  for (size_t q = 0; q < selected.size(); ++q) number[selected[q]] = int64_t(q);

  size_t largest = 0;
  for (const auto& r : tree) largest = std::max({largest, r.parent, r.child});
  RankedSets sets(largest + 1);
  // Selected clusters are not joined to their parents, which cuts the tree there. What lies below
  // a selected cluster gathers under it, and the rest gathers under the tree's root.
  for (const auto& r : tree)
    if (!number.count(r.child)) sets.unite(r.parent, r.child);
  const bool single = opt.single_cluster_allowed && selected.size() == 1;
  double root_max = -std::numeric_limits<double>::infinity();
  for (const auto& r : tree)
    if (r.parent == tree_root && r.lambda > root_max) root_max = r.lambda;
  std::vector<double> point_lambda(n, -1.0);
  std::vector<char> seen(n, 0);
  for (const auto& r : tree)
    if (r.child < n && !seen[r.child]) {
      seen[r.child] = 1;
      point_lambda[r.child] = r.lambda;
    }
  std::vector<int64_t> labels(n, -1);
  for (size_t i = 0; i < n; ++i) {
    const size_t r = sets.find(i);
    if (r != tree_root) {
      auto it = number.find(r);
      if (it == number.end()) panic("a non-root union root must be a selected cluster");
      labels[i] = it->second;
    } else if (single && selected[0] == tree_root) {
      const double lambda = point_lambda[i];
      // With the epsilon merge a point belongs if it left at a distance of at most epsilon: 0.5
      // asks for lambda >= 2. Otherwise it must last as long as the root's largest lambda.
      const bool in = eps_merge ? lambda >= 1.0 / opt.cluster_selection_epsilon : lambda >= root_max;
      labels[i] = in ? number[tree_root] : -1;
    }
  }
  return {std::move(labels), std::move(selected)};
}

// Each labelled point's membership: its lambda against its cluster's
// largest, 1 where that is 0 or the lambda is not finite; 0 for noise.
std::vector<double> memberships(std::span<const CondensedNode> tree, const std::vector<int64_t>& labels,
                                const std::vector<size_t>& selected, size_t tree_root, size_t n) {
  std::vector<double> prob(n, 0.0);
  const std::vector<double> deaths = max_lambdas(tree);
  for (const auto& r : tree) {
    if (r.child >= tree_root) continue;
    const int64_t label = labels[r.child];
    if (label < 0) continue;
    // The label is a position in selected, which gives back the tree label that deaths is indexed
    // by.
    const double m = deaths.at(selected.at(size_t(label)));
    const double lambda = r.lambda;
    // The cap holds a point that outlasts m at 1: with m = 2, lambda 1.5 gives 0.75 and lambda 3
    // gives 1.
    prob[r.child] = (m == 0.0 || !std::isfinite(lambda)) ? 1.0 : std::min(lambda, m) / m;
  }
  return prob;
}

}  // namespace

std::pair<std::vector<int64_t>, std::vector<double>> get_clusters(std::span<const CondensedNode> tree,
                                                                  const Stability& stability,
                                                                  const SelectionOptions& opt, size_t n) {
  const std::vector<CondensedNode> ctree = cluster_rows(tree);
  const Kids kids(ctree);
  // Taken from the full tree, which must not be empty, because ctree has no rows when the root
  // never splits.
  const size_t tree_root = smallest_parent(tree);
  const bool eps_merge = opt.cluster_selection_epsilon != 0.0;
  Selection sel = candidates(stability, opt);
  // Any method other than 0 selects leaves.
  if (opt.method == 0) select_excess_of_mass(sel, ctree, kids, stability, opt, tree_root, n, eps_merge);
  else select_leaves(sel, ctree, kids, opt, tree_root, eps_merge);
  auto [labels, selected] = label_points(tree, sel, opt, tree_root, n, eps_merge);
  std::vector<double> prob = memberships(tree, labels, selected, tree_root, n);
  return {std::move(labels), std::move(prob)};
}

std::pair<std::vector<int32_t>, std::vector<double>> tree_to_labels(std::span<const SingleLinkageRow> hierarchy,
                                                                    size_t n, size_t min_cluster_size,
                                                                    const SelectionOptions& opt) {
  const std::vector<CondensedNode> tree = condense_tree(hierarchy, min_cluster_size);
  // With nothing condensed there is no root to select from, so every point is noise with
  // probability 0.
  if (tree.empty()) return {std::vector<int32_t>(n, -1), std::vector<double>(n, 0.0)};
  const Stability stability = compute_stability(tree);
  auto [labels64, prob] = get_clusters(tree, stability, opt, n);
  std::vector<int32_t> labels(n);
  for (size_t i = 0; i < n; ++i) labels[i] = int32_t(labels64[i]);
  return {std::move(labels), std::move(prob)};
}

}  // namespace zorv_algos::cluster::hdbscan
