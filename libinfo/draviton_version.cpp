// Exported version symbols of the card-reader framework, in the what(1) form hosts look for.
#include "libinfo/draviton_version.h"

extern "C" {
const unsigned char DravitonVersionString[] = "@(#)PROGRAM:Draviton  PROJECT:Draviton-1\n";
const double DravitonVersionNumber = 1.0;
}
