// Key-management (KMP) messages between the gateway and the client, carried
// inside QXP in the 20-byte exchange frame (control/dsipc.h): message types,
// TLV groups and attributes, the transport modes, and the records the two
// sides keep of one SA's keys.
//
// Wire summary (all TLV integers big-endian, widths exact):
//   300 data      one raw IPv4 packet, no TLV
//   301 connect   gateway -> client: configuration groups 1-6, and groups 7
//                 and 8 when the gateway offers ESP
//   302 key exch  both ways: group 7 (and group 8 from the gateway)
//   303 info      client -> gateway: group 6, either the mode or the MTU
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipsec/kmp_types.h"

// Message types (the frame's type field).
enum KmpMsgType {
    KMP_MSG_DATA = 300,
    KMP_MSG_CONNECT = 301,
    KMP_MSG_KEY_EXCHANGE = 302,
    KMP_MSG_INFO = 303,
};

// Groups.
enum KmpGroup {
    CFG_GRP_IP = 1,          // the client's tunnel address and netmask
    CFG_GRP_ROUTES = 3,      // include routes (the engine's SPD selectors)
    KMP_GRP_INFO = 6,        // in 303
    KMP_GRP_SA_INFO = 7,     // SPI and key material of the sender
    KMP_GRP_ESP_PARAMS = 8,  // the gateway's ESP parameters
};

// Group 1 attributes (4 bytes each, network order).
enum { CFG_IP_ADDR = 1, CFG_IP_NETMASK = 2 };
// Group 3 attribute: destination address and mask, 8 bytes, repeated.
enum { CFG_ROUTES_INCLUDE = 3 };
// Group 6 attributes.
enum { KMP_INFO_MODE = 1 /* int8 QxMode */, KMP_INFO_MTU = 2 /* int32 */ };
// Group 7 attributes.
enum { KMP_SA_SPI = 1 /* 4 opaque bytes */, KMP_SA_NONCE = 2 /* 1..64 key bytes */ };
// Group 8 attributes.
enum {
    KMP_ESP_CIPHER = 1,      // int8, row of the cipher table (required)
    KMP_ESP_HMAC = 2,        // int8, row of the HMAC table (required)
    KMP_ESP_COMPR = 3,       // int8, row of the compression table (required)
    KMP_ESP_PORT = 4,        // 2 bytes, the gateway's UDP port [4500]
    KMP_ESP_REKEY_BYTES = 5, // 4 bytes, rekey byte limit [0]
    KMP_ESP_LIFETIME = 6,    // int32 seconds, 0 = none [0]
    KMP_ESP_ATTR7 = 7,       // int32, kept and used by nothing [0]
    KMP_ESP_IDLE = 8,        // int32 seconds before a keep-alive check [5]
    KMP_ESP_RETRIES = 9,     // int32 keep-alive retries, 0 = no check [5]
    KMP_ESP_REPLAY = 10,     // int32, replay protection [1]
    KMP_ESP_COPY_TOS = 11,   // int32, copy the inner TOS outward [0]
};

// Where the tunnel's packets travel.
enum QxMode {
    kModeQxp = 0,  // inside QXP, as 300 messages
    kModeEsp = 1,  // as ESP over UDP
};

// Most key material one side sends (cipher key followed by HMAC key).
constexpr size_t kKmpMaxKeyMaterial = 64;
// Most include routes that become SPD selectors.
constexpr size_t kKmpMaxSelectors = 1024;
// The gateway's ESP port when group 8 names none.
constexpr uint16_t kKmpDefaultEspPort = 4500;

// One side's SA information as the gateway role keeps it: the SPI (the 4
// bytes as on the wire) and the key material. Wiped when no longer needed.
struct dskmp_sa_info_t {
    uint32_t spi;
    uint8_t keys[kKmpMaxKeyMaterial];
};

// Both SAs' keys in one record, for engines that install a pair from one
// call (IpsecImpl's second addSadEntry form). keyLength bytes of each key
// array are used.
struct IpsecSaParamKeys {
    uint32_t spiIn;
    uint32_t spiOut;
    uint32_t keyLength;
    uint8_t keysIn[kKmpMaxKeyMaterial];
    uint8_t keysOut[kKmpMaxKeyMaterial];
};

// A process-unique, non-zero policy id for one tunnel's SPD entry (never an
// address: ids may be shown and compared, pointers would not fit 32 bits).
IpsecPolicyId IpsecNewPolicyId();
