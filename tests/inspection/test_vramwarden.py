"""GPU memory guard: the chain's need, the device status and the verdict."""

import sys
import types

import pytest

from oxbel.inspection import vramwarden

MIB = 1048576
CPU_MESSAGE = "CPU 모드 또는 GPU 조회 불가 — 메모리 가드 비활성"
BUSY = " — 학습이 GPU 를 점유 중입니다. 학습 완료 후 다시 검사하세요."


def torch_with(free=None, total=None, available=True, query=None):
    def mem_get_info():
        if query is not None:
            raise query
        return free, total

    return types.SimpleNamespace(cuda=types.SimpleNamespace(is_available=lambda: available, mem_get_info=mem_get_info))


@pytest.mark.parametrize("modules, need", [
    (None, 1536), ([], 1536), (("duduz", "ocr"), 3584), (["crane", "patchcore"], 4608), (["detect"], 1536),
    (["barcode"], 768), (["barcode", "color", "count"], 768), (iter(["presence"]), 1024),
])
def test_required_mb(modules, need):
    assert vramwarden.required_mb(modules) == need


@pytest.mark.parametrize("modules, error", [("duduz", TypeError), (5, TypeError), ([["ocr"]], TypeError)])
def test_required_mb_refuses_other_kinds(modules, error):
    with pytest.raises(error):
        vramwarden.required_mb(modules)


@pytest.mark.parametrize("torch", [None, torch_with(available=False), torch_with(query=RuntimeError("CUDA busy")),
                                   torch_with(free="x", total=None)])
def test_guard_steps_aside_without_a_usable_gpu(monkeypatch, torch):
    monkeypatch.setitem(sys.modules, "torch", torch)
    assert vramwarden.gpu_status() is None
    assert vramwarden.check(["duduz"]) == {"ok": True, "cuda": False, "required_mb": 3584, "message": CPU_MESSAGE}


@pytest.mark.parametrize("free, total, modules, ok, status, message", [
    (2560 * MIB, 4096 * MIB, ["duduz", "ocr"], False, (2560, 4096, 1536, 37.5),
     "GPU 여유 2560MB / 필요 추정 3584MB · 사용 1536/4096MB (37.5%)" + BUSY),
    (3584 * MIB + MIB - 1, 8192 * MIB, ["duduz"], True, (3584, 8192, 4608, 56.2),
     "GPU 여유 3584MB / 필요 추정 3584MB · 사용 4608/8192MB (56.2%)"),
    (3583 * MIB, 8192 * MIB, ["duduz"], False, (3583, 8192, 4609, 56.3),
     "GPU 여유 3583MB / 필요 추정 3584MB · 사용 4609/8192MB (56.3%)" + BUSY),
    (0, 0, [], False, (0, 0, 0, 0.0), "GPU 여유 0MB / 필요 추정 1536MB · 사용 0/0MB (0.0%)" + BUSY),
    (0, 1024 * MIB, ["count"], False, (0, 1024, 1024, 100.0),
     "GPU 여유 0MB / 필요 추정 768MB · 사용 1024/1024MB (100.0%)" + BUSY),
])
def test_check(monkeypatch, free, total, modules, ok, status, message):
    monkeypatch.setitem(sys.modules, "torch", torch_with(free, total))
    assert vramwarden.gpu_status() == dict(zip(["free_mb", "total_mb", "used_mb", "used_pct"], status))
    verdict = vramwarden.check(modules)
    assert list(verdict) == ["ok", "cuda", "required_mb", "free_mb", "total_mb", "used_mb", "used_pct", "message"]
    assert (verdict["ok"], verdict["cuda"], verdict["message"]) == (ok, True, message)
