#include "bootloader/link/serial_port.h"

#include "bootloader/link/link_policy.h"
#include "bootloader/link/port_access.h"
#include "bootloader/link/port_holders.h"
#include "bootloader/link/port_names.h"
#include "bootloader/link/rfc2217_link.h"
#include "bootloader/link/system_ports.h"
#include "bootloader/wire/errors.h"

#include <QFileInfo>
#include <QSerialPort>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <termios.h>
#endif

namespace orvanta {

using namespace std::chrono_literals;

namespace {

constexpr auto WRITE_TIMEOUT = 10s;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

class QtSerialLink final : public SerialLink {
public:
    QtSerialLink(const QString& name, std::optional<UsbId> usb_id) : name_(name), usb_id_(usb_id) {
        _take_system_facts();
    }
    ~QtSerialLink() override { close(); }

    void open(int baud) override {
        close();
        port_ = std::make_unique<QSerialPort>();
        port_->setPortName(device_path(name_, this_platform()));
        port_->setBaudRate(baud);
        port_->setDataBits(QSerialPort::Data8);
        port_->setParity(QSerialPort::NoParity);
        port_->setStopBits(QSerialPort::OneStop);
        port_->setFlowControl(QSerialPort::NoFlowControl);
        if (!port_->open(QIODevice::ReadWrite)) {
            const auto error = port_->error();
            const QString detail = port_->errorString();
            port_.reset();
            throw BootloaderError(ErrorKind::PortUnavailable, _open_error_text(error, detail));
        }
        // Qt applies the rate on open; set it again so a driver that ignored it gets told.
        port_->setBaudRate(baud);
        baud_ = baud;
    }

    void close() noexcept override {
        if (port_) {
            if (port_->isOpen())
                port_->close();
            port_.reset();
        }
    }

    bool is_open() const override { return port_ && port_->isOpen(); }
    std::optional<UsbId> usb_id() const override { return usb_id_; }
    QString usb_serial_number() const override { return serial_number_; }
    bool present() const override {
        if (QFileInfo(name_).isAbsolute())
            return QFileInfo::exists(name_);
        const auto ports = system_ports();
        return std::any_of(ports.cbegin(), ports.cend(),
                           [&](const SystemPort& port) { return port.is(name_); });
    }
    QString port_name() const override { return name_; }

    void set_baud(int baud) override {
        _require_open();
        if (!port_->setBaudRate(baud))
            throw BootloaderError(ErrorKind::PortUnavailable,
                                  QStringLiteral("Serial port %1 does not accept %2 baud: %3")
                                      .arg(name_)
                                      .arg(baud)
                                      .arg(port_->errorString()));
        baud_ = baud;
    }
    int baud() const override { return baud_; }

    void write(const QByteArray& bytes) override {
        _require_open();
        if (port_->write(bytes) != bytes.size())
            _throw_port_error(QStringLiteral("writing"));
        const auto deadline = Clock::now() + WRITE_TIMEOUT;
        while (port_->bytesToWrite() > 0) {
            if (port_->waitForBytesWritten(std::max(1, remaining_ms(deadline))))
                continue;
            if (port_->error() != QSerialPort::TimeoutError &&
                port_->error() != QSerialPort::NoError)
                _throw_port_error(QStringLiteral("writing"));
            if (Clock::now() >= deadline)
                throw BootloaderError(
                    ErrorKind::PortUnavailable,
                    QStringLiteral("Serial port %1 did not take our data within %2 s: the USB "
                                   "serial bridge may be stuck; unplug the board and plug it in "
                                   "again")
                        .arg(name_)
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(WRITE_TIMEOUT)
                                 .count()));
            port_->clearError();
        }
    }

    bool read_some(QByteArray& into, Clock::time_point deadline) override {
        _require_open();
        for (;;) {
            // Bytes that arrived while we were writing are already buffered, and
            // waitForReadyRead only reports new ones.
            if (port_->bytesAvailable() > 0) {
                into.append(port_->readAll());
                return true;
            }
            // A deadline already passed still polls once, so nothing waiting is missed.
            if (port_->waitForReadyRead(remaining_ms(deadline)))
                continue;
            const auto error = port_->error();
            if (error != QSerialPort::TimeoutError && error != QSerialPort::NoError)
                _throw_port_error(QStringLiteral("reading"));
            port_->clearError();
            if (port_->bytesAvailable() == 0 && Clock::now() >= deadline)
                return false;
        }
    }

