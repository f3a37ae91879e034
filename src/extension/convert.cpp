// Argument conversions. Every dict key and attribute name is an interned str made once, so a
// lookup neither builds a str nor, for keys written in the caller's source, compares text.
#include "convert.hpp"
#include "attribute_names.hpp"
#include "fault_injection.hpp"
#include "platform.hpp"

#include <array>
#include <cstring>
#include <initializer_list>
#include <type_traits>

namespace vorel::ext {

namespace {

InternedStr qualname_str{"__qualname__"};
InternedStr module_str{"__module__"};
InternedStr name_str{"__name__"};
InternedStr bool_method_str{"__bool__"};
InternedStr encode_str{"encode"};
InternedStr notes_str{"__notes__"};

// Whether the attribute `name` of `type` is a str whose text is one of `expected`. The attribute
// is held while its text is compared: a metaclass can hand out a new str on every read. The
// caller owns a reference to `type`, since the read can run code that frees it.
bool type_attribute_is(PyObject* type, InternedStr& name,
                       std::initializer_list<std::string_view> expected) {
    PyObject* key = name.get();
    const PyRef attribute = PyRef::steal(key ? PyObject_GetAttr(type, key) : nullptr);
    const auto text = attribute && PyUnicode_Check(attribute.get()) ? pystr_to_utf8(attribute.get())
                                                                    : std::nullopt;
    if (!text) {
        PyErr_Clear();
        return false;
    }
    for (const std::string_view candidate : expected) {
        if (text->text == candidate) return true;
    }
    return false;
}

// Wraps the pending exception of a field conversion into TypeError
// "failed to extract field {field}" caused by it.
void wrap_field_error(const char* field) {
    FetchedError inner = FetchedError::fetch();
    PyRef message = PyRef::steal(PyUnicode_FromFormat("failed to extract field %s", field));
    if (!message) return;
    PyRef wrapper = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!wrapper) return;
    PyException_SetCause(wrapper.get(), inner.value.release());
    PyErr_SetObject(PyExc_TypeError, wrapper.get());
}

// numpy 1 names its boolean type numpy.bool_, numpy 2 numpy.bool. The caller owns `type`.
bool is_numpy_bool(PyObject* type) {
    return type_attribute_is(type, module_str, {"numpy"}) &&
           type_attribute_is(type, name_str, {"bool_", "bool"});
}

bool is_uuid_class(PyObject* type) {
    return type_attribute_is(type, module_str, {"uuid"}) &&
           type_attribute_is(type, name_str, {"UUID"});
}

// Appends `note` to the __notes__ list of `exception`, making the list when there is none: what
// BaseException.add_note does from Python 3.11 on, done by hand so that every interpreter (3.9,
// 3.10 and PyPy have no add_note) keeps its notes in the same place. False with an exception set
// when it fails.
bool append_note(PyObject* exception, const char* note) {
    PyObject* key = notes_str.get();
    if (key == nullptr) return false;
    PyRef text = PyRef::steal(PyUnicode_FromString(note));
    if (!text) return false;
    PyRef notes = PyRef::steal(PyObject_GetAttr(exception, key));
    if (!notes) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        notes = PyRef::steal(PyList_New(0));
        if (!notes || PyObject_SetAttr(exception, key, notes.get()) < 0) return false;
    } else if (!PyList_Check(notes.get())) {
        PyErr_SetString(PyExc_TypeError, "Cannot add notes to non-list __notes__");
        return false;
    }
    return PyList_Append(notes.get(), text.get()) == 0;
}

// Looks `key` up in the dict's own storage, never through a subclass's __getitem__ or
// __missing__. True with `item` empty when the key is absent; false with an exception set when
// the lookup raised (a stored key's __eq__ can).
bool dict_item(PyObject* dict, InternedStr& key, PyRef& item) {
    PyObject* name = key.get();
    if (name == nullptr) return false;
    // The value is held while its converter runs, since that can run code that mutates the dict.
    item = PyRef::borrow(PyDict_GetItemWithError(dict, name));
    return item || PyErr_Occurred() == nullptr;
}

