// Columns handed over through the Arrow PyCapsule interface (__arrow_c_array__,
// __arrow_c_stream__), read through the Arrow C Data Interface without an Arrow library.
#pragma once

#include "flat_column.hpp"
#include "platform.hpp"

#include <memory>

namespace vorel::ext {

// Whether the type of `value` has __arrow_c_array__ or __arrow_c_stream__.
bool exports_arrow(PyObject* value);

// Imports the column that `value` exports as parameter `name`, a column of `kind`, into `out`:
// in place where the layout allows, with `owner` keeping the imported structures alive;
// gathered into out's storage otherwise. False with a Python exception set when the column is
// refused.
bool arrow_to_flat(PyObject* value, const char* name, ColumnKind kind,
                   std::shared_ptr<const void>& owner, FlatColumn& out);

}  // namespace vorel::ext
