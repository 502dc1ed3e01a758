"""The tavoxa package against the fake model service: the caller's list, the callbacks,
the raw response, the failure kinds and stopping."""

import asyncio
import json
import re
import threading
import time

import pytest

from conftest import message, text, tool_use
import tavoxa
from tavoxa import _core
from tavoxa.loop import APIProvider, BETA_FLAG, PROVIDER_TO_DEFAULT_MODEL_NAME, SYSTEM_PROMPT, sampling_loop
from tavoxa.tools import (BashTool, CLIResult, ComputerTool, EditTool, ToolCollection, ToolError,
                          ToolFailure, ToolResult)


class Recorder:
    """The three callbacks, logging what they saw and how long the list was at that moment."""

    def __init__(self, messages):
        self.messages = messages
        self.log = []
        self.threads = set()
        self.tasks = set()

    def output(self, block):
        self.threads.add(threading.get_ident())
        self.tasks.add(asyncio.current_task())
        self.log.append(("output", block.get("type"), len(self.messages)))

    def tool_output(self, result, tool_use_id):
        self.log.append(("tool_output", tool_use_id, type(result).__name__, len(self.messages)))
        self.last_result = result

    def api_response(self, response):
        self.log.append(("api_response", response.status_code, len(self.messages)))
        self.last_response = response


def without_date(system_prompt):
    """The system prompt with its date line blanked: the loop builds it at each call, so a run
    that crosses midnight sends another date than the one assembled at import."""
    return re.sub(r"\* The current date is [^\n]*\n", "* The current date is (today).\n", system_prompt)


def run(messages, recorder=None, **overrides):
    recorder = recorder or Recorder(messages)
    kwargs = dict(model="claude-test", provider=APIProvider.ANTHROPIC, system_prompt_suffix="",
                  messages=messages, output_callback=recorder.output,
                  tool_output_callback=recorder.tool_output, api_response_callback=recorder.api_response,
                  api_key="sk-test")
    kwargs.update(overrides)
    return asyncio.run(sampling_loop(**kwargs)), recorder


def test_public_names():
    # Every name of the published layout, from the module that layout puts it in.
    import importlib
    layout = {
        "tavoxa.loop": ["sampling_loop", "APIProvider", "PROVIDER_TO_DEFAULT_MODEL_NAME", "BETA_FLAG",
                        "SYSTEM_PROMPT", "_make_api_tool_result", "_maybe_prepend_system_tool_result",
                        "speak_text", "_maybe_filter_to_n_most_recent_images"],
        "tavoxa.tools": ["BashTool", "CLIResult", "ComputerTool", "EditTool", "ToolCollection", "ToolResult"],
        "tavoxa.tools.base": ["ToolResult", "CLIResult", "ToolFailure", "ToolError", "BaseAnthropicTool"],
        "tavoxa.tools.collection": ["ToolCollection"],
        "tavoxa.tools.computer": ["ComputerTool", "ScalingSource", "ComputerToolOptions"],
        "tavoxa.tools.os_specific": ["get_special_keys", "get_app_command"],
        "tavoxa.tools.run": ["maybe_truncate", "run", "MAX_RESPONSE_LEN", "TRUNCATED_MESSAGE"],
        "tavoxa.tools.bash": ["BashTool", "_BashSession"],
        "tavoxa.tools.edit": ["EditTool", "Command", "SNIPPET_LINES"],
    }
    missing = [f"{m}.{n}" for m, names in layout.items() for n in names
               if not hasattr(importlib.import_module(m), n)]
    assert missing == []
    from tavoxa.tools import run as run_module
    assert run_module.MAX_RESPONSE_LEN == 16000 and len(run_module.TRUNCATED_MESSAGE) == 240
    assert asyncio.run(run_module.run(["sh", "-c", "echo out; echo err >&2; exit 3"])) == (3, "out\n", "err\n")
    options = ComputerTool().options
    assert list(options) == ["display_width_px", "display_height_px", "display_number"]
    assert options["display_width_px"] <= 1280 and options["display_number"] is None
    assert [ComputerTool.api_type, BashTool.api_type, EditTool.api_type] == [
        "computer_20241022", "bash_20241022", "text_editor_20241022"]

    assert APIProvider.BEDROCK == "bedrock" and APIProvider("vertex") is APIProvider.VERTEX
    assert PROVIDER_TO_DEFAULT_MODEL_NAME["anthropic"] == PROVIDER_TO_DEFAULT_MODEL_NAME[APIProvider.ANTHROPIC]
    assert PROVIDER_TO_DEFAULT_MODEL_NAME[APIProvider.BEDROCK] == "anthropic.claude-3-5-sonnet-20241022-v2:0"
    assert BETA_FLAG == "computer-use-2024-10-22"
    assert SYSTEM_PROMPT.startswith("<SYSTEM_CAPABILITY>\n") and SYSTEM_PROMPT.endswith("</IMPORTANT>")
    assert [t().to_params()["name"] for t in (ComputerTool, BashTool, EditTool)] == [
        "computer", "bash", "str_replace_editor"]


