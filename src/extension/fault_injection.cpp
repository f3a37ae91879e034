// Test builds only (VOREL_FAULT_INJECTION): two ids make the conversion of an id throw inside a
// method body, while the body holds the borrow of the diff. One throws a standard exception
// with a message, the other something that is not a standard exception at all.
#include "fault_injection.hpp"

#ifdef VOREL_FAULT_INJECTION

#include <cstring>
#include <stdexcept>

namespace vorel::ext {

namespace {

bool is(const NodeId& id, const char (&text)[17]) {
    return std::memcmp(id.bytes.data(), text, id.bytes.size()) == 0;
}

}  // namespace

void inject_fault(const NodeId& id) {
    if (is(id, "fault:std::error")) throw std::runtime_error("injected fault");
    if (is(id, "fault:not-std:42")) throw 42;
}

}  // namespace vorel::ext

#endif
