"""The "bash" tool of the C++ library."""

from .base import NativeTool

__all__ = ["BashTool"]


class BashTool(NativeTool):
    name = "bash"
