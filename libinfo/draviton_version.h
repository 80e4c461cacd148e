#pragma once

#include "libinfo/draviton_export.h"

// The card-reader framework's version, in the what(1) form ("@(#)PROGRAM:Draviton  PROJECT:...").
extern "C" {
DRAVITON_EXPORT extern const unsigned char DravitonVersionString[];
DRAVITON_EXPORT extern const double DravitonVersionNumber;
}
