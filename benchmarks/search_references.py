"""Search references: the mock search tool's C++ reference rules against a pure-Python
version of the same rules.

The Python version is a subclass of the tool that overrides the same four methods
(decoding, the whole output, one section, one result), so both walk the same method
lookups on the instance and build the same `Chunk` records. Both are checked to give
equal chunks on each corpus and timed in one process. Prints microseconds per output
for each and the ratio Python / C++, best of several rounds.
"""

import json
import logging
import timeit

from vesk_core.schema import Chunk

from vesk_agents.examples.tools.serper_tool import MockGoogleSerperTool

ROUNDS = 5
python_logger = logging.getLogger("benchmark.python_search_references")


class PySerperTool(MockGoogleSerperTool):
    def _format_agent_reference(self, tool_output):
        parsed = self._parse_tool_output(tool_output)
        if not parsed:
            return []
        counter = 0
        chunks = []
        for section_name, section_data in parsed.items():
            processed = self._process_section_items(section_name, section_data, counter)
            chunks.extend(processed["chunks"])
            counter = processed["counter"]
        return chunks

    def _parse_tool_output(self, tool_output):
        if isinstance(tool_output, str):
            try:
                return json.loads(tool_output)
            except json.JSONDecodeError:
                python_logger.error("Error: Unable to parse tool_output as JSON when formatting agent references.")
                return {}
        return tool_output

    def _process_section_items(self, section_name, section_data, start_counter):
        chunks = []
        counter = start_counter
        for item in section_data:
            if not isinstance(item, dict):
                continue
            try:
                chunk = self._create_chunk_from_item(section_name, item, counter)
                if chunk is not None:
                    chunks.append(chunk)
                    counter += 1
            except Exception as e:
                python_logger.error(f"Error processing {section_name} result: {e}")
        return {"chunks": chunks, "counter": counter}

    def _create_chunk_from_item(self, section_name, item, file_id):
        link = item.get("link")
        if not link:
            python_logger.warning(f"Skipping item {file_id} from {section_name} result: Missing link")
            return None
        content = ""
        if "snippet" in item:
            content = item["snippet"]
        elif "title" in item:
            content = item["title"]
        if not content:
            python_logger.warning(f"Skipping item {file_id} from {section_name} result: Missing content")
            return None
        metadata = {
            "source": item.get("title", "Untitled Source"),
            "section_type": section_name,
            "source_type": "website",
            "title": item.get("title", "Untitled"),
            "link": link,
            "file_id": str(file_id),
        }
        return Chunk(content=content, metadata=metadata)


def large_response(results_per_section):
    return json.dumps({
        section: [{"title": f"{section} result {i}", "link": f"https://{section}.example.com/{i}",
                   "snippet": f"Snippet {i} of the {section} results, long enough to look like a search hit."}
                  for i in range(results_per_section)]
        for section in ("organic", "news", "images")
    })


def per_output_us(fn, output, number):
    return min(timeit.repeat(lambda: fn(output), number=number, repeat=ROUNDS)) / number * 1e6


def main():
    ours, python = MockGoogleSerperTool(), PySerperTool()
    corpora = [("the tool's own response", ours._run("q"), 2000), ("3 sections x 100 results", large_response(100), 50)]
    print("search references: microseconds per output, best of", ROUNDS)
    for label, output, number in corpora:
        assert ours._format_agent_reference(output) == python._format_agent_reference(output)
        cpp = per_output_us(ours._format_agent_reference, output, number)
        py = per_output_us(python._format_agent_reference, output, number)
        print(f"  {label:28s} C++ {cpp:9.1f}  Python {py:9.1f}  ratio Python/C++ {py / cpp:5.2f}")


if __name__ == "__main__":
    main()
