"""Hand tests of the devices: a capture, the camera list, a camera diagnosis, a coil pulse, a sink probe."""

from __future__ import annotations

import logging
from typing import Any

from fastapi import APIRouter
from fastapi.responses import Response

from oxbel.api.routes.common import Refused, answering, exclusive, ready, refuse_during_run, running

_log = logging.getLogger("oxbel.api")

router = APIRouter()


def _saved_camera_block(ctx, driver: str | None = None) -> dict:
    block = ctx.config.io.get("camera") if ctx.config is not None else None
    block = dict(block) if isinstance(block, dict) else {}
    if driver:
        block["driver"] = driver
    return block


def _build_camera(block: dict):
    from oxbel.io import factory

    try:
        return factory.build_camera({"camera": block})
    except (ValueError, TypeError, ImportError) as exc:
        raise Refused(400, f"the camera block cannot be used: {exc}") from None


def _answering(camera, block: dict) -> None:
    """A hand test opens the camera only once the files and folders its open checks have answered: on a share
    that does not answer, the open would wait as long as the share does, and every other operation with it."""
    from oxbel.io import factory

    for key, path in factory.camera_paths(block).items():
        answering(f"{type(camera).__name__}: io.camera.params.{key}", path)


def _one_frame(camera):
    """Opens, grabs once and closes; a driver's failure is the answer, not a 500."""
    from oxbel.io import factory

    try:
        camera.open()
    except Exception as exc:
        raise Refused(502, f"camera {factory.word_of(camera)} did not open: {factory.reason_of(exc, camera)}") from None
    try:
        return camera.grab()
    except Exception as exc:
        raise Refused(502, f"camera {factory.word_of(camera)} gave no frame: {factory.reason_of(exc, camera)}") from None
    finally:
        try:
            camera.close()
        except Exception as exc:
            _log.warning("closing %s after a capture failed: %s", type(camera).__name__, exc)


@router.post("/api/io/capture")
def capture(driver: str | None = None):
    import cv2

    with exclusive("a capture") as ctx:
        refuse_during_run(ctx, "a capture")
        block = _saved_camera_block(ctx, driver)
        camera = _build_camera(block)
        _answering(camera, block)
        frame = _one_frame(camera)
    if frame is None:
        raise Refused(504, f"{type(camera).__name__} gave no frame within its time-out")
    ok, encoded = cv2.imencode(".jpg", frame)
    if not ok:
        raise Refused(500, "the captured frame could not be encoded as JPEG")
    return Response(encoded.tobytes(), media_type="image/jpeg")


def _saved_cti_path(ctx):
    """The producer the saved GenICam camera opens with, as the camera and its diagnosis read it: the list
    shows what a capture finds."""
    block = _saved_camera_block(ctx)
    params = block.get("params")
    if block.get("driver") != "harvester" or not isinstance(params, dict):
        return None
    return params.get("cti_path")


@router.get("/api/io/cameras")
# Where the GenICam camera's open error sends whoever reads it.
@router.get("/io/cameras", include_in_schema=False)
def cameras():
    from oxbel.io.camera import ctiscan

    ctx = ready()
    cti_path = _saved_cti_path(ctx)
    if cti_path:
        answering("the cameras cannot be listed: io.camera.params.cti_path", cti_path)
    answer: dict[str, Any] = {"producers": ctiscan.producer_summary(cti_path)}
    if running(ctx):
        # Enumeration disturbs the cameras; the run owns one of them.
        answer["devices"] = None
        answer["reason"] = "a run is active: cameras are not enumerated while it runs"
    else:
        try:
            from oxbel.io.camera import gentlgrab

            answer["devices"] = gentlgrab.enumerate_devices(cti_path)
        except Exception as exc:
            answer["devices"] = None
            answer["reason"] = f"cameras cannot be enumerated: {exc}"
    return answer


@router.post("/api/io/diagnose")
def diagnose_camera():
    from oxbel.io.camera.diagnose import diagnose

    with exclusive("a camera diagnosis") as ctx:
        refuse_during_run(ctx, "a camera diagnosis")
        block = _saved_camera_block(ctx)
        camera = _build_camera(block)
        _answering(camera, block)
        return diagnose(camera, block)


def _coil_pulse_args(trigger: Any):
    """The saved coil trigger's PLC address as `oxbel io coil-pulse` takes it."""
    from argparse import Namespace

    trigger = trigger if isinstance(trigger, dict) else {}
    if trigger.get("source") != "coilwatch":
        raise Refused(400, f"the saved trigger source is {trigger.get('source') or 'software'!r}, not "
                           f"'coilwatch': there is no PLC coil to toggle")
    params = trigger.get("params") if isinstance(trigger.get("params"), dict) else {
        k: v for k, v in trigger.items() if k != "source"}
    try:
        poll_ms = float(params.get("poll_ms", 50))
        return Namespace(host=str(params.get("host", "127.0.0.1")), port=int(params.get("port", 502)),
                         unit_id=int(params.get("unit_id", 1)), coil=int(params.get("coil", params.get("bit", 0))),
                         hold_ms=int(max(200, 3 * poll_ms)))
    except (TypeError, ValueError) as exc:
        raise Refused(400, f"the saved coilwatch trigger cannot be used: {exc}") from None


@router.post("/api/io/coil-pulse")
def coil_pulse():
    from oxbel import sitebench

    with exclusive("the coil toggle") as ctx:
        # During a run the pulse is one inspection, as `oxbel io coil-pulse` makes it: on the coil the run polls.
        trigger = ctx.engine.run_trigger() if running(ctx) else None
        args = _coil_pulse_args(trigger if trigger is not None else ctx.config.io.get("trigger") or {})
        try:
            line = sitebench.pulse_coil(args.host, args.port, args.unit_id, args.coil, args.hold_ms)
        except ConnectionError as exc:
            raise Refused(502, str(exc)) from None
    return {"status": "pulsed", "message": line, "host": args.host, "port": args.port, "coil": args.coil,
            "hold_ms": args.hold_ms}


@router.post("/api/io/sink-test")
def sink_test():
    from oxbel.io import factory

    ctx = ready()
    try:
        sinks = factory.build_sinks(ctx.config.io)
    except (ValueError, TypeError, AttributeError) as exc:
        raise Refused(400, f"the saved sinks cannot be used: {exc}") from None
    reports = []
    for entry, sink in zip(ctx.config.io.get("sinks") or [], sinks):
        probe = getattr(sink, "test_connection", None)
        report = probe() if callable(probe) else {"ok": True, "message": "nothing to probe: it writes locally"}
        reports.append({"type": entry.get("type"), **report})
    return {"sinks": reports}
