// The argument parser of the methods that take arguments. Each method has one constant
// description; the parser matches a call's vector-call arguments to its parameters in place,
// without building a tuple or a dict, and raises the TypeError that a Python function would.
#pragma once

#include "py_ref.hpp"

#include <cstddef>
#include <span>
#include <string_view>

namespace vorel::ext {

struct MethodDescription {
    std::string_view class_name;
    std::string_view method_name;
    // Every parameter can be given by position or by keyword; none has a default.
    std::span<InternedStr* const> parameters;
    std::size_t required;
};

// Fills `values` (one slot per parameter) with borrowed references into `args`. Returns false
// with TypeError set when the call does not fit the description; `values` is then meaningless.
bool parse_arguments(const MethodDescription& method, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> values);

}  // namespace vorel::ext
