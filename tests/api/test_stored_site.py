"""A site as the previous build stored it (tests/api/stored_site), opened by this build through `oxbel serve` and
the command line: what it stored keeps working, whatever a new product must now be."""

import base64
import json
import shutil
import urllib.parse

import pytest

from ..conftest import oxbel_run
from .conftest import STORED_SITE, wait_for

# Ids a new product no longer takes, and the products whose region names (CON, aux; nul, com1) no earlier rule
# refused.
STORED = ["CON", "lot.", "p:1", "Label", "regs"]
REGIONS = {"Label": ["CON", "aux"], "regs": ["nul", "com1"]}


def quoted(product_id: str) -> str:
    return urllib.parse.quote(product_id, safe="")


def products(site) -> list[str]:
    return sorted(folder.name for folder in (site.parent / "art" / "products").iterdir())


def taught(server, product_id: str) -> list[tuple]:
    """(region, module) of each chain entry, all taught, as the server reads the product."""
    status, body = server.request("GET", f"/api/products/{quoted(product_id)}")
    assert status == 200, body
    assert all(entry["taught"] for entry in body["modules_taught"]), body
    return [(entry["region"], entry["module"]) for entry in body["modules_taught"]]


def chain_verdicts(records: list[dict]) -> list[list[tuple]]:
    """Each part's verdicts by its chain entries: (region, module, verdict), and the text an `ocr` entry read."""
    return [[(entry.get("region"), entry["module"], entry["verdict"], entry["read"].get("text"))
             for entry in record["details"]["chain"]] for record in records]


def stored_log(product_id: str) -> list[dict]:
    path = STORED_SITE / "art" / "products" / product_id / "logs" / "results.jsonl"
    if not path.is_file():  # a product that never ran
        return []
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def fired(server, product_id: str, parts: int) -> list[dict]:
    """The records of a run of `parts` parts, each fired by the software trigger once the one before has its
    result, oldest first; the run's start has nothing to warn of."""
    status, body = server.request("POST", "/api/runtime/start", {"product_id": product_id})
    assert status == 200 and not body.get("warning"), body
    try:
        for count in range(1, parts + 1):
            assert server.request("POST", "/runtime/trigger", {})[0] == 200
            wait_for(lambda: sum(server.request("GET", "/api/runtime/status")[1]["counts"].values()) >= count,
                     f"part {count}'s result")
    finally:
        assert server.request("POST", "/api/runtime/stop")[0] == 200
    records = server.request("GET", f"/api/products/{quoted(product_id)}/logs?limit=100")[1]["records"]
    stored = {record["ts"] for record in stored_log(product_id)}
    return sorted((record for record in records if record["ts"] not in stored), key=lambda record: record["ts"])


# A backup of a product restored on its own line: the package its export made goes back over it, under the id it
# is stored under, whether the package names it or the request does; without force it is the conflict it always
# was. The case pair's other half (label beside Label) stays as it was.
@pytest.mark.parametrize("product_id", STORED)
def test_a_stored_products_own_export_goes_back_over_it(stored_site, serve, product_id):
    before = products(stored_site)
    server = serve(stored_site)
    chain = taught(server, product_id)
    status, packed = server.request("GET", f"/api/products/{quoted(product_id)}/export")
    assert status == 200, packed
    status, body = server.request("POST", "/api/products/import", raw=packed)
    assert status == 409 and f"product '{product_id}' already exists here" in body["detail"], body
    assert "replace it (?force=true over HTTP, --force for `oxbel product import`)" in body["detail"], body
    for query in ("force=true", f"product_id={quoted(product_id)}&force=true"):
        status, body = server.request("POST", f"/api/products/import?{query}", raw=packed)
        assert status == 201 and body["product_id"] == product_id, body
    assert taught(server, product_id) == chain
    assert products(stored_site) == before
    label = stored_site.parent / "art" / "products" / "label"
    assert label.joinpath("product.json").read_bytes() == (STORED_SITE / "art" / "products" / "label" /
                                                           "product.json").read_bytes()


