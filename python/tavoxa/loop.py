"""The agent's entry operation, sampling_loop, with the providers, their default models, the
beta flag and the system prompt."""

import asyncio
import enum
import functools
import threading

from . import _core
from ._core import ApiError, CredentialsError

__all__ = ["APIProvider", "ApiError", "BETA_FLAG", "CredentialsError",
           "PROVIDER_TO_DEFAULT_MODEL_NAME", "SYSTEM_PROMPT", "sampling_loop"]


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


# How often a running call asks `should_stop`, on the caller's event loop.
_STOP_POLL_SECONDS = 0.02


async def sampling_loop(*, model, provider, system_prompt_suffix, messages, output_callback,
                        tool_output_callback, api_response_callback, api_key,
                        only_n_most_recent_images=None, max_tokens=4096, should_stop=None,
                        yield_to_user=False):
    """Runs the agent until a response asks for no tool, and returns `messages`.

    The loop runs on a worker thread without the GIL; the callbacks are called on that
    thread, with the GIL, one after another. `messages` (a list of plain dicts) grows in
    place: whatever the loop appended is in it, also when the call raises. Failures keep
    their kinds: ApiError, TimeoutError, OSError, ToolError, CredentialsError, ValueError
    (an unknown provider), or whatever a callback raised.

    Stopping: when `should_stop` (a callable answering true; asked every 20 ms on this event
    loop and between steps on the worker thread) or a cancelled task asks for it, the step
    under way ends at once: a model request is aborted, a shell command is ended with
    everything it started, typing stops between two characters. The interrupted tool call is
    answered with what it had done and a note that the user stopped it, those not run with
    an error saying so, so the conversation is valid for the next call; a cancelled task
    waits for that and then raises CancelledError.

    `yield_to_user`: the run pauses before its next desktop action when the person at the
    computer has moved the mouse.
    """
    if not isinstance(messages, list):
        raise TypeError("messages must be a list")
    cancelled = threading.Event()
    stop = _core.StopSource()

    def stop_requested():
        return cancelled.is_set() or bool(should_stop is not None and should_stop())

    call = functools.partial(
        _core.sampling_loop,
        model=model,
        provider=provider.value if isinstance(provider, APIProvider) else provider,
        system_prompt_suffix=system_prompt_suffix,
        messages=messages,
        output_callback=output_callback,
        tool_output_callback=tool_output_callback,
        api_response_callback=api_response_callback,
        api_key=api_key,
        only_n_most_recent_images=only_n_most_recent_images,
        max_tokens=max_tokens,
        should_stop=stop_requested,
        stop=stop,
        yield_to_user=bool(yield_to_user),
    )
    future = asyncio.get_running_loop().run_in_executor(None, call)
    try:
        while not future.done():
            await asyncio.wait({future}, timeout=_STOP_POLL_SECONDS)
            if not future.done() and should_stop is not None and not stop.stop_requested:
                try:
                    if should_stop():
                        stop.request_stop()
                except Exception:  # the worker's own call of should_stop reports it
                    pass
        await future
    except asyncio.CancelledError:
        cancelled.set()
        stop.request_stop()
        await asyncio.wait({future})
        if not future.cancelled():
            future.exception()  # retrieved: the cancellation is what the caller asked about
        raise
    return messages
