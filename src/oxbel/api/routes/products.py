"""Products: list, create, read, teach, calibrate, result logs and their pictures, export and import."""

from __future__ import annotations

import logging
import os
import stat
from pathlib import Path
from typing import Any

import anyio
from fastapi import APIRouter, Query, Request
from fastapi.responses import FileResponse, Response
from starlette.background import BackgroundTask
from starlette.concurrency import run_in_threadpool

from oxbel import paths
from oxbel.api.routes.common import NOTHING_THERE, Body, Refused, Write, answering, checked_id, decoded_images, \
    exclusive, known_product, read_within, ready, refuse_during_run, refuse_if_full, refuse_while_late, \
    refuse_while_running_late, running, unanswered, watching, weights_answering, within_answer
from oxbel import pathcheck
from oxbel.management import staging
from oxbel.management.product import import_id, listed_names, note_import, package_until, plain_package_id
from oxbel.inspection.calibration import calibration_warning
from oxbel.inspection.service import chain_of, check_package, nothing_to_teach, teach_warning

KEPT_IMAGE_SUFFIXES = (".jpg", ".jpeg")

_log = logging.getLogger("oxbel.api")

router = APIRouter()


class NewProduct(Body):
    product_id: str
    modules: list[Any] = []
    roi: dict[str, Any] | None = None


class TeachImages(Body):
    images: list[str]


class CalibrationImages(Body):
    good: list[str]
    defect: list[str]


@router.get("/api/products")
def list_products():
    """The products whose folders answer; each one whose folder does not answer in time or cannot be read is
    named under "unreachable" with the reason, and the others are listed all the same."""
    root = ready().products.root
    products = paths.products_root(root)
    not_listed = "the products cannot be listed"
    answering(not_listed, products)
    names = sorted(read_within(lambda: listed_names(root), products, not_listed))
    answers = pathcheck.path_answers([path for name in names
                                      for path in (products / name, products / name / paths.PRODUCT_DEF_FILENAME)])
    listed, unreachable = [], []
    for name, folder_answer, definition in zip(names, answers[0::2], answers[1::2]):
        reason = unanswered(folder_answer) or unanswered(definition)
        if reason is None and isinstance(definition, OSError) and not isinstance(definition, NOTHING_THERE):
            reason = str(definition)
        if reason is not None:
            unreachable.append({"product_id": name, "reason": reason})
        elif isinstance(definition, os.stat_result) and stat.S_ISREG(definition.st_mode):
            listed.append(name)
    return {"products": listed, **({"unreachable": unreachable} if unreachable else {})}


@router.get("/api/modules")
def inspection_modules():
    return {"modules": ready().inspection.modules()}


def _product_write(product_id: str, done: str, then: str, stays: str, alone: str | None = None) -> Write:
    """A write of the product's folder (a creation, a teach, a calibration, an import), `done` once it lands;
    `stays` says what is in use while it does not; `alone` as Write takes it."""
    return Write(f"a write of product {product_id}", f"product {product_id} is not {done} yet", then,
                 f"product {product_id} is {done} now that {{}} answered",
                 f"product {product_id} was not {done} once {{}} answered",
                 f"product {product_id} is not {done}: {{}} did not answer before the server stopped; {stays}",
                 alone)


def _product_folder(root, product_id: str) -> Path:
    try:
        return paths.product_dir(product_id, root)
    except ValueError as exc:
        raise Refused(400, str(exc)) from None


def _unless_late(ctx, product_id: str, what: str) -> Path:
    """The product's folder; 504 naming it where a write of it still waits on its share."""
    checked_id(product_id)
    folder = _product_folder(ctx.config.artifacts_dir, product_id)
    refuse_while_late([folder], what)
    return folder


