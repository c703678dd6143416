// An SPD/SAD interface that records what key management asks of it, for
// engines that cannot run here (a kernel's PF_KEY) and for looking at the
// selectors and parameters the tunnels install.
#pragma once

#include <arpa/inet.h>
#include <errno.h>

#include <set>
#include <vector>

#include "ipsec/engine.h"
#include "ipsec/kmp.h"

namespace kmptest {

// Tests drive key management against this object and then read spds, sads, reserved and released
// directly. Nothing reaches a kernel.
class RecordingImpl : public IpsecImpl {
public:
    struct Spd {
        IpsecPolicyId policy;
        std::vector<IpsecSelector> selectors;
    };
    struct Sad {
        IpsecPolicyId policy;
        IpsecSaParams params;
        uint32_t spiIn;
        uint32_t spiOut;
        bool keyRecord;  // installed through the IpsecSaParamKeys form
    };

    ~RecordingImpl() = default;

    // Copies the count selectors, so the caller's array may go away afterwards. A repeated policy
    // id is stored as a second entry, and the id passed in is returned unchanged.
    IpsecPolicyId addSpdEntry(IpsecPolicyId policy, const IpsecSelector* selectors, size_t count,
                              IpsecSaParams&) override {
        spds.push_back(Spd{policy, std::vector<IpsecSelector>(selectors, selectors + count)});
        return policy;
    }
    // Removes only the first entry with that id and returns false when none matches.
    bool removeSpdEntry(IpsecPolicyId policy) override {
        for (auto it = spds.begin(); it != spds.end(); ++it) {
            if (it->policy == policy) {
                spds.erase(it);
                return true;
            }
        }
        return false;
    }
    bool checkSpdEntry(IpsecPolicyId policy) override {
        for (const Spd& s : spds)
            if (s.policy == policy)
                return true;
        return false;
    }
    // Only this raw-key form drops spiIn from reserved; the IpsecSaParamKeys form leaves a
    // reserved SPI there. Both forms record the SA even when sadResult is false.
    bool addSadEntry(IpsecPolicyId policy, const IpsecSaParams& params, uint32_t spiIn,
                     const uint8_t*, uint32_t spiOut, const uint8_t*) override {
        sads.push_back(Sad{policy, params, spiIn, spiOut, false});
        reserved.erase(spiIn);
        return sadResult;
    }
    bool addSadEntry(IpsecPolicyId policy, const IpsecSaParams& params,
                     const IpsecSaParamKeys& keys) override {
        sads.push_back(Sad{policy, params, keys.spiIn, keys.spiOut, true});
        return sadResult;
    }
    // Records nothing, so sads keeps every SA ever added.
    bool removeSadEntry(IpsecPolicyId) override { return true; }
    // Clears only the SPD record; sads, reserved and released keep their contents.
    bool removeAllEntries() override {
        spds.clear();
        return true;
    }
    // SPIs are m_next in network byte order, so the first is htonl(0x4000), the next
    // htonl(0x4001), and so on.
    uint32_t reserveSpi(const TLVMessage*) override {
        if (deferSpi) {
            errno = EINPROGRESS;  // the SPI comes later, as kEventSpiReserved
            return 0;
        }
        const uint32_t spi = htonl(m_next++);
        reserved.insert(spi);
        return spi;
    }
    // Records every call, including a repeated one or one for an SPI that was never reserved.
    void releaseSpi(uint32_t spi) override {
        released.push_back(spi);
        reserved.erase(spi);
    }

    std::vector<Spd> spds;
    std::vector<Sad> sads;
    std::set<uint32_t> reserved;  // reserved, not yet an SA
    std::vector<uint32_t> released;
    // Returned by both addSadEntry forms, so a test can make SA installation report failure.
    bool sadResult = true;
    // When true, reserveSpi reserves nothing and returns 0 with errno set to EINPROGRESS.
    bool deferSpi = false;

private:
    uint32_t m_next = 0x4000;
};

}  // namespace kmptest
