import pytest


@pytest.fixture(scope="session")
def z():
    from zorv import _zorv

    return _zorv


@pytest.fixture(scope="session")
def t(z):
    return z._testing


@pytest.fixture(scope="module")
def table(z):
    """Every class's recipe, by class name (tests/py/recipes.py)."""
    from recipes import recipes

    return recipes(z)
