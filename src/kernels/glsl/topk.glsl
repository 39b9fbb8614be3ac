// Per-row k-smallest selection.
//
// Every kernel here selects, for each row r of a rows x cols row-major matrix,
// the k first (value, column) pairs of the row in selection order and writes
// them to out_val / out_idx at r * k ... r * k + k - 1.
//
// Selection order (topk_precedes): ascending value; -0 and +0 are equal;
// equal values by ascending column. NaN sorts after every number, +inf
// included, and NaNs among themselves by ascending column. The order is thus a
// strict total order on the pairs of a row (columns are distinct): a NaN can
// never displace a smaller number, every pass of the multi-pass kernels always
// has a next pair, and a row with m NaNs returns its numbers first and then its
// NaNs by column.
//
// Rows are workgroups of a grid that may be folded over x and y: the row is
// gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x, and workgroups at
// or past `rows` do nothing (the test is uniform over the workgroup, so the
// barriers inside stay in uniform control flow). All offsets are u32; the
// driver refuses shapes whose offsets do not fit.
//
// The multi-pass kernels (select_k, select_k_shared) take the passes
// [pass_begin, pass_end) and the columns [col_begin, col_end) of each row, so
// that the driver can split the serial work of an invocation into launches that
// each stay inside the device's loop budget. Between launches the state lives
// in the outputs: slot t - 1 holds the previous pass's pair, and slot t, while
// pass t is part-way through the row, holds the best pair found so far, or the
// previous pair itself when none has been found yet (an eligible pair never
// has the previous pair's column, so the two cannot be confused).

#include "pair_order.glsl"

uint topk_row() { return gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x; }

// ---------------------------------------------------------------------------
// One-pass selection (k <= 32): every thread keeps a sorted private list of the
// k first pairs among its columns t, t + p, ..., then the workgroup merges the
// lists in k steps, each a tree reduction of the threads' list heads.
// The indexed variant selects among candidate pairs (value, carried index):
// the order uses the candidate's column, and out_idx receives the carried index.
#if defined(KERNEL_select_k_onepass) || defined(KERNEL_select_k_onepass_indexed)
#ifdef KERNEL_select_k_onepass_indexed
#define TK_VAL(i) AT(cand_val, i)
#define TK_OUT_IDX(base, col) AT(cand_idx, (base) + (col))
#else
#define TK_VAL(i) AT(dist, i)
#define TK_OUT_IDX(base, col) (col)
#endif

shared F tk_val[256];
shared uint tk_idx[256];
shared uint tk_found[256];

void main() {
  uint r = topk_row();
  if (r < S(rows)) {
    uint cols = S(cols);
    uint k = S(k);
    uint t = gl_LocalInvocationID.x;
    uint p = gl_WorkGroupSize.x;
    uint base = r * cols;
    uint out_base = r * k;

    F list_val[32];
    uint list_idx[32];
    uint count = 0u;
    F last_val = TK_VAL(base);
    uint last_idx = 0u;

    for (uint i = t; i < cols; i += p) {
      F v = TK_VAL(base + i);
      if (count < k || topk_precedes(v, i, last_val, last_idx)) {
        // Carry and swap: the carried pair moves down the list past every
        // entry that precedes it; what is carried out at the end is the
        // largest, appended while the list has room and dropped otherwise.
        F cv = v;
        uint ci = i;
        for (uint j = 0u; j < count; ++j) {
          if (topk_precedes(cv, ci, list_val[j], list_idx[j])) {
            F ev = list_val[j];
            uint ei = list_idx[j];
            list_val[j] = cv;
            list_idx[j] = ci;
            cv = ev;
            ci = ei;
          }
        }
        if (count < k) {
          list_val[count] = cv;
          list_idx[count] = ci;
          count += 1u;
        }
        last_val = list_val[count - 1u];
        last_idx = list_idx[count - 1u];
      }
    }

    uint head = 0u;
    for (uint q = 0u; q < k; ++q) {
      bool has = head < count;
      tk_val[t] = has ? list_val[head] : last_val;
      tk_idx[t] = has ? list_idx[head] : 0u;
      tk_found[t] = has ? 1u : 0u;
      barrier();
      for (uint s = p >> 1; s > 0u; s >>= 1) {
        if (t < s && tk_found[t + s] == 1u) {
          F pv = tk_val[t + s];
          uint pi = tk_idx[t + s];
          if (tk_found[t] == 0u || topk_precedes(pv, pi, tk_val[t], tk_idx[t])) {
            tk_val[t] = pv;
            tk_idx[t] = pi;
            tk_found[t] = 1u;
          }
        }
        barrier();
      }
      F bv = tk_val[0];
      uint bi = tk_idx[0];
      if (t == 0u) {
        STORE(out_val, out_base + q, bv);
        STORE(out_idx, out_base + q, TK_OUT_IDX(base, bi));
      }
      // The winner's column belongs to exactly one thread's list; matching by
      // column alone (not by value) also advances past a NaN winner.
      if (has && list_idx[head] == bi) head += 1u;
      barrier();
    }
  }
}
#endif

