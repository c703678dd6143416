// TLVMessage: the encoding of every structured message (control-channel
// requests and replies, key-management messages, the gateway's
// configuration).
//
// Wire format, all numbers big-endian, nothing between the elements:
//   message   = group*
//   group     = type (2) | length of its attributes (4) | attribute*
//   attribute = type (2) | length of the value (4) | value
// Integer values are 4, 2 or 1 bytes; a string value is its bytes and the
// terminating NUL.
//
// Contract:
// - The bytes live in a TLVBuffer; copying a message shares them. Building
//   only appends: addGroup starts a group, addValue appends an attribute to
//   the group started last and patches its length.
// - Received bytes are read only after setPacket accepted them as a valid
//   message; a view stays a view, so such a message is read while the
//   viewed bytes exist.
// - TLVGroup and TLVAttr pointers point into the message's bytes and stay
//   valid until the message changes.
// - Readers refuse what a peer could have made wrong: an integer reader
//   takes only an attribute of exactly the integer's width (any other
//   counts as absent), a string reader only a value with a NUL inside it.
// - One thread uses a message at a time. Building a message inconsistently
//   (addValue without a group) stops the program with an assertion.
#pragma once

#include "foundation/packet.h"

// Opaque views of a group or an attribute inside a message's bytes.
struct TLVGroup;
struct TLVAttr;

class TLVMessage {
public:
    TLVMessage();
    TLVMessage(TLVMessage const& other);
    TLVMessage& operator=(TLVMessage const& other);
    ~TLVMessage();

    // Building.
    void addGroup(unsigned short type);
    void addValue(unsigned short type, unsigned int len, unsigned char const* value);
    void addString(unsigned short type, char const* value);
    void addInt32(unsigned short type, unsigned int value);
    void addInt16(unsigned short type, unsigned short value);
    void addInt8(unsigned short type, unsigned char value);
    // Appends a group of this type holding copies of the attributes of the
    // other message's first group of the type; false (nothing added) when
    // the other has none.
    bool copyGroup(TLVMessage const& other, unsigned short type);
    void clear();
    // Writes into out a copy of this message in which every attribute
    // attrType of every group groupType carries the new value.
    bool replaceField(TLVMessage& out, unsigned short groupType, unsigned short attrType,
                      unsigned int len, unsigned char const* value) const;

    // Walking groups and attributes. An attribute type of 0 matches any.
    TLVGroup const* firstGroup() const;
    TLVGroup const* nextGroup(TLVGroup const* group) const;
    TLVGroup const* getGroup(int type) const;
    TLVAttr const* firstValue(TLVGroup const* group, unsigned short attrType) const;
    TLVAttr const* nextValue(TLVGroup const* group, TLVAttr const* attr,
                             unsigned short attrType) const;
    TLVAttr const* firstValue(unsigned short groupType, unsigned short attrType) const;

    // Type and length fields; 0 for null.
    unsigned short getGroupType(TLVGroup const* group) const;
    unsigned int getGroupLength(TLVGroup const* group) const;
    unsigned short getType(TLVAttr const* attr) const;

    // Values of one attribute. An integer attribute of another width, or a
    // null attribute, reads as 0; a string without a NUL inside its value
    // reads as null.
    unsigned char getInt8(TLVAttr const* attr) const;
    unsigned short getInt16(TLVAttr const* attr) const;
    unsigned int getInt32(TLVAttr const* attr) const;
    char const* getString(TLVAttr const* attr) const;
    unsigned int getLength(TLVAttr const* attr) const;
    // Copies min(length, max) value bytes; returns how many.
    unsigned int getValue(TLVAttr const* attr, unsigned char* dst, unsigned int max) const;

    // Values by group and attribute type, in the first group of that type.
    // False (output untouched) or null when absent or of the wrong width.
    bool getInt32(unsigned short groupType, unsigned short attrType, unsigned int& out) const;
    bool getInt16(unsigned short groupType, unsigned short attrType, unsigned short& out) const;
    bool getInt8(unsigned short groupType, unsigned short attrType, unsigned char& out) const;
    bool getValue(unsigned short groupType, unsigned short attrType, unsigned char* dst,
                  unsigned int max) const;
    char const* getString(unsigned short groupType, unsigned short attrType) const;

    // True when neither message has a group of the type, or both first
    // groups of the type are byte for byte identical.
    bool compareGroup(TLVMessage const& other, unsigned short type) const;

    // Bytes.
    static bool isValidMessage(TLVBuffer const& bytes);
    TLVBuffer const& getPacket() const;
    // Adopts the bytes when they form a valid message; false and no change
    // otherwise.
    bool setPacket(TLVBuffer const& bytes);

private:
    TLVAttr const* findValue(TLVGroup const* group, unsigned char const* from,
                             unsigned short attrType) const;
    TLVAttr const* fixedWidthValue(unsigned short groupType, unsigned short attrType,
                                   unsigned int width) const;
    void adoptLastGroup();

    TLVBuffer m_msg;
    unsigned int m_group;  // byte offset of the group addValue extends
};

// The tunnel and session code know the same class by this name.
typedef TLVMessage IpsecTlvMessage;