@pytest.mark.parametrize("product_id", STORED)
def test_a_stored_products_own_export_goes_back_over_it_by_the_command_line(stored_site, tmp_path, product_id):
    package = tmp_path / "backup.zip"
    done = oxbel_run("product", "export", product_id, "-o", str(package), OXBEL_CONFIG=str(stored_site))
    assert done.returncode == 0, done.stderr
    done = oxbel_run("product", "import", str(package), OXBEL_CONFIG=str(stored_site))
    assert done.returncode == 1 and f"product '{product_id}' already exists here" in done.stderr, done.stderr
    assert "--force for `oxbel product import`" in done.stderr, done.stderr
    for named in ((), ("--as", product_id)):
        done = oxbel_run("product", "import", str(package), "--force", *named, OXBEL_CONFIG=str(stored_site))
        assert done.returncode == 0 and f"as {product_id} into" in done.stdout, done.stderr


# Stored region names read, run the same frames to the same verdicts by each entry with their teaching (a region's
# text read as it was), are taught again under their names, and travel: their product's package goes back over it and
# in as a new product on another line.
@pytest.mark.parametrize("product_id", REGIONS)
def test_stored_region_names_run_with_their_teaching_and_travel(stored_site, serve, product_id):
    server = serve(stored_site)
    at = f"/api/products/{quoted(product_id)}"
    assert {region for region, _ in taught(server, product_id)} == {None, *REGIONS[product_id]}

    stored = stored_log(product_id)
    ran = fired(server, product_id, len(stored))
    assert chain_verdicts(ran) == chain_verdicts(stored), ran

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


# A product is stored under an id while its folder of that very name holds its definition. A folder `label` that
# holds only what was left of a product (its log) is no stored product: a package of `label` is a new product beside
# the stored `Label`, which a disk that ignores case (a FAT stick, a Windows PC) would take for `Label`'s folder, and
# is refused as such, by HTTP and the command line; `Label` takes its own package back.
def test_only_the_folder_of_a_stored_products_very_id_takes_a_package_over_it(stored_site, tmp_path, serve):
    packages = {}
    for product_id in ("Label", "label"):
        packages[product_id] = tmp_path / f"{product_id}-package.zip"
        done = oxbel_run("product", "export", product_id, "-o", str(packages[product_id]),
                         OXBEL_CONFIG=str(stored_site))
        assert done.returncode == 0, done.stderr
    left = stored_site.parent / "art" / "products" / "label"
    (left / "product.json").unlink()
    shutil.rmtree(left / "models")
    (left / "logs").mkdir()
    (left / "logs" / "results.jsonl").touch()
    said = "product id 'label' differs from the product 'Label' here only in case"

    done = oxbel_run("product", "import", str(packages["label"]), "--force", OXBEL_CONFIG=str(stored_site))
    assert done.returncode == 1 and said in done.stderr, done.stderr
    server = serve(stored_site)
    status, body = server.request("POST", "/api/products/import?force=true", raw=packages["label"].read_bytes())
    assert status == 400 and said in body["detail"], body
    assert not (left / "product.json").exists() and "label" not in server.request("GET", "/api/products")[1]["products"]
    status, body = server.request("POST", "/api/products/import?force=true", raw=packages["Label"].read_bytes())
    assert status == 201 and body["product_id"] == "Label", body


# The stored camera block runs as it was stored: the site's `loop: 1` replays the line's three pictures over and
# over, and `lot.`'s own `loop: 0` replays them once, after which the camera has run out of images.
def test_the_stored_site_replays_its_line_over_and_over(stored_site, serve):
    server = serve(stored_site)
    stored = stored_log("CON")
    assert len(stored) == 3  # a part for each of the line's pictures
    ran = fired(server, "CON", 5)
    assert [record["verdict"] for record in ran] == [stored[index % 3]["verdict"] for index in range(5)], ran
    assert [record["score"] for record in ran[3:]] == [record["score"] for record in ran[:2]], ran
    said = [line for line in server.console() if "io.camera.params.loop" in line]
    assert len(said) == 1 and said[0].rstrip().endswith("Diskshot: io.camera.params.loop 1 is read as true; write "
                                                        "loop: true"), said


def test_a_stored_products_own_camera_replays_its_line_once(stored_site, serve):
    server = serve(stored_site)
    ran = fired(server, "lot.", 4)
    # Taught as CON was, from the same pictures: CON's stored verdicts for the line's pictures, then no picture.
    assert [record["verdict"] for record in ran] == [record["verdict"] for record in stored_log("CON")] + ["ERROR"]
    assert ran[3]["details"]["error"] == "no frame from the camera: ran out of images (loop=False)", ran[3]