// ---------------------------------------------------------------------------
// Serial selection: one thread per row, one pass over the row per selected
// pair; each pass takes the first pair that comes strictly after the pair of
// the pass before.
#ifdef KERNEL_select_k
void main() {
  uint r = topk_row();
  if (r >= S(rows) || gl_LocalInvocationID.x != 0u) return;
  uint cols = S(cols);
  uint k = S(k);
  uint base = r * cols;
  uint out_base = r * k;
  uint c0 = S(col_begin);
  uint c1 = S(col_end);

  F pv = F(0);
  uint pi = 0u;
  if (S(pass_begin) > 0u) {
    pv = AT(out_val, out_base + S(pass_begin) - 1u);
    pi = AT(out_idx, out_base + S(pass_begin) - 1u);
  }
  for (uint t = S(pass_begin); t < S(pass_end); ++t) {
    F cv = pv;
    uint ci = pi;
    bool has = false;
    if (c0 > 0u) {
      cv = AT(out_val, out_base + t);
      ci = AT(out_idx, out_base + t);
      has = t == 0u || ci != pi;
    }
    for (uint j = c0; j < c1; ++j) {
      F v = AT(dist, base + j);
      bool eligible = t == 0u || topk_precedes(pv, pi, v, j);
      if (eligible && (!has || topk_precedes(v, j, cv, ci))) {
        cv = v;
        ci = j;
        has = true;
      }
    }
    if (!has) {
      cv = pv;
      ci = pi;
    }
    AT(out_val, out_base + t) = cv;
    AT(out_idx, out_base + t) = ci;
    pv = cv;
    pi = ci;
  }
}
#endif

// ---------------------------------------------------------------------------
// Shared-memory multi-pass selection: one workgroup per row, one pass per
// selected pair; in a pass every thread finds its first eligible pair among
// columns col_begin + t, + p, ..., and a tree reduction picks the workgroup's.
// Per-thread state does not grow with k.
#ifdef KERNEL_select_k_shared
shared F ks_val[256];
shared uint ks_idx[256];
shared uint ks_found[256];

void main() {
  uint r = topk_row();
  if (r < S(rows)) {
    uint cols = S(cols);
    uint k = S(k);
    uint t = gl_LocalInvocationID.x;
    uint p = gl_WorkGroupSize.x;
    uint base = r * cols;
    uint out_base = r * k;
    uint c0 = S(col_begin);
    uint c1 = S(col_end);

    // Written by an earlier launch; nothing in this launch writes that slot.
    F pv = F(0);
    uint pi = 0u;
    if (S(pass_begin) > 0u) {
      pv = AT(out_val, out_base + S(pass_begin) - 1u);
      pi = AT(out_idx, out_base + S(pass_begin) - 1u);
    }
    for (uint pass = S(pass_begin); pass < S(pass_end); ++pass) {
      F bv = F(0);
      uint bi = 0u;
      uint h = 0u;
      for (uint j = c0 + t; j < c1; j += p) {
        F v = AT(dist, base + j);
        bool eligible = pass == 0u || topk_precedes(pv, pi, v, j);
        if (eligible && (h == 0u || topk_precedes(v, j, bv, bi))) {
          bv = v;
          bi = j;
          h = 1u;
        }
      }
      ks_val[t] = bv;
      ks_idx[t] = bi;
      ks_found[t] = h;
      barrier();
      for (uint s = p >> 1; s > 0u; s >>= 1) {
        if (t < s && ks_found[t + s] == 1u) {
          F ov = ks_val[t + s];
          uint oi = ks_idx[t + s];
          if (ks_found[t] == 0u || topk_precedes(ov, oi, ks_val[t], ks_idx[t])) {
            ks_val[t] = ov;
            ks_idx[t] = oi;
            ks_found[t] = 1u;
          }
        }
        barrier();
      }
      if (t == 0u) {
        F wv = ks_val[0];
        uint wi = ks_idx[0];
        bool found = ks_found[0] == 1u;
        if (c0 > 0u) {
          // The best pair of the columns before c0, left by the launch before.
          F cv = AT(out_val, out_base + pass);
          uint ci = AT(out_idx, out_base + pass);
          bool carried = pass == 0u || ci != pi;
          if (carried && (!found || topk_precedes(cv, ci, wv, wi))) {
            wv = cv;
            wi = ci;
            found = true;
          }
        }
        if (!found) {
          wv = pv;
          wi = pi;
        }
        AT(out_val, out_base + pass) = wv;
        AT(out_idx, out_base + pass) = wi;
        ks_val[0] = wv;
        ks_idx[0] = wi;
      }
      barrier();
      pv = ks_val[0];
      pi = ks_idx[0];
      barrier();
    }
  }
}
#endif

