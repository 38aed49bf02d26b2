// The link policy's rate ladder: where it starts for each bridge id, and what a given list keeps.

#include "bootloader/link/link_policy.h"

#include <QTest>

using namespace orvanta;

Q_DECLARE_METATYPE(std::optional<orvanta::UsbId>)

class TestLinkPolicy : public QObject {
    Q_OBJECT
private slots:
    void ladder_starts_at_the_bridge_rate_data() {
        QTest::addColumn<std::optional<UsbId>>("bridge");
        QTest::addColumn<std::vector<int>>("rungs");
        const std::vector<int> from_top{3000000, 2000000, 1500000, 921600, 460800, 230400};
        const std::vector<int> from_two{2000000, 1500000, 921600, 460800, 230400};
        QTest::newRow("no id (a pseudo-terminal)") << std::optional<UsbId>() << from_two;
        QTest::newRow("CP210x shared id")
            << std::optional<UsbId>(UsbId{0x10C4, 0xEA60}) << from_two;
        QTest::newRow("CH340") << std::optional<UsbId>(UsbId{0x1A86, 0x7523}) << from_two;
        QTest::newRow("CH9102") << std::optional<UsbId>(UsbId{0x1A86, 0x55D4}) << from_top;
        QTest::newRow("CH343") << std::optional<UsbId>(UsbId{0x1A86, 0x55D3}) << from_top;
        QTest::newRow("FT232R") << std::optional<UsbId>(UsbId{0x0403, 0x6001}) << from_top;
        QTest::newRow("FT232H") << std::optional<UsbId>(UsbId{0x0403, 0x6014}) << from_top;
        QTest::newRow("Espressif USB Serial/JTAG")
            << std::optional<UsbId>(UsbId{0x303A, 0x1001}) << from_top;
        QTest::newRow("an unknown bridge")
            << std::optional<UsbId>(UsbId{0x067B, 0x2303}) << from_two;
    }

    void ladder_starts_at_the_bridge_rate() {
        QFETCH(std::optional<UsbId>, bridge);
        QFETCH(std::vector<int>, rungs);
        LinkPolicy policy;
        policy.bridge = bridge;
        QCOMPARE(policy.rate_ladder(), rungs);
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
