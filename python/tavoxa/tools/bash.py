"""The "bash" tool of the C++ library and its shell session."""

import asyncio

from .. import _core
from .base import NativeTool

__all__ = ["BashTool"]


class _BashSession:
    """One long-lived /bin/bash process; its state carries over between commands."""

    command = "/bin/bash"
    _output_delay = 0.2
    _timeout = 120.0
    _sentinel = "<<exit>>"

    def __init__(self):
        self._session = _core.BashSession()

    @property
    def _started(self):
        return self._session.started

    @property
    def _timed_out(self):
        return self._session.timed_out

    async def start(self):
        await asyncio.to_thread(self._session.start)

    def stop(self):
        self._session.stop()

    async def run(self, command):
        return await asyncio.to_thread(self._session.run, command)


class BashTool(NativeTool):
    name = "bash"
    api_type = "bash_20241022"
