#pragma once
// The tool's commands; each takes the arguments after its name and returns
// the exit code.

#include <string>
#include <vector>

namespace tavimctl {

using Args = std::vector<std::string>;

int runList(const Args& args);
int runDecode(const Args& args);
int runSend(const Args& args);
int runWatch(const Args& args);
int runWatchDevices(const Args& args);
int runVersion(const Args& args);

extern const char* const kListHelp;
extern const char* const kDecodeHelp;
extern const char* const kSendHelp;
extern const char* const kWatchHelp;
extern const char* const kWatchDevicesHelp;
extern const char* const kVersionHelp;

// Prints a command's help with the exit-code table; returns 0.
int printHelp(const char* help);
// Reports a bad command line on standard error (and, once
// setJsonUsageErrors(true) was called because --json was given, as a JSON
// error line on standard output); returns the usage exit code. command is
// empty for errors before a command was chosen.
int usageError(const std::string& command, const std::string& message);
void setJsonUsageErrors(bool on);

}  // namespace tavimctl
