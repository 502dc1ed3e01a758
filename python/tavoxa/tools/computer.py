"""The "computer" tool of the C++ library."""

import enum
from typing import TypedDict

from .base import NativeTool

__all__ = ["ComputerTool", "ComputerToolOptions", "ScalingSource"]


class ScalingSource(str, enum.Enum):
    """The space a pair of coordinates comes from."""

    COMPUTER = "computer"
    API = "api"


class ComputerToolOptions(TypedDict):
    display_height_px: int
    display_width_px: int
    display_number: int | None


class ComputerTool(NativeTool):
    name = "computer"
    api_type = "computer_20241022"
    MAX_WIDTH = 1280
    TYPING_DELAY_MS = 12

    @property
    def options(self):
        """The screen as the model sees it: display_width_px, display_height_px, display_number."""
        params = self.to_params()
        return ComputerToolOptions(display_width_px=params["display_width_px"],
                                   display_height_px=params["display_height_px"],
                                   display_number=params.get("display_number"))
