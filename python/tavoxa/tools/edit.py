"""The "str_replace_editor" tool of the C++ library."""

from .base import NativeTool

__all__ = ["EditTool"]


class EditTool(NativeTool):
    name = "str_replace_editor"
