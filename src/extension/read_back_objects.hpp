// The small steps by which the reads turn columns into Python objects. An object that cannot be
// made ends the read with the fault "Python API call failed", as for every result of the module.
#pragma once

#include "frame.hpp"
#include "py_ref.hpp"
#include "read_back_layout.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace vorel::ext {

// Takes over a new reference that the read cannot do without.
inline PyRef made(PyObject* object) {
    if (object == nullptr) api_call_failed();
    return PyRef::steal(object);
}

inline PyRef bytes_object(std::string_view data) {
    return made(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// A column of ids or numbers as the bytes of its entries, numbers in native byte order.
template <class T>
PyRef bytes_object(const std::vector<T>& data) {
    return bytes_object(
        std::string_view(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(T)));
}

// dict[key] = value; `value` stays owned by the caller.
inline void set_item(PyObject* dict, PyObject* key, const PyRef& value) {
    if (key == nullptr || PyDict_SetItem(dict, key, value.get()) < 0) api_call_failed();
}

// The text of node `index`, or None; `start` is where it begins in the column's bytes, and moves
// on to the next one.
inline PyRef text_object(const TextColumn& column, std::size_t index, std::uint64_t& start) {
    const std::uint64_t end = column.ends[index];
    const std::uint64_t begin = std::exchange(start, end + 1);
    if (column.present[index] == 0) return PyRef::borrow(Py_None);
    return made(PyUnicode_DecodeUTF8(column.bytes.data() + begin,
                                     static_cast<Py_ssize_t>(end - begin), nullptr));
}

}  // namespace vorel::ext