@router.post("/api/products", status_code=201)
def create_product(body: NewProduct):
    ctx = ready()
    checked_id(body.product_id, new=True)
    definition: dict[str, Any] = {"modules": body.modules}
    if body.roi is not None:
        definition["roi"] = body.roi
    products = paths.products_root(ctx.config.artifacts_dir)
    not_created = f"product {body.product_id} was not created"
    folder = _unless_late(ctx, body.product_id, not_created)
    answering(not_created, products)

    def create():
        # With the stores of the root in use when it was sent: a change of the artefact root while it waits on
        # a share does not move it into the new one.
        ctx.inspection.check_modules(body.product_id, definition)
        return ctx.products.create(body.product_id, definition)

    try:
        return within_answer(create, [products], _product_write(
            body.product_id, "created", "it is made whole once it answers, or not at all", "nothing of it is kept"))
    except FileExistsError:
        raise Refused(409, f"product already exists: {body.product_id}") from None
    except ValueError as exc:
        raise Refused(400, str(exc)) from None
    except OSError as exc:
        # Made whole in a work folder first: nothing of it is left behind.
        refuse_if_full(exc, f"{not_created}, its folder could not be written in {products}")
        raise


@router.get("/api/products/{product_id}")
def get_product(product_id: str):
    ctx = ready()
    known_product(ctx, product_id, paths.MODELS_DIRNAME)
    try:
        return read_within(lambda: {**ctx.products.get(product_id),
                                    "modules_taught": ctx.inspection.teaching(product_id)},
                           _product_folder(ctx.products.root, product_id), f"product {product_id} cannot be read")
    except ValueError as exc:
        raise Refused(422, str(exc)) from None


# What a teach or a calibration caught by a share that stops answering leaves in use until it lands.
_STANDS = "it is stored once it answers, and until then the %s before stays in use"
_STAYS = "the %s before stays"

_TEACHING = "teaching"

# The modules whose teach looks a model up in the weights folders.
_TEACH_READS_WEIGHTS = {"patchcore"}


def _reads_weights(ctx, product_id: str) -> bool:
    """Whether teaching the product looks a model up in the weights folders; a definition that cannot be read
    is left to the teach to refuse."""
    try:
        return any(step.key in _TEACH_READS_WEIGHTS for step in chain_of(ctx.products.get(product_id)))
    except (LookupError, ValueError, KeyError, TypeError, AttributeError):
        return False


@router.post("/api/products/{product_id}/teach")
def teach_product(product_id: str, body: TeachImages):
    ctx = ready()
    not_taught = f"product {product_id} was not taught"
    _unless_late(ctx, product_id, not_taught)
    # The engine teaches one product at a time: a teach that waits on its share still runs.
    refuse_while_running_late(_TEACHING, f"teaching product {product_id}")
    known_product(ctx, product_id, paths.MODELS_DIRNAME)
    images = decoded_images(body.images, product_id)
    with exclusive(f"teaching product {product_id}") as ctx:
        refuse_during_run(ctx, f"teaching product {product_id}")
        refuse_while_running_late(_TEACHING, f"teaching product {product_id}")
        folder = _product_folder(ctx.config.artifacts_dir, product_id)

        def teaching():
            # The chain is read here, where the product's share is waited on no longer than its writes are.
            if _reads_weights(ctx, product_id):
                # A read of the weights that does not come back names their folder, which a further teach that
                # reads them waits on too; the product's own folder still answers its other writes.
                from oxbel import upkeep

                folders = upkeep.weights_folders()
                watching(*folders)
                refuse_while_late(folders, not_taught)
                weights_answering(not_taught)
            states = ctx.engine.teach(product_id, images)
            return states, None if states else nothing_to_teach(product_id, ctx.inspection.teaching(product_id))

        try:
            states, nothing_taught = within_answer(
                teaching, [folder, folder / paths.MODELS_DIRNAME],
                _product_write(product_id, "taught", _STANDS % "model taught", _STAYS % "model taught", _TEACHING))
        except (ValueError, LookupError, KeyError) as exc:
            raise Refused(400, f"product {product_id} cannot be taught: {exc}") from None
        except (RuntimeError, staging.ProductInUse) as exc:
            raise Refused(409, str(exc)) from None
        except OSError as exc:
            # The taught state is written beside the old one and renamed over it: the old model still stands.
            refuse_if_full(exc, f"product {product_id} was not taught (the model taught before stays in use), "
                                f"its model could not be stored")
            raise
    answer = {"product_id": product_id, "taught": sorted(states), "images": len(images),
              "warning": teach_warning(product_id, len(images), states)}
    if nothing_taught is not None:
        answer["note"] = nothing_taught
    return answer


