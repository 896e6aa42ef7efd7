"""A served agent's input modes under the user's C locale: the same answers in every locale.

Each locale's case runs in a child process started with LANG and LC_ALL set to it (CPython then sets
the C library's LC_CTYPE, which its case and class functions follow). The child serves two cards
through the package's own application, one whose input modes are written in lower case and one in
capitals (a skill holding the image mode), and sends each MIME type on message/send and
message/stream: types of the card's modes in any case are served; the others are refused with
-32005, the refusal naming the type as it was sent, in valid UTF-8 (a Latin-1 locale's tolower and
isspace rewrite the bytes of UTF-8 letters; tr_TR folds "I" to a dotless i).
"""

import json
import pathlib
import textwrap

import pytest

from c_locales import NAMES, c_locale, run_child  # noqa: F401  (c_locale is a fixture)

CONTENT_TYPE_NOT_SUPPORTED = -32005
CARDS = {
    "lower case": {"input_modes": ["text/plain", "application/json", "image/png"]},
    "capitals": {"input_modes": ["TEXT/PLAIN", "APPLICATION/JSON"], "skill_input_modes": ["IMAGE/PNG"]},
}
SERVED = ["image/png", "IMAGE/PNG", "Image/Png"]
# In UTF-8 "é" and "İ" begin with a byte that Latin-1 takes for a capital letter ("Ã", "Ä"), and "à"
# ends in one it takes for a no-break space.
REFUSED = ["application/pdf", "image/pngé", "image/pngà", "IMAGE/İ"]
METHODS = ["message/send", "message/stream"]

CHILD = textwrap.dedent("""
    import asyncio, json, locale, sys, uuid

    spec = json.loads(sys.argv[1])
    sys.path[:0] = spec["paths"]
    import a2a_calls
    from scripted_agents import ScriptedGraphAgent
    from served_apps import PackageApp, serve
    from vesk_agents.a2a.server.langgraph_executor import LangGraphA2AExecutor

    async def outcome(url, method, mime):
        parts = [{"kind": "text", "text": "look"}, {"kind": "data", "data": {"x": 1}},
                 {"kind": "file", "file": {"bytes": "iVBORw0K", "mimeType": mime}}]
        message = {"role": "user", "parts": parts, "messageId": str(uuid.uuid4())}
        body = {"jsonrpc": "2.0", "id": 1, "method": method, "params": {"message": message}}
        try:
            _, reply = await a2a_calls.post(url, body, stream_reply=method == "message/stream")
        except ValueError as exc:  # no JSON reply: an HTTP 500's text
            return ["no JSON reply", repr(exc)]
        last = reply[-1] if isinstance(reply, list) else reply
        if "error" in last:
            return [last["error"]["code"], last["error"]["message"]]
        return [last["result"]["status"]["state"]]

    async def main():
        got = {}
        for card, modes in spec["cards"].items():
            server = serve(PackageApp(LangGraphA2AExecutor(ScriptedGraphAgent.make()), **modes))
            try:
                for mime in spec["types"]:
                    for method in spec["methods"]:
                        got[f"{card} | {mime} | {method}"] = await outcome(server.url, method, mime)
            finally:
                server.stop()
        return got

    got = asyncio.run(main())
    print(json.dumps({"ctype": locale.setlocale(locale.LC_CTYPE), "got": got}))
""")


def expected():
    def answer(mime):
        if mime in SERVED:
            return ["completed"]
        return [CONTENT_TYPE_NOT_SUPPORTED,
                f"Message part 2 (file, {mime}) is not among the agent's input modes: "
                "text/plain, application/json, image/png"]

    return {f"{card} | {mime} | {method}": answer(mime)
            for card in CARDS for mime in SERVED + REFUSED for method in METHODS}


@pytest.mark.parametrize("name", NAMES)
def test_input_modes_compare_and_refuse_alike_in_every_locale(c_locale, name):
    here = pathlib.Path(__file__).resolve().parent
    spec = {"paths": [str(here.parents[1]), str(here)], "cards": CARDS, "types": SERVED + REFUSED,
            "methods": METHODS}
    report = run_child(CHILD, c_locale(name), json.dumps(spec))
    assert report["ctype"] == name
    assert report["got"] == expected()
