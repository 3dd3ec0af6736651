import re
import subprocess
import threading
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

_TRAIN_ENTRY: Path
_STAGE_RANGE: dict[str, tuple[float, float]]
_STEP_RE: re.Pattern[str]
_AUC_RE: re.Pattern[str]
_AUC_SUMMARY_RE: re.Pattern[str]
_PREP_FRAC: float
_FINISH_BUFFER_SEC: float
_TRAIN_IMPORTS: tuple[tuple[str, str], ...]
_VRAM_NEED_MB: int
_DISK_NEED_BYTES: int

@dataclass
class TrainJob:
    job_id: str
    product_id: str
    module: str = "duduz"
    salad_steps: int = 20000
    seg_epochs: int = 10
    logic_epochs: int = 40
    n_good: int = 0
    n_val: int = 0
    n_defect: int = 0
    sigma: float = 1.0
    status: str = "running"
    stage: str = "BEGIN"
    progress: float = 0.0
    message: str = ""
    error: str | None = None
    started_at: float = ...
    ended_at: float | None = None
    eta_sec: float | None = None
    estimated_minutes: int | None = None
    log_tail: list[str] = field(default_factory=list)
    eval_history: list[dict[str, Any]] = field(default_factory=list)
    last_step: int = 0
    _proc: subprocess.Popen[str] | None = None
    _salad_anchor: tuple[float, int] | None = None
    def public(self) -> dict[str, Any]: ...

_JOBS: dict[str, TrainJob]
_BY_PRODUCT: dict[tuple[str, str], str]
_LOCK: threading.Lock

def _read_ledger(product_id: str) -> Any: ...
def _key(product_id: str, module: str) -> tuple[str, str]: ...
def get_latest(product_id: str, module: str = "duduz") -> TrainJob | None: ...
def is_running(product_id: str, module: str = "duduz") -> bool: ...
def any_running() -> TrainJob | None: ...
def cancel(product_id: str, module: str = "duduz") -> bool: ...
def _parse_line(job: TrainJob, line: str) -> None: ...
def preflight(product_id: str) -> dict[str, Any]: ...
def estimate_minutes(n_images: int, salad_steps: int = 20000) -> int: ...
def _write_good_images(images: list[np.ndarray]) -> str: ...
def _subprocess_env() -> dict[str, str]: ...
def _run(job: TrainJob, command: list[str], cleanup: list[str]) -> None: ...
def start(
    product_id: str,
    good_images: list[np.ndarray],
    out_dir: str,
    models_dir: str,
    *,
    pretrained_dir: str,
    teacher_weights: str,
    imagenet_path: str,
    val_images: list[np.ndarray] | None = None,
    defect_images: list[np.ndarray] | None = None,
    salad_steps: int = 20000,
    seg_epochs: int = 10,
    logic_epochs: int = 40,
    sigma: float = 1.0,
    amp: bool = True,
    skip_existing: bool = False,
    force_stage: str = "",
    prompt_override: str = "",
    background_prompt: str = "",
    box_threshold: float = 0.25,
    max_hyper: float = 3.5,
    no_sam: bool = True,
    roi: dict[str, Any] | None = None,
) -> TrainJob: ...
