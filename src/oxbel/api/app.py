"""The HTTP application: products, teaching, runs, result logs, I/O settings and hand tests.

Every refusal is a 4xx whose body is {"detail": "<one sentence naming the
object>"}, the framework's own validation answers included, so a script or
`oxbel io trigger` can print it as it stands. Calls that rewire the context
or start, stop or teach hold AppContext.lock: no run starts between a
settings change's check and its swap.
"""

from __future__ import annotations

import base64
import binascii
import contextlib
import hmac
import io
import tempfile
import logging
import os
import shutil
from pathlib import Path
from typing import Any

from fastapi import Body, FastAPI, Query, Request
from fastapi.exceptions import RequestValidationError
from fastapi.responses import FileResponse, JSONResponse, Response
from pydantic import BaseModel, ConfigDict, Field
from starlette.background import BackgroundTask
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException

from oxbel import deps, paths
from oxbel.api import system

_log = logging.getLogger("oxbel.api")

TOKEN_ENV = "OXBEL_TOKEN"
STATIC_DIR = Path(__file__).with_name("static")
# Asked for every few seconds by the dashboard; their access lines hide unless OXBEL_DEBUG is set.
POLLING_PATHS = ("/api/runtime/status", "/system", "/api/health")
KEPT_IMAGE_SUFFIXES = (".jpg", ".jpeg")


class Refused(HTTPException):
    """A request the server will not carry out; `detail` says why, naming the object."""


def _ctx():
    return deps.get_context()


class _Members:
    """The context's members as one moment saw them: stores of one root and the engine built on them.
    A settings change swaps them together under the context's lock; so is the copy taken."""

    __slots__ = ("context", "lock", "config", "products", "recordvault", "inspection", "engine")

    def __init__(self, context):
        self.context, self.lock = context, context.lock
        with context.lock:
            for name in self.__slots__[2:]:
                setattr(self, name, getattr(context, name))


def _ready() -> _Members:
    members = _Members(_ctx())
    if members.engine is None:
        raise Refused(503, "the server is still starting; try again in a moment")
    return members


@contextlib.contextmanager
def _fresh(members: _Members):
    """Holds the context's lock and gives the members as they are under it: what was read before
    taking the lock may have been swapped meanwhile."""
    with members.lock:
        yield _ready()


def _known_product(ctx, product_id: str) -> None:
    """404 before anything touches the product's folders (reading a log creates them)."""
    try:
        known = ctx.products.exists(product_id)
    except ValueError as exc:
        raise Refused(400, str(exc)) from None
    if not known:
        raise Refused(404, f"no such product: {product_id}")


def _running(ctx) -> bool:
    return ctx.engine is not None and bool(ctx.engine.is_running())


def _refuse_during_run(ctx, what: str) -> None:
    if _running(ctx):
        raise Refused(409, f"{what} is refused while a run is active (the run owns the devices); stop the run first")


def _saved_camera_block(ctx, driver: str | None = None) -> dict:
    block = ctx.config.io.get("camera") if ctx.config is not None else None
    block = dict(block) if isinstance(block, dict) else {}
    if driver:
        block["driver"] = driver
    return block


def _import_package(portability, ctx, archive: Path, product_id: str | None, force: bool) -> dict:
    try:
        target = product_id or portability.peek(archive).get("product_id")
    except (portability.PortabilityError, ValueError, OSError) as exc:
        raise Refused(400, f"not a product package: {exc}") from None
    with _fresh(ctx) as ctx:
        if _running(ctx) and str(ctx.engine.status().get("product_id")) == str(target):
            raise Refused(409, f"product {target} is running; stop the run before replacing it")
        try:
            folder = portability.import_product(archive, product_id=product_id, force=force,
                                                root=ctx.config.artifacts_dir)
        except FileExistsError as exc:
            raise Refused(409, str(exc)) from None
        except (portability.PortabilityError, ValueError) as exc:
            raise Refused(409 if "exists" in str(exc) else 400, str(exc)) from None
        ctx.inspection.forget(Path(folder).name)
    return {"product_id": Path(folder).name}


