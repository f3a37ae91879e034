// Lists of plain values packed into flat arrays by a few lines of Python. Under PyPy's C API
// emulation every item that native code reads from a list costs a crossing (its proxy object is
// made and kept for the list's lifetime), which makes reading a list item by item several times
// slower than running the same loop in Python, where the JIT compiles it.
#pragma once

#include "flat_column.hpp"
#include "held_buffer.hpp"
#include "py_ref.hpp"

#include <optional>
#include <vector>

namespace vorel::ext {

// Packs an exact list or tuple, a column of `kind`, into `out`, which points into the packed
// parts that `parts` and `buffers` then hold. True when it did; false when an item is not of the
// plain kind that the packer takes (exact bytes of 16 bytes, float or int, int 0 to 255, bool, str;
// None where the kind allows absence), so that the caller reads the items one by one and reports
// the first bad one exactly. Empty with an exception set when Python raised (a MemoryError, an
// interrupt).
std::optional<bool> pack_sequence(PyObject* items, ColumnKind kind, FlatColumn& out, PyRef& parts,
                                  std::vector<HeldBuffer>& buffers);

// Compiles the packers; called once when the module is imported.
void make_sequence_packers();

}  // namespace vorel::ext
