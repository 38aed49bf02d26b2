#include "reference_path.h"

#include "bootloader/connect/connector.h"
#include "bootloader/flash/flash_reader.h"
#include "bootloader/link/serial_port.h"
#include "bootloader/wire/commands.h"

#include <QCryptographicHash>

#include <algorithm>
#include <exception>
#include <memory>

namespace orvanta::bench {

namespace {

constexpr std::uint32_t BLOCK = commands::STUB_WRITE_BLOCK;

std::shared_ptr<Device> connect_at(const QString& port, int baud) {
    LinkPolicy policy;
    policy.transfer_rates = {baud};
    policy.report = {};
    // Nothing remembered: the stub goes at 115200 and the line is then raised, as a general
    // client does it.
    policy.memory = nullptr;
    auto device = Connector::open(make_serial_link(port), 5, LinkPolicy::CONNECT_BAUD, policy);
    Connector(*device).start_stub();
    return device;
}

void require_ok(const protocol::Status& status, const char* what) {
    if (!status.ok())
        throw BootloaderError(ErrorKind::Refused,
                              QStringLiteral("%1: %2").arg(what, protocol::status_text(status)));
}

} // namespace

ReferenceResult reference_backup(const QString& port, int baud, std::uint32_t flash_size) {
    ReferenceResult result;
    try {
        const auto device = connect_at(port, baud);
        Connector connector(*device);
        FlashReader reader(*device, connector);
        result.image = reader.read_window(0, flash_size);
        device->close();
        result.ok = true;
    } catch (const std::exception& error) {
        result.error = QString::fromUtf8(error.what());
    }
    return result;
}

ReferenceResult reference_restore(const QString& port, int baud, const QByteArray& image) {
    ReferenceResult result;
    try {
        const auto device = connect_at(port, baud);
        // qCompress puts the length in front of the zlib stream.
        const QByteArray stream = qCompress(image, 9).mid(4);
        const auto size = std::uint32_t(image.size());
        require_ok(
            device->run(commands::flash_defl_begin(0, size, std::uint32_t(stream.size()), BLOCK)),
            "FLASH_DEFL_BEGIN");
        std::uint32_t seq = 0;
        for (qsizetype at = 0; at < stream.size(); at += BLOCK, ++seq)
            require_ok(device->run(commands::flash_defl_data(stream.mid(at, BLOCK), seq, size)),
                       "FLASH_DEFL_DATA");
        const QByteArray digest = device->flash_md5(0, size);
        if (digest != QCryptographicHash::hash(image, QCryptographicHash::Md5))
            throw BootloaderError(ErrorKind::DamagedReply,
                                  QStringLiteral("the flash's MD5 is not the image's"));
        device->close();
        result.ok = true;
    } catch (const std::exception& error) {
        result.error = QString::fromUtf8(error.what());
    }
    return result;
}

} // namespace orvanta::bench