def _decoded(texts: list[str], product_id: str, purpose: str = "teaching") -> list:
    """Base64 images (a data-URL prefix is allowed) as BGR arrays; the first bad one is named by its index."""
    from oxbel.utils.imaging import decode_image

    if not texts:
        raise Refused(400, f"product {product_id}: {purpose} needs at least one image")
    images = []
    for index, text in enumerate(texts):
        try:
            images.append(decode_image(base64.b64decode(text.split(",", 1)[-1], validate=True)))
        except (binascii.Error, ValueError) as exc:
            raise Refused(400, f"image {index} cannot be decoded: {exc}") from None
    return images


def _build_camera(block: dict):
    from oxbel.io import factory

    try:
        return factory.build_camera({"camera": block})
    except (ValueError, TypeError, ImportError) as exc:
        raise Refused(400, f"the camera block cannot be used: {exc}") from None


# ------------------------------------------------------------------ bodies

class _Body(BaseModel):
    model_config = ConfigDict(extra="forbid")


class NewProduct(_Body):
    product_id: str
    modules: list[Any] = []
    roi: dict[str, Any] | None = None


class TeachImages(_Body):
    images: list[str]


class TrainStart(_Body):
    images: list[str]
    salad_steps: int = Field(20000, ge=1)
    sigma: float = Field(1.0, gt=0)


class PreviewStart(_Body):
    images: list[str]
    prompt: str
    n: int = Field(20, ge=1)
    box_threshold: float = Field(0.25, ge=0, le=1)
    background_prompt: str = ""
    max_hyper: float = Field(3.5, allow_inf_nan=False)
    no_sam: bool = True
    reuse_features: bool = False


class StartRun(_Body):
    product_id: str


class IoBlock(_Body):
    io: dict[str, Any]


class ArtifactsRoot(_Body):
    artifacts_dir: str


# ------------------------------------------------------------------ errors

def _validation_sentence(exc: RequestValidationError) -> str:
    errors = exc.errors()
    if not errors:
        return "the request is not valid"
    first = errors[0]
    if first.get("type") == "json_invalid":
        return "the request body is not valid JSON"
    where = ".".join(str(part) for part in first.get("loc", ()) if part != "body") or "the request body"
    message = str(first.get("msg", "is not valid"))
    if first.get("type") == "missing":
        return f"{where} is missing from the request"
    if first.get("type") == "extra_forbidden":
        return f"{where} is not a field this request takes"
    return f"{where}: {message[0].lower() + message[1:] if message else 'is not valid'}"


async def _on_validation(request: Request, exc: RequestValidationError) -> JSONResponse:
    return JSONResponse({"detail": _validation_sentence(exc)}, status_code=422)


async def _on_http(request: Request, exc: HTTPException) -> Response:
    detail = exc.detail
    if not isinstance(exc, Refused):
        if exc.status_code == 404:
            detail = f"no such route: {request.method} {request.url.path}"
        elif exc.status_code == 405:
            detail = f"{request.method} is not allowed on {request.url.path}"
    return JSONResponse({"detail": detail}, status_code=exc.status_code, headers=getattr(exc, "headers", None))


# ------------------------------------------------------------------ the token

def _bearer_ok(header: str | None, token: str) -> bool:
    scheme, _, given = (header or "").partition(" ")
    # Compared as bytes in constant time, so neither length nor content leaks through timing.
    return scheme.lower() == "bearer" and hmac.compare_digest(given.strip().encode("utf-8"), token.encode("utf-8"))


def _dashboard_files() -> frozenset:
    """The paths the dashboard's own files answer on: they load without the token, so the page can ask for it.
    Everything else, routes added later included, needs it."""
    names = {f"/{p.name}" for p in STATIC_DIR.iterdir() if p.is_file()} if STATIC_DIR.is_dir() else set()
    return frozenset(names | ({"/"} if "/index.html" in names else set()))


# ------------------------------------------------------------------ the app

