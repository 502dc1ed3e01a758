"""The tool contract: results, the tool error and the abstract tool."""

import abc
import asyncio

from .. import _core
from .._core import CLIResult, ToolError, ToolFailure, ToolResult

# The message given when the error was raised, as for the C++ ToolError.
ToolError.message = property(lambda self: str(self.args[0]) if self.args else "")

__all__ = ["BaseAnthropicTool", "CLIResult", "ToolError", "ToolFailure", "ToolResult"]


class BaseAnthropicTool(abc.ABC):
    """A tool: awaited with its named inputs, it answers with a ToolResult."""

    @abc.abstractmethod
    async def __call__(self, **kwargs):
        ...

    @abc.abstractmethod
    def to_params(self):
        ...


class NativeTool(BaseAnthropicTool):
    """A tool of the C++ library. Each call runs on a worker thread without the GIL."""

    name = ""

    def __init__(self, **options):
        self._tool = _core.make_tool(self.name, **options)

    async def __call__(self, **kwargs):
        return await asyncio.to_thread(self._tool.call, kwargs)

    def to_params(self):
        return self._tool.to_params()

    def set_stop_source(self, stop):
        """A _core.StopSource whose request ends a call under way at once (None: never)."""
        self._tool.set_stop_source(stop)
