"""The tools offered to the model during one loop call, dispatched by name."""

from .base import ToolError, ToolFailure

__all__ = ["ToolCollection"]


class ToolCollection:
    def __init__(self, *tools):
        self.tools = tools
        # A later tool wins a shared name; a definition without "name" fails here.
        self.tool_map = {tool.to_params()["name"]: tool for tool in tools}

    def to_params(self):
        return [tool.to_params() for tool in self.tools]

    async def run(self, *, name, tool_input):
        tool = self.tool_map.get(name)
        if tool is None:
            return ToolFailure(error=f"Tool {name} is invalid")
        try:
            return await tool(**tool_input)
        except ToolError as e:
            return ToolFailure(error=e.message)
