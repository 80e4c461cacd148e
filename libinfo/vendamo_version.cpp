// Exported version symbol of the payment framework.
extern "C" {
__attribute__((visibility("default"))) const char VendamoLibraryVersion[] = "1.0.0";
}
