#pragma once

// Exit destroys the objects of static storage while library threads (a PIN pad's worker, a transfer)
// may still run and read them, so the libraries keep no such object with a destructor: one made on
// first use and never destroyed (`static auto* p = new T(...)`) or a constant table instead. Clang's
// -Wexit-time-destructors holds that as an error on the libraries' code. The few objects that must
// still be destroyed (a thread_local, which its own thread alone reads and whose end frees it) sit
// between these two, with the reason beside them. GCC has no such check. Each ends in a declaration
// that does nothing, so that it takes a semicolon as a statement does.
#if defined(__clang__)
#define VPLATFORM_EXIT_TIME_DESTRUCTOR_BEGIN \
    _Pragma("clang diagnostic push")         \
        _Pragma("clang diagnostic ignored \"-Wexit-time-destructors\"") static_assert(true)
#define VPLATFORM_EXIT_TIME_DESTRUCTOR_END _Pragma("clang diagnostic pop") static_assert(true)
#else
#define VPLATFORM_EXIT_TIME_DESTRUCTOR_BEGIN static_assert(true)
#define VPLATFORM_EXIT_TIME_DESTRUCTOR_END static_assert(true)
#endif
