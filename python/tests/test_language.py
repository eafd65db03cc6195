"""Stock(kit, language=...): the messages' texts in English or classic."""

import pytest

import quorstock
from conftest import quiet

from quorstock import Failure

CLASSIC_REFUSAL = "批次管理存货，不能负出库！"


def refusal(kit, **options):
    with quorstock.Stock(kit, message_box=quiet, **options) as stock:
        assert stock.ModifyInVouchSumOut(501, 1000.0, 0.0) is False
        (shown,) = stock.shown
        return shown


@pytest.mark.parametrize("language", [None, "classic", ""])
def test_classic_is_the_default(kit, language):
    assert refusal(kit, language=language).text == CLASSIC_REFUSAL


def test_english_names_the_batch_and_keeps_the_rest(kit):
    english = refusal(kit, language="en")
    classic = refusal(kit)
    assert "batch" in english.text and english.text.isascii()
    assert (english.number, english.icon, english.buttons, english.title) == \
        (classic.number, classic.icon, classic.buttons, classic.title)


def test_an_unknown_language_is_refused(kit):
    with pytest.raises(Failure) as raised:
        quorstock.Stock(kit, language="klingon")
    assert raised.value.status == "QUORSTOCK_BAD_ARGUMENT" and "klingon" in str(raised.value)