    bool set_dtr(bool asserted) override {
        if (!is_open())
            return false;
        return _modem_result(port_->setDataTerminalReady(asserted));
    }

    bool set_rts(bool asserted) override {
        if (!is_open())
            return false;
        return _modem_result(port_->setRequestToSend(asserted));
    }

    bool set_dtr_rts(bool dtr, bool rts) override {
        if (!is_open())
            return false;
#ifdef Q_OS_UNIX
        const int fd = int(port_->handle());
        int status = 0;
        if (fd < 0 || ::ioctl(fd, TIOCMGET, &status) != 0)
            return false;
        status = dtr ? (status | TIOCM_DTR) : (status & ~TIOCM_DTR);
        status = rts ? (status | TIOCM_RTS) : (status & ~TIOCM_RTS);
        return ::ioctl(fd, TIOCMSET, &status) == 0;
#else
        return set_dtr(dtr) && set_rts(rts);
#endif
    }

    void pause(std::chrono::milliseconds duration) override {
        QThread::msleep(static_cast<unsigned long>(duration.count()));
    }

private:
    void _require_open() const {
        if (!is_open())
            throw BootloaderError(ErrorKind::PortUnavailable,
                                  QStringLiteral("Serial port %1 is not open").arg(name_));
    }

    bool _modem_result(bool ok) {
        if (ok)
            return true;
        // A pseudo-terminal has no modem lines; the error sticks until cleared.
        port_->clearError();
        return false;
    }

    QString _open_error_text(QSerialPort::SerialPortError error, const QString& detail) const {
        switch (error) {
        case QSerialPort::DeviceNotFoundError:
            return QStringLiteral("Serial port %1 was not found: check that the board is plugged "
                                  "in, then refresh the port list")
                .arg(name_);
        case QSerialPort::PermissionError: {
            // Qt reports a port held by another program and a port we may not open alike; the
            // file's access rights tell them apart.
            const QFileInfo info(name_);
            if (info.exists() && (!info.isReadable() || !info.isWritable()))
                return _permission_text();
            return port_busy_text(name_, port_holders(name_), port_lock(name_));
        }
        case QSerialPort::OpenError:
            return QStringLiteral("Serial port %1 is already open in this program").arg(name_);
        default:
            return QStringLiteral("Serial port %1 could not be opened: %2").arg(name_, detail);
        }
    }

    QString _permission_text() const {
        return port_permission_text(name_, installed_udev_rule(), QFileInfo(name_).group());
    }

    [[noreturn]] void _throw_port_error(const QString& doing) {
        const auto error = port_->error();
        const QString detail = port_->errorString();
        port_->clearError();
        if (error == QSerialPort::ResourceError || error == QSerialPort::ReadError ||
            error == QSerialPort::WriteError || error == QSerialPort::DeviceNotFoundError)
            throw BootloaderError(
                ErrorKind::PortUnavailable,
                QStringLiteral("Serial port %1 stopped working while %2 (%3): the board was "
                               "unplugged or its USB connection dropped; plug it in again and "
                               "retry")
                    .arg(name_, doing, detail));
        throw BootloaderError(
            ErrorKind::PortUnavailable,
            QStringLiteral("Serial port %1 failed while %2: %3").arg(name_, doing, detail));
    }

    // The USB id (unless the caller gave one) and serial number from one look at the system's
    // port list, by device name or by the device a link such as /dev/serial/by-id/... points
    // to; nothing for a port without them (a pseudo-terminal). Taken once: they name the
    // bridge, which stays the same while a native USB port is gone during a reset.
    void _take_system_facts() {
        for (const SystemPort& port : system_ports()) {
            if (!port.is(name_))
                continue;
            if (!usb_id_ && port.vendor_id && port.product_id)
                usb_id_ = UsbId{*port.vendor_id, *port.product_id};
            serial_number_ = port.serial_number;
            return;
        }
    }

    QString name_;
    std::optional<UsbId> usb_id_;
    QString serial_number_;
    int baud_ = LinkPolicy::CONNECT_BAUD;
    std::unique_ptr<QSerialPort> port_;
};

} // namespace

std::unique_ptr<SerialLink> make_serial_link(const QString& port_name,
                                             std::optional<UsbId> usb_id) {
    if (is_remote_port(port_name))
        return make_rfc2217_link(port_name);
    return std::make_unique<QtSerialLink>(port_name, usb_id);
}

} // namespace orvanta
