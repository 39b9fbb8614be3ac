"""Clustering classes beside scikit-learn, on the same data in the same run, in
float32 and float64. One line per figure:

    BENCH name=cluster.<Class>.fit.<dtype> zorv=<ms> ref=<ms> unit=ms ref_name=sklearn.<module>.<Class>

Each figure is the median wall time of a few repetitions of the whole Python
fit call (Arrow input prepared beforehand). HDBSCAN objects fit once, so each
repetition fits a new one.

Usage: python bench/bench_clustering.py [--bin ignored] [--reps N]
"""

import argparse
import time
import warnings

import numpy as np
import pyarrow as pa
from sklearn import cluster as skc
from sklearn import datasets
from sklearn import manifold as skm

from zorv import _zorv as z


def median_ms(fn, reps):
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return 1e3 * times[len(times) // 2]


def line(cls, dtype, zorv_ms, ref_ms, ref_name):
    print(f"BENCH name=cluster.{cls}.fit.{dtype} zorv={zorv_ms:.3f} ref={ref_ms:.3f} unit=ms ref_name={ref_name}",
          flush=True)


def blobs(n, d, seed):
    X, _ = datasets.make_blobs(n, d, centers=8, cluster_std=1.0, random_state=seed)
    return X


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=None)  # accepted and ignored
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    reps = args.reps
    warnings.simplefilter("ignore")
    cases = [
        ("DBSCAN", blobs(5000, 16, 1), lambda: z.DBSCAN(eps=4.5, min_samples=10),
         lambda: skc.DBSCAN(eps=4.5, min_samples=10), "sklearn.cluster.DBSCAN"),
        ("AgglomerativeClustering", blobs(4000, 16, 2), lambda: z.AgglomerativeClustering(n_clusters=8),
         lambda: skc.AgglomerativeClustering(n_clusters=8, linkage="single"),
         "sklearn.cluster.AgglomerativeClustering"),
        ("HDBSCAN", blobs(5000, 8, 3), lambda: z.HDBSCAN(min_cluster_size=20),
         lambda: skc.HDBSCAN(min_cluster_size=20), "sklearn.cluster.HDBSCAN"),
        ("SpectralEmbedding", blobs(64, 8, 4), lambda: z.SpectralEmbedding(n_components=2, affinity="rbf", gamma=0.1),
         lambda: skm.SpectralEmbedding(n_components=2, affinity="rbf", gamma=0.1, random_state=0),
         "sklearn.manifold.SpectralEmbedding"),
    ]
    if hasattr(z, "SpectralClustering"):
        cases.append(("SpectralClustering", blobs(64, 8, 5),
                      lambda: z.SpectralClustering(n_clusters=4, affinity="rbf", gamma=0.1),
                      lambda: skc.SpectralClustering(n_clusters=4, affinity="rbf", gamma=0.1, random_state=0),
                      "sklearn.cluster.SpectralClustering"))
    for cls, X, make, ref, ref_name in cases:
        ref_ms = median_ms(lambda: ref().fit(X), reps)
        for dt, tag in ((np.float32, "f32"), (np.float64, "f64")):
            a = pa.array(np.ascontiguousarray(X, dtype=dt).ravel())
            Xs = X.astype(dt)
            ref_ms_w = median_ms(lambda: ref().fit(Xs), reps) if dt == np.float32 else ref_ms
            line(cls, tag, median_ms(lambda: make().fit(a, *X.shape), reps), ref_ms_w, ref_name)


if __name__ == "__main__":
    main()
