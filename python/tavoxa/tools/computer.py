"""The "computer" tool of the C++ library."""

from .base import NativeTool

__all__ = ["ComputerTool"]


class ComputerTool(NativeTool):
    name = "computer"
