// Argument matching and the parser's messages. The order of the checks fixes which message a
// call with several faults gets: surplus positional values first (keywords unread), then the
// keywords in the order given, then the missing parameters.
#include "args.hpp"
#include "convert.hpp"

#include <algorithm>
#include <string>

namespace vorel::ext {

namespace {

std::string full_name(const MethodDescription& method) {
    std::string name;
    name.reserve(method.class_name.size() + method.method_name.size() + 3);
    name.append(method.class_name).append(".").append(method.method_name).append("()");
    return name;
}

// The parameter a keyword names, or parameters.size() when it names none. Names written at a
// call site are interned by the interpreter, so a pointer match settles most keywords.
std::size_t find_parameter(const MethodDescription& method, PyObject* keyword) {
    const auto parameters = method.parameters;
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        PyObject* name = parameters[i]->get();
        if (name == keyword) return i;
        // Without the interned name the text comparison below still decides.
        if (name == nullptr) PyErr_Clear();
    }
    // Read as a value's text is read, since a str subclass's C view can lie about its length.
    const auto text = PyUnicode_Check(keyword) ? pystr_to_utf8(keyword) : std::nullopt;
    if (!text) {
        // Not readable as UTF-8 (a lone surrogate): it names no parameter.
        PyErr_Clear();
        return parameters.size();
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (text->text == parameters[i]->text()) return i;
    }
    return parameters.size();
}

}  // namespace

void raise_missing_arguments(const MethodDescription& method, std::span<PyObject* const> values) {
    std::string names;
    std::size_t missing = 0;
    for (std::size_t i = 0; i < method.required; ++i) {
        if (values[i] == nullptr) ++missing;
    }
    std::size_t written = 0;
    for (std::size_t i = 0; i < method.required; ++i) {
        if (values[i] != nullptr) continue;
        if (written > 0)
            names.append(missing == 2 ? " and " : written + 1 == missing ? ", and " : ", ");
        names.append("'").append(method.parameters[i]->text()).append("'");
        ++written;
    }
    std::string message = full_name(method);
    if (missing == 1) {
        message.append(" missing 1 required positional argument: ");
    } else {
        message.append(" missing ").append(std::to_string(missing));
        message.append(" required positional arguments: ");
    }
    message.append(names);
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

bool parse_arguments(const MethodDescription& method, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, std::span<PyObject*> values) {
    const std::size_t count = method.parameters.size();
    const std::size_t positional = std::min(count, method.positional);
    const auto given = static_cast<std::size_t>(nargs);
    if (given > positional) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd were given",
                     full_name(method).c_str(), positional, nargs);
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = i < given ? args[i] : nullptr;

    if (kwnames != nullptr) {
        const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            const std::size_t index = find_parameter(method, keyword);
            if (index == count) {
                // A str subclass's own __str__ may raise; the caller then gets that error.
                const PyRef text = pyobject_to_message_text(keyword);
                if (!text) return false;
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                             full_name(method).c_str(), text.get());
                return false;
            }
            if (values[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             full_name(method).c_str(), method.parameters[index]->text());
                return false;
            }
            values[index] = args[nargs + k];
        }
    }

    std::size_t required = method.required;
    if (method.keywords_replace_last_required &&
        std::any_of(values.begin() + static_cast<std::ptrdiff_t>(positional), values.end(),
                    [](PyObject* value) { return value != nullptr; })) {
        --required;
    }
    if (given < required) {
        for (std::size_t i = 0; i < required; ++i) {
            if (values[i] == nullptr) {
                raise_missing_arguments(method, values);
                return false;
            }
        }
    }
    return true;
}

}  // namespace vorel::ext