@router.post("/api/products/{product_id}/calibrate")
def calibrate_product(product_id: str, body: CalibrationImages):
    """Moves the taught thresholds to where the good and the defect pictures' scores separate best: a check
    that lets defects through is made stricter without a new teach. A threshold that separates them not at
    all, or misjudges more of them than the one before, is not put in; `warning` says so, and what a threshold
    put in still misjudges."""
    ctx = ready()
    _unless_late(ctx, product_id, f"product {product_id} was not calibrated")
    known_product(ctx, product_id, paths.MODELS_DIRNAME)
    good = decoded_images(body.good, product_id, "calibration", kind="good")
    defect = decoded_images(body.defect, product_id, "calibration", kind="defect")
    with exclusive(f"calibrating product {product_id}") as ctx:
        refuse_during_run(ctx, f"calibrating product {product_id}")
        folder = _product_folder(ctx.config.artifacts_dir, product_id)
        try:
            metrics = within_answer(
                lambda: ctx.inspection.calibrate(product_id, good, defect), [folder, folder / paths.MODELS_DIRNAME],
                _product_write(product_id, "calibrated", _STANDS % "threshold set", _STAYS % "threshold set"))
        except (ValueError, LookupError, KeyError) as exc:
            raise Refused(400, f"product {product_id} cannot be calibrated: {exc}") from None
        except staging.ProductInUse as exc:
            raise Refused(409, str(exc)) from None
        except OSError as exc:
            # Written beside the taught state and renamed over it, as a teach is: the old threshold still stands.
            refuse_if_full(exc, f"product {product_id} was not calibrated (the threshold set before stays in "
                                f"use), its model could not be stored")
            raise
    return {"product_id": product_id, "good": len(good), "defect": len(defect), "calibrated": metrics,
            "warning": calibration_warning(product_id, metrics, len(good), len(defect))}


@router.get("/api/products/{product_id}/logs")
def product_logs(product_id: str, limit: int = Query(100, ge=1, le=10000), since: float | None = None,
                 until: float | None = None):
    ctx = ready()
    known_product(ctx, product_id, paths.LOGS_DIRNAME)
    records, imported = read_within(lambda: (ctx.recordvault.tail(product_id, limit, since, until),
                                             package_until(product_id, ctx.config.artifacts_dir)),
                                    _product_folder(ctx.config.artifacts_dir, product_id),
                                    f"product {product_id}'s results cannot be read")
    # Lines a power cut tore, or that no reader can take, are passed over and counted here.
    answer = {"product_id": product_id, "records": records, "skipped": getattr(records, "skipped", 0)}
    if imported is not None:
        answer["package_until"] = imported
    return answer


@router.get("/api/products/{product_id}/logs/{filename:path}")
def product_log_image(product_id: str, filename: str):
    ctx = ready()
    known_product(ctx, product_id, paths.LOGS_DIRNAME)
    if not filename or Path(filename).name != filename or filename in (".", ".."):
        raise Refused(400, f"log image name must be a plain file name, not {filename!r}")
    if not filename.lower().endswith(KEPT_IMAGE_SUFFIXES):
        raise Refused(404, f"product {product_id} keeps no log image named {filename!r}")
    path = ctx.recordvault.image_path(product_id, filename)
    # Read here, bounded, not streamed: a share that answers looks and holds reads would hold the stream's thread,
    # one of the few every route shares, for as long as it holds them, once per picture a page shows.
    picture = None if path is None else read_within(lambda: _kept_picture(path),
                                                    _product_folder(ctx.config.artifacts_dir, product_id),
                                                    f"product {product_id}'s log image {filename} cannot be read")
    if picture is None:
        raise Refused(404, f"product {product_id} keeps no log image named {filename!r}")
    return Response(picture, media_type="image/jpeg")


def _kept_picture(path) -> bytes | None:
    """The bytes of a kept picture (image_path found a file there); None where it is gone since."""
    try:
        return Path(path).read_bytes()
    except FileNotFoundError:  # removed by the log's upkeep meanwhile
        return None


