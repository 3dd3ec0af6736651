"""On-site training of `duduz` models and its segmentation preview: preflight, start, status, cancel."""

from __future__ import annotations

from fastapi import APIRouter
from pydantic import Field

from oxbel import paths
from oxbel.api.routes.common import Body, Refused, decoded_images, exclusive, known_product, ready

router = APIRouter()


def _not_built() -> str | None:
    """Why this build cannot train duduz models or preview their segmentation, or None."""
    from oxbel.inspection import registry

    return registry.not_served("duduz")


def _refuse_unbuilt(what: str) -> None:
    if why := _not_built():
        raise Refused(409, f"{what} cannot start: {why}")


class TrainStart(Body):
    images: list[str]
    salad_steps: int = Field(20000, ge=1)
    sigma: float = Field(1.0, gt=0)


class PreviewStart(Body):
    images: list[str]
    prompt: str
    n: int = Field(20, ge=1)
    box_threshold: float = Field(0.25, ge=0, le=1)
    background_prompt: str = ""
    max_hyper: float = Field(3.5, allow_inf_nan=False)
    no_sam: bool = True
    reuse_features: bool = False


@router.get("/api/training/preflight")
def training_preflight(product_id: str = ""):
    from oxbel.inspection.modules.duduz import jobs

    ctx = ready()
    if product_id:
        known_product(ctx, product_id)
    if why := _not_built():
        # The screen offers neither the training nor the preview of a build without them.
        return {"ok": False, "reason": why, "in_this_build": False}
    try:
        answer = jobs.preflight(product_id)
    except RuntimeError as exc:
        return {"ok": False, "reason": str(exc)}
    return {"ok": True, **answer}


@router.post("/api/training/{product_id}/start", status_code=201)
def training_start(product_id: str, body: TrainStart):
    from oxbel import config
    from oxbel.inspection.modules.duduz import jobs

    ctx = ready()
    known_product(ctx, product_id)
    _refuse_unbuilt(f"training product {product_id}")
    images = decoded_images(body.images, product_id)
    assets = config.duduz_train_assets()
    root = ctx.config.artifacts_dir
    # Held from the checks to the start: no inspection run can begin in between.
    with exclusive(f"starting the training of product {product_id}") as ctx:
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


def _latest(product_id: str, find, what: str):
    """The product's newest job in a registry of this process; 404 naming `what` when it has none."""
    known_product(ready(), product_id)
    job = find(product_id)
    if job is None:
        raise Refused(404, f"product {product_id} has no {what} since the server started")
    return job


def _cancel(product_id: str, cancel, what: str) -> None:
    known_product(ready(), product_id)
    if not cancel(product_id):
        raise Refused(409, f"product {product_id} has no {what} running")


@router.get("/api/training/{product_id}")
def training_status(product_id: str):
    from oxbel.inspection.modules.duduz import jobs

    return _latest(product_id, jobs.get_latest, "training job").public()


@router.post("/api/training/{product_id}/cancel")
def training_cancel(product_id: str):
    from oxbel.inspection.modules.duduz import jobs

    _cancel(product_id, jobs.cancel, "training job")
    return {"status": "cancelled"}


@router.post("/api/training/{product_id}/preview", status_code=201)
def preview_start(product_id: str, body: PreviewStart):
    from oxbel.inspection.modules.duduz import peekruns

    known_product(ready(), product_id)
    _refuse_unbuilt(f"the preview of product {product_id}")
    images = decoded_images(body.images, product_id, "a preview")
    options = body.model_dump(exclude={"images", "prompt"})
    try:
        job = peekruns.start(product_id, images, body.prompt, **options)
    except OSError as exc:
        raise Refused(503, f"the preview of product {product_id} cannot start: {exc}") from None
    return job.to_dict()


@router.get("/api/training/{product_id}/preview")
def preview_status(product_id: str):
    from oxbel.inspection.modules.duduz import peekruns

    return _latest(product_id, peekruns.get, "preview").to_dict()


@router.post("/api/training/{product_id}/preview/cancel")
def preview_cancel(product_id: str):
    from oxbel.inspection.modules.duduz import peekruns

    _cancel(product_id, peekruns.cancel, "preview")
    return peekruns.get(product_id).to_dict()
