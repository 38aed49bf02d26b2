#pragma once
// Helpers for the window-at-work tests: a simulated ESP32 listed as a port, the window built
// around it with scripted prompts, a gate that holds chosen session opens, and waiting for the
// workers and their posted updates.

#include "bootloader/bootloader_session.h"
#include "esp32_sim.h"
#include "gui/main_window.h"
#include "scripted_prompts.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvanta::test {

inline const QString SIM_MAC = QStringLiteral("24:0a:c4:12:34:56");
inline const QString SIM_CHIP = QStringLiteral("ESP32-D0WD-V3 (revision v3.0)");
inline const QString BRIDGE = QStringLiteral("CP2102 USB to UART Bridge Controller");
constexpr std::uint32_t FLASH_SIZE = 1024 * 1024; // the smallest flash the capacity code covers

inline std::unique_ptr<sim::Esp32Simulator> start_simulator(std::uint32_t seed = 11,
                                                            const QString& symlink = {}) {
    sim::SimConfig config;
    config.flash_size = FLASH_SIZE;
    config.seed = seed;
    config.symlink_path = symlink;
    auto simulator = std::make_unique<sim::Esp32Simulator>(config);
    simulator->start();
    return simulator;
}

// open_session, except that opens for which `hold(attempts)` is true wait until release().
// The device read opens with 3 attempts, backup and restore with 5.
class SessionGate {
public:
    explicit SessionGate(std::function<bool(int attempts)> hold) : hold(std::move(hold)) {}

    static SessionFactory factory(const std::shared_ptr<SessionGate>& gate) {
        return [gate](const QString& port, int attempts, int baud) {
            if (gate->hold(attempts)) {
                std::unique_lock lock(gate->mutex);
                ++gate->waiting;
                gate->released.wait(lock, [&] { return gate->open; });
                --gate->waiting;
            }
            return open_session(port, attempts, baud);
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        released.notify_all();
    }
    int held() {
        std::lock_guard lock(mutex);
        return waiting;
    }

private:
    std::function<bool(int)> hold;
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    int waiting = 0;
};

inline bool is_transfer_open(int attempts) {
    return attempts == 5;
}
inline bool is_device_read(int attempts) {
    return attempts == 3;
}

// Waits until every worker has ended and its posted updates have run.
inline bool settle(MainWindow& window) {
    if (!QTest::qWaitFor([&] { return !window.has_running_workers(); }, 120000))
        return false;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    return true;
}

inline QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QString md5_of(const QByteArray& data) {
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// The enabled state of the controls that change, as one comparable text.
inline QString control_states(const MainWindow& window) {
    const auto flag = [](QWidget* widget) {
        return widget->isEnabled() ? '1' : '0';
    };
    return QStringLiteral("backup=%1 restore=%2 refresh=%3 combo=%4 browse=%5%6 open=%7 help=%8")
        .arg(flag(window.backup_btn))
        .arg(flag(window.restore_btn))
        .arg(flag(window.refresh_btn))
        .arg(flag(window.port_combo))
        .arg(flag(window.browse_backup_btn))
        .arg(flag(window.browse_restore_btn))
        .arg(flag(window.open_folder_btn))
        .arg(flag(window.help_btn));
}

// Every value a displayed value takes from now on, in order (the present value first).
template <typename T> std::shared_ptr<QList<T>> record(Observable<T>& value) {
    auto into = std::make_shared<QList<T>>();
    value.bind([into](const T& v) { into->append(v); });
    return into;
}

// A backup set on disk for `mac`: firmware_full.bin holding `image` and its backup_info.txt.
inline QString write_backup_set(MainWindow& window, const QString& folder, const QByteArray& image,
                                const QString& mac) {
    QDir().mkpath(folder);
    const QString image_path = QDir(folder).filePath(QStringLiteral("firmware_full.bin"));
    QFile file(image_path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(image);
    file.close();
    const QVariantMap facts{{QStringLiteral("chip_type"), SIM_CHIP},
                            {QStringLiteral("mac_address"), mac},
                            {QStringLiteral("flash_size"), qint64(FLASH_SIZE)},
                            {QStringLiteral("crystal_freq"), 40}};
    window.backup_manager->_create_backup_info(
        QDir(folder).filePath(QStringLiteral("backup_info.txt")), facts, image_path, image.size(),
        md5_of(image), QStringLiteral("/dev/ttyUSB0"));
    return image_path;
}

} // namespace orvanta::test
