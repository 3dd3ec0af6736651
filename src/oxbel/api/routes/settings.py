"""The site's settings the dashboard changes: the I/O block and the artefact root."""

from __future__ import annotations

import os
from typing import Any

from fastapi import APIRouter

from oxbel.api.routes.common import Body, Refused, Write, answering, context, exclusive, ready, refuse_if_full, \
    refuse_while_late, running, within_answer

router = APIRouter()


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


def _saving(what: str, then: str, landed: str, failed: str, stopped: str) -> Write:
    return Write(f"a save of {what}", f"{what} is not saved yet", then, landed, failed, stopped)


# Both write site.yaml: a save of either waits for one of either that waits on its share.
_IO_SAVE = _saving("the I/O block", "it is written once it answers, and until then the block saved before stays in use",
                   "the I/O block is saved now that {} answered, and in use from the next run start",
                   "the I/O block was not saved once {} answered (the one saved before stays)",
                   "the I/O block is not saved: {} did not answer before the server stopped; the block saved "
                   "before stays")
_ARTIFACTS_SAVE = _saving("the artifacts path", "it is written once it answers, and until then the path saved before "
                          "stays in use", "the artifacts path is saved now that {} answered, and in use from now on",
                          "the artifacts path was not changed once {} answered (the one saved before stays)",
                          "the artifacts path is not changed: {} did not answer before the server stopped; the "
                          "path saved before stays")


@router.put("/api/settings/io")
def put_io(body: IoBlock):
    warnings = _check_buildable(body.io)
    what = "the I/O block was not saved (the one saved before stays)"
    with exclusive("a change of the I/O settings") as ctx:
        site = ctx.config.path
        refuse_while_late([site], what)
        answering(what, site.parent)
        try:
            path = within_answer(lambda: ctx.context.update_io(body.io), [site], _IO_SAVE, marked=[site])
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
        site, what = ctx.config.path, "the artifacts path was not changed (the one saved before stays)"
        refuse_while_late([site], what)
        answering(what, site.parent, *target)
        try:
            # The new root is made and site.yaml written without the context's lock: the stores of the root in
            # use answer reads meanwhile, and a run started while it waits keeps that root (the change then fails).
            path = within_answer(lambda: ctx.context.update_artifacts_dir(body.artifacts_dir),
                                 [site, *target], _ARTIFACTS_SAVE, marked=[site])
        except ValueError as exc:
            raise Refused(400, str(exc)) from None
        except OSError as exc:
            refuse_if_full(exc, "the artifacts path was not changed (the one saved before stays)")
            raise Refused(400, f"the artifacts folder cannot be used: {exc}") from None
    return {"artifacts_dir": str(context().config.artifacts_dir), "path": str(path)}
