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


@pytest.fixture(autouse=True)
def pool_left_sound():
    """No call of a test may leave the device pool's lock poisoned: a refusal
    raised while the pool lock is held would (every later lock then empties
    the pool). Tests that poison it on purpose do so in a child interpreter."""
    yield
    from zorv import _zorv

    assert not _zorv._testing.pool_stats()["poisoned"], "the pool lock was left poisoned"
