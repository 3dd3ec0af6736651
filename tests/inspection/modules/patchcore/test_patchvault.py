"""The PatchCore memory bank: its copy, its stored form and how it is built."""

import numpy as np
import pytest

from oxbel.inspection.modules.patchcore import patchvault
from oxbel.inspection.modules.patchcore.coreset import greedy_coreset
from oxbel.inspection.modules.patchcore.patchvault import PatchPatchvault

pytestmark = pytest.mark.emulated


def grids(count, g=4, c=6, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal((g, g, c), dtype=np.float32) for _ in range(count)]


@pytest.mark.parametrize("source", [
    np.arange(12, dtype=np.float32).reshape(3, 4),
    np.asfortranarray(np.arange(12, dtype=np.float64).reshape(3, 4)),
    np.arange(24, dtype=np.int64).reshape(3, 8)[:, ::2],
], ids=["float32", "fortran-float64", "strided-int"])
def test_constructor_copies_to_float32_in_the_sources_order(source):
    bank = PatchPatchvault(source).bank
    assert bank.dtype == np.float32 and not np.shares_memory(bank, source)
    np.testing.assert_array_equal(bank, source)
    if source.flags.f_contiguous and not source.flags.c_contiguous:
        assert bank.flags.f_contiguous


def test_stored_form_round_trip():
    vault = PatchPatchvault(np.ones((5, 3), dtype=np.float32))
    arrays = vault.to_arrays()
    assert list(arrays) == ["bank"] and arrays["bank"] is vault.bank
    restored = PatchPatchvault.from_arrays(arrays)
    np.testing.assert_array_equal(restored.bank, vault.bank)
    assert not np.shares_memory(restored.bank, vault.bank)


def test_from_arrays_without_bank():
    with pytest.raises(KeyError, match="bank"):
        PatchPatchvault.from_arrays({"mean": np.zeros(3)})


def test_class_methods_build_the_class_they_are_called_on():
    class Mine(PatchPatchvault):
        pass

    assert type(Mine.build(grids(2))) is Mine
    assert type(Mine.from_arrays({"bank": np.zeros((1, 2))})) is Mine


def test_build_reduces_the_concatenated_maps():
    maps = grids(3, g=8)
    expected = greedy_coreset(np.concatenate([m.reshape(-1, 6) for m in maps]), 0.1, 20)
    np.testing.assert_array_equal(PatchPatchvault.build(maps, 0.1, 20).bank, expected)


def test_build_keeps_every_patch_in_order_below_the_target():
    maps = grids(2)
    bank = PatchPatchvault.build(maps, 1.0).bank
    np.testing.assert_array_equal(bank, np.concatenate([maps[0].reshape(16, 6), maps[1].reshape(16, 6)]))


def test_build_calls_the_modules_selection_at_call_time(monkeypatch):
    calls = []

    def record(features, *args, **kwargs):
        calls.append((features.shape, args, kwargs))
        return features[:2]

    monkeypatch.setattr(patchvault, "greedy_coreset", record)
    bank = PatchPatchvault.build(grids(2), coreset_ratio=0.5, coreset_max=7, device="cuda").bank
    assert calls == [((32, 6), (), {"ratio": 0.5, "max_size": 7, "device": "cuda"})]
    assert bank.shape == (2, 6)


def test_maps_without_patches_give_an_empty_float32_bank():
    bank = PatchPatchvault.build([np.zeros((0, 0, 384), dtype=np.float64)]).bank
    assert bank.shape == (0, 384) and bank.dtype == np.float32


@pytest.mark.parametrize("maps, message", [
    ([], "PatchPatchvault.build: good-sample features are empty"),
    # (2, 2, 12) holds 48 values, a multiple of C = 6: without the check it
    # would become 8 garbled rows.
    (grids(1) + [np.zeros((2, 2, 12), dtype=np.float32)],
     r"feature map 1 has shape \(2, 2, 12\) but the first map has C = 6"),
])
def test_build_errors(maps, message):
    with pytest.raises(ValueError, match=message):
        PatchPatchvault.build(maps)
