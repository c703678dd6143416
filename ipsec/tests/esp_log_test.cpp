// The log lines of refused packets and of the SA table, and that no key
// material reaches the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/log.h"
#include "ipsec/esp.h"

namespace {

// Every line handed to the capture callback, in order. It is cleared in each SetUp.
std::vector<std::string> g_lines;

// Keeps a copy of the formatted line and ignores the log and the two integer arguments.
int capture(DSLog*, int, int, const char* line, void*) {
    g_lines.emplace_back(line);
    return 0;
}

class EspLog : public ::testing::Test {
protected:
    // Routes the default log into g_lines. The list is cleared last, so only lines written during
    // the test body are checked.
    void SetUp() override {
        m_log = DSLogCreate("test", "test", "esp_log_test");
        DSLogSetCallBack(m_log, capture);
        DSLogSetLevel(m_log, 50);
        DSLogSetDefault(m_log);
        g_lines.clear();
    }
    // Replacing the default log frees the old one.
    void TearDown() override { DSLogSetDefault(nullptr); }
    // A plain substring match over every captured line.
    bool logged(const std::string& text) const {
        for (const std::string& l : g_lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    DSLog* m_log = nullptr;
};

// Only the first 36 bytes are given and the rest are zero. The four bytes at the start and the
// four at offset 16 are the patterns the final scan searches for.
const uint8_t kKeys[52] = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                           0x08, 0x09, 0x0a, 0x0b, 0x0c, 0xca, 0xfe, 0xba, 0xbe, 0x11, 0x12,
                           0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d,
                           0x1e, 0x1f, 0x20};

TEST_F(EspLog, RefusalsAndTableLines) {
    IpsecSaParams p{};
    p.cipherId = 2;
    p.hmacId = 2;
    p.replay = 1;
    // Reserving an SPI is itself logged, and the line carries the value.
    uint32_t spi = IpsecSA::allocateSpi();
    char spiText[16];
    // The same eight uppercase hex digits with a 0x prefix that the log lines are matched against.
    snprintf(spiText, sizeof spiText, "0x%08X", spi);
    EXPECT_TRUE(logged(std::string("allocateSpi => ") + spiText));
    {
        IpsecQxSA out(kIpsecOutbound, p, spi, kKeys, nullptr);
        IpsecQxSA in(kIpsecInbound, p, spi, kKeys, nullptr);
        EXPECT_TRUE(logged(std::string("installSA ") + spiText));

        std::vector<uint8_t> inner(100, 7), esp(2000), plain(2000);
        esp.resize(out.encapsulate(esp.data(), inner.data(), inner.size()));
        // The first packet carries sequence number 0 and is accepted, which moves the window to 1.
        ASSERT_EQ(in.decapsulate(plain.data(), esp.data(), esp.size()), 100);
        EXPECT_TRUE(logged("window advanced to 1/00000001. no=00000001"));
        // The same bytes again are a replay, refused by the window.
        EXPECT_EQ(in.decapsulate(plain.data(), esp.data(), esp.size()), -1);
        EXPECT_TRUE(logged("packet 0 [no=0] has been seen in window 1/00000001, ignored"));

        std::vector<uint8_t> bad(2000);
        bad.resize(out.encapsulate(bad.data(), inner.data(), inner.size()));
        // Flips one bit of the ICV, so only authentication can refuse the packet.
        bad.back() ^= 1;
        EXPECT_EQ(in.decapsulate(plain.data(), bad.data(), bad.size()), -1);
        EXPECT_TRUE(logged("auth failed"));

        // An SPI that was never installed; the failed lookup itself writes a line.
        EXPECT_EQ(IpsecSA::lookupSA(spi ^ 0x01000000u), nullptr);
        EXPECT_TRUE(logged("is not installed yet"));
    }
    EXPECT_TRUE(logged(std::string("Cleaning up sa ") + spiText));
    EXPECT_TRUE(logged(std::string("uninstallSA ") + spiText));

    // Nothing of the keys is ever written.
    for (const std::string& l : g_lines) {
        EXPECT_EQ(l.find("DEADBEEF"), std::string::npos) << l;
        EXPECT_EQ(l.find("deadbeef"), std::string::npos) << l;
        EXPECT_EQ(l.find("CAFEBABE"), std::string::npos) << l;
        EXPECT_EQ(l.find("cafebabe"), std::string::npos) << l;
    }
}

}  // namespace
