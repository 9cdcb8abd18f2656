"""Exceptions raised by zelvanto."""

__all__ = [
    "ZelvantoException",
    "ZelvantoUserException",
    "ZelvantoDataUnavailable",
    "InvalidArgument",
    "ArgumentWithoutData",
    "NotAFactor",
    "NotADate",
    "InvalidUserArgument",
    "InvalidUserType",
    "NotNumbers",
    "MissingInterface",
    "NotAFrameError",
    "SeriesNotAFrame",
    "InvalidFieldName",
    "NotAnId",
    "MissingDataError",
    "EmptyInputError",
    "LagBeyondFrame",
    "UnknownInstrument",
    "UnknownOption",
    "UnusableData",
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


# -- Analysis: clearer errors that stay what callers already catch --------------------------------
# An argument the data cannot serve (an unknown benchmark or universe): a bad value to the caller,
# and still the user error the analysis has always raised for data it cannot use.
class InvalidUserArgument(InvalidArgument, ZelvantoUserException):
    """An argument value the call cannot use, such as a name the data source does not have."""


class InvalidUserType(ZelvantoUserException, TypeError):
    """An argument of a type the call cannot use."""


# The float conversion of a frame refuses text with a ValueError, and a column's type is a TypeError.
class NotNumbers(InvalidUserType, ValueError):
    """A frame with a column whose values are not numbers."""


# A name the library it is passed to looks up in its table of choices: the lookup's KeyError,
# printed as the sentence it is rather than as a quoted key.
class UnknownOption(InvalidArgument, ZelvantoUserException, KeyError):
    """An option value that is none of the choices the option has."""

    __str__ = Exception.__str__


# The data client answers None for an id or index it has no record of; reading that answer failed
# with either built-in type, depending on what was read.
class UnknownInstrument(InvalidUserArgument, TypeError, AttributeError):
    """An order_book_id or index that the data client has no record of."""


# A lag of at least the frame's rows leaves no first row: the unchecked code failed reading it.
class LagBeyondFrame(InvalidUserArgument, IndexError):
    """A lag that leaves no row of the factor frame to analyse."""


# Built-in errors of two kinds at once: the clearer error keeps the type the unchecked code raised
# at the same place (reading an attribute of a non-frame or of a missing answer, the first row of
# an empty frame), beside the type that describes the mistake; and, being the caller's input, a
# user error the package raised on purpose.
class MissingInterface(ZelvantoUserException, TypeError, AttributeError):
    """An object given where one answering certain methods (a data source, a progress object) is used."""


class NotAFrameError(MissingInterface):
    """A value given where a pandas frame (or, for one cross-section, a Series) is read."""


# A Series has the index a frame has but no second axis: the row-wise pandas calls made on a frame
# fail on it with ValueError ("No axis named 1"), the column reads with AttributeError, and a
# regression's per-date reads of its instruments with IndexError.
class SeriesNotAFrame(NotAFrameError, ValueError, IndexError):
    """A pandas Series given where a frame of dates by instruments is read."""


# A leaf's field name goes to the data client as the field to read: None is refused there with
# ValueError, a number with TypeError, and a tuple of names is then looked up as one column (KeyError).
class InvalidFieldName(InvalidUserType, ValueError, KeyError):
    """A leaf whose field name is not a string."""

    __str__ = Exception.__str__


# The data client refuses an instrument list or index of no id form (None, a number) as a bad value,
# and code that uses it as a list or an id string fails with TypeError.
class NotAnId(InvalidUserType, ValueError):
    """An argument that should name instruments or an index, and names none."""


class MissingDataError(ZelvantoUserException, ValueError, AttributeError):
    """The data client answered None where the analysis reads a table."""


class EmptyInputError(ZelvantoUserException, ValueError, IndexError):
    """An input without the rows the analysis starts from."""


class UnusableData(ZelvantoUserException, ValueError):
    """Data the source answered with that leave nothing to compute with (exposures without a value)."""
