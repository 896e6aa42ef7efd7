"""Example artifact tools: the visualiser's chart-data extraction and the table tool's markdown and
CSV building in C++, against pure-Python versions of the same rules.

The Python versions are written as a Python developer would write these methods (a dictionary walk,
`collections.Counter`-free counting with a stable sort, `" | ".join`, `csv.writer` on a StringIO).
Both are checked to give equal results on every input, then timed in the same process. Prints the
time per call of each and the ratio Python / C++.
"""

import csv
import io
import random
import timeit

from vesk_agents.examples.tools.data_visualization_tool import DataVisualizerTool
from vesk_agents.examples.tools.table_generator_tool import TableGeneratorTool


def py_extract_chart_data(data_source):
    if isinstance(data_source, dict):
        if "values" in data_source:
            values = data_source["values"][:10]
            labels = data_source.get("labels", [f"Point {i + 1}" for i in range(len(data_source["values"]))])
            return {"labels": labels, "values": values}
        pairs = [(str(k), float(v)) for k, v in data_source.items() if isinstance(v, (int, float))][:10]
        if pairs:
            return {"labels": [k for k, _ in pairs], "values": [v for _, v in pairs]}
        return {}
    if isinstance(data_source, (list, tuple)):
        if all(isinstance(v, (int, float)) for v in data_source):
            values = list(data_source[:10])
            return {"labels": [f"Point {i + 1}" for i in range(len(values))], "values": values}
        return {}
    if isinstance(data_source, str):
        counts = {}
        for ch in data_source[:100]:
            if ch.isalnum():
                counts[ch] = counts.get(ch, 0) + 1
        if not counts:
            return {}
        top = sorted(counts.items(), key=lambda item: -item[1])[:10]
        return {"labels": [ch for ch, _ in top], "values": [n for _, n in top]}
    return {}


def py_markdown(data, columns):
    if not data:
        return "| No data |\n|---------|"
    header = "| " + " | ".join(columns) + " |"
    separator = "| " + " | ".join("---" for _ in columns) + " |"
    rows = ["| " + " | ".join(row) + " |" for row in data]
    return "\n".join([header, separator, *rows])


def py_csv(data, columns):
    buffer = io.StringIO()
    writer = csv.writer(buffer)
    writer.writerow(columns)
    for row in data:
        writer.writerow(row)
    return buffer.getvalue()


def per_call(fn, args, number):
    best = min(timeit.repeat(lambda: fn(*args), number=number, repeat=5))
    return best / number * 1e6


def compare(label, ours, theirs, args, number):
    assert ours(*args) == theirs(*args), label
    cpp, py = per_call(ours, args, number), per_call(theirs, args, number)
    print(f"{label:<40} C++ {cpp:8.2f} us   Python {py:8.2f} us   Python / C++ {py / cpp:5.2f}")


def main():
    random.seed(0)
    viz, table = DataVisualizerTool(), TableGeneratorTool()
    dataset = {"title": "Monthly Sales Data", "labels": ["Jan", "Feb", "Mar", "Apr", "May"],
               "values": [1200, 3400, 2100, 4800, 1500], "units": "dollars"}
    numeric_dict = {f"metric_{i}": i * 1.5 for i in range(12)} | {"note": "ignored"}
    text = "The quick brown fox jumps over the lazy dog; $tool_output.call_42 was not resolved. " * 2
    print("_extract_chart_data")
    for label, source in [("generator dataset", dataset), ("dict without values", numeric_dict),
                          ("list of 50 numbers", list(range(50))), ("text of 170 characters", text),
                          ("number", 42)]:
        compare(f"  {label}", viz._extract_chart_data, py_extract_chart_data, (source,), 20000)

    print("table markdown and CSV")
    for rows in (5, 100):
        columns = ["Name", "Age", "City", "Email", "Score", "Notes, with comma"]
        data = table._generate_sample_data(rows, columns)
        for row in data[::3]:
            row[-1] = 'said "hi", then\nleft'
        compare(f"  markdown, {rows} rows", table._create_markdown_table, py_markdown, (data, columns), 5000)
        compare(f"  CSV, {rows} rows", table._create_csv_data, py_csv, (data, columns), 5000)


if __name__ == "__main__":
    main()
