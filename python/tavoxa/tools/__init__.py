"""The tools the agent offers to the model, their results and the collection."""

from .base import BaseAnthropicTool, CLIResult, ToolError, ToolFailure, ToolResult
from .bash import BashTool
from .collection import ToolCollection
from .computer import ComputerTool
from .edit import EditTool

__all__ = ["BaseAnthropicTool", "BashTool", "CLIResult", "ComputerTool", "EditTool",
           "ToolCollection", "ToolError", "ToolFailure", "ToolResult"]
