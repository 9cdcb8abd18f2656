"""Exceptions raised by zelvanto."""

__all__ = [
    "ZelvantoException",
    "ZelvantoUserException",
    "ZelvantoDataUnavailable",
    "InvalidArgument",
    "InvalidUserArgument",
    "NotAFrameError",
    "MissingDataError",
    "EmptyInputError",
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


# Built-in errors of two kinds at once: the clearer error keeps the type the unchecked code raised
# at the same place (reading an attribute of a non-frame or of a missing answer, the first row of
# an empty frame), beside the type that describes the mistake.
class NotAFrameError(TypeError, AttributeError):
    """A value given where a pandas frame is read."""


class MissingDataError(ValueError, AttributeError):
    """The data client answered None where the analysis reads a table."""


class EmptyInputError(ValueError, IndexError):
    """An input without the rows the analysis starts from."""
