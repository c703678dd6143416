// Reading the gateway's ESP parameters (group 8 of a 301 or 302) into
// IpsecSaParams, for both ends of the key management.
//
// The offer is read strictly: every attribute present must have its exact
// width, the three ids must name rows of their tables, and only AES-CBC
// (128 or 256) with an HMAC and replay protection is accepted. Anything
// else declines the offer (the tunnel stays on QXP); nothing here stops the
// program.
#pragma once

#include <cstdint>

#include "foundation/tlv.h"
#include "ipsec/sa_params.h"

// The client's values for attributes the gateway leaves out: lifetime 0,
// rekey bytes 0, attribute 7 0, replay on, copy-TOS off, idle 5 s, 5
// keep-alive retries. Zeroes everything else.
void IpsecDefaultSaParams(IpsecSaParams& params);

// Reads group 8 of msg over params (which hold the defaults): ids,
// lifetime and rekey interval, rekey byte limit, attributes 7 to 11. The
// gateway's UDP port (attribute 4, network order) goes to *espPort, left
// unchanged when absent; where it belongs differs between the two ends.
// False with a reason (a static text) when the offer is malformed or
// declined; params may then be half filled.
bool IpsecReadEspOffer(const IpsecTlvMessage& msg, IpsecSaParams& params, uint16_t* espPort,
                       const char** why);

// Whether keyLength bytes of key material cover the cipher key and the
// HMAC key of params (whose ids were accepted by IpsecReadEspOffer).
bool IpsecKeyMaterialCovers(const IpsecSaParams& params, uint32_t keyLength);
