"""QuorStock for Python: the stock service of libBrelStock through its C
interface (ctypes).

    import quorstock

    with quorstock.open("account.db") as kit:
        stock = quorstock.Stock(kit, strict=True)
        print(stock.GetQuantity("01", "A01", "", ""))
        print(stock.get_quantity(warehouse="01", item="A01"))  # the same

Every operation is a method under its own name and parameters, and in
snake case with plain parameter names (see Stock). Arguments of a wrong
Python type raise TypeError before the call.

A voucher is posted in one transaction, committed whole or not at all. A
transaction that meets another's locks (a second clerk, a cluster's other
node) is refused with Failure 3197 and must be run again, whole: a function
decorated with kit.transaction(retries=N) is (kit.run_transaction(fn,
attempts=N + 1) is the same without a decorator):

    with quorstock.open("account.db") as kit:
        stock = quorstock.Stock(kit, strict=True)

        @kit.transaction(retries=3)
        def issue(quantity):
            if not stock.ModifyCurrentQuantity("01", "A01", "", "", -quantity, 0.0):
                raise RuntimeError("not issued")

        issue(5.0)

``with kit.transaction():`` runs a block in a transaction once: a block
cannot be run again.

quorstock.init(target, demo=False, ledger=False) creates an account, and
kit.enable_ledger() gives an open one the movement ledger.

The library is found by quorstock.load() (an explicit path, the environment
variable QUORSTOCK_LIBRARY, the component registry, the system's library
search); open() and Stock() load it on first use.
"""

from ._account import init
from ._errors import Failure, LoadError, NotRegistered, RegistryError
from ._kit import Kit, Trace, Transaction, open  # noqa: F401 - not in __all__
from ._ledger import Balance, Movement
from ._library import (ABI_VERSION, CLSID, PROGID, Kind, Library, Operation, Parameter,
                       default_library, load, load_component, recorded_libraries)
from ._stock import (Argument, BatchAllowOutResult, MessageBox, SafeLowTopCheck, Stock,
                     TopAndLowStock)
from ._types import Answer, Buttons, Icon, Shown

__all__ = [
    "ABI_VERSION", "CLSID", "PROGID",
    "Answer", "Argument", "Balance", "BatchAllowOutResult", "Buttons", "Failure", "Icon", "Kind",
    "Kit", "Library", "LoadError", "MessageBox", "Movement", "NotRegistered", "Operation",
    "Parameter",
    "RegistryError", "SafeLowTopCheck", "Shown", "Stock", "TopAndLowStock", "Trace",
    "Transaction",
    "default_library", "init", "load", "load_component", "recorded_libraries",
]
# quorstock.open is left out of __all__: a star import would hide the
# built-in open.

__version__ = "1.0.0"