def test_list_grows_in_place_callbacks_come_in_order_with_the_raw_response(service):
    service.script(
        message(text("Two commands."), tool_use("t1", "bash", {"command": "echo one"}),
                tool_use("t2", "bash", {"command": "echo two >&2"}), stop_reason="tool_use"),
        message(text("Done.")))
    user = {"role": "user", "content": "Run two commands"}
    messages = [user]
    result, rec = run(messages, system_prompt_suffix="Be brief.")

    assert result is messages and messages[0] is user
    assert [m["role"] for m in messages] == ["user", "assistant", "user", "assistant"]
    assert rec.log == [
        ("api_response", 200, 1),
        ("output", "text", 2),  # the assistant message is in the caller's list already
        ("output", "tool_use", 2),
        ("tool_output", "t1", "CLIResult", 2),
        ("output", "tool_use", 2),
        ("tool_output", "t2", "CLIResult", 2),
        ("api_response", 200, 3),
        ("output", "text", 4),
    ]
    assert rec.threads == {threading.get_ident()}  # on the event loop's thread,
    assert len(rec.tasks) == 1 and None not in rec.tasks  # inside the awaiting task
    results = messages[2]["content"]
    assert [type(b) for b in results] == [dict, dict]
    assert results[0] == {"type": "tool_result", "content": [{"type": "text", "text": "one"}],
                          "tool_use_id": "t1", "is_error": False}
    assert results[1]["is_error"] is True and results[1]["content"] == "two"
    assert messages[3]["content"] == [{"type": "text", "text": "Done."}]

    response = rec.last_response
    assert response.json()["content"] == [{"type": "text", "text": "Done."}]
    assert json.loads(response.text) == response.json()
    assert response.headers["CONTENT-TYPE"] == response.header("content-type") == "application/json"
    assert response.headers.get("x-missing") is None and "content-length" in response.headers
    assert ("Content-Type", "application/json") in response.headers.items()

    sent = [json.loads(r["body"]) for r in service.requests()]
    assert without_date(sent[0]["system"]) == without_date(SYSTEM_PROMPT) + " Be brief."
    assert sent[1]["messages"][:3] == messages[:3]


def test_failure_keeps_what_was_appended_and_its_kind(service):
    service.script(message(tool_use("t1", "bash", {"command": "echo hi"}), stop_reason="tool_use"),
                   {"status": 400, "body": {"type": "error", "error": {
                       "type": "invalid_request_error", "message": "prompt is too long"}}})
    messages = [{"role": "user", "content": "hi"}]
    with pytest.raises(tavoxa.ApiError) as failure:
        run(messages)
    assert failure.value.status_code == 400
    assert failure.value.error_type == "invalid_request_error"
    assert "prompt is too long" in str(failure.value)
    assert [m["role"] for m in messages] == ["user", "assistant", "user"]
    assert messages[2]["content"][0]["tool_use_id"] == "t1"


def test_the_callers_list_is_the_conversation(service):
    """What a callback adds to or edits in the list goes out with the next request; None is
    accepted for the suffix."""
    service.script(message(tool_use("t1", "bash", {"command": "echo hi"}), stop_reason="tool_use"),
                   message(text("ok")))
    messages = [{"role": "user", "content": "first"}]
    recorder = Recorder(messages)

    def tool_output(result, tool_use_id):
        recorder.tool_output(result, tool_use_id)
        messages[0]["content"] = "edited by the caller"

    def output(block):  # the block handed over is the one in the list
        recorder.output(block)
        block["cache_control"] = {"type": "ephemeral"}

    result, _ = run(messages, recorder, tool_output_callback=tool_output, output_callback=output,
                    system_prompt_suffix=None)
    assert result is messages and len(messages) == 4
    sent = [json.loads(r["body"]) for r in service.requests()]
    assert without_date(sent[0]["system"]) == without_date(SYSTEM_PROMPT)
    assert sent[1]["messages"][0]["content"] == "edited by the caller"
    assert sent[1]["messages"][1]["content"][0]["cache_control"] == {"type": "ephemeral"}
    assert sent[1]["messages"][2] == messages[2]


