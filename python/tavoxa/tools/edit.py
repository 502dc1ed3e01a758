"""The "str_replace_editor" tool of the C++ library."""

from typing import Literal

from .base import NativeTool

__all__ = ["Command", "EditTool", "SNIPPET_LINES"]

Command = Literal["view", "create", "str_replace", "insert", "undo_edit"]
SNIPPET_LINES = 4


class EditTool(NativeTool):
    name = "str_replace_editor"
    api_type = "text_editor_20241022"
