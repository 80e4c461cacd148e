#pragma once

// libvendamo is built with hidden symbols (-fvisibility=hidden). What it offers a host carries
// VENDAMO_EXPORT: the public API of its installed headers. Tests, emulators and vendamo-cli reach the
// rest through the module object libraries of the build tree.
#define VENDAMO_EXPORT __attribute__((visibility("default")))
