// IPSEC_CHECK: an always-on check of the ESP code's own invariants (table
// ids already validated by the caller, SPI reservations), kept in release
// builds because a violated one would read outside a table.
#pragma once

#include "foundation/tlvassert.h"

#define IPSEC_CHECK(expr) TLV_ASSERT(expr)
