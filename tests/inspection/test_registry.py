import logging
import sys
import types

import pytest

from oxbel.inspection import registry


def test_a_builtin_that_cannot_load_is_skipped_with_a_warning(monkeypatch, caplog):
    good = types.ModuleType("oxbel_test_good_inspector")
    monkeypatch.setitem(sys.modules, "oxbel_test_good_inspector", good)
    monkeypatch.setitem(sys.modules, "oxbel_test_broken_inspector", None)  # import raises ImportError
    monkeypatch.setattr(registry, "BUILTIN_MODULES", ("oxbel_test_broken_inspector", "oxbel_test_good_inspector",
                                                      "oxbel.inspection.modules.anomaly.inspector"))
    with caplog.at_level(logging.WARNING, logger="oxbel.inspection"):
        registry.load_builtin_modules()
    assert "anomaly" in registry.registered()
    [record] = caplog.records
    assert "oxbel_test_broken_inspector" in record.getMessage() and "halted" in record.getMessage()


def test_register_needs_a_name():
    with pytest.raises(ValueError, match="non-empty class attribute 'name'"):
        registry.register(type("Nameless", (), {}))
