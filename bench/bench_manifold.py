"""TSNE and UMAP beside scikit-learn's exact t-SNE and umap-learn, on the same
data in the same run. One line per figure:

    BENCH name=manifold.TSNE.fit.<dtype> zorv=<s> ref=<s> unit=s ref_name=sklearn.manifold.TSNE
    BENCH name=manifold.TSNE.kl zorv=<divergence> ref=<divergence> unit=nats ref_name=sklearn.manifold.TSNE
    BENCH name=manifold.UMAP.fit.f32 zorv=<s> ref=<s> unit=s ref_name=umap.UMAP
    BENCH name=manifold.UMAP.transform.f32 zorv=<s> ref=<s> unit=s ref_name=umap.UMAP
    BENCH name=manifold.UMAP.trust.<what> zorv=<t> ref=<t> unit=trustworthiness ref_name=umap.UMAP

t-SNE: defaults (exact, perplexity 30, 1000 iterations, PCA start) on 2,000 x 64
rows (the digits and jittered copies). UMAP: defaults (init "random" for both,
since the spectral start covers at most 64 rows here) on 10,000 x 64 blobs,
then a transform of 2,000 new rows; umap-learn on all cores. Every tool is
warmed first by a fit and transform of the same shape with a short layout
(umap-learn compiles at its first fit and transform, and its approximate
neighbour search only beyond 4,096 rows). Each figure is one wall-clock run
of the whole Python call.
Trustworthiness (10 neighbours, sklearn.manifold.trustworthiness) of the
blobs' fit on 2,000 of its rows, of the 2,000 transformed rows, and of a fit of
the whole digits set, with the same settings.

Usage: python bench/bench_manifold.py [--bin ignored]
"""

import argparse
import time
import warnings

import numpy as np
import pyarrow as pa
from sklearn.datasets import load_digits, make_blobs
from sklearn.manifold import TSNE as SkTSNE
from sklearn.manifold import trustworthiness

from zorv import _zorv as z


def seconds(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def arrow(x, dtype):
    return pa.array(np.ascontiguousarray(x, dtype=dtype).ravel())


def tsne_figures():
    digits = load_digits().data
    rng = np.random.default_rng(11)
    n = 2000
    extra = digits[rng.integers(0, len(digits), n - len(digits))] + rng.normal(0.0, 0.5, (n - len(digits), 64))
    x = np.vstack([digits, extra])
    # Warm-up: compile every kernel of both widths, and scikit-learn's paths.
    for dt in (np.float32, np.float64):
        z.TSNE(perplexity=5.0, max_iter=260).fit(arrow(x[:300], dt), 300, 64)
    SkTSNE(method="exact", perplexity=5.0, max_iter=260).fit(x[:100])
    ref_s, sk = seconds(lambda: SkTSNE(method="exact", init="pca", learning_rate="auto").fit(x))
    kl = {}
    for tag, dt in (("f32", np.float32), ("f64", np.float64)):
        t = z.TSNE()
        s, _ = seconds(lambda: t.fit(arrow(x, dt), n, 64))
        kl[tag] = t.kl_divergence_()
        print(f"BENCH name=manifold.TSNE.fit.{tag} zorv={s:.3f} ref={ref_s:.3f} unit=s "
              f"ref_name=sklearn.manifold.TSNE", flush=True)
    print(f"BENCH name=manifold.TSNE.kl zorv={kl['f32']:.4f} ref={sk.kl_divergence_:.4f} unit=nats "
          f"ref_name=sklearn.manifold.TSNE (f64: {kl['f64']:.4f})", flush=True)


def umap_figures():
    import umap

    x, _ = make_blobs(n_samples=12_000, n_features=64, centers=10, cluster_std=2.0, random_state=5)
    train, new = x[:10_000], x[10_000:]
    # Warm-up on blobs of the timed shape (other centres), a short layout:
    # umap-learn compiles its approximate neighbour search (used from 4,096
    # rows on), its layout and its transform's search, and zorv its kernels,
    # on the code paths of the timed fit and transform.
    xw, _ = make_blobs(n_samples=12_000, n_features=64, centers=10, cluster_std=2.0, random_state=6)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        warm = umap.UMAP(init="random", n_epochs=20).fit(xw[:10_000])
        warm.transform(xw[10_000:])
        u = z.UMAP(init="random", n_epochs=20)
        u.fit(arrow(xw[:10_000], np.float32), 10_000, 64)
        u.transform_f32(arrow(xw[10_000:], np.float32), 2000, 64)

        ref = umap.UMAP(init="random")
        ref_fit, _ = seconds(lambda: ref.fit(train))
        ref_tr, ref_new = seconds(lambda: ref.transform(new))
    ours = z.UMAP(init="random")
    fit_s, _ = seconds(lambda: ours.fit(arrow(train, np.float32), 10_000, 64))
    tr_s, our_new = seconds(lambda: ours.transform_f32(arrow(new, np.float32), 2000, 64))
    print(f"BENCH name=manifold.UMAP.fit.f32 zorv={fit_s:.3f} ref={ref_fit:.3f} unit=s ref_name=umap.UMAP", flush=True)
    print(f"BENCH name=manifold.UMAP.transform.f32 zorv={tr_s:.3f} ref={ref_tr:.3f} unit=s ref_name=umap.UMAP",
          flush=True)

    def trust_line(what, x, ours_emb, ref_emb):
        t_ours = trustworthiness(x, np.asarray(ours_emb).reshape(len(x), -1), n_neighbors=10)
        t_ref = trustworthiness(x, ref_emb, n_neighbors=10)
        print(f"BENCH name=manifold.UMAP.trust.{what} zorv={t_ours:.4f} ref={t_ref:.4f} unit=trustworthiness "
              f"ref_name=umap.UMAP", flush=True)

    rows = np.random.default_rng(0).choice(len(train), 2000, replace=False)
    trust_line("fit", train[rows], np.array(ours.embedding_f32()).reshape(-1, 2)[rows], ref.embedding_[rows])
    trust_line("transform", new, our_new, ref_new)
    digits = load_digits().data
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref_digits = umap.UMAP(init="random").fit(digits).embedding_
    ours_digits = z.UMAP(init="random").fit_transform_f32(arrow(digits, np.float32), *digits.shape)
    trust_line("digits", digits, ours_digits, ref_digits)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)  # accepted and ignored
    parser.add_argument("--only", choices=["tsne", "umap"], default=None)
    args = parser.parse_args()
    if args.only != "umap":
        tsne_figures()
    if args.only != "tsne":
        umap_figures()


if __name__ == "__main__":
    main()
