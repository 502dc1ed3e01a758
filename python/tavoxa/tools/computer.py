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
