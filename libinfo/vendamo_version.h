#pragma once

#include "libinfo/vendamo_export.h"

// The payment framework's version ("1.0.0").
extern "C" {
VENDAMO_EXPORT extern const char VendamoLibraryVersion[];
}
