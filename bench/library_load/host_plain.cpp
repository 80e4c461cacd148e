// A host program that links nothing but the C++ runtime and exits: the floor of any process start.
int main() { return 0; }
