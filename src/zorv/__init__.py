"""zorv: GPU-accelerated machine learning.

This package only holds the compiled extension module ``zorv._zorv``.
"""
