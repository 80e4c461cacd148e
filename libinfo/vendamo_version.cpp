// Exported version symbol of the payment framework.
extern "C" {
extern __attribute__((visibility("default"))) const char VendamoLibraryVersion[];
const char VendamoLibraryVersion[] = "1.0.0";
}
