// Columns handed over as Arrow data, through the Arrow PyCapsule interface: an object whose type
// has __arrow_c_array__ or __arrow_c_stream__ exports the C Data Interface structures, which
// are read here with no Arrow library at run time. The module takes each structure over from
// its capsule, so that it alone decides when the producer's release runs.
#pragma once

#include "flat_column.hpp"
#include "platform.hpp"

#include <memory>

namespace vorel::ext {

// Whether the type of `value` has __arrow_c_array__ or __arrow_c_stream__. A lookup that raises
// counts as no.
bool exports_arrow(PyObject* value);

// Imports the column that `value` exports (its __arrow_c_array__ if it has one, else its
// __arrow_c_stream__, both called with no requested schema) as parameter `name`, a column of
// `kind`, into `out`: in place where the layout allows, with `owner` keeping the imported
// structures alive (and releasing them, exactly once, when the last copy goes); gathered into
// out's storage vectors otherwise. False with a Python exception set when the column is refused,
// `out` then being of no use:
//   - whatever the method raised (a TypeError prefixed with the argument, as a conversion's is);
//   - TypeError when the method returns anything but the capsules of the interface, or when the
//     column's format cannot hold `kind` ("an Arrow column of format '{format}' cannot hold
//     {what}"; a dictionary-encoded column names its index format with "(dictionary-encoded)");
//   - ValueError for a null where `kind` takes none, an id that is not 16 bytes, a text that is
//     not valid UTF-8 ("argument '{name}', item {i}: ..."), and for structures that break the
//     interface's rules ("argument '{name}': malformed Arrow data: ...");
//   - RuntimeError when a stream's get_schema or get_next fails: "argument '{name}': the Arrow
//     stream failed with error {code}: {its get_last_error text}", caused by the Python
//     exception that the producer left pending, if any.
// Python code runs only inside the method and the stream's callbacks, all before this returns,
// and in the producer's release callbacks. The structures' buffer sizes are not part of the
// interface: lengths, offsets and views are checked against each other, never against memory,
// so a producer that lies about them can still make a read go astray.
bool arrow_to_flat(PyObject* value, const char* name, ColumnKind kind,
                   std::shared_ptr<const void>& owner, FlatColumn& out);

}  // namespace vorel::ext
