"""The "str_replace_editor" tool of the C++ library."""

from .base import NativeTool

__all__ = ["EditTool"]


class EditTool(NativeTool):
    name = "str_replace_editor"
    api_type = "text_editor_20241022"
