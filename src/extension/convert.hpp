// Conversions of Python argument values into the core's types, and the rule by which a failed
// conversion of a parameter becomes the exception that the caller sees. Every conversion
// returns its value, or an empty optional with a Python exception set.
#pragma once

#include "py_ref.hpp"

#include "diff.hpp"
#include "node_update.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorel::ext {

// Raises TypeError "'{type}' object cannot be converted to '{target}'", {type} being the
// __qualname__ of the value's class.
void raise_type_mismatch(PyObject* value, const char* target);

// The text that stands for `object` in a message: an exact str is its own text, anything else
// is what str() makes of it. That call runs the object's own code, which may raise: the result
// is then empty with that exception set, for the caller to pass on. Messages never format a
// caller's object with %S or %R, whose failure some interpreters cannot survive.
PyRef message_text(PyObject* object);

// The argument-side wrapper of a NodeId: a bytes object of exactly 16 bytes. Its failures are
// reported as failures to extract field 0 of PyUuid, caused by the inner error.
std::optional<NodeId> pybytes_to_uuid(PyObject* value);

// The seven keys of the dict form of a NodeUpdate, read from the dict's own storage in fixed
// order; the first failure ends the conversion.
std::optional<NodeUpdate> pydict_to_node_update(PyObject* value);

// The UTF-8 text of a str, and what keeps it alive: the str itself, or for a str subclass
// whose C view PyPy has sized wrongly, the bytes of its real text.
struct Utf8Text {
    PyRef owner;
    std::string_view text;
};
std::optional<Utf8Text> pystr_to_utf8(PyObject* value);
std::optional<float> pyobject_to_float32(PyObject* value);
std::optional<std::uint8_t> pyobject_to_u8(PyObject* value);
// True and False, and numpy's booleans through their __bool__; nothing else, integers neither.
std::optional<bool> pyobject_to_bool(PyObject* value);

// Round to nearest, ties to even; beyond the float range to infinity of the same sign; NaN
// stays NaN. Pure and free of undefined behaviour for every input.
float double_to_float32(double value) noexcept;

// When the pending exception is exactly a TypeError, replaces it with TypeError
// "argument '{name}': {its text}" that keeps its __cause__. Any other exception stays as it is.
void prefix_argument_error(const char* name);
// The same for item `index` of a sequence given as parameter `name`:
// "argument '{name}', item {index}: {its text}".
void prefix_item_error(const char* name, std::size_t index);

// Applies the prefixing rule to a failed conversion of parameter `name`.
template <class T>
std::optional<T> argument(const char* name, std::optional<T> converted) {
    if (!converted) prefix_argument_error(name);
    return converted;
}

}  // namespace vorel::ext
