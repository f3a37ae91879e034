// Test builds only: a way to make a method body throw a C++ exception, so that tests can show
// the call frame turning it into the internal-fault exception. Compiled in only with the
// definition VOREL_FAULT_INJECTION, which no shipped build sets; otherwise the hook is empty.
#pragma once

#include "diff.hpp"

namespace vorel::ext {

#ifdef VOREL_FAULT_INJECTION
// Throws when `id` is one of the fault-injection ids (see fault_injection.cpp).
void inject_fault(const NodeId& id);
#else
inline void inject_fault(const NodeId&) noexcept {}
#endif

}  // namespace vorel::ext
