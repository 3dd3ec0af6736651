"""The HTTP routes, one router per area; `ROUTERS` is what the application includes."""

from oxbel.api.routes import io, products, runtime, settings, training

ROUTERS = (runtime.router, products.router, io.router, training.router, settings.router)
