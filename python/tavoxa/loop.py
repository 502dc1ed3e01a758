"""The agent's entry operation, sampling_loop, with the providers, their default models, the
beta flag, the system prompt and the upkeep of the conversation."""

import asyncio
import enum

from . import _core
from ._core import ApiError, CredentialsError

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


def _maybe_filter_to_n_most_recent_images(messages, images_to_keep, min_removal_threshold=10):
    """Removes the oldest screenshots of the tool-result blocks in `messages`, in place and in
    batches of `min_removal_threshold`, so that at least `images_to_keep` remain."""
    if images_to_keep is None:
        return
    if isinstance(min_removal_threshold, bool) or not isinstance(min_removal_threshold, int) \
            or min_removal_threshold <= 0:
        raise ValueError("min_removal_threshold must be a positive whole number")
    _core.maybe_filter_to_n_most_recent_images(messages, images_to_keep, min_removal_threshold)


def describe_failure(error):
    """A failure as the model may read it: the exception's type and message, without a
    traceback and without the file name an OSError carries."""
    if isinstance(error, OSError) and error.strerror:
        message = error.strerror
    else:
        message = str(error).split("\n\nAt:\n", 1)[0].strip()
    name = type(error).__name__
    return f"{name}: {message}" if message else name


# How often a running step asks `should_stop`, on the caller's event loop.
_STOP_POLL_SECONDS = 0.02


async def sampling_loop(*, model, provider, system_prompt_suffix, messages, output_callback,
                        tool_output_callback, api_response_callback, api_key,
                        only_n_most_recent_images=None, max_tokens=4096, should_stop=None,
                        yield_to_user=False):
    """Runs the agent until a response asks for no tool, and returns `messages`.

    `messages` is the conversation itself: it is read at every request and the loop appends
    to it, so what a callback adds or changes in it goes out with the next request. The
    callbacks are plain calls on the event loop's thread, inside the awaiting task; the
    request to the service and the tools run on a worker thread meanwhile. `api_key` and
    `system_prompt_suffix` may be None. Failures keep their kinds: ApiError, TimeoutError,
    OSError, ToolError, CredentialsError, ValueError (an unknown provider), or whatever a
    callback raised.

    Stopping: when `should_stop` (a callable answering true; asked before every request and
    tool call, and every 20 ms while a step runs) or a cancelled task asks for it, the step
    under way ends at once: a model request is aborted without retry, a shell command is ended
    with everything it started, typing stops between two characters. A stopped call leaves
    every tool call of the last response answered (the interrupted one with what it had done
    and a note that the user stopped it, those not run with an error saying so), so the
    conversation is valid for the next call; a cancelled task waits for the running tool and
    then raises CancelledError.

    `yield_to_user`: the run pauses before its next desktop action when the person at the
    computer has moved the mouse (the computer tool answers why).
    """
    if not isinstance(messages, list):
        raise TypeError("messages must be a list")
    loop = asyncio.get_running_loop()
    wake = asyncio.Event()

    def notify():
        loop.call_soon_threadsafe(wake.set)

    provider_text = provider.value if isinstance(provider, APIProvider) else provider
    run = _core.LoopRun(
        model=model, provider=str(provider_text), system_prompt_suffix=system_prompt_suffix or "",
        messages=messages, output_callback=output_callback, tool_output_callback=tool_output_callback,
        api_response_callback=api_response_callback, api_key=api_key or "",
        only_n_most_recent_images=only_n_most_recent_images or None, max_tokens=max_tokens,
        should_stop=should_stop, notify=notify, describe_failure=describe_failure,
        yield_to_user=bool(yield_to_user))
    ended = []  # what ended the worker: None, or the loop's own failure

    def work():
        try:
            run.run()
            ended.append(None)
        except BaseException as e:
            ended.append(e)
        try:
            notify()
        except RuntimeError:
            pass  # the event loop has closed; nobody waits any more

    # The worker runs the C++ loop; this task runs each call it hands over, until it ends.
    loop.run_in_executor(None, work)
    cancelled = False
    stopping = False
    try:
        while not ended:
            try:
                await asyncio.wait_for(wake.wait(), _STOP_POLL_SECONDS)
            except asyncio.TimeoutError:
                # The step under way ends at once when the caller says stop.
                if should_stop is not None and not stopping:
                    try:
                        stopping = bool(should_stop())
                    except Exception:  # asked again at the next step, where it is reported
                        stopping = False
                    if stopping:
                        run.request_stop()
                continue
            except asyncio.CancelledError:
                cancelled = True
                if run.cancel():
                    raise  # a request was out: its answer is dropped, the list is as it was
                continue  # the running tool ends first, and the rest are answered as stopped
            wake.clear()
            run.serve()
    finally:
        if not ended:
            run.abandon()

    failure = ended[0] or run.take_failure()
    if failure is not None:
        raise failure
    if cancelled:
        raise asyncio.CancelledError()
    return messages