def create_app(token: str | None = None) -> FastAPI:
    """The server's application; `token` (else OXBEL_TOKEN) guards every route but the dashboard's files."""
    token = token if token is not None else os.environ.get(TOKEN_ENV) or None

    @contextlib.asynccontextmanager
    async def lifespan(app: FastAPI):
        if _ctx().engine is None:  # oxbel serve has initialised it already, to report a failure in one line
            _ctx().init()
        try:
            yield
        finally:
            _ctx().shutdown()

    # Here rather than in `oxbel serve` alone: with --reload the application lives in a child process.
    quiet_logs()
    app = FastAPI(title="oxbel", lifespan=lifespan, docs_url=None, redoc_url=None)
    app.add_exception_handler(RequestValidationError, _on_validation)
    app.add_exception_handler(HTTPException, _on_http)

    if token:
        public = _dashboard_files()

        @app.middleware("http")
        async def require_token(request: Request, call_next):
            if request.url.path not in public and not _bearer_ok(request.headers.get("authorization"), token):
                return JSONResponse({"detail": "this server needs its token: send the header "
                                               "'Authorization: Bearer <token>' (the token oxbel serve was "
                                               "started with)"},
                                    status_code=401, headers={"WWW-Authenticate": "Bearer"})
            return await call_next(request)

    app.include_router(system.router)
    _routes(app)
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

    app.mount("/", _Dashboard(directory=STATIC_DIR, html=True), name="dashboard")


