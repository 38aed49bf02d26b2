#include "cli/info_command.h"

#include "cli/console.h"
#include "core/device_manager.h"
#include "core/utils.h"

namespace orvanta::cli {

int command_info(const QString& port) {
    DeviceManager devices(session_factory(cli_policy()));
    const std::optional<ChipInfo> info = read_device(devices, port);
    if (!info) {
        return EXIT_FAILED;
    }
    out(QStringLiteral("Port:        %1").arg(port));
    out(QStringLiteral("Chip type:   %1").arg(info->chip_type));
    out(QStringLiteral("MAC address: %1").arg(info->mac_address));
    out(QStringLiteral("Flash size:  %1MB (%2 bytes)")
            .arg(info->flash_size / 1048576)
            .arg(info->flash_size));
    out(QStringLiteral("Crystal:     %1 MHz").arg(info->crystal_freq));
    out(QStringLiteral("Security:    %1").arg(security_text(info->security)));
    return EXIT_OK;
}

} // namespace orvanta::cli
