"""The site's settings the dashboard changes: the I/O block and the artefact root."""

from __future__ import annotations

import logging
import os
import threading
from pathlib import Path
from typing import Any

from fastapi import APIRouter

from oxbel import pathcheck
from oxbel.api.routes.common import Body, Refused, answering, context, exclusive, ready, refuse_if_full, running

router = APIRouter()
_log = logging.getLogger("oxbel.api")

# A save of site.yaml whose write outlasted the bound of a path check (its share stopped answering after the save
# asked it): what it waits for, while it does. It is written once the share answers, and no other save of the
# file may overlap it meanwhile.
_late_save: str | None = None
_late_save_lock = threading.Lock()


class IoBlock(Body):
    io: dict[str, Any]


class ArtifactsRoot(Body):
    artifacts_dir: str


def _check_buildable(io: dict) -> list[str]:
    """A block the server could not start a run with is refused before it is saved; the warnings of one it
    could (settings nothing reads, paths that do not exist) go back with the save."""
    from oxbel.io import factory

    try:
        return factory.validate(io)
    except (ValueError, TypeError, AttributeError, ImportError) as exc:
        raise Refused(400, f"the I/O block cannot be used: {exc}") from None


@router.get("/api/settings/io")
def get_io():
    ctx = ready()
    return {"io": ctx.config.io, "path": str(ctx.config.path)}


def _refuse_while_a_save_waits(what: str) -> None:
    with _late_save_lock:
        if _late_save is not None:
            raise Refused(504, f"{what}: {_late_save}; try again once it answers")


def _within_bound(site: Path, save):
    """save() (a write of `site`, site.yaml) on a thread of its own, waited for within pathcheck.PATH_ANSWER_S.
    Past that, 504 naming the file: the write waits in the kernel on a share that stopped answering after it was
    asked, and holds that thread only. It takes effect once the share answers (or fails, leaving the file and
    the block in use as they were), and until then a further save is refused naming the file, since the two
    would overlap; what the running line, a start or a capture uses is the block saved before."""
    global _late_save
    ended, outcome = threading.Event(), {}

    def saving():
        global _late_save
        try:
            outcome["path"] = save()
        except BaseException as exc:  # noqa: BLE001 - raised again to the request, or said once it is late
            outcome["failed"] = exc
        with _late_save_lock:
            ended.set()
            late, _late_save = _late_save, None
        if late is None:
            return
        if "failed" in outcome:
            _log.warning("the I/O block was not saved once %s answered (the one saved before stays): %s", site,
                         outcome["failed"])
        else:
            _log.warning("the I/O block is saved now that %s answered, and in use from the next run start", site)

    threading.Thread(target=saving, name="settings-save", daemon=True).start()
    if not ended.wait(pathcheck.PATH_ANSWER_S):
        with _late_save_lock:
            if not ended.is_set():
                _late_save = (f"a save of the I/O block still waits for {site}, which did not answer within "
                              f"{pathcheck.PATH_ANSWER_S:g} s (a share that does not answer?)")
                raise Refused(504, f"the I/O block is not saved yet: {site} did not answer within "
                                   f"{pathcheck.PATH_ANSWER_S:g} s (a share that does not answer?); it is written "
                                   f"once it answers, and until then the block saved before stays in use")
    if "failed" in outcome:
        raise outcome["failed"]
    return outcome["path"]


@router.put("/api/settings/io")
def put_io(body: IoBlock):
    warnings = _check_buildable(body.io)
    what = "the I/O block was not saved (the one saved before stays)"
    with exclusive("a change of the I/O settings") as ctx:
        _refuse_while_a_save_waits(what)
        answering(what, ctx.config.path.parent)
        try:
            path = _within_bound(ctx.config.path, lambda: ctx.context.update_io(body.io))
        except ValueError as exc:
            raise Refused(400, f"the I/O block was not saved: {exc}") from None
        except OSError as exc:
            # site.yaml is written whole beside itself and renamed: the saved block stays as it was.
            refuse_if_full(exc, "the I/O block was not saved (the one saved before stays)")
            raise
    return {"io": context().config.io, "path": str(path), "warnings": warnings}


@router.get("/api/settings/artifacts")
def get_artifacts():
    ctx = ready()
    return {"artifacts_dir": str(ctx.config.artifacts_dir)}


@router.put("/api/settings/artifacts")
def put_artifacts(body: ArtifactsRoot):
    with exclusive("a change of the artifacts path") as ctx:
        if running(ctx):
            raise Refused(409, "cannot change the artifacts path while a run is active; stop the run first")
        target = [body.artifacts_dir] if os.path.isabs(body.artifacts_dir) else []  # a relative one is refused
        _refuse_while_a_save_waits("the artifacts path was not changed (the one saved before stays)")
        answering("the artifacts path was not changed (the one saved before stays)", ctx.config.path.parent, *target)
        try:
            path = ctx.context.update_artifacts_dir(body.artifacts_dir)
        except ValueError as exc:
            raise Refused(400, str(exc)) from None
        except OSError as exc:
            refuse_if_full(exc, "the artifacts path was not changed (the one saved before stays)")
            raise Refused(400, f"the artifacts folder cannot be used: {exc}") from None
    return {"artifacts_dir": str(context().config.artifacts_dir), "path": str(path)}
