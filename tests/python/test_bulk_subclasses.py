"""Columns of the bulk methods given as list or tuple subclasses whose __iter__, __len__ or
__getitem__ lie: the module reads the items that the list or tuple stores, on every interpreter,
and records exactly what the same calls record with plain lists. The one exception is PyPy's: it
runs a tuple subclass's __len__ and __iter__ as it hands the tuple to the module, and raises its
own ValueError, before the module is called, when __iter__ yields more items than __len__
claims."""

import pytest

import vorel_api
from support import IS_PYPY, state

A, B, C, D, E, F, G = (bytes([i]) * 16 for i in range(1, 8))

# What each column stores, and the decoys its lies are made of (never a stored value).
STORED = {
    "ids": [B, C, D],
    "updates": [{"label": "b"}, {"size": 1.5}, {"red": 3}],
    "sources": [A, B, C],
    "targets": [B, C, D],
    "weights": [0.5, 1.5, 2.5],
}
DECOYS = {
    "ids": [E, F, G, E],
    "updates": [{"label": "decoy"}] * 4,
    "sources": [E, F, G, E],
    "targets": [F, G, E, F],
    "weights": [9.0, 8.0, 7.0, 6.0],
}
METHODS = {
    "add_nodes": ["ids", "updates"],
    "delete_nodes": ["ids"],
    "add_edges": ["sources", "targets", "weights"],
    "delete_edges": ["sources", "targets"],
}

# name: (methods that lie, how many items __iter__ yields, what __len__ claims); None where
# that method tells the truth.
LIES = {
    "__iter__ fewer": ({"__iter__"}, 2, None),
    "__iter__ more": ({"__iter__"}, 4, None),
    "__len__ more": ({"__len__"}, None, 5),
    "__len__ fewer": ({"__len__"}, None, 1),
    "__getitem__": ({"__getitem__"}, None, None),
    "all three": ({"__iter__", "__len__", "__getitem__"}, 2, 5),
}


def liar(base, lie, decoys):
    """A subclass of `base` that lies as LIES[lie] says, with items of `decoys`."""
    methods, yielded, claimed = LIES[lie]
    namespace = {}
    if "__iter__" in methods:
        namespace["__iter__"] = lambda self: iter(decoys[:yielded])
    if "__len__" in methods:
        namespace["__len__"] = lambda self: claimed
    if "__getitem__" in methods:
        namespace["__getitem__"] = lambda self, key: (
            base(decoys) if isinstance(key, slice) else decoys[0]
        )
    return type("Lying" + base.__name__.capitalize(), (base,), namespace)


def pypy_refusal(base, lie, stored):
    """PyPy's own ValueError for a tuple subclass whose __iter__ yields more than its __len__
    claims, or None where the call reaches the module."""
    _, yielded, claimed = LIES[lie]
    yielded = len(stored) if yielded is None else yielded
    claimed = len(stored) if claimed is None else claimed
    if IS_PYPY and base is tuple and yielded > claimed:
        return f"tuple_attach called on object with ob_size {claimed} but trying to store {yielded}"
    return None


def started():
    """A diff that already holds something for a call to change or to leave alone."""
    diff = vorel_api.PyGraphDiff()
    diff.add_node(A, {"label": "a"})
    diff.add_edge(A, B, 4.0)
    diff.add_edge(D, A, 3.0)
    diff.delete_node(G)
    return diff


CASES = [
    (method, lying, base, lie)
    for method, columns in METHODS.items()
    for lying in [[column] for column in columns] + ([columns] if len(columns) > 1 else [])
    for base in (list, tuple)
    for lie in LIES
]


@pytest.mark.parametrize(
    "method, lying, base, lie",
    CASES,
    ids=[f"{m}-{'+'.join(cols)}-{b.__name__}-{lie}" for m, cols, b, lie in CASES],
)
def test_lying_subclass_columns_are_read_by_their_stored_items(method, lying, base, lie):
    columns = METHODS[method]
    plain = [list(STORED[column]) for column in columns]
    given = [
        liar(base, lie, DECOYS[column])(STORED[column]) if column in lying else list(STORED[column])
        for column in columns
    ]
    expected = started()
    expected_result = getattr(expected, method)(*plain)
    diff = started()
    refusal = pypy_refusal(base, lie, STORED[lying[0]])
    if refusal is None:
        assert getattr(diff, method)(*given) == expected_result
        assert state(diff) == state(expected)
        assert diff.to_dict() == expected.to_dict()
    else:
        before = state(diff)
        with pytest.raises(ValueError) as caught:
            getattr(diff, method)(*given)
        assert str(caught.value) == refusal
        assert state(diff) == before


@pytest.mark.parametrize("base", [list, tuple])
def test_lying_subclass_of_the_issue(base):
    """delete_nodes of a subclass whose __iter__ yields another item deletes the stored ones,
    and add_edges then takes it as long as it is."""
    Lying = liar(base, "__iter__ fewer", [A])
    diff = vorel_api.PyGraphDiff()
    diff.delete_nodes(Lying([B, C]))
    assert diff.to_dict()["deleted_nodes"] in ([B, C], [C, B])
    assert diff.add_edges(Lying([B, C]), [A, A], [1.0, 2.0]) == 2


class HookError(Exception):
    pass


@pytest.mark.parametrize("base", [list, tuple])
@pytest.mark.parametrize("hook", ["__iter__", "__len__", "__getitem__"])
def test_raising_subclass_hooks_are_not_called(base, hook):
    """Hooks that raise are never called by the module; PyPy calls a tuple subclass's __len__
    and __iter__ itself before the call, and the diff is then left unchanged."""

    def raising(self, *key):
        raise HookError(hook)

    column = type("Raising", (base,), {hook: raising})([B, C])
    diff, expected = started(), started()
    expected.delete_nodes([B, C])
    before = state(diff)
    if IS_PYPY and base is tuple and hook != "__getitem__":
        with pytest.raises(HookError):
            diff.delete_nodes(column)
        assert state(diff) == before
    else:
        diff.delete_nodes(column)
        assert state(diff) == state(expected)


def test_lying_lists_emptied_during_conversion_are_read_as_they_were():
    """A weight's __float__ or an update's __index__ empties the lying lists and drops the only
    other references to their items: the call goes on with the items that the lists stored when
    it started, and owns them while it reads them."""
    Lying = liar(list, "all three", DECOYS["ids"])
    count = 6
    columns = []

    def ids(offset):
        return Lying(bytes([i + offset]) * 16 for i in range(count))

    class Emptying:
        def _empty(self):
            for column in columns:
                list.clear(column)

        def __float__(self):
            self._empty()
            return 2.0

        def __index__(self):
            self._empty()
            return 9

    diff, expected = vorel_api.PyGraphDiff(), vorel_api.PyGraphDiff()
    columns[:] = [ids(50), Lying({"red": Emptying()} for _ in range(count))]
    diff.add_nodes(*columns)
    columns[:] = [ids(1), ids(100), Lying(Emptying() for _ in range(count))]
    assert diff.add_edges(*columns) == 0
    assert all(list.__len__(column) == 0 for column in columns)
    for i in range(count):
        expected.add_node(bytes([i + 50]) * 16, {"red": 9})
    for i in range(count):
        expected.add_edge(bytes([i + 1]) * 16, bytes([i + 100]) * 16, 2.0)
    assert state(diff) == state(expected)
