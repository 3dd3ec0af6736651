"""The "color" inspection: the part's mean colour against a reference, as a CIE76 colour difference."""

from __future__ import annotations

import numpy as np

from oxbel.inspection.modules.color import analyzer
from oxbel.inspection.reading import ReadingInspector
from oxbel.inspection.registry import register
from oxbel.inspection.settings import Setting

# A difference of about 2 is just seen side by side; 5 is a plain change of shade.
DEFAULT_MAX_DELTA_E = 5.0


def _rounded(lab) -> list[float]:
    return [round(float(v), 3) for v in lab]


@register
class ColorInspector(ReadingInspector):
    """OK when the mean colour differs from `reference` (or, without one, from the good images' mean colour
    taught) by at most `max_delta_e`."""

    name = "color"
    SETTINGS = {
        "reference": Setting("lab", help="the colour a good part has, as Lab [L 0..100, a, b]; taught if left out"),
        "max_delta_e": Setting("number", DEFAULT_MAX_DELTA_E, above=0,
                               help="the largest colour difference (CIE76 delta E) a good part may have"),
    }

    @classmethod
    def needs_teaching(cls, settings):
        return settings.get("reference") is None

    def _learn(self, images, settings):
        if not self.needs_teaching(settings):
            return {}
        measured = np.array([analyzer.mean_lab(image) for image in images])
        reference = measured.mean(axis=0)
        learnt = {"reference": _rounded(reference)}
        spread = [float(np.linalg.norm(lab - reference)) for lab in measured]
        if max(spread) > settings["max_delta_e"]:
            learnt["teach_note"] = (f"color: the good images differ from their mean colour by up to delta E "
                                    f"{max(spread):.1f}, above max_delta_e {settings['max_delta_e']:g}, so some "
                                    f"of them would be NG: check the pictures or raise max_delta_e")
        return learnt

    def _threshold(self, params):
        return params["max_delta_e"]

    def _judge(self, image, params, with_overlay):
        from oxbel.inspection.modules.color import overlay

        reference = np.asarray(params["reference"], dtype=np.float32)
        measured = analyzer.mean_lab(image)
        delta_e = float(np.linalg.norm(measured - reference))
        limit = params["max_delta_e"]
        passed = delta_e <= limit
        picture = overlay.render_overlay(image, reference, measured, delta_e, limit, passed) if with_overlay else None
        details = {"delta_e": round(delta_e, 3), "measured_lab": _rounded(measured),
                   "reference_lab": _rounded(reference)}
        return self._result(passed, delta_e, limit, details, picture)
