"""Exceptions raised by zelvanto."""

__all__ = [
    "ZelvantoException",
    "ZelvantoUserException",
    "ZelvantoDataUnavailable",
    "InvalidArgument",
    "InvalidUserArgument",
]


class ZelvantoException(Exception):
    """Base of every exception the package raises on purpose."""


class ZelvantoUserException(ZelvantoException):
    """Invalid use, or data that make the requested computation impossible."""


class ZelvantoDataUnavailable(ZelvantoException):
    """The data a leaf needs could not be loaded."""


class InvalidArgument(ZelvantoException, ValueError):
    """An option outside its allowed values."""


# -- Analysis: clearer errors that stay what callers already catch --------------------------------
# An argument the data cannot serve (an unknown benchmark or universe): a bad value to the caller,
# and still the user error the analysis has always raised for data it cannot use.
class InvalidUserArgument(InvalidArgument, ZelvantoUserException):
    """An argument value that names something the data source does not have."""
