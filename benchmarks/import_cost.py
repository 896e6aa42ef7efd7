"""Import cost of `vesk_agents.agent` for a LangGraph user, as whole processes.

Each round starts two fresh interpreters one after the other, in alternating
order, and times each from start to exit:

  package    python -c "import vesk_agents.agent"
  platform   python -c "import langgraph.prebuilt, a2a.server.apps, langchain_core"

The platform process loads what a LangGraph agent served over A2A needs anyway;
the ratio is what the package adds on top of it. Also prints which of the heavy
optional libraries (Google ADK, openai, mcp, minio, a2a.server.apps) the package
import loaded. Prints the medians of both and the median of the per-round ratios.
"""

import os
import statistics
import subprocess
import sys
import time

ROUNDS = 11
PACKAGE = "import vesk_agents.agent"
PLATFORM = "import langgraph.prebuilt, a2a.server.apps, langchain_core"
HEAVY = ["google.adk", "openai", "mcp", "minio", "a2a.server.apps"]


def run(code):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True, env=ENV, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return time.perf_counter() - start


ENV = dict(os.environ, PYTHONWARNINGS="ignore")


def main():
    loaded = subprocess.run(
        [sys.executable, "-c", f"import sys\n{PACKAGE}\nprint([m for m in {HEAVY!r} if m in sys.modules])"],
        check=True, env=ENV, capture_output=True, text=True).stdout.strip()
    print(f"heavy libraries loaded by {PACKAGE!r}: {loaded}")
    run(PACKAGE), run(PLATFORM)  # warm the file cache
    package, platform, ratios = [], [], []
    for i in range(ROUNDS):
        if i % 2:
            b = run(PLATFORM)
            a = run(PACKAGE)
        else:
            a = run(PACKAGE)
            b = run(PLATFORM)
        package.append(a)
        platform.append(b)
        ratios.append(a / b)
    print(f"import vesk_agents.agent {statistics.median(package) * 1e3:7.0f} ms   "
          f"platform imports {statistics.median(platform) * 1e3:7.0f} ms   "
          f"ratio {statistics.median(ratios):5.2f}")


if __name__ == "__main__":
    main()
