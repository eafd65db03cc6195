#!/usr/bin/env python3
"""A host in Python that knows only the ProgID.

It finds the QuorStock component in the per-user component registry through
the quorstock package (python/ in the source tree, or installed with pip),
which loads the library through ctypes, and calls operations of clsStock on
an account database:

    quorstock register          # once, by the installer
    python3 python_host.py /path/to/account.db
"""

import os
import sys

try:
    import quorstock
except ImportError:  # run from the source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "python"))
    import quorstock


def console_box(text, buttons, icon, title):
    print(f"message [{title}] {text} (buttons {int(buttons)}, icon {int(icon)})")
    return buttons.first


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: python_host.py ACCOUNT_DATABASE")
    try:
        lib = quorstock.load_component(quorstock.PROGID)
    except quorstock.LoadError as e:
        sys.exit(f"python_host: {e}")
    print(f"loaded {lib.progid} {lib.clsid} from {lib.path}")

    try:
        kit = quorstock.open(sys.argv[1], library=lib)
    except quorstock.Failure as e:
        sys.exit(f"python_host: {e.description}")
    stock = quorstock.Stock(message_box=console_box, library=lib)
    print(f"Init -> {-1 if stock.Init(kit) else 0}")  # printed as the C host prints it

    def call(label, operation, *args):
        try:
            answer = operation(*args)
        except quorstock.Failure as e:
            print(f"{label} failed: {e.status} {e.number} {e.description}")
            return None
        shown = answer.result if hasattr(answer, "result") else answer
        print(f"{label} -> {'%g' % shown if isinstance(shown, float) else shown}")
        return answer

    ok = call("giStrsQuanDecDgt", stock.giStrsQuanDecDgt) is not None
    ok &= call("GetInformation(ST, sCanUseQuantity)", stock.GetInformation, "ST",
               "sCanUseQuantity") is not None
    ok &= call("GetQuantity(01, A01)", stock.GetQuantity, "01", "A01", "", "") is not None

    # Written-back arguments come back beside the result.
    limits = call("GetTopAndLowStock(A01)", stock.GetTopAndLowStock, "A01")
    if limits is None:
        ok = False
    else:
        print("written dblTop=%g dblSafe=%g dblLow=%g" % (limits.dblTop, limits.dblSafe,
                                                          limits.dblLow))

    call("GetInformation(AA, NoSuchOption)", stock.GetInformation, "AA", "NoSuchOption")

    # The kit stays open while its object works: a closed kit's objects
    # refuse every call.
    stock.close()
    kit.close()
    print(f"live objects {lib.object_count()}")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
