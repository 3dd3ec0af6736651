"""Export of a product package: oxbel.portability.export_product against a
plain zipfile + hashlib export doing the same single-read work (each file
read once, fed to the digest and to its deflated entry at the same level), in
the same run. The manifests must be identical and both packages must import
and verify.

    python bench/bench_portability.py            # ~200 MB of model files
    python bench/bench_portability.py --quick    # ~8 MB, a few seconds
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import tempfile
import zipfile
from pathlib import Path

import numpy as np

from pairs import median_time

import oxbel
from oxbel import paths, portability

CHUNK = 1 << 20
SKIP = {"_train", "images", "samples", "good", "ng"}


def reference_export(product_id, dest, root):
    folder = paths.product_dir(product_id, root)
    found = []
    for top, dirs, files in os.walk(folder):
        rel = Path(top).relative_to(folder).parts
        dirs[:] = [d for d in dirs if d not in SKIP]
        found += [(rel + (f,), Path(top) / f) for f in files if f not in SKIP]
    found.sort(key=lambda item: item[0])
    manifest = {"format": 1, "oxbel": oxbel.__version__, "product_id": product_id, "with_images": False, "files": {}}
    part = Path(str(dest) + ".part")
    with zipfile.ZipFile(part, "w", zipfile.ZIP_DEFLATED) as z:
        for parts, path in found:
            name = "/".join(parts)
            info = zipfile.ZipInfo.from_file(path, name, strict_timestamps=False)
            info.compress_type = zipfile.ZIP_DEFLATED
            digest, size = hashlib.sha256(), 0
            with open(path, "rb") as src, z.open(info, "w") as out:
                while block := src.read(CHUNK):
                    digest.update(block)
                    out.write(block)
                    size += len(block)
            manifest["files"][name] = {"sha256": digest.hexdigest(), "size": size}
        z.writestr(portability.MANIFEST_NAME, json.dumps(manifest, indent=2, ensure_ascii=False).encode("utf-8"))
    os.replace(part, dest)
    return manifest


def make_product(root, model_bytes, small_files):
    folder = paths.product_dir("bench", root)
    rng = np.random.default_rng(0)
    (folder / "models").mkdir(parents=True)
    (folder / "product.json").write_text(json.dumps({"modules": ["patchcore"]}))
    half = model_bytes // 2
    (folder / "models" / "noise.bin").write_bytes(rng.integers(0, 256, half, dtype=np.uint8).tobytes())
    bank = rng.standard_normal(half // 4).astype(np.float32)
    (folder / "patchcore").mkdir()
    np.save(folder / "patchcore" / "bank.npy", bank)
    for i in range(small_files):
        sub = folder / "logs" if i % 2 else folder / "duduz" / "stages"
        sub.mkdir(parents=True, exist_ok=True)
        (sub / f"{i:04d}.json").write_text(json.dumps({"i": i, "score": float(i) / 7}))
    return folder


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="~8 MB product, few repeats")
    args = parser.parse_args()
    size = (8 if args.quick else 200) << 20
    repeats = 2 if args.quick else 3
    work = Path(tempfile.mkdtemp(prefix="bench-portability-"))
    try:
        root = work / "site"
        make_product(root, size, 100 if args.quick else 400)
        ours, theirs = work / "ours.zip", work / "theirs.zip"
        a = portability.export_product("bench", ours, root=root)
        b = reference_export("bench", theirs, root)
        assert json.dumps(a) == json.dumps(b), "manifests differ"
        for archive, target in ((ours, "in-ours"), (theirs, "in-theirs")):
            portability.import_product(archive, root=work / target)
        nat = median_time(lambda: portability.export_product("bench", ours, root=root), repeats, warmup=False)
        ref = median_time(lambda: reference_export("bench", theirs, root), repeats, warmup=False)
        print(f"export of {size >> 20} MB of models + {len(a['files']) - 3} small files")
        print(f"  reference {ref * 1e3:9.1f} ms   oxbel {nat * 1e3:9.1f} ms   ratio {ref / nat:5.2f}x")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
