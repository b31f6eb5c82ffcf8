/*
 * A connection module written in C that builds its object and virtual table
 * by hand, exactly as Visual C++ lays out a class derived from iConnection:
 * the table pointer, then the six fields; in the table a scalar deleting
 * destructor void* (this, unsigned flags) in slot 0, then the other eleven
 * operations in the contract's order. No C++ compiler is involved, so the
 * library's handling of slot 0 and of the field offsets is tested on its own.
 *
 * Behaviour: OpenConnection accepts addresses that begin with "VCMOD://".
 * sendData answers on a thread of the module: the payload FF 00 reports a
 * lost link, any other payload comes back with 5A in front. Each operation
 * that only keeps a slot returns 100 + its slot number, so a call that lands
 * in the wrong slot shows. Counters tell the test what the library did.
 */
#include <windows.h>

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct Connection Connection;
typedef void (*DataCallback)(Connection* source, uint8_t* data, int length, void* context);
typedef void (*DisconnectCallback)(const char* address, int reason, void* context);

typedef struct VirtualTable {
    void* (*deletingDestructor)(Connection* self, unsigned int flags); /* 0 */
    void (*close)(Connection* self);                                   /* 1 */
    void (*closeHandle)(Connection* self);                             /* 2 */
    int (*reconnect)(Connection* self);                                /* 3 */
    const char* (*getAddress)(Connection* self);                       /* 4 */
    bool (*matchesAddress)(Connection* self, const char* text);        /* 5 */
    int (*sendData)(Connection* self, const uint8_t* data, int length, int reserved); /* 6 */
    int (*reserved7)(Connection* self);                                /* 7 */
    void (*setDataCallback)(Connection* self, DataCallback callback, void* context); /* 8 */
    int (*getDeviceInfo)(Connection* self, void* info);                /* 9 */
    int (*getDeviceDetails)(Connection* self, void* details);          /* 10 */
    int (*getTransportValue)(Connection* self);                        /* 11 */
} VirtualTable;

struct Connection {
    const VirtualTable* table;
    DataCallback dataCallback;
    void* dataContext;
    DisconnectCallback disconnectCallback;
    void* disconnectContext;
    char address[256];
    void* errorHandler;
    /* The module's own part, after the contract's fields. */
    HANDLE worker;
    DWORD workerId;
    uint8_t pending[64];
    int pendingLength;
};

typedef struct ModuleCounters {
    int opened;
    int closes;
    int closeHandles;
    int deletes;
    int frees;
    int live;
} ModuleCounters;

static ModuleCounters counters;
static CRITICAL_SECTION counterLock;

static void count(int* counter) {
    EnterCriticalSection(&counterLock);
    ++*counter;
    LeaveCriticalSection(&counterLock);
}

/* Waits for the worker unless the caller is the worker itself (a lost-link
 * report may close and delete the connection from inside the report; the
 * worker touches nothing of the connection after it). */
static void endWorker(Connection* self) {
    if (self->worker == NULL) return;
    if (GetCurrentThreadId() != self->workerId) WaitForSingleObject(self->worker, 10000);
    CloseHandle(self->worker);
    self->worker = NULL;
}

static DWORD WINAPI deliver(LPVOID argument) {
    Connection* self = (Connection*)argument;
    if (self->pendingLength == 2 && self->pending[0] == 0xFF && self->pending[1] == 0x00) {
        if (self->disconnectCallback != NULL)
            self->disconnectCallback(self->table->getAddress(self), 1, self->disconnectContext);
        return 0; /* self may be gone now */
    }
    uint8_t answer[65];
    answer[0] = 0x5A;
    memcpy(answer + 1, self->pending, (size_t)self->pendingLength);
    if (self->dataCallback != NULL) self->dataCallback(self, answer, self->pendingLength + 1, self->dataContext);
    return 0;
}

static void* deletingDestructor(Connection* self, unsigned int flags) {
    endWorker(self);
    EnterCriticalSection(&counterLock);
    ++counters.deletes;
    if (flags & 1u) ++counters.frees;
    --counters.live;
    LeaveCriticalSection(&counterLock);
    self->errorHandler = NULL;
    if (flags & 1u) HeapFree(GetProcessHeap(), 0, self);
    return self;
}

static void closeConnection(Connection* self) {
    count(&counters.closes);
    endWorker(self);
    self->dataCallback = NULL;
    self->disconnectCallback = NULL;
}

static void closeHandle(Connection* self) {
    (void)self;
    count(&counters.closeHandles);
}

static int reconnect(Connection* self) {
    (void)self;
    return 103;
}

static const char* getAddress(Connection* self) { return self->address; }

static bool matchesAddress(Connection* self, const char* text) {
    return text != NULL && lstrcmpiA(self->address, text) == 0;
}

static int sendData(Connection* self, const uint8_t* data, int length, int reserved) {
    (void)reserved;
    if (length < 0 || length > (int)sizeof self->pending) return 255;
    endWorker(self);
    memcpy(self->pending, data, (size_t)length);
    self->pendingLength = length;
    /* Started suspended so that worker and workerId are set before it runs. */
    self->worker = CreateThread(NULL, 0, deliver, self, CREATE_SUSPENDED, &self->workerId);
    if (self->worker == NULL) return 1;
    ResumeThread(self->worker);
    return 0;
}

static int reserved7(Connection* self) {
    (void)self;
    return 107;
}

static void setDataCallback(Connection* self, DataCallback callback, void* context) {
    self->dataCallback = callback;
    self->dataContext = context;
}

static int getDeviceInfo(Connection* self, void* info) {
    (void)self;
    (void)info;
    return 109;
}

static int getDeviceDetails(Connection* self, void* details) {
    (void)self;
    (void)details;
    return 110;
}

static int getTransportValue(Connection* self) {
    (void)self;
    return 111;
}

static const VirtualTable table = {
    deletingDestructor, closeConnection, closeHandle,    reconnect,     getAddress,        matchesAddress,
    sendData,           reserved7,       setDataCallback, getDeviceInfo, getDeviceDetails, getTransportValue,
};

__declspec(dllexport) Connection* OpenConnection(const char* address) {
    if (address == NULL || strncmp(address, "VCMOD://", 8) != 0) return NULL;
    Connection* self = (Connection*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *self);
    if (self == NULL) return NULL;
    self->table = &table;
    lstrcpynA(self->address, address, (int)sizeof self->address);
    EnterCriticalSection(&counterLock);
    ++counters.opened;
    ++counters.live;
    LeaveCriticalSection(&counterLock);
    return self;
}

/* For the test: what the library did with this module's connections. */
__declspec(dllexport) void ModuleCounters_read(ModuleCounters* out) {
    EnterCriticalSection(&counterLock);
    *out = counters;
    LeaveCriticalSection(&counterLock);
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&counterLock);
    if (reason == DLL_PROCESS_DETACH) DeleteCriticalSection(&counterLock);
    return TRUE;
}
