#pragma once
// The BootloaderSession over a serial link: the ROM loader after connecting, the flasher stub
// after start_stub. It keeps the session rules (a replaced session is retired, a closed port is
// refused) and hands the work to the parts of the client: Connector (reaching the chip and the
// stub), FlashReader, FlashWriter, and the Device they share.

#include "bootloader/bootloader_session.h"
#include "bootloader/connect/connector.h"
#include "bootloader/flash/flash_reader.h"
#include "bootloader/flash/flash_writer.h"
#include "bootloader/loader/device.h"

#include <memory>

namespace orvanta {

class SerialSession final : public BootloaderSession {
public:
    explicit SerialSession(std::shared_ptr<Device> device);

    // What the loader that answers the connection now can do: the connection's one chip state
    // decides, the same one the reader and the writers follow; write_image also needs the flash
    // size, and the link policy's consent.
    Capabilities capabilities() const override;
    void resync() override;
    QString describe_chip() override;
    QByteArray read_factory_mac() override;
    std::uint32_t read_jedec_id() override;
    std::optional<std::uint32_t> flash_size() override;
    std::optional<std::uint32_t> flash_part_size() override;
    std::optional<SecurityFacts> security() override;
    bool has_crystal_mhz() const override;
    int crystal_mhz() override;
    std::unique_ptr<BootloaderSession> start_stub() override;
    QByteArray read_region(std::uint32_t offset, std::uint32_t length) override;
    void read_unchanged_from(EarlierCopy copy) override;
    void erase_all() override;
    void begin_write(std::uint32_t offset, std::uint32_t size) override;
    void write_block(const QByteArray& data, std::uint32_t seq) override;
    void end_write() override;
    WriteProof write_image(std::uint32_t offset, const QByteArray& image,
                           const WriteProgress& progress) override;
    WriteProof write_range(std::uint32_t offset, const QByteArray& image,
                           const WriteProgress& progress) override;
    QByteArray flash_md5(std::uint32_t offset, std::uint32_t length) override;
    std::vector<WriteProof::Digest> chip_digests() const override { return reader_.proofs(); }
    bool flash_changed() const override { return device_->state().flash_changed; }
    std::optional<int> line_rate() const override { return baud(); }
    void hard_reset() override;
    bool is_open() const override;
    void close() noexcept override;

    // The rate the link runs at now.
    int baud() const { return device_->conn.link().baud(); }

    // Connects over `link` (see Connector::open) and returns the ROM (or already running stub)
    // session.
    static std::unique_ptr<SerialSession> connect(std::unique_ptr<SerialLink> link, int attempts,
                                                  int baud, const LinkPolicy& policy = {});

private:
    void _require_usable() const;
    // Throws when [offset, offset + length) goes past what the loader in use addresses: there
    // the chip would wrap to the start of the flash and answer with the wrong bytes.
    void _require_within_reach(std::uint32_t offset, std::uint32_t length) const;

    std::shared_ptr<Device> device_;
    bool retired_ = false;
    Connector connector_;
    FlashReader reader_;
    FlashWriter writer_;
};

} // namespace orvanta
