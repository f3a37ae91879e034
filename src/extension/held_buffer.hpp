// Ownership of a buffer export, the way every buffer argument of this module is read.
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace vorel::ext {

// A buffer export, given back when this goes, on every path. The view lives on the heap: an
// exporter may keep the address of the Py_buffer that it filled until the release, and the
// handle itself may move.
class HeldBuffer {
public:
    // The export that `flags` (PyBUF_*) asks of `object`; empty, with the interpreter's exception
    // set, when `object` refuses it.
    static std::optional<HeldBuffer> acquire(PyObject* object, int flags) {
        auto view = std::make_unique<Py_buffer>();
        if (PyObject_GetBuffer(object, view.get(), flags) != 0) return std::nullopt;
        return HeldBuffer(std::move(view));
    }

    HeldBuffer(HeldBuffer&&) noexcept = default;
    HeldBuffer& operator=(HeldBuffer&&) = delete;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    ~HeldBuffer() {
        if (view_) PyBuffer_Release(view_.get());
    }

    const Py_buffer& view() const noexcept { return *view_; }
    std::span<const std::byte> bytes() const noexcept {
        return {static_cast<const std::byte*>(view_->buf), static_cast<std::size_t>(view_->len)};
    }
    bool is_c_contiguous() const noexcept { return platform::is_c_contiguous(*view_); }

private:
    explicit HeldBuffer(std::unique_ptr<Py_buffer> view) noexcept : view_(std::move(view)) {}

    std::unique_ptr<Py_buffer> view_;  // null once moved from
};

}  // namespace vorel::ext
