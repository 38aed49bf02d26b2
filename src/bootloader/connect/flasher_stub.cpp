#include "bootloader/connect/flasher_stub.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

namespace orvanta {

namespace {
std::optional<std::uint32_t> address_field(const QJsonObject& o, const char* key) {
    const QJsonValue v = o.value(QLatin1String(key));
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (d < 0 || d > 4294967295.0)
        return std::nullopt;
    return std::uint32_t(d);
}
} // namespace

std::optional<StubImage> parse_stub_json(const QString& chip, const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject o = doc.object();
    const auto entry = address_field(o, "entry");
    const auto text_start = address_field(o, "text_start");
    if (!entry || !text_start || !o.value(QLatin1String("text")).isString())
        return std::nullopt;

    StubImage image;
    image.chip = chip;
    image.entry = *entry;
    const auto decode = [](const QJsonValue& v) {
        return QByteArray::fromBase64Encoding(v.toString().toLatin1(),
                                              QByteArray::AbortOnBase64DecodingErrors);
    };
    const auto text = decode(o.value(QLatin1String("text")));
    if (!text || text.decoded.isEmpty())
        return std::nullopt;
    image.text = {*text_start, *text};
    if (o.contains(QLatin1String("data"))) {
        const auto data_start = address_field(o, "data_start");
        const auto data = decode(o.value(QLatin1String("data")));
        if (!data_start || !data)
            return std::nullopt;
        image.data = {*data_start, *data};
    }
    return image;
}

std::optional<StubImage> find_stub_image(const QString& chip) {
    for (std::size_t i = 0; i < EMBEDDED_STUB_JSON_COUNT; ++i) {
        const auto& e = EMBEDDED_STUB_JSON[i];
        if (chip == QLatin1String(e.chip))
            return parse_stub_json(
                chip,
                QByteArray::fromRawData(reinterpret_cast<const char*>(e.json), qsizetype(e.size)));
    }
    return std::nullopt;
}

} // namespace orvanta