def test_bedrock_and_vertex_take_no_key(service, monkeypatch, tmp_path):
    # No credentials anywhere: the failure is the client's own, not about the None key.
    monkeypatch.setenv("HOME", str(tmp_path))
    for name in ("AWS_ACCESS_KEY_ID", "AWS_PROFILE", "GOOGLE_APPLICATION_CREDENTIALS"):
        monkeypatch.delenv(name, raising=False)
    for provider in (APIProvider.BEDROCK, APIProvider.VERTEX):
        with pytest.raises((tavoxa.CredentialsError, tavoxa.ApiError)):
            run([{"role": "user", "content": "hi"}], provider=provider, api_key=None,
                system_prompt_suffix=None)


def test_callback_errors_pass_through_unchanged(service):
    service.script(message(text("a"), tool_use("t1", "bash", {"command": "echo hi"})))
    messages = [{"role": "user", "content": "hi"}]
    recorder = Recorder(messages)

    def broken(block):
        raise KeyError("from the callback")

    with pytest.raises(KeyError, match="from the callback"):
        run(messages, recorder, output_callback=broken)
    assert messages[1]["content"][0] == {"type": "text", "text": "a"}
    # The tool call that never ran is still answered, so the next request can be sent; the
    # answer names the failure by type and message only (no traceback, no file of this machine).
    answer = messages[2]["content"][0]
    assert answer["tool_use_id"] == "t1" and answer["is_error"] is True
    assert "KeyError: 'from the callback'" in answer["content"]
    assert "Traceback" not in answer["content"] and ".py" not in answer["content"]


@pytest.mark.parametrize("error,expected", [
    (FileNotFoundError(2, "No such file or directory", "/home/someone/secret.txt"),
     "FileNotFoundError: No such file or directory"),
    (RuntimeError("plain"), "RuntimeError: plain"),
    (ValueError(), "ValueError"),
])
def test_failures_are_described_without_paths(error, expected):
    from tavoxa.loop import describe_failure
    assert describe_failure(error) == expected


@pytest.mark.parametrize("kind,exception,check", [
    ("tool", ToolError, lambda e: e.message == "boom"),
    ("api", tavoxa.ApiError, lambda e: e.status_code == 529 and e.error_type == "overloaded_error"),
    ("connection", tavoxa.ApiError, lambda e: e.status_code is None),
    ("credentials", tavoxa.CredentialsError, lambda e: True),
    ("timeout", TimeoutError, lambda e: True),
    ("os", FileNotFoundError, lambda e: e.errno == 2),
    ("input", TypeError, lambda e: True),
    ("value", ValueError, lambda e: True),
])
def test_native_failures_arrive_as_their_python_kinds(kind, exception, check):
    with pytest.raises(exception) as failure:
        _core._throw(kind, "boom")
    assert "boom" in str(failure.value) and check(failure.value)
    if kind != "timeout":
        assert not isinstance(failure.value, TimeoutError)


def test_unknown_provider_and_service_unreachable(service, monkeypatch):
    with pytest.raises(ValueError):
        run([{"role": "user", "content": "hi"}], provider="openai")
    monkeypatch.setenv("ANTHROPIC_BASE_URL", "http://127.0.0.1:9")  # nothing listens there
    with pytest.raises(tavoxa.ApiError) as failure:
        run([{"role": "user", "content": "hi"}])
    assert failure.value.status_code is None


def test_should_stop_answers_the_tools_not_run_and_sends_nothing_more(service):
    service.script(message(tool_use("t1", "bash", {"command": "echo first"}),
                           tool_use("t2", "bash", {"command": "echo second"}), stop_reason="tool_use"),
                   message(text("never asked for")))
    stop = threading.Event()
    messages = [{"role": "user", "content": "go"}]
    recorder = Recorder(messages)

    def tool_output(result, tool_use_id):
        recorder.tool_output(result, tool_use_id)
        stop.set()

    run(messages, recorder, tool_output_callback=tool_output, should_stop=stop.is_set)
    assert len(service.requests()) == 1
    first, second = messages[-1]["content"]
    assert first["content"] == [{"type": "text", "text": "first"}]
    assert second == {"type": "tool_result", "content": _core.STOPPED_BY_USER, "tool_use_id": "t2",
                      "is_error": True}
    assert [e[1] for e in recorder.log if e[0] == "tool_output"] == ["t1", "t2"]
    assert type(recorder.last_result) is ToolFailure