@router.get("/api/products/{product_id}/export")
def export_product(product_id: str, with_images: bool = False):
    from oxbel import portability

    ctx = ready()
    known_product(ctx, product_id, paths.MODELS_DIRNAME, paths.LOGS_DIRNAME)
    products = paths.products_root(ctx.config.artifacts_dir)
    no_room = f"product {product_id} was not exported, its package could not be written in {products}"
    # Beside the products, locked while it is sent: what a killed server left goes at the next start.
    stage = _stage(products, no_room)
    # A name of its own in the work folder: the product's, with the temporary's suffix, passes what a file name
    # may take for the longest ids. The download is still named after the product.
    dest = stage.path / "package.zip"
    try:
        portability.export_product(product_id, dest, with_images=with_images, root=ctx.config.artifacts_dir)
    except portability.PortabilityError as exc:
        stage.close()
        raise Refused(400, str(exc)) from None
    except OSError as exc:
        stage.close()  # nothing of the package is left behind
        refuse_if_full(exc, no_room)
        raise
    except BaseException:
        stage.close()
        raise
    return FileResponse(dest, media_type="application/zip", filename=f"{paths.safe_id(product_id)}.zip",
                        background=BackgroundTask(stage.close))


def _stage(products: Path, refused: str) -> staging.Stage:
    """A work folder beside the products; a disk that takes no folder answers 507 with `refused`."""
    try:
        return staging.Stage(products)
    except OSError as exc:
        refuse_if_full(exc, refused)
        raise


@router.post("/api/products/import", status_code=201)
async def import_product(request: Request, product_id: str | None = None, force: bool = False):
    # Streamed: only the body is read here, on the event loop; every step that touches a disk runs on a thread.
    if product_id:
        checked_id(product_id)  # whether it is a new product's is known from the disk, once the package is in
    ctx, stage, not_received = await run_in_threadpool(_receiving_stage)
    products = stage.path.parent
    handed = []  # the stage, once an import that reads from it owns it
    try:
        archive = stage.path / "package.zip"
        if not await _received(request, archive, not_received):
            raise Refused(400, "the request body must be the product package (.zip)")
        return await run_in_threadpool(_import_package, ctx, stage, handed, product_id, force)
    finally:
        if not handed:
            with anyio.CancelScope(shield=True):
                await run_in_threadpool(_on_the_share, stage.close, products, "the package was not imported")


def _on_the_share(call, products: Path, what: str, *args):
    """call(*args), a read or write of the products folder's share, bounded as every one of the import's is
    (read_within): 504 naming it, the call left to end on its thread."""
    return read_within(lambda: call(*args), products, what)


def _receiving_stage() -> tuple:
    """The context, a work folder beside the products, locked while the package is received and imported (the
    start-up sweep removes what a killed server left, and never a live upload of another server on this site),
    and what a package not received there is told."""
    ctx = ready()
    products = paths.products_root(ctx.config.artifacts_dir)
    answering("the package was not imported", products)
    not_received = f"the package was not imported, it could not be received in {products} (nothing of it was kept)"
    return ctx, _on_the_share(_stage, products, not_received, products, not_received), not_received


# What of a package's upload is written at once: a bounded write costs a thread of its own.
_UPLOAD_WRITE = 1 << 20


async def _received(request: Request, archive: Path, refused: str) -> int:
    """The body's size, written to `archive` as it arrives: the package is never held in memory whole."""
    size, products, held = 0, archive.parent.parent, bytearray()
    try:
        out = await run_in_threadpool(_on_the_share, archive.open, products, refused, "wb")
        try:
            async for chunk in request.stream():
                size += len(chunk)
                held += chunk
                if len(held) >= _UPLOAD_WRITE:
                    await run_in_threadpool(_on_the_share, out.write, products, refused, bytes(held))
                    held.clear()
            await run_in_threadpool(_on_the_share, out.write, products, refused, bytes(held))
        finally:
            await run_in_threadpool(_on_the_share, out.close, products, refused)
    except OSError as exc:
        refuse_if_full(exc, refused)
        raise
    return size


