// A library that looks like a module but lacks OpenConnection.
extern "C" __attribute__((visibility("default"))) int NotAConnectionModule() { return 1; }
