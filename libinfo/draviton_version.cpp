// Exported version symbols of the card-reader framework, in the what(1) form hosts look for.
extern "C" {
extern __attribute__((visibility("default"))) const unsigned char DravitonVersionString[];
extern __attribute__((visibility("default"))) const double DravitonVersionNumber;
const unsigned char DravitonVersionString[] = "@(#)PROGRAM:Draviton  PROJECT:Draviton-1\n";
const double DravitonVersionNumber = 1.0;
}