def _occupied(product_id, root) -> bool:
    """An import without force is refused over a product folder that holds anything: a conflict, not bad input."""
    try:
        folder = paths.product_dir(product_id, root)
        return folder.is_dir() and any(folder.iterdir())
    except (ValueError, TypeError, OSError):
        return False


def _unanswered_import(exc: TimeoutError) -> Refused:
    """Whether the id is a stored product's is asked of its definition, whose share did not answer in time."""
    return Refused(504, f"the package was not imported: {unanswered(exc)}")


def _checked_package(ctx, archive: Path, product_id: str | None):
    """The id the package in `archive` is imported under, once it and the package are checked: 400 saying why
    not."""
    from oxbel import portability

    root = ctx.config.artifacts_dir
    if product_id:
        try:
            import_id(product_id, root)
        except ValueError as exc:
            raise Refused(400, str(exc)) from None
        except TimeoutError as exc:
            raise _unanswered_import(exc) from None
    try:
        manifest = portability.peek(archive)
    except (portability.PortabilityError, ValueError, OSError) as exc:
        raise Refused(400, f"not a product package: {exc}") from None
    target = product_id or (manifest.get("product_id") if isinstance(manifest, dict) else None)
    try:
        if not product_id:
            plain_package_id(manifest, "with ?product_id=<id>", root)
        check_package(archive, manifest, product_id)
    except ValueError as exc:
        raise Refused(400, str(exc)) from None
    except TimeoutError as exc:
        raise _unanswered_import(exc) from None
    return target


def _refuse_over_a_mount(place: list[Path]) -> None:
    """400 where the product's models folder is a mount point: the import's swap would refuse it once it runs, so
    it is said now, before a share that stops answering could have the request promise a landing. Only looks at
    it are made, which a share answers or, not answering, has refused the request with 504."""
    for folder in place:
        models = folder / paths.MODELS_DIRNAME
        answering("the package was not imported", folder, models)
        if os.path.ismount(models):
            raise Refused(400, f"the package was not imported: {staging.mount_point_refusal(models)}")


def _import_package(ctx, stage: staging.Stage, handed: list, product_id: str | None, force: bool) -> dict:
    from oxbel import portability

    archive = stage.path / "package.zip"
    target = _on_the_share(_checked_package, stage.path.parent, "the package was not imported", ctx, archive,
                           product_id)
    with exclusive(f"importing product {target}") as ctx:
        if running(ctx) and str(ctx.engine.status().get("product_id")) == str(target):
            raise Refused(409, f"product {target} is running; stop the run before replacing it")
        products = paths.products_root(ctx.config.artifacts_dir)
        place = [_product_folder(ctx.config.artifacts_dir, target)] if isinstance(target, str) and target else []
        refuse_while_late(place, "the package was not imported")
        _refuse_over_a_mount(place)

        def importing():
            try:
                folder = portability.import_product(archive, product_id=product_id, force=force,
                                                    root=ctx.config.artifacts_dir)
                note_import(Path(folder).name, ctx.config.artifacts_dir)
                ctx.inspection.forget(Path(folder).name)
                kept = getattr(folder, "kept_log", None)
                if kept is not None:
                    _log.warning("product %s was imported over its former self: the line's own result log was "
                                 "kept as %s", Path(folder).name, kept)
                return folder
            finally:
                stage.close()  # the package it was read from, here once it is done with, in time or late

        handed.append(stage)
        try:
            folder = within_answer(importing, [*place, products], _product_write(
                target, "imported", "it is put in place whole once it answers, or not at all",
                "the product as it was before stays"))
        except (FileExistsError, staging.ProductInUse) as exc:
            raise Refused(409, str(exc)) from None
        except (portability.PortabilityError, ValueError) as exc:
            raise Refused(409 if not force and _occupied(target, ctx.config.artifacts_dir) else 400,
                          str(exc)) from None
        except OSError as exc:
            refuse_if_full(exc, f"the package was not imported, it could not be written in "
                                f"{paths.products_root(ctx.config.artifacts_dir)} (nothing of it was kept)")
            raise
    answer = {"product_id": Path(folder).name}
    kept = getattr(folder, "kept_log", None)
    if kept is not None:
        answer["kept_log"] = str(kept)
    return answer
