"""What the package shows of itself: its star import and its help."""

import builtins
import pydoc

import quorstock


def test_a_star_import_leaves_the_builtin_open_alone():
    names = {}
    exec("from quorstock import *", names)
    assert "open" not in names
    assert set(quorstock.__all__) <= set(names)
    assert all(hasattr(quorstock, name) for name in quorstock.__all__)
    assert quorstock.open is not builtins.open and callable(quorstock.open)


def test_help_shows_how_a_message_box_is_called():
    shown = pydoc.render_doc(quorstock.MessageBox, renderer=pydoc.plaintext)
    assert "MessageBox(text: 'str', buttons: 'Buttons', icon: 'Icon', title: 'str') " \
        "-> 'Answer | int | str'" in shown