def _routes(app: FastAPI) -> None:  # noqa: C901 - one list of routes reads better than many files
    @app.get("/api/health")
    def health():
        ctx = _ctx()
        return {"status": "ok" if ctx.engine is not None else "starting", "running": _running(ctx)}

    # ------------------------------------------------------------ products

    @app.get("/api/products")
    def list_products():
        return {"products": _ready().products.list()}

    @app.post("/api/products", status_code=201)
    def create_product(body: NewProduct):
        ctx = _ready()
        definition: dict[str, Any] = {"modules": body.modules}
        if body.roi is not None:
            definition["roi"] = body.roi
        with _fresh(ctx) as ctx:
            try:
                created = ctx.products.create(body.product_id, definition)
            except FileExistsError:
                raise Refused(409, f"product already exists: {body.product_id}") from None
            except ValueError as exc:
                raise Refused(400, str(exc)) from None
        return created

    @app.get("/api/products/{product_id}")
    def get_product(product_id: str):
        ctx = _ready()
        _known_product(ctx, product_id)
        try:
            return ctx.products.get(product_id)
        except ValueError as exc:
            raise Refused(422, str(exc)) from None

    @app.post("/api/products/{product_id}/teach")
    def teach_product(product_id: str, body: TeachImages):
        ctx = _ready()
        _known_product(ctx, product_id)
        images = _decoded(body.images, product_id)
        with _fresh(ctx) as ctx:
            _refuse_during_run(ctx, f"teaching product {product_id}")
            try:
                states = ctx.engine.teach(product_id, images)
            except (ValueError, LookupError, KeyError) as exc:
                raise Refused(400, f"product {product_id} cannot be taught: {exc}") from None
            except RuntimeError as exc:
                raise Refused(409, str(exc)) from None
        return {"product_id": product_id, "taught": sorted(states), "images": len(images)}

    @app.get("/api/products/{product_id}/logs")
    def product_logs(product_id: str, limit: int = Query(100, ge=1, le=10000), since: float | None = None,
                     until: float | None = None):
        ctx = _ready()
        _known_product(ctx, product_id)
        return {"product_id": product_id, "records": ctx.recordvault.tail(product_id, limit, since, until)}

    @app.get("/api/products/{product_id}/logs/{filename:path}")
    def product_log_image(product_id: str, filename: str):
        ctx = _ready()
        _known_product(ctx, product_id)
        if not filename or Path(filename).name != filename or filename in (".", ".."):
            raise Refused(400, f"log image name must be a plain file name, not {filename!r}")
        if not filename.lower().endswith(KEPT_IMAGE_SUFFIXES):
            raise Refused(404, f"product {product_id} keeps no log image named {filename!r}")
        path = ctx.recordvault.image_path(product_id, filename)
        if path is None or not Path(path).is_file():
            raise Refused(404, f"product {product_id} keeps no log image named {filename!r}")
        return FileResponse(path, media_type="image/jpeg")

    @app.get("/api/products/{product_id}/export")
    def export_product(product_id: str, with_images: bool = False):
        from oxbel import portability

        ctx = _ready()
        _known_product(ctx, product_id)
        folder = Path(tempfile.mkdtemp(prefix="oxbel-export-"))
        dest = folder / f"{paths.safe_id(product_id)}.zip"
        try:
            portability.export_product(product_id, dest, with_images=with_images, root=ctx.config.artifacts_dir)
        except portability.PortabilityError as exc:
            shutil.rmtree(folder, ignore_errors=True)
            raise Refused(400, str(exc)) from None
        return FileResponse(dest, media_type="application/zip", filename=dest.name,
                            background=BackgroundTask(shutil.rmtree, folder, ignore_errors=True))

    @app.post("/api/products/import", status_code=201)
    async def import_product(request: Request, product_id: str | None = None, force: bool = False):
        from oxbel import portability

        ctx = _ready()
        data = await request.body()
        if not data:
            raise Refused(400, "the request body must be the product package (.zip)")
        folder = Path(tempfile.mkdtemp(prefix="oxbel-import-"))
        try:
            archive = folder / "package.zip"
            archive.write_bytes(data)
            return await run_in_threadpool(_import_package, portability, ctx, archive, product_id, force)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    # ------------------------------------------------------------ runtime

    @app.post("/api/runtime/start")
    def start_run(body: StartRun):
        ctx = _ready()
        with _fresh(ctx) as ctx:
            if _running(ctx):
                active = ctx.engine.status().get("product_id")
                raise Refused(409, f"a run is already active for product {active}; stop it first")
            _known_product(ctx, body.product_id)
            try:
                ctx.engine.start(body.product_id)
            except LookupError as exc:
                raise Refused(404, str(exc)) from None
            except ValueError as exc:
                raise Refused(400, f"the I/O block cannot start a run: {exc}") from None
            except RuntimeError as exc:
                raise Refused(409 if "teach" in str(exc) else 503, str(exc)) from None
        return {"status": "started", "product_id": body.product_id}

    @app.post("/api/runtime/stop")
    def stop_run():
        ctx = _ready()
        with _fresh(ctx) as ctx:
            if not _running(ctx):
                raise Refused(409, "no run is active; nothing to stop")
            ctx.engine.stop()
        return {"status": "stopped"}

    @app.get("/api/runtime/status")
    def run_status():
        return _ready().engine.status()

    @app.post("/runtime/trigger")
    def software_trigger(metadata: Any = Body(None)):
        ctx = _ready()
        if not isinstance(metadata, dict):
            raise Refused(400, "the trigger body must be a JSON object (its entries travel with the trigger)")
        try:
            ctx.engine.fire(metadata)
        except RuntimeError as exc:
            raise Refused(409, str(exc)) from None
        return {"status": "queued"}

    # ------------------------------------------------------------ I/O

    @app.post("/api/io/capture")
    def capture(driver: str | None = None):
        import cv2

        ctx = _ready()
        with _fresh(ctx) as ctx:
            _refuse_during_run(ctx, "a capture")
            camera = _build_camera(_saved_camera_block(ctx, driver))
            try:
                camera.open()
            except Exception as exc:  # any driver failure is the answer, not a 500
                raise Refused(502, f"{type(camera).__name__} did not open: {exc}") from None
            try:
                frame = camera.grab()
            except Exception as exc:
                raise Refused(502, f"{type(camera).__name__} gave no frame: {exc}") from None
            finally:
                try:
                    camera.close()
                except Exception as exc:
                    _log.warning("closing %s after a capture failed: %s", type(camera).__name__, exc)
        if frame is None:
            raise Refused(504, f"{type(camera).__name__} gave no frame within its time-out")
        ok, encoded = cv2.imencode(".jpg", frame)
        if not ok:
            raise Refused(500, "the captured frame could not be encoded as JPEG")
        return Response(encoded.tobytes(), media_type="image/jpeg")

    @app.get("/api/io/cameras")
    def cameras():
        from oxbel.io.camera import ctiscan

        ctx = _ready()
        answer: dict[str, Any] = {"producers": ctiscan.producer_summary()}
        if _running(ctx):
            # Enumeration disturbs the cameras; the run owns one of them.
            answer["devices"] = None
            answer["reason"] = "a run is active: cameras are not enumerated while it runs"
        else:
            try:
                from oxbel.io.camera import gentlgrab

                answer["devices"] = gentlgrab.enumerate_devices()
            except Exception as exc:
                answer["devices"] = None
                answer["reason"] = f"cameras cannot be enumerated: {exc}"
        return answer

    @app.post("/api/io/diagnose")
    def diagnose_camera():
        from oxbel.io.camera.diagnose import diagnose

        ctx = _ready()
        with _fresh(ctx) as ctx:
            _refuse_during_run(ctx, "a camera diagnosis")
            block = _saved_camera_block(ctx)
            return diagnose(_build_camera(block), block)

    @app.post("/api/io/coil-pulse")
    def coil_pulse():
        from argparse import Namespace

        from oxbel import sitebench

        ctx = _ready()
        trigger = ctx.config.io.get("trigger") or {}
        trigger = trigger if isinstance(trigger, dict) else {}
        if trigger.get("source") != "coilwatch":
            raise Refused(400, f"the saved trigger source is {trigger.get('source') or 'software'!r}, not "
                               f"'coilwatch': there is no PLC coil to toggle")
        params = trigger.get("params") if isinstance(trigger.get("params"), dict) else {
            k: v for k, v in trigger.items() if k != "source"}
        try:
            poll_ms = float(params.get("poll_ms", 50))
            args = Namespace(host=str(params.get("host", "127.0.0.1")), port=int(params.get("port", 502)),
                             unit_id=int(params.get("unit_id", 1)), coil=int(params.get("coil", params.get("bit", 0))),
                             hold_ms=int(max(200, 3 * poll_ms)))
        except (TypeError, ValueError) as exc:
            raise Refused(400, f"the saved coilwatch trigger cannot be used: {exc}") from None
        with _fresh(ctx) as ctx:
            _refuse_during_run(ctx, "the coil toggle")
            # The same pulse as `oxbel io coil-pulse`, its one line taken as the answer.
            out, err = io.StringIO(), io.StringIO()
            with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
                code = sitebench.cmd_coil_pulse(args)
        line = (out.getvalue() or err.getvalue()).strip().removeprefix("[ok] ").removeprefix("[!!] ")
        if code != 0:
            raise Refused(502, line or f"coil {args.coil} on {args.host}:{args.port} was not pulsed")
        return {"status": "pulsed", "message": line, "host": args.host, "port": args.port, "coil": args.coil,
                "hold_ms": args.hold_ms}

    @app.post("/api/io/sink-test")
    def sink_test():
        from oxbel.io import factory

        ctx = _ready()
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

    # ------------------------------------------------------------ training

    @app.get("/api/training/preflight")
    def training_preflight(product_id: str = ""):
        from oxbel.inspection.modules.duduz import jobs

        ctx = _ready()
        if product_id:
            _known_product(ctx, product_id)
        try:
            answer = jobs.preflight(product_id)
        except RuntimeError as exc:
            return {"ok": False, "reason": str(exc)}
        return {"ok": True, **answer}

    @app.post("/api/training/{product_id}/start", status_code=201)
    def training_start(product_id: str, body: TrainStart):
        from oxbel import config
        from oxbel.inspection.modules.duduz import jobs

        ctx = _ready()
        _known_product(ctx, product_id)
        images = _decoded(body.images, product_id)
        assets = config.duduz_train_assets()
        root = ctx.config.artifacts_dir
        # Held from the checks to the start: no inspection run can begin in between.
        with _fresh(ctx) as ctx:
            try:
                jobs.preflight(product_id)
                job = jobs.start(product_id, images, str(paths.product_bundle_dir(product_id, "duduz", root)),
                                 str(paths.product_models_dir(product_id, root)),
                                 pretrained_dir=assets["sam_dir"], teacher_weights=assets["teacher"],
                                 imagenet_path=assets["imagenet_dir"], salad_steps=body.salad_steps,
                                 sigma=body.sigma)
            except RuntimeError as exc:
                raise Refused(409, f"training product {product_id} cannot start: {exc}") from None
            except ValueError as exc:
                raise Refused(400, f"training product {product_id} cannot start: {exc}") from None
        return job.public()

    @app.get("/api/training/{product_id}")
    def training_status(product_id: str):
        from oxbel.inspection.modules.duduz import jobs

        ctx = _ready()
        _known_product(ctx, product_id)
        job = jobs.get_latest(product_id)
        if job is None:
            raise Refused(404, f"product {product_id} has no training job since the server started")
        return job.public()

    @app.post("/api/training/{product_id}/cancel")
    def training_cancel(product_id: str):
        from oxbel.inspection.modules.duduz import jobs

        ctx = _ready()
        _known_product(ctx, product_id)
        if not jobs.cancel(product_id):
            raise Refused(409, f"product {product_id} has no training job running")
        return {"status": "cancelled"}

    @app.post("/api/training/{product_id}/preview", status_code=201)
    def preview_start(product_id: str, body: PreviewStart):
        from oxbel.inspection.modules.duduz import peekruns

        ctx = _ready()
        _known_product(ctx, product_id)
        images = _decoded(body.images, product_id, "a preview")
        options = body.model_dump(exclude={"images", "prompt"})
        try:
            job = peekruns.start(product_id, images, body.prompt, **options)
        except OSError as exc:
            raise Refused(503, f"the preview of product {product_id} cannot start: {exc}") from None
        return job.to_dict()

    @app.get("/api/training/{product_id}/preview")
    def preview_status(product_id: str):
        from oxbel.inspection.modules.duduz import peekruns

        ctx = _ready()
        _known_product(ctx, product_id)
        job = peekruns.get(product_id)
        if job is None:
            raise Refused(404, f"product {product_id} has no preview since the server started")
        return job.to_dict()

    @app.post("/api/training/{product_id}/preview/cancel")
    def preview_cancel(product_id: str):
        from oxbel.inspection.modules.duduz import peekruns

        ctx = _ready()
        _known_product(ctx, product_id)
        if not peekruns.cancel(product_id):
            raise Refused(409, f"product {product_id} has no preview running")
        return peekruns.get(product_id).to_dict()

    # ------------------------------------------------------------ settings

    @app.get("/api/settings/io")
    def get_io():
        ctx = _ready()
        return {"io": ctx.config.io, "path": str(ctx.config.path)}

    @app.put("/api/settings/io")
    def put_io(body: IoBlock):
        from oxbel.io import factory

        ctx = _ready()
        # Built, never opened: a block the server could not start a run with is refused before it is saved.
        try:
            factory.build_camera(body.io)
            factory.build_trigger(body.io)
            sinks = body.io.get("sinks")
            if sinks is not None and not isinstance(sinks, list):
                raise ValueError(f"sinks must be a list, got {type(sinks).__name__}")
            factory.build_sinks(body.io)
        except (ValueError, TypeError, AttributeError, ImportError) as exc:
            raise Refused(400, f"the I/O block cannot be used: {exc}") from None
        with _fresh(ctx) as ctx:
            try:
                path = ctx.context.update_io(body.io)
            except ValueError as exc:
                raise Refused(400, f"the I/O block was not saved: {exc}") from None
        return {"io": _ctx().config.io, "path": str(path)}

    @app.get("/api/settings/artifacts")
    def get_artifacts():
        ctx = _ready()
        return {"artifacts_dir": str(ctx.config.artifacts_dir)}

    @app.put("/api/settings/artifacts")
    def put_artifacts(body: ArtifactsRoot):
        ctx = _ready()
        with _fresh(ctx) as ctx:
            if _running(ctx):
                raise Refused(409, "cannot change the artifacts path while a run is active; stop the run first")
            try:
                path = ctx.context.update_artifacts_dir(body.artifacts_dir)
            except ValueError as exc:
                raise Refused(400, str(exc)) from None
            except OSError as exc:
                raise Refused(400, f"the artifacts folder cannot be used: {exc}") from None
        return {"artifacts_dir": str(_ctx().config.artifacts_dir), "path": str(path)}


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
