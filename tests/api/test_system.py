import importlib.util
import json
import sys
import types
from types import SimpleNamespace

import fastapi
import pytest
from fastapi.testclient import TestClient

from oxbel import deps, weights
from oxbel.api import system

RUNNERS = ("oxbel.inspection.modules.patchcore.backbone", "oxbel.inspection.detect.boxseer",
           "oxbel.inspection.modules.crane.runner")
TORCH_KEYS = ["available", "device", "version", "gpu_name"]


class Engine:
    def __init__(self, running):
        self.running = running

    def is_running(self):
        return self.running


@pytest.fixture
def ctx(monkeypatch):
    context = deps.AppContext()
    monkeypatch.setattr(deps, "_ctx", context)
    return context


@pytest.fixture
def torch_probe():
    system._torch.cache_clear()
    yield
    system._torch.cache_clear()


@pytest.fixture
def client(ctx, torch_probe, monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    app = fastapi.FastAPI()
    app.include_router(system.router)
    with TestClient(app) as test_client:
        yield test_client


def ordered(response) -> dict:
    """The body with every object as a list of (key, value) pairs, so key order is compared too."""
    assert response.status_code == 200, response.text
    return json.loads(response.text, object_pairs_hook=lambda pairs: pairs)


def runner(*providers) -> types.ModuleType:
    module = types.ModuleType("runner")
    module._CACHE = {index: SimpleNamespace(provider=p) for index, p in enumerate(providers)}
    return module


def test_the_route_and_the_handler_as_the_framework_sees_them():
    import inspect

    (route,) = system.router.routes
    assert (route.path, route.methods, route.name, system.router.tags) == ("/system", {"GET"}, "system", ["system"])
    assert inspect.signature(system.system) == inspect.Signature()
    assert not inspect.iscoroutinefunction(system.system)


def test_before_init_every_key_in_order(client):
    body = ordered(client.get("/system"))
    assert [key for key, _ in body] == ["onnx", "torch", "camera", "sinks", "models", "running", "about"]
    parts = dict(body)
    assert [key for key, _ in parts["onnx"]] == ["device", "provider", "version", "build"]
    assert parts["torch"] == [("available", False), ("device", "none"), ("version", ""), ("gpu_name", "")]
    assert parts["camera"] == [("driver", "file"), ("configured", False)]
    assert parts["sinks"] == [] and parts["running"] is False
    about = dict(parts["about"])
    assert list(about) == ["product", "version", "vendor", "contact", "homepage", "pypi", "tagline", "python",
                           "platform"]
    assert about["product"] == "oxbel" and about["version"] == __import__("oxbel").__version__
    assert about["python"] == "{}.{}.{}".format(*sys.version_info[:3])


@pytest.mark.parametrize("caches, device, provider", [
    ((None, None, None), "unknown", ""),
    ((runner("CUDAExecutionProvider"), None, None), "gpu", "CUDAExecutionProvider"),
    ((runner("CPUExecutionProvider"), runner("CUDAExecutionProvider"), None), "cpu", "CPUExecutionProvider"),
    ((runner(), runner("", "dmlExecutionProvider"), None), "gpu", "dmlExecutionProvider"),
    ((runner(), runner(), runner("rocmexecutionprovider")), "gpu", "rocmexecutionprovider"),
    ((runner(), runner("TensorrtExecutionProvider"), runner("CPUExecutionProvider")), "gpu",
     "TensorrtExecutionProvider"),
])
def test_the_first_runner_with_an_opened_model_decides_the_device(monkeypatch, caches, device, provider):
    for path, module in zip(RUNNERS, caches):
        if module is not None:
            monkeypatch.setitem(sys.modules, path, module)
        else:  # the runner itself, with no model opened: another test in this process may have opened one
            try:
                monkeypatch.setattr(importlib.import_module(path), "_CACHE", {})
            except ImportError:
                pass  # a runner this build lacks opens none
    onnx = system._onnx_device()
    assert (onnx["device"], onnx["provider"]) == (device, provider)
    import onnxruntime

    assert onnx["build"] == sorted(set(onnxruntime.get_available_providers()))


def test_a_probe_that_fails_is_skipped(monkeypatch):
    class Shifting(dict):
        def values(self):
            raise RuntimeError("dictionary changed size during iteration")

    broken = types.ModuleType("broken")
    broken._CACHE = Shifting(a=1)
    monkeypatch.setitem(sys.modules, RUNNERS[0], broken)
    monkeypatch.setitem(sys.modules, RUNNERS[1], runner("CPUExecutionProvider"))
    assert system._onnx_device()["provider"] == "CPUExecutionProvider"


def test_a_cache_read_is_a_snapshot_of_its_values(monkeypatch):
    class Growing:
        """A provider whose read inserts into the cache, as a load on another thread would."""

        def __init__(self, cache):
            self.cache = cache

        @property
        def provider(self):
            self.cache[len(self.cache)] = SimpleNamespace(provider="CUDAExecutionProvider")
            return ""

    module = types.ModuleType("backbone")
    module._CACHE = {}
    module._CACHE[0] = Growing(module._CACHE)
    module._CACHE[1] = SimpleNamespace(provider="CPUExecutionProvider")
    monkeypatch.setitem(sys.modules, RUNNERS[0], module)
    assert system._onnx_device()["provider"] == "CPUExecutionProvider"


@pytest.mark.parametrize("io, camera, sinks", [
    ({}, [("driver", "file"), ("configured", False)], []),
    ({"camera": {}}, [("driver", "file"), ("configured", False)], []),
    ({"camera": {"params": {"fps": 5}}}, [("driver", "file"), ("configured", True)], []),
    ({"camera": {"driver": "gentl"}}, [("driver", "gentl"), ("configured", True)], []),
    ({"camera": "gentl"}, [("driver", "file"), ("configured", True)], []),
    ({"camera": 0, "sinks": {"type": "plc"}}, [("driver", "file"), ("configured", False)], []),
    ({"sinks": [{"type": "plc"}, "textdrain", {"params": {}}]}, [("driver", "file"), ("configured", False)],
     ["plc", None]),
])
def test_camera_and_sinks_as_configured(client, ctx, io, camera, sinks):
    ctx.config = SimpleNamespace(io=io)
    parts = dict(ordered(client.get("/system")))
    assert (parts["camera"], parts["sinks"]) == (camera, sinks)


@pytest.mark.parametrize("engine, running", [(None, False), (Engine(False), False), (Engine(True), True)])
def test_running(client, ctx, engine, running):
    ctx.engine = engine
    assert dict(ordered(client.get("/system")))["running"] is running


def test_models_count_ready_modules_and_a_failing_status_gives_zero(client, monkeypatch):
    monkeypatch.setattr(weights, "status", lambda: {"a": {"ready": True}, "b": {"ready": False}, "c": {"ready": 1}})
    assert dict(ordered(client.get("/system")))["models"] == [("ready", 2), ("total", 3)]

    def broken():
        raise OSError("weights root unreadable")

    monkeypatch.setattr(weights, "status", broken)
    body = dict(ordered(client.get("/system")))
    assert body["models"] == [("ready", 0), ("total", 0)] and body["running"] is False


def torch_stub(cuda):
    module = types.ModuleType("torch")
    module.__spec__ = importlib.util.spec_from_loader("torch", loader=None)
    module.__version__ = "2.9.1"
    module.cuda = cuda
    return module


class Cuda:
    def __init__(self, available):
        self.available = available

    def is_available(self):
        if isinstance(self.available, Exception):
            raise self.available
        return self.available

    def get_device_name(self, index):
        return f"Tiny GPU {index}"


def no_spec():
    module = types.ModuleType("torch")
    del module.__spec__
    return module


@pytest.mark.parametrize("installed, expect", [
    (lambda: torch_stub(Cuda(False)), [("available", True), ("device", "cpu"), ("version", "2.9.1"), ("gpu_name", "")]),
    (lambda: torch_stub(Cuda(True)), [("available", True), ("device", "gpu"), ("version", "2.9.1"),
                                      ("gpu_name", "Tiny GPU 0")]),
    (lambda: torch_stub(Cuda(RuntimeError("driver too old"))),
     [("available", True), ("device", "cpu"), ("version", "2.9.1"), ("gpu_name", "")]),
    (no_spec, None),
])
def test_torch_states(client, monkeypatch, installed, expect):
    monkeypatch.setitem(sys.modules, "torch", installed())
    state = dict(ordered(client.get("/system")))["torch"]
    if expect is None:
        assert [key for key, _ in state] == TORCH_KEYS + ["error"]
        assert dict(state)["device"] == "broken" and "torch.__spec__" in dict(state)["error"]
    else:
        assert state == expect


def test_a_torch_that_fails_to_import_is_broken(client, monkeypatch, tmp_path):
    package = tmp_path / "torch"
    package.mkdir()
    (package / "__init__.py").write_text("raise OSError('libcudnn.so.9: cannot open shared object file ' + 'x' * 300)\n")
    monkeypatch.delitem(sys.modules, "torch")
    monkeypatch.syspath_prepend(str(tmp_path))
    state = dict(ordered(client.get("/system")))["torch"]
    assert state[:4] == [("available", False), ("device", "broken"), ("version", ""), ("gpu_name", "")]
    error = dict(state)["error"]
    assert error.startswith("libcudnn.so.9: cannot open") and len(error) == 200
    assert "torch" not in sys.modules


def test_torch_is_probed_once_per_process_without_importing_it(client, monkeypatch):
    looked_up = []
    real = importlib.util.find_spec

    def absent_torch(name, *args):
        looked_up.append(name)
        return None if name == "torch" else real(name, *args)

    monkeypatch.delitem(sys.modules, "torch")
    monkeypatch.setattr(importlib.util, "find_spec", absent_torch)
    for _ in range(2):
        assert dict(dict(ordered(client.get("/system")))["torch"])["device"] == "none"
    assert looked_up.count("torch") == 1
    assert "torch" not in sys.modules


@pytest.mark.parametrize("source", ["raise OSError('libonnxruntime.so: cannot open shared object file')",
                                    "raise ImportError('DLL load failed')"])
def test_a_broken_onnx_runtime_still_answers(client, monkeypatch, tmp_path, source):
    package = tmp_path / "onnxruntime"
    package.mkdir()
    (package / "__init__.py").write_text(source + "\n")
    for name in [name for name in sys.modules if name == "onnxruntime" or name.startswith("onnxruntime.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.syspath_prepend(str(tmp_path))
    onnx = dict(ordered(client.get("/system")))["onnx"]
    assert onnx[:4] == [("device", "unknown"), ("provider", ""), ("version", ""), ("build", [])]
    assert dict(onnx)["error"] == source.split("'")[1]
