"""The "object_detect" and "detect" inspections: the objects the detector finds against the product's rules,
and the box in which the next modules of the chain read."""

from __future__ import annotations

from oxbel.inspection.base import load_model
from oxbel.inspection.detect import boxseer
from oxbel.inspection.modules.object_detect import crop
from oxbel.inspection.reading import ReadingInspector
from oxbel.inspection.registry import register
from oxbel.inspection.settings import Setting, SettingError, ordered


@register
class ObjectDetectInspector(ReadingInspector):
    """Counts the detections of `classes` (all classes when not given) at `conf` or above. OK when each class
    of `required` is found at least as often as it says, no class of `forbidden` is found, and the count lies
    from `min_count` to `max_count`, as far as each is given; with none of them, OK when one object is found.

    With `crop` (bbox or obb) the modules after this one in the chain, or in its region, read inside the box
    of the most confident detection counted, widened by `crop_pad` of its size."""

    name = "object_detect"
    SETTINGS = {
        "model": Setting("text", boxseer.DEFAULT_WEIGHTS, help="model file in the weights folder 'detect'"),
        "device": Setting("choice", "auto", choices=("auto", "cpu", "cuda")),
        "conf": Setting("number", 0.25, low=0, high=1, help="the least confidence of a detection"),
        "iou": Setting("number", 0.45, low=0, high=1, help="overlap threshold, handed to the detector"),
        "classes": Setting("texts", help="class names counted (default all)"),
        "required": Setting("counts", help="class names that must be found, or {name: how many at least}"),
        "forbidden": Setting("texts", help="class names that must not be found"),
        "min_count": Setting("int", low=0, help="the fewest objects counted"),
        "max_count": Setting("int", low=0, help="the most objects counted"),
        "crop": Setting("choice", choices=("bbox", "obb"),
                        help="the next modules read inside the best box"),
        "crop_pad": Setting("number", 0.0, low=-0.45, high=2, help="margin of the box, a fraction of its size"),
    }

    @classmethod
    def check_settings(cls, settings):
        checked = super().check_settings(settings)
        model = checked["model"]
        if "/" in model or "\\" in model or model.startswith(".") or "\x00" in model:
            raise SettingError("model", f"must be a file name in the weights folder 'detect', not {model!r}")
        ordered(checked, "min_count", "max_count")
        both = [name for name in checked["forbidden"] or [] if name in (checked["required"] or {})]
        if both:
            raise SettingError("forbidden", f"names {both[0]!r}, which required names too, so no part could pass: "
                                            f"keep it in one of them")
        return checked

    def check_ready(self, settings):
        """Loads the entry's model, and checks the class names against the classes it has."""
        model, device = settings["model"], None if settings["device"] == "auto" else settings["device"]
        detector = load_model(lambda: boxseer.get_detector(model, device), "model", boxseer._MODULE, model,
                              boxseer.DetectError)
        classes = list(detector.names.values())
        for key in ("required", "classes", "forbidden"):
            unknown = [name for name in settings[key] or [] if name not in classes]
            if unknown:
                raise SettingError(key, f"names {unknown[0]!r}, a class model {model} does not have; its classes: "
                                        f"{', '.join(classes)}")

    def _threshold(self, params):
        return params["conf"]

    def _judge(self, image, params, with_overlay):
        device = None if params["device"] == "auto" else params["device"]
        found = boxseer.get_detector(params["model"], device).detect(image, params["conf"], params["iou"])
        classes = params.get("classes")
        counted = [d for d in found if classes is None or d.cls_name in classes]
        names = [d.cls_name for d in counted]
        missing = {name: least for name, least in (params.get("required") or {}).items()
                   if sum(1 for d in found if d.cls_name == name) < least}
        unwanted = sorted({d.cls_name for d in found if d.cls_name in (params.get("forbidden") or [])})
        low, high = params.get("min_count"), params.get("max_count")
        if params.get("required") or params.get("forbidden") or low is not None or high is not None:
            passed = not missing and not unwanted and len(names) >= (low or 0) and (high is None or len(names) <= high)
        else:
            passed = bool(counted)
        details = {"count": len(counted),
                   "detections": [{"cls_id": d.cls_id, "cls_name": d.cls_name, "conf": round(float(d.conf), 4),
                                   "xyxy": list(d.xyxy), "obb": None if d.obb is None else list(d.obb)}
                                  for d in found]}
        if missing:
            details["missing"] = missing
        if unwanted:
            details["forbidden_found"] = unwanted
        if params["crop"] and counted:
            best = max(counted, key=lambda d: d.conf)
            details["read_in"] = {"xyxy": list(best.xyxy), "obb": None if best.obb is None else list(best.obb)}
        return self._result(passed, len(counted), params["conf"], details)

    @staticmethod
    def area_for_next(image, result, params):
        """The picture the next modules read in: the crop of the box chosen by `_judge`, or None when there
        is none (no box, or one too small); the image itself when the entry does not crop."""
        if not params.get("crop"):
            return image
        box = (result.details or {}).get("read_in")
        if box is None:
            return None
        detection = boxseer.Detection(0, "", 0.0, tuple(box["xyxy"]), box["obb"])
        return crop.crop_detection(image, detection, params["crop"], params["crop_pad"])


@register
class DetectInspector(ObjectDetectInspector):
    """The same inspection under the key of the detector's weights."""

    name = "detect"
