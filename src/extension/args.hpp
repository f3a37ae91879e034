// The argument parser of the methods that take arguments. Each method has one constant
// description; the parser matches a call's vector-call arguments to its parameters in place,
// without building a tuple or a dict, and raises the TypeError that a Python function would.
#pragma once

#include "py_ref.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vorel::ext {

struct MethodDescription {
    std::string_view class_name;
    std::string_view method_name;
    // The first `positional` parameters can be given by position or by keyword, the rest by
    // keyword only. Only the first `required` must be given, except that where
    // `keywords_replace_last_required`, a keyword-only parameter given stands in for the last
    // required one (add_nodes takes its updates either as dicts or as attribute columns).
    std::span<InternedStr* const> parameters;
    std::size_t required;
    std::size_t positional = SIZE_MAX;
    bool keywords_replace_last_required = false;
};

// Fills `values` (one slot per parameter) with borrowed references into `args`. Returns false
// with TypeError set when the call does not fit the description; `values` is then meaningless.
bool parse_arguments(const MethodDescription& method, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> values);

// Raises the parser's TypeError for the required parameters that `values` lacks (NULL slots).
void raise_missing_arguments(const MethodDescription& method, std::span<PyObject* const> values);

}  // namespace vorel::ext
