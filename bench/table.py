"""The one Markdown table of a bench run: a row per figure, median/min/max, reference beside it."""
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

    def add(self, figure, what, program, values, digits, reference="", reference_values=None, samples=None):
        """values: the samples of the figure; reference_values: those of the reference
        (None when the reference is a fixed value told in `reference`)."""
        ref = _summary(reference_values, digits) if reference_values is not None else ["", "", ""]
        count = samples if samples is not None else str(len(values))
        self.rows.append([str(figure), what, program] + _summary(values, digits) + [count, reference] + ref)

    def markdown(self):
        return "\n".join([HEADER] + ["| " + " | ".join(row) + " |" for row in self.rows])
