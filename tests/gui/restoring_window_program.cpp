// A window program for tst_entry whose window reports a restore from the start, so that the
// console's Ctrl-C during a restore can be driven from outside. It lists no ports and reaches no
// device.

#include "bootloader/bootloader_session.h"
#include "gui/main_window.h"
#include "gui/startup.h"

#include <memory>

int main(int argc, char** argv) {
    return orvanta::run_window_program(argc, argv, [] {
        orvanta::MainWindowOptions options;
        options.port_enumerator = [] {
            return QList<orvanta::SerialPort>{};
        };
        options.session_factory = [](const QString&, int,
                                     int) -> std::unique_ptr<orvanta::BootloaderSession> {
            throw orvanta::BootloaderError(QStringLiteral("no device in this program"));
        };
        auto window = std::make_unique<orvanta::MainWindow>(options);
        window->is_restoring.store(true);
        return window;
    });
}
