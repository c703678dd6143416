// Stored values and the log level, as the user interface asks for them.
#include "session/ui_requests.h"

#include "control/dsqxuiapi.h"
#include "foundation/log.h"
#include "session/client_config.h"
#include "session/session_replies.h"

namespace {

// The request's group 0; null (logged) when the payload is no message or
// lacks the group. verb names the request in the log line ("get", "set").
const TLVGroup* paramsOf(const TLVBuffer& payload, const char* verb, TLVMessage* msg) {
    // A payload that does not parse is logged as a packet error; no group lookup is tried.
    if (!msg->setPacket(payload)) {
        DS_LOG("session", 10, "invalid ipsec packet");
        return nullptr;
    }
    const TLVGroup* g = msg->getGroup(kUiGroupParams);
    if (!g)
        DS_LOG("session", 10, "invalid %s value message", verb);
    return g;
}

// The first attribute of exactly this type after `after` (null: from the
// group's start). The message's own lookups take type 0 as "any", and
// group 0 uses attribute 0.
const TLVAttr* attrOf(const TLVMessage& msg, const TLVGroup* g, unsigned short type,
                      const TLVAttr* after = nullptr) {
    // Type 0 passed to the message's lookups means any attribute, so every attribute is walked and
    // filtered here by its exact type. Starting after `after` is what lets set requests enforce an
    // order: `attrOf(msg, g, 1, section)` never sees a name placed before the section.
    const TLVAttr* a = after ? msg.nextValue(g, after, 0) : msg.firstValue(g, 0);
    for (; a; a = msg.nextValue(g, a, 0))
        if (msg.getType(a) == type)
            return a;
    return nullptr;
}

// A text attribute; an unterminated value is treated as absent.
const TLVAttr* textAttr(const TLVMessage& msg, const TLVAttr* a) {
    return a && msg.getString(a) ? a : nullptr;
}

// An int32 attribute of exactly 4 bytes.
bool int32Of(const TLVMessage& msg, const TLVAttr* a, unsigned int* out) {
    // Only a four-byte value counts; an int8 (length 1) fails here, and `*out` is left untouched
    // on failure.
    if (!a || msg.getLength(a) != 4)
        return false;
    *out = msg.getInt32(a);
    return true;
}

}  // namespace

// Each attribute is searched from the group start, so the order of section, name and type does not
// matter. `out` is written only once every check has passed, so a refused request leaves it
// unchanged.
bool ParseGetStoredValue(const TLVBuffer& payload, StoredValueRequest* out) {
    TLVMessage msg;
    const TLVGroup* g = paramsOf(payload, "get", &msg);
    if (!g)
        return false;
    const TLVAttr* section = textAttr(msg, attrOf(msg, g, 0));
    if (!section) {
        DS_LOG("session", 10, "can not get value without section");
        return false;
    }
    const TLVAttr* name = textAttr(msg, attrOf(msg, g, 1));
    if (!name) {
        DS_LOG("session", 10, "can not get value without name");
        return false;
    }
    if (!int32Of(msg, attrOf(msg, g, 2), &out->type)) {
        DS_LOG("session", 10, "can not get value without data");
        return false;
    }
    out->section = msg.getString(section);
    out->name = msg.getString(name);
    return true;
}

// `*value` is zeroed before the type split so that every path sets it; only the integer branch
// changes it afterwards.
TLVMessage BuildGetStoredValueReply(const StoredValueRequest& req, DSClientConfig& store,
                                    unsigned int* value) {
    TLVMessage reply = BuildStatusReply(0);
    reply.addGroup(kUiGroupParams);
    reply.addString(0, req.section.c_str());
    reply.addString(1, req.name.c_str());
    reply.addInt32(2, req.type);
    *value = 0;
    if (req.type == 0) {
        // A zeroed 1024-byte buffer, with the last byte forced to NUL after the store call.
        // `addString` therefore always reads a terminated string, even if the store fills the
        // whole buffer.
        char text[1024] = {};
        store.getValue(req.section.c_str(), req.name.c_str(), text, sizeof text);
        text[sizeof text - 1] = '\0';
        reply.addString(3, text);
    } else {
        // Starting at 0 means the reply carries 0 whenever the store writes nothing.
        unsigned int n = 0;
        store.getValue(req.section.c_str(), req.name.c_str(), &n);
        reply.addInt32(3, n);
        *value = n;
    }
    return reply;
}

// The lookups form a chain: section from the start, name after section, type after name, data
// after type. For attributes ordered 0, 1, 3, 2, the type is found last, the data search after it
// finds nothing, and the request is refused as having no data. `out->type` may already be written
// when the data check refuses.
bool ParseSetStoredValue(const TLVBuffer& payload, StoredValueRequest* out) {
    TLVMessage msg;
    const TLVGroup* g = paramsOf(payload, "set", &msg);
    if (!g)
        return false;
    const TLVAttr* section = textAttr(msg, attrOf(msg, g, 0));
    if (!section) {
        DS_LOG("session", 10, "can not set value without section");
        return false;
    }
    const TLVAttr* name = textAttr(msg, attrOf(msg, g, 1, section));
    if (!name) {
        DS_LOG("session", 10, "can not set value without name");
        return false;
    }
    const TLVAttr* type = attrOf(msg, g, 2, name);
    if (!int32Of(msg, type, &out->type)) {
        DS_LOG("session", 10, "can not set value without type");
        return false;
    }
    const TLVAttr* data = attrOf(msg, g, 3, type);
    // Type 0 needs a terminated text value; any other type needs a four-byte int32.
    bool ok = out->type == 0 ? textAttr(msg, data) != nullptr : int32Of(msg, data, &out->integer);
    if (!ok) {
        DS_LOG("session", 10, "can not set value without data");
        return false;
    }
    if (out->type == 0)
        out->text = msg.getString(data);
    out->section = msg.getString(section);
    out->name = msg.getString(name);
    return true;
}

void ApplySetStoredValue(const StoredValueRequest& req, DSClientConfig& store) {
    if (req.type == 0)
        store.setValue(req.section.c_str(), req.name.c_str(), req.text.c_str());
    else
        store.setValue(req.section.c_str(), req.name.c_str(), static_cast<int>(req.integer));
}

// This reuses the "set" verb and the "section" log text of the stored-value requests, and it reads
// attribute 0 of group 0 from the group start.
bool ParseSetLogLevel(const TLVBuffer& payload, int* level) {
    TLVMessage msg;
    const TLVGroup* g = paramsOf(payload, "set", &msg);
    if (!g)
        return false;
    unsigned int v = 0;
    if (!int32Of(msg, attrOf(msg, g, 0), &v)) {
        DS_LOG("session", 10, "can not set value without section");
        return false;
    }
    *level = static_cast<int>(v);
    return true;
}
