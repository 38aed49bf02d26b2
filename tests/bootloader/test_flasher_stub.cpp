#include "bootloader/connect/flasher_stub.h"

#include <QTest>

using namespace orvanta;

class TestFlasherStub : public QObject {
    Q_OBJECT
private slots:
    void embedded_images_data();
    void embedded_images();
    void unknown_chip_has_none();
    void malformed_json_is_refused_data();
    void malformed_json_is_refused();
};

void TestFlasherStub::embedded_images_data() {
    QTest::addColumn<QString>("chip");
    QTest::addColumn<quint32>("entry");
    QTest::addColumn<quint32>("text_start");
    QTest::addColumn<int>("text_size");
    QTest::addColumn<quint32>("data_start");
    QTest::addColumn<int>("data_size");
    // The pinned esptool-js 0.7.0 images.
    QTest::newRow("esp32") << "esp32" << 0x400A902Cu << 0x400A8000u << 6456 << 0x3FFDED6Cu << 212;
    QTest::newRow("esp32s2") << "esp32s2" << 0x400290A4u << 0x40028000u << 6600 << 0x3FFE2DC0u
                             << 212;
    QTest::newRow("esp32s3") << "esp32s3" << 0x40379524u << 0x40378000u << 7832 << 0x3FCB2DC0u
                             << 264;
    QTest::newRow("esp32c3") << "esp32c3" << 0x40380E9Au << 0x40380000u << 5880 << 0x3FC96D68u
                             << 204;
    QTest::newRow("esp32c6") << "esp32c6" << 0x408011BCu << 0x40800000u << 6900 << 0x40852F0Cu
                             << 216;
}

void TestFlasherStub::embedded_images() {
    QFETCH(QString, chip);
    QFETCH(quint32, entry);
    QFETCH(quint32, text_start);
    QFETCH(int, text_size);
    QFETCH(quint32, data_start);
    QFETCH(int, data_size);
    const auto image = find_stub_image(chip);
    QVERIFY(image);
    QCOMPARE(image->entry, entry);
    QCOMPARE(image->text.address, text_start);
    QCOMPARE(image->text.bytes.size(), text_size);
    QCOMPARE(image->data.address, data_start);
    QCOMPARE(image->data.bytes.size(), data_size);
    // The entry point lies inside the uploaded code.
    QVERIFY(entry >= text_start && entry < text_start + quint32(text_size));
}

void TestFlasherStub::unknown_chip_has_none() {
    QVERIFY(!find_stub_image(QStringLiteral("esp8266")));
    QVERIFY(!find_stub_image(QString()));
}

void TestFlasherStub::malformed_json_is_refused_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("not json") << QByteArray("{entry:");
    QTest::newRow("no entry") << QByteArray(R"({"text":"AAAA","text_start":1})");
    QTest::newRow("bad base64") << QByteArray(R"({"entry":1,"text":"A*A=","text_start":1})");
    QTest::newRow("empty text") << QByteArray(R"({"entry":1,"text":"","text_start":1})");
    QTest::newRow("data without address")
        << QByteArray(R"({"entry":1,"text":"AAAA","text_start":1,"data":"AAAA"})");
}

void TestFlasherStub::malformed_json_is_refused() {
    QFETCH(QByteArray, json);
    QVERIFY(!parse_stub_json(QStringLiteral("x"), json));
}

QTEST_GUILESS_MAIN(TestFlasherStub)
#include "test_flasher_stub.moc"
