"""The "count" inspection: how many separate objects the picture holds against the accepted range."""

from __future__ import annotations

from oxbel.inspection.modules.count import counter
from oxbel.inspection.reading import ReadingInspector
from oxbel.inspection.registry import register
from oxbel.inspection.settings import Setting, SettingError, ordered


@register
class CountInspector(ReadingInspector):
    """OK when the count lies from `min_count` to `max_count`; with neither given, within the counts the good
    images had at teach."""

    name = "count"
    SETTINGS = {
        "polarity": Setting("choice", "auto", choices=("auto", "dark", "light"),
                            help="dark: objects darker than the background; light: brighter; auto: the fewer"),
        "min_area_frac": Setting("number", counter.DEFAULT_MIN_AREA_FRAC, low=0, high=1,
                                 help="smaller objects are specks, as a fraction of the region's area"),
        "max_area_frac": Setting("number", counter.DEFAULT_MAX_AREA_FRAC, high=1, above=0,
                                 help="larger ones are background, as a fraction of the region's area"),
        "min_count": Setting("int", low=0, help="the fewest objects a good part has"),
        "max_count": Setting("int", low=0, help="the most objects a good part has"),
    }

    @classmethod
    def check_settings(cls, settings):
        checked = super().check_settings(settings)
        if checked["min_area_frac"] >= checked["max_area_frac"]:
            raise SettingError("min_area_frac", f"must be below max_area_frac ({checked['max_area_frac']:g}), "
                                                f"not {checked['min_area_frac']!r}")
        ordered(checked, "min_count", "max_count")
        return checked

    @classmethod
    def needs_teaching(cls, settings):
        return settings.get("min_count") is None and settings.get("max_count") is None

    @staticmethod
    def _count(image, params) -> int:
        return counter.count_objects(image, polarity=params["polarity"], min_area_frac=params["min_area_frac"],
                                     max_area_frac=params["max_area_frac"])

    def _learn(self, images, settings):
        if not self.needs_teaching(settings):
            return {}
        counts = [self._count(image, settings) for image in images]
        learnt = {"taught_counts": counts, "accepted": [min(counts), max(counts)]}
        if min(counts) != max(counts):
            learnt["teach_note"] = (f"count: the good images held from {min(counts)} to {max(counts)} objects "
                                    f"({', '.join(map(str, counts))}), so any count in that range passes; give "
                                    f"min_count and max_count if a good part has one count only")
        return learnt

    @staticmethod
    def _accepted(params) -> tuple[int, int | None]:
        if params.get("min_count") is None and params.get("max_count") is None:
            low, high = params["accepted"]
            return low, high
        return params.get("min_count") or 0, params.get("max_count")

    def _threshold(self, params):
        low, high = self._accepted(params)
        return low if high is None else high

    def _judge(self, image, params, with_overlay):
        count = self._count(image, params)
        low, high = self._accepted(params)
        passed = count >= low and (high is None or count <= high)
        return self._result(passed, count, self._threshold(params), {"count": count, "accepted": [low, high]})
