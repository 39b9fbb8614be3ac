import pytest


@pytest.fixture(scope="session")
def z():
    from zorv import _zorv

    return _zorv


@pytest.fixture(scope="session")
def t(z):
    return z._testing
