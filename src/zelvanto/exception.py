"""Exceptions raised by zelvanto."""

__all__ = [
    "ZelvantoException",
    "ZelvantoUserException",
    "ZelvantoDataUnavailable",
    "InvalidArgument",
]


class ZelvantoException(Exception):
    """Base of every exception the package raises on purpose."""


class ZelvantoUserException(ZelvantoException):
    """Invalid use, or data that make the requested computation impossible."""


class ZelvantoDataUnavailable(ZelvantoException):
    """The data a leaf needs could not be loaded."""


class InvalidArgument(ZelvantoException, ValueError):
    """An option outside its allowed values."""
