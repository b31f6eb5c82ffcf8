#pragma once
// The exit codes of tavimctl; each failure has its own.

namespace tavimctl {

enum ExitCode : int {
    kExitOk = 0,
    kExitInternal = 1,      // unexpected failure inside the tool or the library
    kExitUsage = 2,         // bad command line
    kExitMalformedHex = 3,  // hex text that is not an even number of hex digits; decode: bytes cut short or of a form it does not read
    kExitBadAddress = 4,    // an address no transport or module accepts
    kExitOpenFailed = 5,    // the device refused, could not be reached, or its port would not open
    kExitTimeout = 6,       // no answer within the time limit, or a send the device did not take
    kExitSendFailed = 7,    // the library or the connection refused the bytes
    kExitLinkLost = 8,      // the device went away
    kExitInterrupted = 130, // send: SIGINT or SIGTERM before the answer came
};

// The table printed by --help and in the README.
inline constexpr const char* kExitCodeHelp = R"(exit codes:
  0  success
  1  internal error
  2  bad command line
  3  malformed hex text, or bytes to decode that end inside an element
     or hold a tag or length form decode does not read
  4  bad address (no transport or connection module accepts it)
  5  the device refused the connection or could not be reached
  6  time-out: no answer in time, or the device took no bytes for 5 s
  7  send failed
  8  link lost
  130  send interrupted before the answer came
)";

}  // namespace tavimctl
