"""The computer tool's view of the running system: special keys and how to start an app."""

from .. import _core

__all__ = ["get_app_command", "get_special_keys"]


def get_special_keys():
    """The key words of a key combination mapped to this system's key names."""
    return _core.get_special_keys()


def get_app_command(app_name):
    """The command (program first, then arguments) that starts the application `app_name`."""
    return _core.get_app_command(app_name)
