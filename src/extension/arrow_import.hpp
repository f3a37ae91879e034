// Taking Arrow data over from a Python object, through the Arrow PyCapsule interface: the C Data
// Interface structures, and the one owner that releases each of them exactly once. A structure
// is copied out of its capsule and the capsule's copy marked released, so that its lifetime is
// this module's own, whatever becomes of the capsule.
#pragma once

#include "platform.hpp"

#include <cstdint>
#include <deque>
#include <functional>

namespace vorel::ext {

// The C Data Interface structures, a stable C ABI.
struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    std::int64_t flags;
    std::int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    void (*release)(ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    std::int64_t length;
    std::int64_t null_count;
    std::int64_t offset;
    std::int64_t n_buffers;
    std::int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

// The schema and the chunks imported for one column, each released once when this goes, with
// the pending exception kept aside: a release can drop the last reference to a Python object and
// so run Python code. A deque, so that a chunk never moves once a producer has filled it and its
// slot exists before the producer fills it (nothing filled is lost to a failed allocation).
struct ArrowImport {
    ArrowSchema schema{};
    std::deque<ArrowArray> chunks;

    ArrowImport() = default;
    ArrowImport(const ArrowImport&) = delete;
    ArrowImport& operator=(const ArrowImport&) = delete;
    ~ArrowImport();
};

// Whether the type of `value` has __arrow_c_array__, and __arrow_c_stream__. A lookup that raises
// counts as no.
bool has_arrow_array(PyObject* value);
bool has_arrow_stream(PyObject* value);

// Imports what `value` exports as parameter `name` into `out`: its __arrow_c_array__ if its type
// has one, else its __arrow_c_stream__, called with no requested schema, and the stream read to
// its end. `accept` sees the schema before any chunk is read or asked for; it returns false with
// an exception set to refuse it. False with an exception set when the import fails (see
// arrow_to_flat for the errors); whatever was taken over stays in `out`, to be released with it.
bool import_arrow(PyObject* value, const char* name,
                  const std::function<bool(const ArrowSchema&)>& accept, ArrowImport& out);

}  // namespace vorel::ext