// Converts one value (none: the field is absent) and stores it in `update`.
template <auto convert, auto set>
bool convert_field(PyObject* item, NodeUpdate& update) {
    if (item == nullptr) return true;
    const auto value = convert(item);
    if (!value) return false;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(*value)>, Utf8Text>) {
        (update.*set)(value->text);
    } else {
        (update.*set)(*value);
    }
    return true;
}

template <auto convert, auto set>
bool read_field(PyObject* dict, InternedStr& key, NodeUpdate& update) {
    PyRef item;
    if (!dict_item(dict, key, item)) return false;
    return convert_field<convert, set>(item.get(), update);
}

// The common update: a small dict whose keys are the interned names themselves (CPython interns
// the keys written in the caller's source) and whose values are of exact built-in types. One pass
// over its entries finds them, where seven lookups cost more than all the rest of the
// conversion. No conversion of such a value runs Python code, so nothing can change the dict
// between the pass and the conversions, and each field converts as its lookup would have given
// it, in the same order, with the same first failure. Any other dict takes the lookups, and so
// does every dict where the interpreter iterates slowly (platform::kScanDictEntries).
using PlainFields = std::array<PyObject*, 7>;  // label, url, size, red, green, blue, show_label

bool is_plain_value(std::size_t field, PyObject* value) {
    switch (field) {
        case 0:
        case 1:
            return PyUnicode_CheckExact(value);
        case 2:
            return PyFloat_CheckExact(value) || PyLong_CheckExact(value);
        case 6:
            return PyBool_Check(value);
        default:
            return PyLong_CheckExact(value);
    }
}

// Fills `fields` (borrowed, NULL where absent) when the dict is of the common form; false, with
// nothing converted and no exception set, when it is not.
bool gather_plain_fields(PyObject* dict, PlainFields& fields) {
    static constexpr std::array<InternedStr*, 7> kNames{
        &label_str, &url_str, &size_str, &red_str, &green_str, &blue_str, &show_label_str};
    if (PyDict_GET_SIZE(dict) > static_cast<Py_ssize_t>(kNames.size())) return false;
    std::array<PyObject*, 7> names;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        names[i] = kNames[i]->get();
        if (names[i] == nullptr) {
            PyErr_Clear();  // the lookups will meet the same failure and report it
            return false;
        }
    }
    fields.fill(nullptr);
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(dict, &position, &key, &item)) {
        std::size_t field = 0;
        while (field < names.size() && key != names[field]) ++field;
        if (field == names.size() || !is_plain_value(field, item)) return false;
        fields[field] = item;
    }
    return true;
}

// Records the key of a failed conversion for the caller that asked for it.
bool note_key(bool converted, const char* key, const char** failed_key) {
    if (!converted && failed_key != nullptr) *failed_key = key;
    return converted;
}

std::optional<NodeUpdate> plain_fields_to_node_update(const PlainFields& fields,
                                                      const char** failed_key) {
    NodeUpdate update;
    const bool complete =
        note_key(convert_field<pystr_to_utf8, &NodeUpdate::set_label>(fields[0], update), "label",
                 failed_key) &&
        note_key(convert_field<pystr_to_utf8, &NodeUpdate::set_url>(fields[1], update), "url",
                 failed_key) &&
        note_key(convert_field<pyobject_to_float32, &NodeUpdate::set_size>(fields[2], update),
                 "size", failed_key) &&
        note_key(convert_field<pyobject_to_u8, &NodeUpdate::set_red>(fields[3], update), "red",
                 failed_key) &&
        note_key(convert_field<pyobject_to_u8, &NodeUpdate::set_green>(fields[4], update), "green",
                 failed_key) &&
        note_key(convert_field<pyobject_to_u8, &NodeUpdate::set_blue>(fields[5], update), "blue",
                 failed_key) &&
        note_key(convert_field<pyobject_to_bool, &NodeUpdate::set_show_label>(fields[6], update),
                 "show_label", failed_key);
    if (!complete) return std::nullopt;
    return update;
}

