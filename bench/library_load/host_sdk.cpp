// A host program that links the SDK and exits: what it costs to start is the libraries' load.
extern "C" const char VendamoLibraryVersion[];

int main() { return VendamoLibraryVersion[0] == '1' ? 0 : 3; }
