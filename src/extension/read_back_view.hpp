// The columns of a read shown to Python's reading functions (platform::kReadBackInPython) through
// the buffer protocol, for bytes() to copy them: under PyPy a bytes object made through the C API
// is copied twice by its emulation (10 MB: 20 ms, against 2 ms for bytes() of a buffer), and its
// memoryviews of raw memory are never freed.
#pragma once

#include "py_ref.hpp"
#include "read_back_layout.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace vorel::ext {

// The views of one read's columns. Each shares the ownership of the columns, so that a buffer
// taken from it stays valid however long it is held; when this goes, every view is closed: it
// shows nothing from then on, and gives up its share once no buffer of it is held.
class ColumnViews {
public:
    explicit ColumnViews(std::shared_ptr<const DiffColumns> columns) noexcept
        : columns_(std::move(columns)) {}
    ColumnViews(const ColumnViews&) = delete;
    ColumnViews& operator=(const ColumnViews&) = delete;
    ~ColumnViews();

    // A new read-only view of `column`, which must lie in the columns; throws the fault "Python
    // API call failed" if it cannot be made.
    template <class Column>
    PyRef view(const Column& column) {
        return view(column.data(), column.size() * sizeof(column[0]));
    }

private:
    PyRef view(const void* data, std::size_t size);

    std::shared_ptr<const DiffColumns> columns_;
    std::vector<PyRef> views_;
};

}  // namespace vorel::ext
