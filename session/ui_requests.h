// The session's requests from the user interface that carry parameters:
// get and set a stored value (117, 119) and the log level (124). Parsing
// and the replies' payloads; the session sends them.
//
// Contract:
// - Pure functions apart from their log lines (tag "session", level 10 for
//   a refused request, with the texts the service has always used); any
//   thread.
// - A refused request gets no reply.
// - A reply never carries bytes that were not set: the store keeps
//   nothing, so a text value is sent empty and an integer as 0.
#pragma once

#include <string>

#include "foundation/tlv.h"

class DSClientConfig;

struct StoredValueRequest {
    std::string section;
    std::string name;
    unsigned int type = 0;      // 0: text; any other value: an integer
    std::string text;           // set requests of type 0
    unsigned int integer = 0;   // set requests of another type
};

// 117: group 0 with section (0), name (1) and type (2).
bool ParseGetStoredValue(const TLVBuffer& payload, StoredValueRequest* out);
// 118: status 0, then group 0 with section, name, type and the value as
// the store gives it (an empty text or 0 here). *value receives the number
// logged as the value.
TLVMessage BuildGetStoredValueReply(const StoredValueRequest& req, DSClientConfig& store,
                                    unsigned int* value);
// 119: group 0 with section (0), then name (1), type (2) and value (3),
// each the first of its number after the one before.
bool ParseSetStoredValue(const TLVBuffer& payload, StoredValueRequest* out);
// Hands a set request to the store.
void ApplySetStoredValue(const StoredValueRequest& req, DSClientConfig& store);
// 124: group 0 attribute 0, an int32 level.
bool ParseSetLogLevel(const TLVBuffer& payload, int* level);
