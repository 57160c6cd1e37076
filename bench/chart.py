"""Draws the chart of a bench/run.py run: time and peak memory per tool per
scenario, and natjoin's time per row over the sizes of fk that ran.

    write_chart(path, measured, title)

measured is run.py's list of (scenario, rows, results, result_rows, sizes),
results mapping each tool to (best wall seconds, peak MiB, median wall
seconds). The file's extension chooses the format: .svg or .png.

The chart is drawn with matplotlib (Debian: python3-matplotlib). Where it
is missing, write_chart says so and draws nothing: the run's figures are in
its text output all the same.
"""

import os

# One colour per tool, the same in every panel; tools not listed here get the
# next of matplotlib's own.
TOOL_COLOURS = {"natjoin": "#1f77b4", "sqlite3": "#ff7f0e", "sort+join": "#2ca02c",
                "floor": "#7f7f7f"}
FORMATS = (".svg", ".png")


def rows_label(rows):
    """250000 -> 250k, 16000000 -> 16M."""
    for unit, size in (("M", 10**6), ("k", 10**3)):
        if rows >= size and rows % (size // 10) == 0:
            text = f"{rows / size:.1f}".rstrip("0").rstrip(".")
            return text + unit
    return str(rows)


def load_matplotlib():
    """matplotlib's pyplot drawing to files only, or None where it is missing."""
    try:
        import matplotlib
    except ImportError:
        return None
    matplotlib.use("Agg")
    # The same run gives the same SVG bytes: no random ids, no date.
    matplotlib.rcParams["svg.hashsalt"] = "natjoin"
    import matplotlib.pyplot as pyplot
    return pyplot


def tools_in(measured):
    """Every tool that ran, natjoin first, then in the order they first ran."""
    tools = []
    for _, _, results, _, _ in measured:
        for tool in results:
            if tool not in tools:
                tools.append(tool)
    return sorted(tools, key=lambda tool: tool != "natjoin")


def plain_number(value, _position=None):
    """Tick and bar labels as 0.02, 350 or 1085, not 2x10^-2 or 1.08e+03."""
    return f"{value:.0f}" if value >= 100 else f"{value:.3g}"


def grouped_bars(pyplot, axes, measured, tools, colours, value, ylabel):
    """One group of bars per scenario run, one bar per tool that ran it,
    each labelled with its figure."""
    width = 0.8 / len(tools)
    for number, tool in enumerate(tools):
        xs, heights = [], []
        for group, (_, _, results, _, _) in enumerate(measured):
            if tool in results:
                xs.append(group + (number - (len(tools) - 1) / 2) * width)
                heights.append(value(results[tool]))
        bars = axes.bar(xs, heights, width, label=tool, color=colours[tool])
        axes.bar_label(bars, labels=[plain_number(height) for height in heights],
                       fontsize=6, rotation=90, padding=2)
    axes.set_xticks(range(len(measured)))
    axes.set_xticklabels([f"{scenario}\n{rows_label(rows)}" for scenario, rows, _, _, _ in measured])
    axes.set_yscale("log")
    formatter = pyplot.FuncFormatter(plain_number)
    axes.yaxis.set_major_formatter(formatter)
    bottom, top = axes.get_ylim()
    # Between the powers of ten too, where the bars span less than two.
    if top / bottom < 100:
        axes.yaxis.set_minor_formatter(formatter)
        axes.tick_params(axis="y", which="minor", labelsize=7)
    else:
        axes.yaxis.set_minor_formatter(pyplot.NullFormatter())
    # Room above the tallest bar for its label.
    axes.set_ylim(bottom, top * 2.5)
    axes.set_ylabel(ylabel)
    axes.grid(axis="y", which="both", alpha=0.3)


def write_chart(path, measured, title):
    """Writes the chart to path; returns False, with a note on standard
    output, when it cannot be drawn."""
    extension = os.path.splitext(path)[1].lower()
    if extension not in FORMATS:
        print(f"chart: {path}: not drawn, the name must end in .svg or .png")
        return False
    pyplot = load_matplotlib()
    if pyplot is None:
        print(f"chart: {path}: not drawn, this Python has no matplotlib "
              f"(on Debian: apt-get install python3-matplotlib, and run /usr/bin/python3)")
        return False
    if not measured:
        print(f"chart: {path}: not drawn, nothing was measured")
        return False

    tools = tools_in(measured)
    palette = iter(pyplot.rcParams["axes.prop_cycle"].by_key()["color"])
    colours = {tool: TOOL_COLOURS.get(tool) or next(palette) for tool in tools}
    per_row = sorted((rows, results) for scenario, rows, results, _, _ in measured
                     if scenario == "fk")
    panels = 3 if len(per_row) > 1 else 2

    figure, axes = pyplot.subplots(panels, 1, figsize=(max(8, 1.1 * len(measured) + 2), 4 * panels))
    grouped_bars(pyplot, axes[0], measured, tools, colours, lambda result: result[0],
                 "wall time, best run (s, log scale)")
    axes[0].set_title("time per tool and scenario (lower is better)")
    axes[0].legend(ncol=len(tools), fontsize="small")
    grouped_bars(pyplot, axes[1], measured, tools, colours, lambda result: result[1],
                 "peak resident memory (MiB, log scale)")
    axes[1].set_title("peak memory per tool and scenario (lower is better)")

    if panels == 3:
        plot = axes[2]
        for tool in tools:
            points = [(rows, results[tool][0] / rows * 1e9) for rows, results in per_row
                      if tool in results]
            if points:
                plot.plot([rows for rows, _ in points], [ns for _, ns in points], marker="o",
                          label=tool, color=colours[tool])
        plot.set_xscale("log")
        plot.set_xticks([rows for rows, _ in per_row])
        plot.set_xticklabels([rows_label(rows) for rows, _ in per_row])
        # Log time too: the tools lie orders of magnitude apart, and a flat
        # line stays flat.
        plot.set_yscale("log")
        plot.yaxis.set_major_formatter(pyplot.FuncFormatter(plain_number))
        plot.minorticks_off()
        plot.set_xlabel("rows of each table (fk)")
        plot.set_ylabel("wall time per row (ns, log scale)")
        plot.set_title("fk: time per row as the tables grow (flat is linear)")
        plot.grid(alpha=0.3)
        plot.legend(fontsize="small")

    figure.suptitle(title)
    figure.tight_layout(rect=(0, 0, 1, 0.98))
    metadata = {"Date": None} if extension == ".svg" else {}
    figure.savefig(path, metadata=metadata, dpi=100)
    pyplot.close(figure)
    print(f"chart: {path}")
    return True
