"""What every router shares: the context as one moment saw it, the refusal, the body base, image bodies.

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

from fastapi.exceptions import RequestValidationError
from pydantic import BaseModel, ConfigDict
from starlette.exceptions import HTTPException

from oxbel import deps


class Refused(HTTPException):
    """A request the server will not carry out; `detail` says why, naming the object."""


class Body(BaseModel):
    """A request body that names a field it does not take is refused, not silently trimmed."""

    model_config = ConfigDict(extra="forbid")


def context():
    return deps.get_context()


class Members:
    """The context's members as one moment saw them: stores of one root and the engine built on them.
    A settings change swaps them together under the context's lock; so is the copy taken."""

    __slots__ = ("context", "lock", "config", "products", "recordvault", "inspection", "engine")

    def __init__(self, ctx):
        self.context, self.lock = ctx, ctx.lock
        with ctx.lock:
            for name in self.__slots__[2:]:
                setattr(self, name, getattr(ctx, name))


def ready() -> Members:
    members = Members(context())
    if members.engine is None:
        raise Refused(503, "the server is still starting; try again in a moment")
    return members


@contextlib.contextmanager
def fresh(members: Members):
    """Holds the context's lock and gives the members as they are under it: what was read before
    taking the lock may have been swapped meanwhile."""
    with members.lock:
        yield ready()


def known_product(ctx, product_id: str) -> None:
    """404 before anything touches the product's folders (reading a log creates them)."""
    try:
        known = ctx.products.exists(product_id)
    except ValueError as exc:
        raise Refused(400, str(exc)) from None
    if not known:
        raise Refused(404, f"no such product: {product_id}")


def running(ctx) -> bool:
    return ctx.engine is not None and bool(ctx.engine.is_running())


def refuse_during_run(ctx, what: str) -> None:
    if running(ctx):
        raise Refused(409, f"{what} is refused while a run is active (the run owns the devices); stop the run first")


def decoded_images(texts: list[str], product_id: str, purpose: str = "teaching") -> list:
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


def validation_sentence(exc: RequestValidationError) -> str:
    """The framework's validation answer as one sentence naming the field."""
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
