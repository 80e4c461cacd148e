#pragma once

// libvplatform is built with hidden symbols (-fvisibility=hidden). A class or function that code
// outside platform/ uses (the other two libraries, a host app, the emulators and tests) carries
// VPLATFORM_EXPORT; the rest stays inside the library.
#define VPLATFORM_EXPORT __attribute__((visibility("default")))
