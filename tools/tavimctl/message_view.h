#pragma once
// TAVIM messages as the tool shows them.

#include <cstdint>
#include <string>

#include <tavim/TAVIM.h>

#include "hex_input.h"
#include "json_line.h"

namespace tavimctl {

// A copy of a record's contents, so the record can be released at once.
struct MessageInfo {
    int32_t messageType = 0;
    int32_t headerC1 = 0;
    int32_t headerC2 = 0;
    int32_t headerC3 = 0;
    int32_t dataTag = 0;
    Bytes payload;
    Bytes bytes;
    // Whether the bytes hold a C1, C2 or C3 element with a value (the
    // library reads 0 for one that is missing).
    bool hasC1 = false, hasC2 = false, hasC3 = false;
};

// How a header number was written on the command line, so the answer shows
// it the same way: decimal, or 0x and at least as many hex digits as given.
struct NumberForm {
    bool hex = false;
    int digits = 0;
};
struct HeaderForms {
    NumberForm c1, c2;
};
NumberForm numberForm(const std::string& given);
std::string numberText(int32_t value, NumberForm form);

MessageInfo copyRecord(const TAVIMMessageRecord& record);
// Parses bytes with the library (CreateTAVIMMessageFromBytes).
MessageInfo parseMessage(const Bytes& bytes);
// True when the bytes begin with the message-type element C0.
bool looksLikeMessage(const Bytes& bytes);

// "request", "response", "notification" or "type N".
std::string typeName(int32_t messageType);
// One line: "C1=1 C2=16 C3=0 tag=C4 payload=AABB" (C2=0x10 when given so);
// a header the message lacks is left out.
std::string messageSummary(const MessageInfo& m, const HeaderForms& forms = {});
// The message fields added to a JSON line; a header the message lacks has
// no field.
void addMessageFields(JsonLine& line, const MessageInfo& m);
// The full decode of bytes: the message (when it is one) and the TLV tree.
// Without forms, header numbers of 10 and above show their hex form too.
std::string describeText(const Bytes& bytes, const HeaderForms* forms = nullptr);
void addDescribeFields(JsonLine& line, const Bytes& bytes);

}  // namespace tavimctl
