// The link policy's rate ladder: where it starts for each bridge id, with and without a memory
// of the bridge's rates, the rate every port of the id carries, and what a given list keeps.

#include "bootloader/link/link_policy.h"

#include <QTest>

using namespace orvanta;

Q_DECLARE_METATYPE(std::optional<orvanta::UsbId>)

namespace {
struct NoMemory final : LinkMemory {
    BridgeRates recall(const QString&) override { return {}; }
    void remember(const QString&, const BridgeRates&) noexcept override {}
};
} // namespace

class TestLinkPolicy : public QObject {
    Q_OBJECT
private slots:
    void ladder_starts_at_the_bridge_rate_data() {
        QTest::addColumn<std::optional<UsbId>>("bridge");
        QTest::addColumn<std::vector<int>>("rungs");
        // With a memory of the bridge's rates, an id shared by parts of different speeds starts
        // at the top: the first operation pays once for what the part does not carry.
        QTest::addColumn<std::vector<int>>("remembered");
        // The highest rate every port of the id carries: above it a lost chip needs a reset.
        QTest::addColumn<int>("safe");
        const std::vector<int> from_top{3000000, 2000000, 1500000, 921600, 460800, 230400};
        const std::vector<int> from_two{2000000, 1500000, 921600, 460800, 230400};
        // The bridges whose datasheets name rates above 3 Mbaud climb from theirs.
        const std::vector<int> from_four{4000000, 3000000, 2000000, 1500000,
                                         921600,  460800,  230400};
        const std::vector<int> from_five{5000000, 4000000, 3000000, 2000000,
                                         1500000, 921600,  460800,  230400};
        constexpr int SAFE = LinkPolicy::SAFE_BRIDGE_RATE;
        QTest::newRow("no id (a pseudo-terminal)")
            << std::optional<UsbId>() << from_two << from_two << SAFE;
        QTest::newRow("CP210x shared id")
            << std::optional<UsbId>(UsbId{0x10C4, 0xEA60}) << from_two << from_top << SAFE;
        QTest::newRow("CH340") << std::optional<UsbId>(UsbId{0x1A86, 0x7523}) << from_two
                               << from_two << SAFE;
        QTest::newRow("CH9102") << std::optional<UsbId>(UsbId{0x1A86, 0x55D4}) << from_four
                                << from_four << SAFE;
        QTest::newRow("CH343") << std::optional<UsbId>(UsbId{0x1A86, 0x55D3}) << from_five
                               << from_five << SAFE;
        QTest::newRow("FT232R") << std::optional<UsbId>(UsbId{0x0403, 0x6001}) << from_top
                                << from_top << SAFE;
        QTest::newRow("FT232H") << std::optional<UsbId>(UsbId{0x0403, 0x6014}) << from_five
                                << from_five << SAFE;
        QTest::newRow("FT2232H") << std::optional<UsbId>(UsbId{0x0403, 0x6010}) << from_five
                                 << from_five << SAFE;
        QTest::newRow("Espressif USB Serial/JTAG")
            << std::optional<UsbId>(UsbId{0x303A, 0x1001}) << from_top << from_top << 3000000;
        QTest::newRow("an unknown bridge")
            << std::optional<UsbId>(UsbId{0x067B, 0x2303}) << from_two << from_two << SAFE;
    }

    void ladder_starts_at_the_bridge_rate() {
        QFETCH(std::optional<UsbId>, bridge);
        QFETCH(std::vector<int>, rungs);
        QFETCH(std::vector<int>, remembered);
        QFETCH(int, safe);
        LinkPolicy policy;
        policy.bridge = bridge;
        policy.memory = nullptr;
        QCOMPARE(policy.rate_ladder(), rungs);
        policy.memory = std::make_shared<NoMemory>();
        QCOMPARE(policy.rate_ladder(), remembered);
        QCOMPARE(LinkPolicy::safe_rate(bridge), safe);
    }

    void given_rates_are_kept() {
        LinkPolicy policy;
        policy.bridge = UsbId{0x1A86, 0x55D4};
        policy.transfer_rates = {921600};
        QCOMPARE(policy.rate_ladder(), std::vector<int>{921600});
    }
};

QTEST_GUILESS_MAIN(TestLinkPolicy)
#include "test_link_policy.moc"