// The class of `value`, owned. Code that a conversion runs can assign the value a new
// __class__, and then nothing else need keep the old class alive; so every use of a value's
// class that spans such code goes through a reference of its own.
PyRef type_of(PyObject* value) {
    return PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value)));
}

// The number of bytes that a bytes object holds. PyPy gives its C view of an instance of a
// bytes subclass the length that the subclass's __len__ claims (padding a shorter text with
// zero bytes), while the length slot of bytes itself asks the interpreter for the real one; in
// CPython that slot reads the same field as PyBytes_GET_SIZE. -2 when the two disagree, -1 with
// an exception set when the interpreter cannot tell.
Py_ssize_t held_bytes_size(PyObject* value) {
    const Py_ssize_t size = PyBytes_GET_SIZE(value);
    if (PyBytes_CheckExact(value)) return size;
    const PySequenceMethods* sequence = PyBytes_Type.tp_as_sequence;
    if (sequence == nullptr || sequence->sq_length == nullptr) return size;
    const Py_ssize_t held = sequence->sq_length(value);
    if (held < 0) return -1;
    return held == size ? size : -2;
}

// Whether the C view of an instance of a str subclass holds its whole text and nothing else.
// PyPy sizes that view by the subclass's __len__, which may lie, cutting the text short or
// reading past its end; the length slot of str itself reports the real length.
bool str_view_is_whole(PyObject* value) {
    const PySequenceMethods* sequence = PyUnicode_Type.tp_as_sequence;
    if (sequence == nullptr || sequence->sq_length == nullptr) return true;
    const Py_ssize_t held = sequence->sq_length(value);
    if (held < 0) PyErr_Clear();
    return held == PyUnicode_GET_LENGTH(value);
}

// Raises a TypeError whose text is make_prefix() (a new str reference) followed by the text of
// `error`, keeping its __cause__.
template <class MakePrefix>
void raise_prefixed(PyObject* error, MakePrefix make_prefix) {
    PyRef text = PyRef::steal(PyObject_Str(error));
    if (!text) return;
    PyRef prefix = PyRef::steal(make_prefix());
    if (!prefix) return;
    PyRef message = PyRef::steal(PyUnicode_Concat(prefix.get(), text.get()));
    if (!message) return;
    PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    if (!replacement) return;
    // Setting a cause, even none, would hide the context; only a real one is carried over.
    if (PyObject* cause = PyException_GetCause(error)) {
        PyException_SetCause(replacement.get(), cause);
    }
    PyErr_SetObject(PyExc_TypeError, replacement.get());
}

// When the pending exception is exactly a TypeError, replaces it with a TypeError whose text is
// make_prefix() (a new str reference) followed by the old text, keeping its __cause__.
template <class MakePrefix>
void prefix_type_error(MakePrefix make_prefix) {
    FetchedError error = FetchedError::fetch();
    if (!error.value ||
        Py_TYPE(error.value.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        error.restore();
        return;
    }
    raise_prefixed(error.value.get(), make_prefix);
    // The old exception can hold the last reference to the frames of its traceback, and so run
    // destructors (a capsule's can call Python code): it goes with no exception pending.
    FetchedError replacement = FetchedError::fetch();
    error.value = PyRef();
    replacement.restore();
}

}  // namespace

PyRef pyobject_to_message_text(PyObject* object) {
    if (PyUnicode_CheckExact(object)) return PyRef::borrow(object);
    return PyRef::steal(PyObject_Str(object));
}

