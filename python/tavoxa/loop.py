"""The agent's entry operation, sampling_loop, with the providers, their default models, the
beta flag, the system prompt and the upkeep of the conversation."""

import asyncio
import enum

from . import _core
from ._core import ApiError, CredentialsError
from .tools import BashTool, ComputerTool, EditTool, ToolCollection
from .tools.base import ToolFailure

__all__ = ["APIProvider", "ApiError", "BETA_FLAG", "CredentialsError",
           "PROVIDER_TO_DEFAULT_MODEL_NAME", "SYSTEM_PROMPT", "sampling_loop", "speak_text"]


class APIProvider(str, enum.Enum):
    """How the model service is reached; a member equals its text."""

    ANTHROPIC = "anthropic"
    BEDROCK = "bedrock"
    VERTEX = "vertex"

    def __str__(self):
        return self.value


PROVIDER_TO_DEFAULT_MODEL_NAME = {APIProvider(name): model for name, model in _core.DEFAULT_MODELS.items()}
BETA_FLAG = _core.BETA_FLAG
SYSTEM_PROMPT = _core.SYSTEM_PROMPT
STOPPED_BY_USER = _core.STOPPED_BY_USER


def _make_api_tool_result(result, tool_use_id):
    """The tool-result block answering one tool call; speaks the result on the way."""
    return _core.make_api_tool_result(result, tool_use_id)


def _maybe_prepend_system_tool_result(result, result_text):
    return _core.maybe_prepend_system_tool_result(result, result_text)


def speak_text(text):
    """Reads `text` aloud and returns when it has been spoken; never fails."""
    _core.speak_text(text)


def _is_record_of_type(value, kind):
    return isinstance(value, dict) and value.get("type") == kind


def _maybe_filter_to_n_most_recent_images(messages, images_to_keep, min_removal_threshold=10):
    """Removes the oldest screenshots of the tool-result blocks in `messages`, in place and in
    batches of `min_removal_threshold`, so that at least `images_to_keep` remain."""
    if images_to_keep is None:
        return
    if isinstance(min_removal_threshold, bool) or not isinstance(min_removal_threshold, int) \
            or min_removal_threshold <= 0:
        raise ValueError("min_removal_threshold must be a positive whole number")
    # Checked before anything changes, so a malformed conversation is left as it was.
    for message in messages:
        if not isinstance(message, dict) or "content" not in message:
            raise ValueError('a message of the conversation has no "content"')
    tool_results = [item for message in messages if isinstance(message["content"], list)
                    for item in message["content"] if _is_record_of_type(item, "tool_result")]
    total = sum(_is_record_of_type(part, "image") for block in tool_results
                if isinstance(block.get("content"), list) for part in block["content"])
    to_remove = total - images_to_keep
    to_remove -= to_remove % min_removal_threshold  # floored: never rounds up towards 0
    if to_remove <= 0:
        return
    for block in tool_results:
        content = block.get("content")
        if not isinstance(content, list):
            continue
        kept = []
        for part in content:
            if to_remove > 0 and _is_record_of_type(part, "image"):
                to_remove -= 1
                continue
            kept.append(part)
        block["content"] = kept


def describe_failure(error):
    """A failure as the model may read it: the exception's type and message, without a
    traceback and without the file name an OSError carries."""
    if isinstance(error, OSError) and error.strerror:
        message = error.strerror
    else:
        message = str(error).split("\n\nAt:\n", 1)[0].strip()
    name = type(error).__name__
    return f"{name}: {message}" if message else name


def _answer_unrun(content, start, error, results):
    """Answers every tool call of `content` from `start` on with an error result, so the
    conversation stays sendable: the service refuses a tool call without a result."""
    for block in content[start:]:
        if _is_record_of_type(block, "tool_use"):
            results.append(_core.make_silent_tool_result(ToolFailure(error=error), _text_of(block.get("id", ""))))


def _text_of(value):
    return value if isinstance(value, str) else str(value)


# How often a running step asks `should_stop`, on the caller's event loop.
_STOP_POLL_SECONDS = 0.02


async def _until_done(awaitable, stop, should_stop):
    """Awaits `awaitable` (a request or a tool call on a worker thread) to its end. Meanwhile
    `should_stop` is asked every 20 ms, and it or a cancellation of the awaiting task requests
    `stop`, which ends the work at once; a cancellation is reported after the work ended.
    Returns (result, cancelled)."""
    task = asyncio.ensure_future(awaitable)
    cancelled = False
    while not task.done():
        try:
            await asyncio.wait({task}, timeout=_STOP_POLL_SECONDS)
        except asyncio.CancelledError:
            cancelled = True
            stop.request_stop()
            continue
        if not task.done() and should_stop is not None and not stop.stop_requested:
            try:
                if should_stop():
                    stop.request_stop()
            except Exception:  # asked again between the steps, where its failure is reported
                pass
    return task.result(), cancelled


