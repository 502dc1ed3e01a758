"""Velunor's agent package: the sampling loop (tavoxa.loop) and the tools (tavoxa.tools).

The work is done by the compiled module tavoxa._core; these modules give it the published
Python names.
"""

from ._core import ApiError, CredentialsError, ToolError

__all__ = ["ApiError", "CredentialsError", "ToolError"]