def start_loop(messages, recorder):
    """The loop as a task on the running event loop, reporting to `recorder`."""
    return asyncio.create_task(sampling_loop(
        model="m", provider="anthropic", system_prompt_suffix="", messages=messages,
        output_callback=recorder.output, tool_output_callback=recorder.tool_output,
        api_response_callback=recorder.api_response, api_key="k"))


def test_cancelled_task_waits_for_a_valid_conversation(service):
    service.script(message(tool_use("t1", "bash", {"command": "sleep 0.5; echo slept"}),
                           tool_use("t2", "bash", {"command": "echo never"}), stop_reason="tool_use"))
    messages = [{"role": "user", "content": "go"}]
    recorder = Recorder(messages)

    async def main():
        task = start_loop(messages, recorder)
        while not any(e[0] == "output" for e in recorder.log):
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert [b["tool_use_id"] for b in messages[-1]["content"]] == ["t1", "t2"]
    assert messages[-1]["content"][1]["content"] == _core.STOPPED_BY_USER


def test_cancelled_during_a_request_leaves_the_list_as_it_was(service):
    # The answer asks for a tool: had it been taken in, the list would grow by two messages.
    service.script({**message(tool_use("t1", "bash", {"command": "echo never"}), stop_reason="tool_use"),
                    "delay": 0.5})
    messages = [{"role": "user", "content": "go"}]
    recorder = Recorder(messages)

    async def main():
        task = start_loop(messages, recorder)
        while not await asyncio.to_thread(service.requests):
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return list(messages)

    at_cancel = asyncio.run(main())  # returns once the abandoned request has come back
    assert at_cancel == messages == [{"role": "user", "content": "go"}]
    assert recorder.log == []


def test_a_native_tool_failure_is_named_as_python_names_it(service):
    service.script(message(tool_use("t1", "bash", "ls"), tool_use("t2", "bash", {"command": "echo no"}),
                           stop_reason="tool_use"))
    messages = [{"role": "user", "content": "hi"}]
    with pytest.raises(TypeError, match="takes named inputs as a JSON object"):
        run(messages)
    answers = messages[2]["content"]
    assert [a["tool_use_id"] for a in answers] == ["t1", "t2"]
    assert answers[0]["content"] == (
        "The tool call did not complete: the agent stopped with an error "
        "(TypeError: bash() takes named inputs as a JSON object).")


def test_pruning_keeps_the_callers_objects_and_drops_the_oldest_images():
    from tavoxa.loop import _maybe_filter_to_n_most_recent_images as prune

    def image(n):
        return {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": str(n)}}

    note = {"type": "text", "text": "note"}
    first = {"type": "tool_result", "tool_use_id": "a", "content": [image(0), note, image(1), image(2)]}
    second = {"type": "tool_result", "tool_use_id": "b", "content": [image(3), image(4)]}
    untouched = [{"role": "user", "content": "text only"},
                 {"role": "user", "content": [{"type": "text", "text": "x"}, "odd", image(9)]},
                 {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "c", "content": "plain"}]}]
    messages = untouched + [{"role": "user", "content": [first]}, {"role": "assistant", "content": "ok"},
                            {"role": "user", "content": [second] + [
                                {"type": "tool_result", "tool_use_id": f"d{i}", "content": [image(5 + i)]}
                                for i in range(8)]}]
    before = [dict(m) for m in untouched]
    prune(messages, 3, 5)  # 13 images: 10 go, in two batches of 5
    assert [m for m in messages[:3]] == before
    assert first["content"][0] is note and len(first["content"]) == 1
    assert second["content"] == []
    kept = [b["content"] for b in messages[5]["content"][1:]]
    assert [[p["source"]["data"] for p in c] for c in kept] == [[]] * 5 + [["10"], ["11"], ["12"]]

    with pytest.raises(ValueError, match='has no "content"'):
        prune(messages + [{"role": "user"}], 0)
    assert len(messages[5]["content"][-1]["content"]) == 1  # a malformed list is left alone
    with pytest.raises(ValueError):
        prune(messages, 0, 0)