async def _run_tool(tools, name, tool_input, stop, should_stop):
    """Runs one tool call to its end (at once when a stop is requested); a cancellation waits
    for the tool and is raised after."""
    return await _until_done(tools.run(name=name, tool_input=tool_input), stop, should_stop)


async def sampling_loop(*, model, provider, system_prompt_suffix, messages, output_callback,
                        tool_output_callback, api_response_callback, api_key,
                        only_n_most_recent_images=None, max_tokens=4096, should_stop=None,
                        yield_to_user=False):
    """Runs the agent until a response asks for no tool, and returns `messages`.

    `messages` is the conversation itself: it is read at every request and the loop appends
    to it, so what a callback adds or changes in it goes out with the next request. The
    callbacks are plain calls on the event loop's thread, inside the awaiting task; the
    request to the service and the tools run on worker threads meanwhile. `api_key` and
    `system_prompt_suffix` may be None. Failures keep their kinds: ApiError, TimeoutError,
    OSError, ToolError, CredentialsError, ValueError (an unknown provider), or whatever a
    callback raised.

    Stopping: when `should_stop` (a callable answering true; asked every 20 ms while a step
    runs, and before every request and tool call) or a cancelled task asks for it, the step
    under way ends at once: a model request is aborted without retry, a shell command is ended
    with everything it started, typing stops between two characters. The interrupted tool call
    is answered with what it had done and a note that the user stopped it, those not run with
    an error saying so, so the conversation is valid for the next call; a cancelled task
    waits for that and then raises CancelledError.

    `yield_to_user`: the run pauses before its next desktop action when the person at the
    computer has moved the mouse (the computer tool answers why).
    """
    if not isinstance(messages, list):
        raise TypeError("messages must be a list")
    stop = _core.StopSource()
    tools = ToolCollection(ComputerTool(yield_to_user=bool(yield_to_user)), BashTool(), EditTool())
    for tool in tools.tools:
        tool.set_stop_source(stop)
    system = SYSTEM_PROMPT
    if system_prompt_suffix:
        system += " " + system_prompt_suffix
    provider_text = provider.value if isinstance(provider, APIProvider) else provider

    def stop_requested():
        if stop.stop_requested:
            return True
        if should_stop is not None and should_stop():
            stop.request_stop()
            return True
        return False

    while True:
        if only_n_most_recent_images:
            _maybe_filter_to_n_most_recent_images(messages, only_n_most_recent_images, 10)
        request = _core.prepare_request(
            provider=str(provider_text), api_key=api_key if provider_text == "anthropic" else None,
            max_tokens=max_tokens, messages=messages, model=model, system=system,
            tools=tools.to_params())
        if stop_requested():
            return messages
        raw, cancelled = await _until_done(asyncio.to_thread(request.send, stop), stop, should_stop)
        del request
        if cancelled:
            raise asyncio.CancelledError()
        if raw is None:  # stopped: nothing was appended for this request
            return messages
        if api_response_callback is not None:
            api_response_callback(raw)
        content = _core.parse_message(raw).get("content", [])
        messages.append({"role": "assistant", "content": content})
        # The blocks are walked from a copy: a callback may change the caller's list.
        blocks = list(content)

        results = []
        answered = 0
        stopped = cancelled = False
        try:
            for index, block in enumerate(blocks):
                if output_callback is not None:
                    output_callback(block)
                if not _is_record_of_type(block, "tool_use"):
                    continue
                tool_use_id = _text_of(block.get("id", ""))
                if not stopped and (cancelled or stop_requested()):
                    stopped = True
                if stopped:
                    result = ToolFailure(error=STOPPED_BY_USER)
                    results.append(_core.make_silent_tool_result(result, tool_use_id))
                else:
                    tool_input = block.get("input")
                    result, cancelled = await _run_tool(
                        tools, _text_of(block.get("name", "")), tool_input if isinstance(tool_input, dict) else {},
                        stop, should_stop)
                    if stop.stop_requested:  # a stopped step is not read aloud
                        results.append(_core.make_silent_tool_result(result, tool_use_id))
                    else:
                        results.append(_make_api_tool_result(result, tool_use_id))
                answered = index + 1
                if tool_output_callback is not None:
                    tool_output_callback(result, tool_use_id)
        except BaseException as e:
            # The failure still ends the call, but the conversation stays sendable: what the
            # tools already did is kept, and every call left without an answer says why.
            if isinstance(e, asyncio.CancelledError):
                reason = STOPPED_BY_USER
            else:
                reason = ("The tool call did not complete: the agent stopped with an error ("
                          f"{describe_failure(e)}).")
            _answer_unrun(blocks, answered, reason, results)
            if results:
                messages.append({"content": results, "role": "user"})
            raise

        if not results:
            return messages
        messages.append({"content": results, "role": "user"})
        if cancelled:
            raise asyncio.CancelledError()
        if stopped:
            return messages
