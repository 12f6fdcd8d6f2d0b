"""The one Markdown table of a bench run: a row per figure, median/min/max, reference beside it;
and the same rows with every raw sample, as JSON, so that two runs can be compared."""
import json
import statistics

HEADER = ("| # | Figure | Program | Median | Min | Max | Samples | Reference | Ref. median | Ref. min | Ref. max |\n"
          "|---|---|---|---|---|---|---|---|---|---|---|")


def _number(value, digits):
    return "n/a" if value is None else f"{value:.{digits}f}"


def _summary(values, digits):
    if not values:
        return ["n/a", "n/a", "n/a"]
    return [_number(statistics.median(values), digits), _number(min(values), digits),
            _number(max(values), digits)]


class Table:
    def __init__(self):
        self.rows = []
        self.raw = []

    def add(self, figure, what, program, values, digits, reference="", reference_values=None, samples=None):
        """values: the samples of the figure; reference_values: those of the reference
        (None when the reference is a fixed value told in `reference`)."""
        ref = _summary(reference_values, digits) if reference_values is not None else ["", "", ""]
        count = samples if samples is not None else str(len(values))
        self.rows.append([str(figure), what, program] + _summary(values, digits) + [count, reference] + ref)
        self.raw.append({"figure": figure, "what": what, "program": program, "samples": list(values),
                         "reference": reference,
                         "reference_samples": None if reference_values is None else list(reference_values)})

    def markdown(self):
        return "\n".join([HEADER] + ["| " + " | ".join(row) + " |" for row in self.rows])

    def json(self, **about):
        """Every row with its raw samples, and `about` (the commit, the notes) beside them."""
        return json.dumps(dict(about, rows=self.raw), indent=1) + "\n"
