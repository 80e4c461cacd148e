// Exported version symbols of the card-reader framework.
extern "C" {
__attribute__((visibility("default"))) const unsigned char DravitonVersionString[] = "1.0.0";
__attribute__((visibility("default"))) const double DravitonVersionNumber = 1.0;
}
