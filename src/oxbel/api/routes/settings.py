"""The site's settings the dashboard changes: the I/O block and the artefact root."""

from __future__ import annotations

import os
from typing import Any

from fastapi import APIRouter

from oxbel.api.routes.common import Body, Refused, answering, context, exclusive, ready, refuse_if_full, running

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


@router.put("/api/settings/io")
def put_io(body: IoBlock):
    warnings = _check_buildable(body.io)
    with exclusive("a change of the I/O settings") as ctx:
        # Asked before the change takes the context's lock, which every read waits for while site.yaml is written.
        answering("the I/O block was not saved (the one saved before stays)", ctx.config.path.parent)
        try:
            path = ctx.context.update_io(body.io)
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
        answering("the artifacts path was not changed (the one saved before stays)", ctx.config.path.parent, *target)
        try:
            path = ctx.context.update_artifacts_dir(body.artifacts_dir)
        except ValueError as exc:
            raise Refused(400, str(exc)) from None
        except OSError as exc:
            refuse_if_full(exc, "the artifacts path was not changed (the one saved before stays)")
            raise Refused(400, f"the artifacts folder cannot be used: {exc}") from None
    return {"artifacts_dir": str(context().config.artifacts_dir), "path": str(path)}
