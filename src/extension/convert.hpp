// Conversions of Python argument values into the core's types, and the rule by which a failed
// conversion of a parameter becomes the exception that the caller sees. Every conversion
// returns its value, or an empty optional with a Python exception set.
#pragma once

#include "fault_injection.hpp"
#include "py_ref.hpp"

#include "diff.hpp"
#include "node_update.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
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
PyRef pyobject_to_message_text(PyObject* object);

// The argument-side wrapper of a NodeId: a bytes object of exactly 16 bytes. Its failures are
// reported as failures to extract field 0 of PyUuid, caused by the inner error.
std::optional<NodeId> pybytes_to_uuid(PyObject* value);

// The seven keys of the dict form of a NodeUpdate, read from the dict's own storage in fixed
// order; the first failure ends the conversion, and names its key in `failed_key` when given.
std::optional<NodeUpdate> pydict_to_node_update(PyObject* value, const char** failed_key = nullptr);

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
inline float double_to_float32(double value) noexcept {
    // FLT_MAX is 2^128 - 2^104, the largest float; the next step up would be 2^128. Halfway
    // between them lies 2^128 - 2^103 (exact as a double): from there on a value rounds to
    // 2^128, out of range, hence infinity; a tie goes there too, since FLT_MAX's last
    // significand bit is odd. Below it and above FLT_MAX a value rounds down to FLT_MAX. Only
    // in-range values are left to the cast, whose result for out-of-range ones is undefined.
    constexpr float kFloatMax = std::numeric_limits<float>::max();
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    constexpr double kOverflow = 0x1.ffffffp127;
    if (std::isnan(value)) return static_cast<float>(value);
    const double magnitude = std::fabs(value);
    if (magnitude >= kOverflow) return std::signbit(value) ? -kInfinity : kInfinity;
    if (magnitude > kFloatMax) return std::signbit(value) ? -kFloatMax : kFloatMax;
    return static_cast<float>(value);
}

// When the pending exception is exactly a TypeError, replaces it with TypeError
// "argument '{name}': {its text}" that keeps its __cause__. Any other exception stays as it is.
void prefix_argument_error(const char* name);
// The same for item `index` of a sequence given as parameter `name`:
// "argument '{name}', item {index}: {its text}".
void prefix_item_error(const char* name, std::size_t index);

// When `value`, an id that failed to convert, is a uuid.UUID or a str (or a subclass of str),
// adds a note to the pending TypeError saying how to get the 16 bytes, as add_note would; its
// message stays as it is. Any other exception state is left untouched, and a failure to add the
// note leaves the original exception pending.
void add_id_hint(PyObject* value);

// Applies the prefixing rule to a failed conversion of parameter `name`.
template <class T>
std::optional<T> argument(const char* name, std::optional<T> converted) {
    if (!converted) prefix_argument_error(name);
    return converted;
}

// The arguments of the per-call methods, converted into `out`, or false with the prefixed
// exception set, exactly as `argument` with the conversion above. The usual value (a bytes
// object of 16 bytes, a float) is read inline and the rest out of line: a per-call method spends
// little time in this module, and handing an optional back from out of line goes through the
// stack, with partial stores that the next load cannot forward.
bool argument_to_uuid_out_of_line(const char* name, PyObject* value, NodeId& out);
bool argument_to_float32_out_of_line(const char* name, PyObject* value, float& out);

inline bool argument_to_uuid(const char* name, PyObject* value, NodeId& out) {
    if (PyBytes_CheckExact(value) && PyBytes_GET_SIZE(value) == 16) [[likely]] {
        std::memcpy(out.bytes.data(), PyBytes_AS_STRING(value), out.bytes.size());
        inject_fault(out);
        return true;
    }
    return argument_to_uuid_out_of_line(name, value, out);
}

inline bool argument_to_float32(const char* name, PyObject* value, float& out) {
    if (PyFloat_CheckExact(value)) [[likely]] {
        out = double_to_float32(PyFloat_AS_DOUBLE(value));
        return true;
    }
    return argument_to_float32_out_of_line(name, value, out);
}

}  // namespace vorel::ext
