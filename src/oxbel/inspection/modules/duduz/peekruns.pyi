import re
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

_HERE: Path
_LOGIC_DIR: Path
_SCRIPT: Path
_PROG_RE: re.Pattern[str]
_STAGE_RE: re.Pattern[str]
_SAMPLE_RE: re.Pattern[str]
_RESULT_RE: re.Pattern[str]
_STAGE_LABEL: dict[str, str]

@dataclass
class PreviewJob:
    job_id: str
    product_id: str
    status: str = "running"
    stage: str = "모델 로드"
    current: int = 0
    total: int = 0
    eta_sec: float | None = None
    num_classes: int | None = None
    samples: list[dict[str, str]] = field(default_factory=list)
    error: str | None = None
    started_at: float = ...
    log_tail: list[str] = field(default_factory=list)
    proc: subprocess.Popen[str] | None = None
    work: str = ""
    _stage_key: str = ""
    _stage_t0: float = 0.0
    def to_dict(self) -> dict[str, Any]: ...

_JOBS: dict[str, PreviewJob]
_LOCK: threading.Lock

def get(product_id: str) -> PreviewJob | None: ...
def cancel(product_id: str) -> bool: ...
def _env() -> dict[str, str]: ...
def _update_progress(job: PreviewJob, stage_key: str, cur: int, total: int) -> None: ...
def _collect_samples(out_dir: str) -> list[dict[str, str]]: ...
def _b64(path: str) -> str: ...
def _reader(job: PreviewJob, out_dir: str) -> None: ...
def start(
    product_id: str,
    images: list[np.ndarray],
    prompt: str,
    *,
    n: int = 20,
    box_threshold: float = 0.25,
    background_prompt: str = "",
    max_hyper: float = 3.5,
    no_sam: bool = True,
    reuse_features: bool = False,
) -> PreviewJob: ...
