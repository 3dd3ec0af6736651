"""The HTTP application: the routers by area (`oxbel.api.routes`), the token, the error bodies, the dashboard.

Every refusal is a 4xx whose body is {"detail": "<one sentence naming the
object>"}, the framework's own validation answers included, so a script or
`oxbel io trigger` can print it as it stands.
"""

from __future__ import annotations

import contextlib
import hmac
import logging
import os
from pathlib import Path

from fastapi import FastAPI, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import JSONResponse, Response
from starlette.exceptions import HTTPException

from oxbel.api import system
from oxbel.api.routes import ROUTERS
from oxbel import config
from oxbel.api.routes.common import BodyLimit, FiniteJSON, Refused, context, say_unlanded, validation_sentence

_log = logging.getLogger("oxbel.api")

TOKEN_ENV = "OXBEL_TOKEN"
STATIC_DIR = Path(__file__).with_name("static")
# Asked for every few seconds by the dashboard; their access lines hide unless OXBEL_DEBUG is set.
POLLING_PATHS = ("/api/runtime/status", "/system", "/api/health")


# ------------------------------------------------------------------ errors

async def _on_validation(request: Request, exc: RequestValidationError) -> JSONResponse:
    return JSONResponse({"detail": validation_sentence(exc)}, status_code=422)


async def _on_http(request: Request, exc: HTTPException) -> Response:
    detail = exc.detail
    if not isinstance(exc, Refused):
        if exc.status_code == 404:
            detail = f"no such route: {request.method} {request.url.path}"
        elif exc.status_code == 405:
            detail = f"{request.method} is not allowed on {request.url.path}"
    return JSONResponse({"detail": detail}, status_code=exc.status_code, headers=getattr(exc, "headers", None))


async def _on_os_error(request: Request, exc: OSError) -> Response:
    """A write the disk refused (507), or a file whose share cannot be reached (503), where no route said what
    it was for: the reason and the file, not a bare 500. The routes that write say first what was not done;
    this is the floor under them."""
    reason, status = config.disk_refusal(exc), 507
    if reason is None:
        reason, status = config.disk_unreachable(exc), 503
    if reason is None:
        raise exc
    _log.warning("%s %s was not carried out: %s", request.method, request.url.path, reason)
    return JSONResponse({"detail": f"{request.method} {request.url.path} was not carried out: {reason}"},
                        status_code=status)


# ------------------------------------------------------------------ the token

def _bearer_ok(header: str | None, token: str) -> bool:
    scheme, _, given = (header or "").partition(" ")
    # Compared as bytes in constant time, so neither length nor content leaks through timing.
    return scheme.lower() == "bearer" and hmac.compare_digest(given.strip().encode("utf-8"), token.encode("utf-8"))


def _require_token(app: FastAPI, token: str) -> None:
    public = _dashboard_files()

    @app.middleware("http")
    async def require_token(request: Request, call_next):
        if request.url.path not in public and not _bearer_ok(request.headers.get("authorization"), token):
            return JSONResponse({"detail": "this server needs its token: send the header "
                                           "'Authorization: Bearer <token>' (the token oxbel serve was "
                                           "started with)"},
                                status_code=401, headers={"WWW-Authenticate": "Bearer"})
        return await call_next(request)


def _dashboard_files() -> frozenset:
    """The paths the dashboard's own files answer on: they load without the token, so the page can ask for it.
    Everything else, routes added later included, needs it."""
    names = {f"/{p.name}" for p in STATIC_DIR.iterdir() if p.is_file()} if STATIC_DIR.is_dir() else set()
    return frozenset(names | ({"/"} if "/index.html" in names else set()))


# ------------------------------------------------------------------ the app

def create_app(token: str | None = None) -> FastAPI:
    """The server's application; `token` (else OXBEL_TOKEN) guards every route but the dashboard's files."""
    token = token if token is not None else os.environ.get(TOKEN_ENV) or None
    if token and (problem := config.token_problem(token)):
        raise ValueError(problem)

    @contextlib.asynccontextmanager
    async def lifespan(app: FastAPI):
        if context().engine is None:  # oxbel serve has initialised it already, to report a failure in one line
            context().init()
        try:
            yield
        finally:
            context().shutdown()
            say_unlanded()

    # Here rather than in `oxbel serve` alone: with --reload the application lives in a child process.
    quiet_logs()
    app = FastAPI(title="oxbel", lifespan=lifespan, docs_url=None, redoc_url=None, default_response_class=FiniteJSON)
    app.add_exception_handler(RequestValidationError, _on_validation)
    app.add_exception_handler(HTTPException, _on_http)
    app.add_exception_handler(OSError, _on_os_error)

    if token:
        _require_token(app, token)
    app.add_middleware(BodyLimit)
    app.include_router(system.router)
    for router in ROUTERS:
        app.include_router(router)
    _static(app)
    return app


def _static(app: FastAPI) -> None:
    if not (STATIC_DIR / "index.html").is_file():
        return
    from fastapi.staticfiles import StaticFiles

    class _Dashboard(StaticFiles):
        async def get_response(self, path, scope):
            response = await super().get_response(path, scope)
            # Nothing is loaded from outside: a line PC may have no internet, and a page that pulls
            # scripts from elsewhere could be made to send the token there.
            response.headers["Content-Security-Policy"] = "default-src 'self'; img-src 'self' data: blob:"
            response.headers["Cache-Control"] = "no-cache"
            return response

    from starlette.routing import Match, Mount

    files = _dashboard_files()

    class _DashboardMount(Mount):
        # Only the dashboard's own files: a mount that took every path would answer any other one with the
        # file server's 405 for a POST, and hide the 405 of a route that exists with another method.
        def matches(self, scope):
            if scope.get("type") == "http" and scope.get("path") not in files:
                return Match.NONE, {}
            return super().matches(scope)

    app.router.routes.append(_DashboardMount("/", _Dashboard(directory=STATIC_DIR, html=True), name="dashboard"))


class QuietPolling(logging.Filter):
    """Hides access-log lines of polling requests; OXBEL_DEBUG brings them back."""

    def filter(self, record: logging.LogRecord) -> bool:
        if os.environ.get("OXBEL_DEBUG"):
            return True
        args = record.args if isinstance(record.args, tuple) else ()
        path = str(args[2]) if len(args) >= 3 else ""
        path = path.split("?", 1)[0]
        return not (path in POLLING_PATHS or (path.startswith("/api/products/") and "/logs" in path))


def quiet_logs() -> None:
    """Polling lines and the Modbus library's chatter stay out of the log unless OXBEL_DEBUG is set."""
    from oxbel import sitebench

    sitebench._quiet_library_logs()
    access = logging.getLogger("uvicorn.access")
    if not any(isinstance(f, QuietPolling) for f in access.filters):
        access.addFilter(QuietPolling())
