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


async def sampling_loop(*, model, provider, system_prompt_suffix, messages, output_callback,
                        tool_output_callback, api_response_callback, api_key,
                        only_n_most_recent_images=None, max_tokens=4096, should_stop=None):
    """Runs the agent until a response asks for no tool, and returns `messages`.

    The loop runs on a worker thread without the GIL; the callbacks are called on that
    thread, with the GIL, one after another. `messages` (a list of plain dicts) grows in
    place: whatever the loop appended is in it, also when the call raises. Failures keep
    their kinds: ApiError, TimeoutError, OSError, ToolError, CredentialsError, ValueError
    (an unknown provider), or whatever a callback raised.

    Stopping: `should_stop` (a callable answering true) or cancelling the awaiting task is
    checked before every request and every tool call. A stopped call leaves every tool call
    of the last response answered (those not run with an error saying the user stopped
    them), so the conversation is valid for the next call; a cancelled task waits for that
    and then raises CancelledError.
    """
    if not isinstance(messages, list):
        raise TypeError("messages must be a list")
    cancelled = threading.Event()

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
    )
    future = asyncio.get_running_loop().run_in_executor(None, call)
    try:
        await asyncio.shield(future)
    except asyncio.CancelledError:
        cancelled.set()
        await asyncio.wait({future})
        if not future.cancelled():
            future.exception()  # retrieved: the cancellation is what the caller asked about
        raise
    return messages
