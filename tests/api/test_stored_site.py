"""A site as the previous build stored it (tests/api/stored_site), opened by this build through `oxbel serve` and
the command line: what it stored keeps working, whatever a new product must now be."""

import base64
import json
import urllib.parse

import pytest
import yaml

from .conftest import STORED_SITE, wait_for

# The products whose region names (CON, aux; nul, com1) no earlier rule refused.
REGIONS = {"Label": ["CON", "aux"], "regs": ["nul", "com1"]}


def quoted(product_id: str) -> str:
    return urllib.parse.quote(product_id, safe="")


def taught(server, product_id: str) -> list[tuple]:
    """(region, module) of each chain entry, all taught, as the server reads the product."""
    status, body = server.request("GET", f"/api/products/{quoted(product_id)}")
    assert status == 200, body
    assert all(entry["taught"] for entry in body["modules_taught"]), body
    return [(entry["region"], entry["module"]) for entry in body["modules_taught"]]


def taught_verdicts(records: list[dict]) -> list[list[tuple]]:
    """Each part's verdicts by the chain entries that judge by their teaching: (region, verdict)."""
    return [[(entry.get("region"), entry["verdict"]) for entry in record["details"]["chain"]
             if entry["module"] == "anomaly"] for record in records]


def stored_log(product_id: str) -> list[dict]:
    path = STORED_SITE / "art" / "products" / product_id / "logs" / "results.jsonl"
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def own_camera(site) -> None:
    """The site's folder camera with `loop: true`: the stored `loop: 1` is its own test's."""
    raw = yaml.safe_load(site.read_text(encoding="utf-8"))
    raw["io"]["camera"]["params"]["loop"] = True
    site.write_text(yaml.safe_dump(raw), encoding="utf-8")


# Stored region names read, run the same frames to the same verdicts with their teaching, are taught again under
# their names, and travel: their product's package goes back over it and in as a new product on another line.
@pytest.mark.parametrize("product_id", REGIONS)
def test_stored_region_names_run_with_their_teaching_and_travel(stored_site, serve, product_id):
    own_camera(stored_site)
    server = serve(stored_site)
    at = f"/api/products/{quoted(product_id)}"
    assert {region for region, _ in taught(server, product_id)} == {None, *REGIONS[product_id]}

    stored = stored_log(product_id)
    status, body = server.request("POST", "/api/runtime/start", {"product_id": product_id})
    assert status == 200 and not body.get("warning"), body
    try:
        for count in range(1, len(stored) + 1):
            assert server.request("POST", "/runtime/trigger", {})[0] == 200
            wait_for(lambda: sum(server.request("GET", "/api/runtime/status")[1]["counts"].values()) >= count,
                     f"part {count}'s result")
    finally:
        assert server.request("POST", "/api/runtime/stop")[0] == 200
    records = server.request("GET", f"{at}/logs?limit=100")[1]["records"]
    ran = sorted((record for record in records if record["ts"] > stored[-1]["ts"]), key=lambda record: record["ts"])
    assert taught_verdicts(ran) == taught_verdicts(stored), records

    goods = [base64.b64encode(path.read_bytes()).decode("ascii")
             for path in sorted((stored_site.parent / "line").glob("*_ok.png"))]
    status, body = server.request("POST", f"{at}/teach", {"images": goods})
    assert status == 200 and {f"{region}__anomaly" for region in REGIONS[product_id]} <= set(body["taught"]), body
    chain = taught(server, product_id)

    status, packed = server.request("GET", f"{at}/export")
    assert status == 200, packed
    for query in ("force=true", f"product_id={quoted(product_id + ' copy')}"):
        status, body = server.request("POST", f"/api/products/import?{query}", raw=packed)
        assert status == 201, body
        assert taught(server, body["product_id"]) == chain
