"""QuorStock for Python: the stock service of libBrelStock through its C
interface (ctypes).

    import quorstock

    with quorstock.open("account.db") as kit:
        stock = quorstock.Stock(kit, strict=True)
        print(stock.GetQuantity("01", "A01", "", ""))

The library is found by quorstock.load() (an explicit path, the environment
variable QUORSTOCK_LIBRARY, the component registry, the system's library
search); open() and Stock() load it on first use.
"""

from ._errors import Failure, LoadError, NotRegistered, RegistryError
from ._kit import Kit, Trace, open
from ._library import (ABI_VERSION, CLSID, PROGID, Kind, Library, Operation, Parameter,
                       default_library, load, load_component)
from ._stock import (Argument, BatchAllowOutResult, MessageBox, SafeLowTopCheck, Stock,
                     TopAndLowStock)
from ._types import Answer, Buttons, Icon, Shown

__all__ = [
    "ABI_VERSION", "CLSID", "PROGID",
    "Answer", "Argument", "BatchAllowOutResult", "Buttons", "Failure", "Icon", "Kind", "Kit",
    "Library", "LoadError", "MessageBox", "NotRegistered", "Operation", "Parameter",
    "RegistryError", "SafeLowTopCheck", "Shown", "Stock", "TopAndLowStock", "Trace",
    "default_library", "load", "load_component", "open",
]

__version__ = "1.0.0"
