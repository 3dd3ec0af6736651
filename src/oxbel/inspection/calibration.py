"""Whether a calibration's new threshold takes the place of the one before.

Both thresholds judge the pictures the calibration was given, as a run would judge them. The new one is put
in only where it tells the defects from the good parts at all and misjudges no more of the pictures than the
one before: a threshold that moves away from what the line's parts need is never put in without a word.
"""

from __future__ import annotations

import math

from oxbel.schemas.common import Verdict


def judged(inspector, state, areas: dict) -> dict:
    """The threshold of `state` and how many of the calibration pictures (`areas`: the "good" and the "defect"
    ones, cut where the entry reads) the entry misjudges with it: good ones not judged OK, defects judged OK."""
    def verdicts(kind: str) -> list:
        return [inspector.inspect(area, state, with_overlay=False).verdict for area in areas[kind]]

    threshold = float(state.threshold)
    return {"threshold": threshold if math.isfinite(threshold) else None,
            "good_ng": sum(verdict != Verdict.OK for verdict in verdicts("good")),
            "defect_ok": sum(verdict == Verdict.OK for verdict in verdicts("defect"))}


def weighed(inspector, before, after, areas: dict) -> dict:
    """What the answer says of an entry whose threshold a calibration moved from `before`'s to `after`'s (two
    taught states): each threshold's misjudged pictures, and whether the one before is kept."""
    was = judged(inspector, before, areas)
    new = was if after.threshold == before.threshold else judged(inspector, after, areas)
    return {"before": was, "new": new,
            "kept": _why_kept(was, new, len(areas["good"]), len(areas["defect"])) is not None}


def _why_kept(before: dict, new: dict, good: int, defect: int) -> str | None:
    """Why the threshold before stays: nothing parts the defects from the good parts (the new threshold passes as
    large a share of the defects as of the good pictures: Youden's J of 0), or the new one misjudges more."""
    if good and defect and (defect - new["defect_ok"]) / defect - new["good_ng"] / good <= 0:
        return "nothing separates"
    if new["good_ng"] + new["defect_ok"] > before["good_ng"] + before["defect_ok"]:
        return "misjudges more"
    return None


def _shown(threshold) -> str:
    return "none" if threshold is None else f"{threshold:g}"


def _misjudging(judged: dict, good: int, defect: int) -> str:
    return (f"passes {judged['defect_ok']} of {defect} defect pictures as OK and rejects {judged['good_ng']} of "
            f"{good} good ones as NG")


def calibration_warning(product_id, metrics: dict, good: int, defect: int) -> str | None:
    """What to tell whoever calibrated `product_id` with `good` and `defect` pictures, from each entry's answer
    (`metrics`, as `InspectionService.calibrate` gives it), or None: which entry kept its threshold and why,
    and what a threshold put in still misjudges of the pictures."""
    said = []
    for entry, found in metrics.items():
        if not isinstance(found, dict) or "kept" not in found:
            continue  # its rule is its settings: nothing was moved
        before, new = found["before"], found["new"]
        was, now = _misjudging(before, good, defect), _misjudging(new, good, defect)
        why = _why_kept(before, new, good, defect) if found["kept"] else None
        if why == "nothing separates":
            said.append(f"{entry} keeps its threshold {_shown(before['threshold'])}: no threshold separates these "
                        f"good and defect pictures (the new one, {_shown(new['threshold'])}, {now}; the one "
                        f"before {was})")
        elif why is not None:
            said.append(f"{entry} keeps its threshold {_shown(before['threshold'])}, which {was}: the new one, "
                        f"{_shown(new['threshold'])}, {now}, more of them wrong")
        elif new["good_ng"] or new["defect_ok"]:
            said.append(f"{entry}'s new threshold {_shown(new['threshold'])} {now} (the one before, "
                        f"{_shown(before['threshold'])}, {was})")
    return f"product {product_id}: " + "; ".join(said) if said else None
