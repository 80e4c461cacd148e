// Exported version symbol of the payment framework.
#include "libinfo/vendamo_version.h"

extern "C" {
const char VendamoLibraryVersion[] = "1.0.0";
}
