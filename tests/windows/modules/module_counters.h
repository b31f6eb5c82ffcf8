// What a test module counts of the library's calls; both test modules export
// ModuleCounters_read with this record.
#pragma once

struct ModuleCounters {
    int opened;
    int closes;
    int closeHandles;
    int deletes;  // destructor ran
    int frees;    // memory given back
    int live;
};

extern "C" typedef void (*ReadModuleCounters)(ModuleCounters* out);