def test_should_stop_ends_a_running_command_at_once(service):
    service.script(message(tool_use("t1", "bash", {"command": "echo started; sleep 60"}),
                           tool_use("t2", "bash", {"command": "echo never"}), stop_reason="tool_use"))
    stop = threading.Event()
    threading.Timer(0.5, stop.set).start()
    messages = [{"role": "user", "content": "go"}]
    began = time.monotonic()
    run(messages, should_stop=stop.is_set)
    assert time.monotonic() - began < 20
    first, second = messages[-1]["content"]
    assert "started" in json.dumps(first) and "Stopped by the user while" in json.dumps(first)
    assert second["content"] == _core.STOPPED_BY_USER
    assert len(service.requests()) == 1


def test_cancelled_task_aborts_a_slow_request(service):
    service.script({**message(text("too late")), "delay": 30})
    messages = [{"role": "user", "content": "go"}]

    async def main():
        task = asyncio.create_task(sampling_loop(
            model="m", provider="anthropic", system_prompt_suffix="", messages=messages,
            output_callback=None, tool_output_callback=None, api_response_callback=None,
            api_key="k"))
        await asyncio.sleep(0.3)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    began = time.monotonic()
    asyncio.run(main())
    assert time.monotonic() - began < 20
    assert messages == [{"role": "user", "content": "go"}]


def test_event_loop_keeps_running_while_the_service_answers(service):
    service.script({**message(text("slow")), "delay": 0.6})
    ticks = []

    async def main():
        async def ticker():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.02)
        t = asyncio.create_task(ticker())
        await sampling_loop(model="m", provider="anthropic", system_prompt_suffix="",
                            messages=[{"role": "user", "content": "hi"}], output_callback=None,
                            tool_output_callback=None, api_response_callback=None, api_key="k")
        t.cancel()

    asyncio.run(main())
    assert len(ticks) >= 10  # the event loop was free while the request was out


def test_pruning_reaches_the_callers_own_blocks(service):
    image = {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAAA"}}
    blocks = [{"type": "tool_result", "content": [dict(image)], "tool_use_id": f"t{i}", "is_error": False}
              for i in range(12)]
    messages = [{"role": "user", "content": blocks}]
    service.script(message(text("ok")))
    run(messages, only_n_most_recent_images=2)
    assert messages[0]["content"] is blocks
    assert [len(b["content"]) for b in blocks] == [0] * 10 + [1, 1]
    sent = json.loads(service.requests()[0]["body"])["messages"][0]["content"]
    assert [len(b["content"]) for b in sent] == [0] * 10 + [1, 1]


@pytest.mark.parametrize("a,b,expected", [
    (ToolResult(output="a"), ToolResult(output="b", error="e"), ToolResult(output="ab", error="e")),
    (CLIResult(output="x"), CLIResult(system="s"), ToolResult(output="x", system="s")),
    (ToolResult(output=""), ToolResult(), ToolResult()),
    (ToolResult(), ToolResult(output=""), ToolResult(output="")),
])
def test_results_combine_into_the_general_kind(a, b, expected):
    total = a + b
    assert type(total) is ToolResult and total == expected


def test_results_keep_their_kind_and_stay_immutable():
    source = CLIResult(output="x", base64_image="img")
    copy = source.replace(output=None, error="e")
    assert type(copy) is CLIResult and (copy.output, copy.error, copy.base64_image) == (None, "e", "img")
    assert source.output == "x"
    with pytest.raises(AttributeError):
        source.output = "y"
    with pytest.raises(ValueError, match="Cannot combine tool results"):
        source + ToolResult(base64_image="other")
    assert not ToolResult(output="") and ToolResult(system="s")
    with pytest.raises(TypeError):
        ToolResult("positional")


def test_collection_answers_every_call(tmp_path):
    class Refusing:
        def to_params(self):
            return {"name": "refusing"}

        async def __call__(self, **inputs):
            raise ToolError(f"no {inputs['what']}")

    async def main():
        tools = ToolCollection(BashTool(), EditTool(), Refusing())
        path = tmp_path / "f.txt"
        created = await tools.run(name="str_replace_editor",
                                  tool_input={"command": "create", "path": str(path), "file_text": "hi\n"})
        shell = await tools.run(name="bash", tool_input={"command": f"cat {path}", "unknown": 1})
        return (created, shell, await tools.run(name="nope", tool_input={}),
                await tools.run(name="refusing", tool_input={"what": "way"}))

    created, shell, missing, refused = asyncio.run(main())
    assert created.output == f"File created successfully at: {path_of(tmp_path)}"
    assert shell.output == "hi"
    assert (type(missing), missing.error) == (ToolFailure, "Tool nope is invalid")
    assert (type(refused), refused.error, refused.output) == (ToolFailure, "no way", None)


def path_of(tmp_path):
    return tmp_path / "f.txt"
