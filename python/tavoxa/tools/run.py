"""Running one program with a time limit, and cutting long texts for the model."""

import asyncio

from .. import _core

__all__ = ["MAX_RESPONSE_LEN", "TRUNCATED_MESSAGE", "maybe_truncate", "run"]

MAX_RESPONSE_LEN = _core.MAX_RESPONSE_LEN
TRUNCATED_MESSAGE = _core.TRUNCATED_MESSAGE


def maybe_truncate(content, truncate_after=MAX_RESPONSE_LEN):
    """`content` cut to `truncate_after` characters with TRUNCATED_MESSAGE after it; None
    leaves it whole."""
    return _core.maybe_truncate(content, truncate_after)


async def run(cmd, timeout=120.0, truncate_after=MAX_RESPONSE_LEN):
    """Runs `cmd` (program, then arguments; no shell) and returns (returncode, stdout, stderr)."""
    return await asyncio.to_thread(_core.run, list(cmd), timeout, truncate_after)