// ---------------------------------------------------------------------------
// Row-strip selection for CPU devices (k <= KMAX <= 32, KMAX a compile-time
// option): one invocation per (row, strip), no shared memory and no barriers.
// Invocation g (over a folded 1-D grid) takes row g % rows and strip
// g / rows, the columns [strip * strip_len, min((strip + 1) * strip_len, cols))
// of its row, and keeps a sorted list of the k first pairs it has seen, in
// registers (every loop over the list is unrolled).
//
// A CPU device runs the invocations of a workgroup in lock-step groups and
// executes both sides of every branch that any of them takes, so inserting
// into the list for every column would cost the whole insertion every
// column. Instead the columns go in blocks of 32: a first sweep only marks,
// in a 32-bit mask, the columns that precede the list's last pair as it
// stood at the start of the block (all of them while the list is short of
// k); a loop then offers the marked columns, in ascending order, to the list,
// which checks them against its current last pair. The loop runs as often
// as the most marked columns of any invocation of the group, so after the
// first blocks, where the list fills, it costs about one insertion per block.
// One invocation's loop iterations are at most ceil(len / 32) + len for a
// strip of len columns (every column marked).
//
// With one strip the list is the row's result; with several, each strip
// writes its k pairs (column indices of the whole row) at
// (row * strips + strip) * k, padded past the strip's length by
// (NaN, 0xffffffff), which comes after every real pair, and
// select_k_rows_merge selects among them by (value, carried index).
//   select_k_rows       the values of a rows x cols matrix `dist`
//   select_k_rows_norm  the norm-form squared distances of a product `xy`:
//                       max(xnorm[row] + ynorm[col] - 2 xy[row, col], 0),
//                       formed with the same operations as dist_combine_clamp
//   select_k_rows_merge candidate pairs (cand_val, cand_idx), rows x cols,
//                       ordered by (value, carried index)
#if defined(KERNEL_select_k_rows) || defined(KERNEL_select_k_rows_norm) || defined(KERNEL_select_k_rows_merge)
#if ZORV_F64
F rows_pad_val() { return packDouble2x32(uvec2(0u, 0x7ff80000u)); }
#else
F rows_pad_val() { return uintBitsToFloat(0x7fc00000u); }
#endif

// The pair at column j of the invocation's row (base = row * cols).
#if defined(KERNEL_select_k_rows_norm)
#define ROWS_VAL(j) rows_norm(xn, AT(ynorm, j), AT(xy, base + (j)))
#define ROWS_IDX(j) (j)
F rows_norm(F xn, F yn, F p) {
  precise F s = xn + yn;
  precise F t = F(2) * p;
  precise F v = s - t;
  if (v < F(0)) v = F(0);
  return v;
}
#elif defined(KERNEL_select_k_rows_merge)
#define ROWS_VAL(j) AT(cand_val, base + (j))
#define ROWS_IDX(j) AT(cand_idx, base + (j))
#else
#define ROWS_VAL(j) AT(dist, base + (j))
#define ROWS_IDX(j) (j)
#endif

#if defined(KERNEL_select_k_rows_merge)
#define ROWS_MARK(j) topk_precedes(ROWS_VAL(j), ROWS_IDX(j), last_v, last_i)
#else
// A strip's columns come in ascending order, so every listed pair has a lower
// column than j and an equal value never precedes: (v, j) precedes the last
// pair exactly when v < last_v, or last_v is NaN and v is not.
#define ROWS_MARK(j) rows_before_last(ROWS_VAL(j), last_v, last_nan)
bool rows_before_last(F v, F last_v, bool last_nan) { return v < last_v || (last_nan && !isnan(v)); }
#endif

// Offers a pair to the sorted list of n <= k entries.
TOPK_DEFINE_LIST_OFFER(rows_offer, KMAX)

void main() {
  uint g = (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x) * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
  uint rows = S(rows);
  uint strips = S(strips);
  uint strip_len = S(strip_len);
  if (rows == 0u || g / rows >= strips) return;
  uint row = g % rows;
  uint strip = g / rows;
  uint cols = S(cols);
  uint k = S(k);
  uint c0 = strip * strip_len;
  uint c1 = cols - c0 > strip_len ? c0 + strip_len : cols;
  uint base = row * cols;

  F lv[KMAX];
  uint li[KMAX];
  uint n = 0u;
  F last_v = F(0);
  uint last_i = 0u;
#ifdef KERNEL_select_k_rows_norm
  F xn = AT(xnorm, row);
#endif
  for (uint j0 = c0; j0 < c1; j0 += 32u) {
    uint marks = 0u;
    bool open = n < k;
    bool last_nan = isnan(last_v);
    [[unroll]] for (uint c = 0u; c < 32u; ++c) {
      uint j = min(j0 + c, c1 - 1u);
      bool mark = j0 + c < c1 && (open || ROWS_MARK(j));
      marks |= mark ? (1u << c) : 0u;
    }
    while (marks != 0u) {
      uint j = j0 + uint(findLSB(marks));
      marks &= marks - 1u;
      rows_offer(ROWS_VAL(j), ROWS_IDX(j), k, lv, li, n, last_v, last_i);
    }
  }

  uint out_base = (row * strips + strip) * k;
  [[unroll]] for (uint q = 0u; q < KMAX; ++q) {
    if (q < k) {
      bool has = q < n;
      AT(out_val, out_base + q) = has ? lv[q] : rows_pad_val();
      AT(out_idx, out_base + q) = has ? li[q] : 0xffffffffu;
    }
  }
}
#endif
