import os

import pytest

import vesk_agents.constants as constants


@pytest.mark.parametrize(
    "name, value",
    [
        ("DEFAULT_AGENT_TIMEOUT", 120),
        ("LAST_N_CHATS", 10),
        ("MAX_MEMORY_TOKENS", 32000),
        ("TEXT_PREVIEW_LENGTH", 50),
    ],
)
def test_generic_constants(name, value):
    assert getattr(constants, name) == value
    assert type(getattr(constants, name)) is int


def test_base_dir_is_the_directory_of_the_module_file():
    assert constants.BASE_DIR == os.path.dirname(os.path.abspath(constants.__file__))
    assert os.path.isabs(constants.BASE_DIR)