void raise_type_mismatch(PyObject* value, const char* target) {
    PyObject* key = qualname_str.get();
    const PyRef type = type_of(value);
    PyRef name = PyRef::steal(key ? PyObject_GetAttr(type.get(), key) : nullptr);
    if (!name || !PyUnicode_Check(name.get())) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "'<failed to extract type name>' object cannot be converted to '%s'", target);
        return;
    }
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
}

std::optional<NodeId> pybytes_to_uuid(PyObject* value) {
    Py_ssize_t size = 0;
    if (!PyBytes_Check(value)) {
        raise_type_mismatch(value, "PyBytes");
    } else if (size = held_bytes_size(value); size == -1) {
        // The interpreter could not tell the length; its error is the inner failure.
    } else if (size != 16) {
        PyErr_SetString(PyExc_Exception, "Expected 16 bytes.");
    } else {
        NodeId id;
        std::memcpy(id.bytes.data(), PyBytes_AS_STRING(value), id.bytes.size());
        inject_fault(id);
        return id;
    }
    wrap_field_error("PyUuid.0");
    return std::nullopt;
}

std::optional<NodeUpdate> pydict_to_node_update(PyObject* value, const char** failed_key) {
    if (!PyDict_Check(value)) {
        raise_type_mismatch(value, "PyDict");
        return std::nullopt;
    }
    if constexpr (platform::kScanDictEntries) {
        PlainFields fields;
        if (gather_plain_fields(value, fields)) {
            return plain_fields_to_node_update(fields, failed_key);
        }
    }
    NodeUpdate update;
    const bool complete =
        note_key(read_field<pystr_to_utf8, &NodeUpdate::set_label>(value, label_str, update),
                 "label", failed_key) &&
        note_key(read_field<pystr_to_utf8, &NodeUpdate::set_url>(value, url_str, update), "url",
                 failed_key) &&
        note_key(read_field<pyobject_to_float32, &NodeUpdate::set_size>(value, size_str, update),
                 "size", failed_key) &&
        note_key(read_field<pyobject_to_u8, &NodeUpdate::set_red>(value, red_str, update), "red",
                 failed_key) &&
        note_key(read_field<pyobject_to_u8, &NodeUpdate::set_green>(value, green_str, update),
                 "green", failed_key) &&
        note_key(read_field<pyobject_to_u8, &NodeUpdate::set_blue>(value, blue_str, update), "blue",
                 failed_key) &&
        note_key(read_field<pyobject_to_bool, &NodeUpdate::set_show_label>(value, show_label_str,
                                                                           update),
                 "show_label", failed_key);
    if (!complete) return std::nullopt;
    return update;
}

std::optional<Utf8Text> pystr_to_utf8(PyObject* value) {
    if (!PyUnicode_Check(value)) {
        raise_type_mismatch(value, "PyString");
        return std::nullopt;
    }
    PyRef owner = PyRef::borrow(value);
    if (!PyUnicode_CheckExact(value) && !str_view_is_whole(value)) {
        // str.encode of the str class itself reads the interpreter's own copy of the text, and
        // fails on a lone surrogate just as PyUnicode_AsUTF8AndSize does.
        PyObject* name = encode_str.get();
        if (name == nullptr) return std::nullopt;
        const PyRef encode =
            PyRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyUnicode_Type), name));
        if (!encode) return std::nullopt;
        owner = PyRef::steal(PyObject_CallOneArg(encode.get(), value));
        if (!owner) return std::nullopt;
        if (!PyBytes_CheckExact(owner.get())) {
            raise_type_mismatch(owner.get(), "PyBytes");
            return std::nullopt;
        }
        const char* text = PyBytes_AS_STRING(owner.get());
        const auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(owner.get()));
        return Utf8Text{std::move(owner), std::string_view(text, size)};
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) return std::nullopt;
    return Utf8Text{std::move(owner), std::string_view(text, static_cast<std::size_t>(size))};
}

