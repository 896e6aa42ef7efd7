import subprocess
import sys
import textwrap

import vesk_agents.utils as utils
from vesk_agents.utils import artifact_helpers, logger_manager, reference_helper

from bounds import scaled

EXPORTS = [
    "LoggerManager",
    "create_artifact_response",
    "create_error_response",
    "create_artifact_command",
    "create_multiple_artifacts_command",
    "create_text_artifact_response",
    "validate_references",
    "serialize_references_for_metadata",
    "add_references_chunks",
]
SOURCES = {
    "LoggerManager": logger_manager,
    "create_artifact_response": artifact_helpers,
    "create_error_response": artifact_helpers,
    "create_artifact_command": artifact_helpers,
    "create_multiple_artifacts_command": artifact_helpers,
    "create_text_artifact_response": artifact_helpers,
    "validate_references": reference_helper,
    "serialize_references_for_metadata": reference_helper,
    "add_references_chunks": reference_helper,
}


def test_export_list_in_order():
    assert utils.__all__ == EXPORTS
    namespace = {}
    exec("from vesk_agents.utils import *", namespace)
    assert [name for name in EXPORTS if name in namespace] == EXPORTS


def test_exports_are_the_objects_of_their_modules():
    for name, module in SOURCES.items():
        assert getattr(utils, name) is getattr(module, name), name


def test_logger_manager_from_the_package_is_the_same_single_manager():
    from vesk_agents.utils import LoggerManager as from_package
    from vesk_agents.utils.logger_manager import LoggerManager as from_module

    assert from_package is from_module


def run_fresh(script: str) -> str:
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True, timeout=scaled(120)
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def test_loading_any_utility_module_loads_the_three_exporting_modules_first():
    out = run_fresh(
        """
        import sys
        import vesk_agents  # puts the package's finder first; the watcher goes before it
        order = []
        class Watch:
            def find_spec(self, name, path=None, target=None):
                if name.startswith("vesk_agents.utils"):
                    order.append(name)
                return None
        sys.meta_path.insert(0, Watch())
        import vesk_agents.utils.metadata_helper
        for name in ("artifact_helpers", "logger_manager", "reference_helper"):
            assert "vesk_agents.utils." + name in sys.modules, name
        firsts = [n for n in order if n in (
            "vesk_agents.utils.artifact_helpers", "vesk_agents.utils.logger_manager", "vesk_agents.utils.reference_helper")]
        print(order[0])
        print(" ".join(dict.fromkeys(firsts)))
        print(order.index("vesk_agents.utils.reference_helper") < order.index("vesk_agents.utils.metadata_helper"))
        """
    )
    package, firsts, before = out.splitlines()
    assert package == "vesk_agents.utils"
    assert firsts.split() == [
        "vesk_agents.utils.artifact_helpers",
        "vesk_agents.utils.logger_manager",
        "vesk_agents.utils.reference_helper",
    ]
    assert before == "True"


def test_one_manager_instance_whichever_way_it_is_reached():
    out = run_fresh(
        """
        import vesk_agents.utils
        from vesk_agents.utils.logger_manager import LoggerManager
        print(vesk_agents.utils.LoggerManager() is LoggerManager())
        """
    )
    assert out.strip() == "True"
