#pragma once
// The control functions the mock connection module exports besides
// OpenConnection, so a test can drive the connection it made. Tests find them
// with dlsym (see module_fixture.h).

#include <cstdint>

extern "C" {

struct MockStats {
    int opens;      // connections made by OpenConnection
    int declines;   // addresses declined
    int closes;     // close calls
    int destroys;   // destructor runs
    int sends;      // sendData calls
    int setCallbacks;
};

// Forgets the counters, the sent bytes and the settings below.
typedef void (*MockResetFunction)(void);
typedef void (*MockStatsFunction)(MockStats* out);
// Queues bytes for the open connection's reader thread to deliver; false when
// no connection is open.
typedef bool (*MockPushFunction)(const uint8_t* bytes, int length);
// Queues a lost link: the reader reports it and ends.
typedef bool (*MockLoseFunction)(void);
// What sendData returns from now on.
typedef void (*MockSetSendResultFunction)(int result);
// When set, sendData reports a lost link from inside itself.
typedef void (*MockSetLoseInSendFunction)(bool lose);
// When set, OpenConnection declines every address (a device it cannot reach).
typedef void (*MockSetDeclineAllFunction)(bool decline);
// Adds a message to the greeting: each connection made from now on delivers
// the greeting's messages, in order, from its reader as soon as its data
// callback is installed, and its setDataCallback returns once the reader has
// begun the first (so before the library's open has returned).
typedef void (*MockSetGreetingFunction)(const uint8_t* bytes, int length);
// The bytes of the last sendData; returns their count (copies up to room).
typedef int (*MockLastSentFunction)(uint8_t* out, int room);
// The address the module was last offered.
typedef void (*MockLastAddressFunction)(char* out, int room);

}