std::optional<float> pyobject_to_float32(PyObject* value) {
    double number;
    if (PyFloat_CheckExact(value)) {
        number = PyFloat_AS_DOUBLE(value);
    } else {
        number = PyFloat_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred() != nullptr) return std::nullopt;
    }
    return double_to_float32(number);
}

void add_id_hint(PyObject* value) {
    // Reading the class's names can run a metaclass's code, which needs no exception pending and
    // may raise its own; the caller's exception waits aside meanwhile and comes back whatever
    // happens to the note.
    FetchedError error = FetchedError::fetch();
    if (!error.value || !PyErr_GivenExceptionMatches(error.value.get(), PyExc_TypeError)) {
        error.restore();
        return;
    }
    const char* note = nullptr;
    if (PyUnicode_Check(value)) {
        note = "pass the UUID's 16 bytes: uuid.UUID(text).bytes";
    } else if (const PyRef type = type_of(value); is_uuid_class(type.get())) {
        note = "pass the UUID's 16 bytes: uuid_value.bytes";
    }
    if (note != nullptr && !append_note(error.value.get(), note)) PyErr_Clear();
    error.restore();
}

bool argument_to_uuid_out_of_line(const char* name, PyObject* value, NodeId& out) {
    const auto converted = argument(name, pybytes_to_uuid(value));
    if (!converted) {
        add_id_hint(value);
        return false;
    }
    out = *converted;
    return true;
}

bool argument_to_float32_out_of_line(const char* name, PyObject* value, float& out) {
    const auto converted = argument(name, pyobject_to_float32(value));
    if (!converted) return false;
    out = *converted;
    return true;
}

std::optional<std::uint8_t> pyobject_to_u8(PyObject* value) {
    long number;
    if (PyLong_Check(value)) {
        number = PyLong_AsLong(value);
    } else {
        PyRef index = PyRef::steal(PyNumber_Index(value));
        if (!index) return std::nullopt;
        number = PyLong_AsLong(index.get());
    }
    if (number == -1 && PyErr_Occurred() != nullptr) return std::nullopt;
    if (number < 0 || number > 255) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(number);
}

std::optional<bool> pyobject_to_bool(PyObject* value) {
    if (Py_TYPE(value) == &PyBool_Type) return value == Py_True;
    // Reading the class's names runs the metaclass's code; the class is the one read first.
    const PyRef type = type_of(value);
    if (!is_numpy_bool(type.get())) {
        raise_type_mismatch(value, "PyBool");
        return std::nullopt;
    }
    PyObject* name = bool_method_str.get();
    if (name == nullptr) return std::nullopt;
    PyRef method = PyRef::steal(PyObject_GetAttr(type.get(), name));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::nullopt;
        PyErr_Clear();
        const PyRef text = pyobject_to_message_text(type.get());
        if (!text) return std::nullopt;
        PyErr_Format(PyExc_TypeError, "object of type '%U' does not define a '__bool__' conversion",
                     text.get());
        return std::nullopt;
    }
    // Bound to the value as attribute access on an instance would bind it.
    if (descrgetfunc bind = Py_TYPE(method.get())->tp_descr_get) {
        method = PyRef::steal(bind(method.get(), value, type.get()));
        if (!method) return std::nullopt;
    }
    PyRef result = PyRef::steal(PyObject_CallNoArgs(method.get()));
    if (!result) return std::nullopt;
    if (Py_TYPE(result.get()) != &PyBool_Type) {
        raise_type_mismatch(result.get(), "PyBool");
        return std::nullopt;
    }
    return result.get() == Py_True;
}

void prefix_argument_error(const char* name) {
    prefix_type_error([&] { return PyUnicode_FromFormat("argument '%s': ", name); });
}

void prefix_item_error(const char* name, std::size_t index) {
    prefix_type_error(
        [&] { return PyUnicode_FromFormat("argument '%s', item %zu: ", name, index); });
}

}  // namespace vorel::ext
