"""The note that an id given as a uuid.UUID or as text gets, saying how to pass its 16 bytes. The
exception itself (type, text, cause) is the one the id gets without the note, and the batch is
unchanged."""

import uuid

import pytest

from support import cause_of, run_in_child, state
from vorel_api import PyGraphDiff

A = bytes(range(16))
U = uuid.UUID(bytes=A)
PYUUID = "failed to extract field PyUuid.0"
UUID_NOTE = "pass the UUID's 16 bytes: uuid_value.bytes"
TEXT_NOTE = "pass the UUID's 16 bytes: uuid.UUID(text).bytes"


class Text(str):
    pass


def not_bytes(name):
    return TypeError, f"'{name}' object cannot be converted to 'PyBytes'"


# id, the cause of the TypeError it gets, its note (None: no __notes__ at all)
IDS = [
    pytest.param(U, not_bytes("UUID"), [UUID_NOTE], id="uuid.UUID"),
    pytest.param(str(U), not_bytes("str"), [TEXT_NOTE], id="UUID text"),
    pytest.param(U.hex, not_bytes("str"), [TEXT_NOTE], id="UUID hex"),
    pytest.param("", not_bytes("str"), [TEXT_NOTE], id="empty str"),
    pytest.param(Text(str(U)), not_bytes("Text"), [TEXT_NOTE], id="str subclass"),
    pytest.param(A[:15], (Exception, "Expected 16 bytes."), None, id="15 bytes"),
    pytest.param(bytearray(A), not_bytes("bytearray"), None, id="bytearray"),
    pytest.param(U.int, not_bytes("int"), None, id="the UUID's int"),
    pytest.param(None, not_bytes("NoneType"), None, id="None"),
]

# the prefix of the message, and the call that passes the id in that place
CALLS = [
    pytest.param("argument 'id'", lambda d, v: d.add_node(v, {}), id="add_node"),
    pytest.param("argument 'id'", lambda d, v: d.delete_node(v), id="delete_node"),
    pytest.param("argument 'from'", lambda d, v: d.add_edge(v, A, 1.0), id="add_edge from"),
    pytest.param("argument 'to'", lambda d, v: d.add_edge(A, v, 1.0), id="add_edge to"),
    pytest.param("argument 'from'", lambda d, v: d.delete_edge(v, A), id="delete_edge from"),
    pytest.param("argument 'to'", lambda d, v: d.delete_edge(A, v), id="delete_edge to"),
    pytest.param(
        "argument 'ids', item 1", lambda d, v: d.add_nodes([A, v], [{}, {}]), id="add_nodes"
    ),
    pytest.param("argument 'ids', item 1", lambda d, v: d.delete_nodes((A, v)), id="delete_nodes"),
    pytest.param(
        "argument 'sources', item 1",
        lambda d, v: d.add_edges([A, v], [A, A], [1.0, 1.0]),
        id="add_edges sources",
    ),
    pytest.param(
        "argument 'targets', item 0",
        lambda d, v: d.add_edges(A, [v], [1.0]),
        id="add_edges targets",
    ),
    pytest.param(
        "argument 'targets', item 1",
        lambda d, v: d.delete_edges([A, A], (A, v)),
        id="delete_edges targets",
    ),
]


@pytest.mark.parametrize("prefix, call", CALLS)
@pytest.mark.parametrize("value, cause, notes", IDS)
def test_id_gets_its_note_and_keeps_its_error(prefix, call, value, cause, notes):
    diff = PyGraphDiff()
    diff.add_node(A, {"label": "kept"})
    before = state(diff)
    with pytest.raises(TypeError) as caught:
        call(diff, value)
    error = caught.value
    assert (str(error), cause_of(error)) == (f"{prefix}: {PYUUID}", cause)
    assert getattr(error, "__notes__", None) == notes
    assert state(diff) == before


@pytest.mark.parametrize(
    "value, call",
    [
        pytest.param(U, lambda d, v: d.add_node(A, {"label": v}), id="label"),
        pytest.param(str(U), lambda d, v: d.add_edge(A, A, v), id="weight"),
        pytest.param(str(U), lambda d, v: d.add_nodes(v, [{}]), id="the ids column itself"),
    ],
)
def test_only_ids_get_the_note(value, call):
    with pytest.raises(TypeError) as caught:
        call(PyGraphDiff(), value)
    assert getattr(caught.value, "__notes__", None) is None


# Reading the names of a value's class runs its metaclass's code. Each case runs in a child
# process, since a class freed while the module reads it would end the process.
CHILD_PRELUDE = """
import gc
from vorel_api import PyGraphDiff

class Plain:
    pass

def report(call):
    try:
        call(PyGraphDiff())
    except BaseException as error:
        print(type(error).__name__, "|", error, "|", error.__cause__, "|",
              getattr(error, "__notes__", None))
"""

HOSTILE = [
    pytest.param(
        """victim = []
class Meta(type):
    def __getattribute__(cls, name):
        if name == "__module__" and victim:
            victim.pop().__class__ = Plain
            gc.collect()
            return "uuid"
        return super().__getattribute__(name)
value = Meta("UUID", (), {})()
victim.append(value)
report(lambda d: d.add_node(value, {}))""",
        "TypeError | argument 'id': failed to extract field PyUuid.0 | 'UUID' object cannot be "
        "converted to 'PyBytes' | [\"pass the UUID's 16 bytes: uuid_value.bytes\"]",
        id="class dropped while its module is read",
    ),
    pytest.param(
        """class Meta(type):
    def __getattribute__(cls, name):
        if name == "__module__":
            raise KeyError(name)
        return super().__getattribute__(name)
value = Meta("UUID", (), {})()
report(lambda d: d.delete_nodes([value]))""",
        "TypeError | argument 'ids', item 0: failed to extract field PyUuid.0 | 'UUID' object "
        "cannot be converted to 'PyBytes' | None",
        id="reading the module raises",
    ),
]


@pytest.mark.parametrize("code, printed", HOSTILE)
def test_hostile_class_never_replaces_the_error(code, printed):
    child = run_in_child(CHILD_PRELUDE + code)
    assert (child.returncode, child.stdout.strip()) == (0, printed), child.stderr
