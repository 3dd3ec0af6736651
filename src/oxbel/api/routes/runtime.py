"""Runs: start, stop, status, the software trigger, and the server's health."""

from __future__ import annotations

import logging
from typing import Any

from fastapi import APIRouter, Body as JsonBody

from oxbel.api.routes.common import Body, Refused, checked_id, context, engine, exclusive, quick, refuse_if_full, \
    running
from oxbel import config
from oxbel.config import ConfigError
from oxbel.inspection.service import untaught_warning
from oxbel.management.staging import ProductInUse
from oxbel.runtime.engine import DeviceNotOpened, RunConflict, UnusableChain, UnusableOwnIo

_log = logging.getLogger("oxbel.api")
router = APIRouter()


class StartRun(Body):
    product_id: str


@router.get("/api/health")
@quick
def health():
    ctx = context()
    return {"status": "ok" if ctx.engine is not None else "starting", "running": running(ctx)}


@router.post("/api/runtime/start")
def start_run(body: StartRun):
    with exclusive(f"starting a run of product {body.product_id}") as ctx:
        if running(ctx):
            raise Refused(409, ctx.engine.busy() or "a run is already active; stop it first")
        # Whether the product exists is read by the start itself: on a share that hangs, that read is a step a
        # stop cancels, not a wait before the run is claimed that nothing can end.
        checked_id(body.product_id)
        try:
            note = ctx.engine.start(body.product_id)
        except LookupError as exc:
            raise Refused(404, str(exc)) from None
        except (ConfigError, UnusableChain, UnusableOwnIo) as exc:
            raise Refused(400, f"the run cannot start: {exc}") from None
        except ValueError as exc:
            raise Refused(400, f"the I/O block cannot start a run: {exc}") from None
        except (RunConflict, ProductInUse) as exc:
            raise Refused(409, str(exc)) from None
        except DeviceNotOpened as exc:
            raise Refused(503, str(exc)) from None
        except OSError as exc:
            what = f"the run of product {body.product_id} cannot start"
            refuse_if_full(exc, what)
            raise Refused(503, f"{what}: {config.disk_unreachable(exc) or exc}") from None
    # Read once the run has begun and the operation is over: a share that stops answering now holds this
    # answer only, not the next teach or import.
    warning = _started_warning(ctx, body.product_id)
    if warning:
        _log.warning("%s", warning)
    # Pictures that waited in the watch folder (the run has said so on the console) are judged by this product:
    # at a changeover they may be the last one's, so whoever started it is warned of them as of the rest.
    answer = {"status": "started", "product_id": body.product_id,
              "warning": "; ".join(said for said in (warning, note) if said) or None}
    if note:
        answer["note"] = note
    return answer


def _started_warning(ctx, product_id: str) -> str | None:
    """What whoever started a run must know; the run has begun, so a check that fails here is said with it."""
    try:
        # Started all the same: the line runs, and the parts it sees are accounted for as ERROR.
        warning = untaught_warning(product_id, ctx.inspection.teaching(product_id))
        disk = config.disk_warning(ctx.config.artifacts_dir)
    except Exception as exc:
        return (f"product {product_id}: the run has started, but whether it is taught could not be read ({exc}); "
                f"a part it cannot inspect is ERROR with the reason")
    if disk:
        disk += (": a part whose record cannot be kept is counted as not kept and no PLC is told of it; free "
                 "the disk (or make it writable), or stop the run and choose another artifacts folder")
        warning = f"{warning}; {disk}" if warning else disk
    return warning


@router.post("/api/runtime/stop")
@quick
def stop_run():
    # Takes no lock and waits for nothing but the run's own end: a stop during a start cancels it.
    run = engine()
    if not run.is_running():
        raise Refused(409, "no run is active; nothing to stop")
    summary = run.stop() or {"not_inspected": 0, "message": None}
    # Software triggers accepted that the run could not inspect before it ended, said here, never lost.
    return {"status": "stopped", **summary}


@router.get("/api/runtime/status")
@quick
def run_status():
    return engine().status()


@router.post("/runtime/trigger")
@quick
def software_trigger(metadata: Any = JsonBody(None)):
    run = engine()
    if not isinstance(metadata, dict):
        raise Refused(400, "the trigger body must be a JSON object (its entries travel with the trigger)")
    try:
        run.fire(metadata)
    except ValueError as exc:
        raise Refused(413, str(exc)) from None
    except RunConflict as exc:
        raise Refused(409, str(exc)) from None
    return {"status": "queued"}
