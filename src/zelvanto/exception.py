"""Exceptions raised by zelvanto."""

__all__ = [
    "ZelvantoException",
    "ZelvantoUserException",
    "ZelvantoDataUnavailable",
    "InvalidArgument",
    "ArgumentWithoutData",
    "NotAFactor",
    "NotADate",
]


class ZelvantoException(Exception):
    """Base of every exception the package raises on purpose."""


class ZelvantoUserException(ZelvantoException):
    """Invalid use, or data that make the requested computation impossible."""


class ZelvantoDataUnavailable(ZelvantoException):
    """The data a leaf needs could not be loaded."""


class InvalidArgument(ZelvantoException, ValueError):
    """An option outside its allowed values."""


# --- Arguments of the expression engine and its operators ------------------------------------
# A clearer error stays what callers catch for that mistake: an argument that leaves nothing to
# load is also data unavailable, and an object that is no factor also has no factor attributes.


class ArgumentWithoutData(ZelvantoUserException, ZelvantoDataUnavailable, ValueError):
    """An argument that leaves no data to compute with: no instrument, or a span without dates."""


class NotAFactor(ZelvantoUserException, TypeError, AttributeError):
    """An object given where a factor expression is expected."""


class NotADate(ZelvantoUserException, ValueError, TypeError):
    """A value given as a date that cannot be read as one (pandas refuses such values with either
    type, depending on the value)."""
