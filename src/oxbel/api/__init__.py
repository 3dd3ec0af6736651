"""The HTTP API of the server.

IDENTITY holds the texts the status badge shows under "about". An address
that is not known stays empty: the badge never shows an invented one.
"""

IDENTITY = {
    "product": "oxbel",
    "vendor": "",
    "contact": "",
    "homepage": "",
    "pypi": "",
    "tagline": "Inspection server for production lines",
}
