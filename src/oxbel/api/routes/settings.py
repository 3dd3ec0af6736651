"""The site's settings the dashboard changes: the I/O block and the artefact root."""

from __future__ import annotations

import math
from typing import Any

from fastapi import APIRouter

from oxbel.api.routes.common import Body, Refused, context, exclusive, ready, running

router = APIRouter()


class IoBlock(Body):
    io: dict[str, Any]


class ArtifactsRoot(Body):
    artifacts_dir: str


def _check_values(value, key: str) -> None:
    """Values no run could use, named by their key: a NaN or an infinity anywhere, a TCP port that is none."""
    if isinstance(value, float) and not math.isfinite(value):
        raise ValueError(f"{key} must be a finite number, not {value!r}")
    if key.rsplit(".", 1)[-1] == "port":
        number = value if isinstance(value, int) and not isinstance(value, bool) else (
            int(value) if isinstance(value, str) and value.strip().isdecimal() else None)
        if number is None or not 1 <= number <= 65535:
            raise ValueError(f"{key} must be a TCP port number from 1 to 65535, not {value!r}")
    if isinstance(value, dict):
        for name, item in value.items():
            _check_values(item, f"{key}.{name}")
    elif isinstance(value, list):
        for index, item in enumerate(value):
            _check_values(item, f"{key}[{index}]")


def _check_buildable(io: dict) -> None:
    """Built, never opened: a block the server could not start a run with is refused before it is saved."""
    from oxbel.io import factory

    try:
        _check_values(io, "io")
        factory.check_pair(factory.build_camera(io), factory.build_trigger(io))
        sinks = io.get("sinks")
        if sinks is not None and not isinstance(sinks, list):
            raise ValueError(f"sinks must be a list, got {type(sinks).__name__}")
        factory.build_sinks(io)
    except (ValueError, TypeError, AttributeError, ImportError) as exc:
        raise Refused(400, f"the I/O block cannot be used: {exc}") from None


@router.get("/api/settings/io")
def get_io():
    ctx = ready()
    return {"io": ctx.config.io, "path": str(ctx.config.path)}


@router.put("/api/settings/io")
def put_io(body: IoBlock):
    _check_buildable(body.io)
    with exclusive("a change of the I/O settings") as ctx:
        try:
            path = ctx.context.update_io(body.io)
        except ValueError as exc:
            raise Refused(400, f"the I/O block was not saved: {exc}") from None
    return {"io": context().config.io, "path": str(path)}


@router.get("/api/settings/artifacts")
def get_artifacts():
    ctx = ready()
    return {"artifacts_dir": str(ctx.config.artifacts_dir)}


@router.put("/api/settings/artifacts")
def put_artifacts(body: ArtifactsRoot):
    with exclusive("a change of the artifacts path") as ctx:
        if running(ctx):
            raise Refused(409, "cannot change the artifacts path while a run is active; stop the run first")
        try:
            path = ctx.context.update_artifacts_dir(body.artifacts_dir)
        except ValueError as exc:
            raise Refused(400, str(exc)) from None
        except OSError as exc:
            raise Refused(400, f"the artifacts folder cannot be used: {exc}") from None
    return {"artifacts_dir": str(context().config.artifacts_dir), "path": str(path)}
