#pragma once

// libdraviton is built with hidden symbols (-fvisibility=hidden). What it offers carries
// DRAVITON_EXPORT: the public API of its installed headers, and the few internals libvendamo calls.
// Tests and emulators reach the rest through the module object libraries of the build tree.
#define DRAVITON_EXPORT __attribute__((visibility("default")))
