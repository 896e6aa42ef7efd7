"""Connector-platform settings, apps and endpoint tables."""

import json
import os
import subprocess
import sys

import pytest

from vesk_agents.tools import constants
from vesk_agents.tools.constants import (
    Action,
    ActionEndpointMap,
    GitHubEndpoint,
    GoogleDocsEndpoint,
    GoogleDriveEndpoint,
    GoogleEndpoint,
    GoogleMailEndpoint,
    TwitterEndpoint,
)

from bounds import scaled

SHARED = ["integrations", "integration-exists", "success-authorize-callback"]


def _settings_in_subprocess(env_changes):
    env = {k: v for k, v in os.environ.items() if k not in ("ZUVO_API_BASE_URL", "ZUVO_API_KEY")}
    env.update(env_changes)
    script = (
        "import json, os\n"
        "from vesk_agents.tools import constants as c\n"
        "os.environ['ZUVO_API_KEY'] = 'set-too-late'\n"
        "import vesk_agents.tools.constants as again\n"
        "print(json.dumps([c.ZUVO_API_BASE_URL, c.ZUVO_API_KEY, again.ZUVO_API_KEY, c.ZUVO_FETCH_MAX_RETRIES]))\n"
    )
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                            timeout=scaled(120))
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.splitlines()[-1])


@pytest.mark.parametrize(
    ("env", "expected"),
    [
        ({}, [None, None, None, 3]),
        ({"ZUVO_API_BASE_URL": "http://platform", "ZUVO_API_KEY": ""}, ["http://platform", "", "", 3]),
        ({"ZUVO_API_BASE_URL": "http://platform", "ZUVO_API_KEY": "k"}, ["http://platform", "k", "k", 3]),
    ],
    ids=["unset", "empty-key", "set"],
)
def test_settings_are_read_once_at_first_import(env, expected):
    assert _settings_in_subprocess(env) == expected


@pytest.mark.parametrize(
    ("enum", "count", "own_first"),
    [
        (GitHubEndpoint, 24, "create_issue"),
        (GoogleDriveEndpoint, 20, "search_files"),
        (GoogleDocsEndpoint, 11, "get_document"),
        (GoogleEndpoint, 4, "userinfo"),
        (TwitterEndpoint, 7, "tweet_search"),
        (GoogleMailEndpoint, 28, "create_draft"),
    ],
)
def test_every_endpoint_enumeration_starts_with_the_shared_endpoints(enum, count, own_first):
    values = [member.value for member in enum]
    assert len(values) == count == len(set(values))
    assert values[:4] == SHARED + [own_first]


def test_members_are_not_texts_but_carry_them():
    assert Action.GITHUB != "github" and Action.GITHUB.value == "github"
    assert Action("github") is Action.GITHUB
    assert [a.value for a in Action] == ["github", "google", "google_drive", "google_mail", "twitter"]
    assert GitHubEndpoint.GET_COMMITS.value == "list_commits"
    assert TwitterEndpoint.SEARCH.value == "tweet_search"
    assert GitHubEndpoint.GET_WEEKLY_COMMIT_COUNTS.value == "get_weekly_commit_count "
    assert GoogleMailEndpoint.USERINFO != GoogleEndpoint.USERINFO
    assert GoogleMailEndpoint.USERINFO.value == GoogleEndpoint.USERINFO.value == "userinfo"
    with pytest.raises(ValueError):
        Action("google_docs")
    assert constants.Action.__doc__ == "Actions for ZUVO Connector."


def test_map_leads_from_each_app_to_its_endpoints():
    assert list(ActionEndpointMap.MAP.items()) == [
        (Action.GITHUB, GitHubEndpoint),
        (Action.GOOGLE, GoogleEndpoint),
        (Action.GOOGLE_DRIVE, GoogleDriveEndpoint),
        (Action.GOOGLE_MAIL, GoogleMailEndpoint),
        (Action.TWITTER, TwitterEndpoint),
    ]
    assert ActionEndpointMap.MAP[Action.GITHUB].GET_PULL.value == "get_pull"
    with pytest.raises(KeyError):
        ActionEndpointMap.MAP["github"]
