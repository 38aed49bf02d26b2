#include "gui/window_texts.h"

namespace orvanta {

QString WindowTexts::backup_warning() {
    return tr("⚠️  Full 4MB flash backup includes bootloader and encrypted data.\n"
              "    Backup is device-specific (MAC address bound).\n"
              "    Process takes approximately 2-5 minutes.");
}

QString WindowTexts::restore_warning() {
    return tr("⚠️  WARNING: Restore will ERASE and OVERWRITE all device flash!\n"
              "    Only restore backups from THE SAME device (MAC verified).\n"
              "    Restoring wrong backup may brick your device!");
}

QString WindowTexts::confirm_backup() {
    return tr("Start full 4MB flash backup?\n\n"
              "This will take 2-5 minutes.\n"
              "Do not disconnect the device during backup.");
}

QString WindowTexts::backup_complete(const QString& file, const QString& size, const QString& md5,
                                     const QString& folder) {
    return tr("Firmware backup completed successfully!\n\n"
              "Backup file: %1\nSize: %2\nMD5: %3\n\nLocation: %4")
        .arg(file, size, md5, folder);
}

QString WindowTexts::stopped_left_on_disk(const QString& listing) {
    return tr("The backup was stopped before it finished.\n\n"
              "Left on disk, incomplete and without a valid backup_info.txt, so it cannot be "
              "restored:\n%1\n\nDelete it and run the backup again.")
        .arg(listing);
}

QString WindowTexts::backup_close_question() {
    return tr("A backup is reading the device's flash. Closing now stops it and leaves an "
              "incomplete backup on disk. Close anyway?");
}

QString WindowTexts::mac_mismatch(const QString& device_mac, const QString& backup_mac) {
    return tr("⚠️ Cannot restore this backup!\n\n"
              "Device MAC:  %1\nBackup MAC:  %2\n\n"
              "This backup is from a DIFFERENT device.\n"
              "Restoring it may BRICK your device!\n\n"
              "Please select the correct backup file.")
        .arg(device_mac, backup_mac);
}

QString WindowTexts::restore_refused(const QString& reason) {
    return tr("This backup cannot be restored:\n\n%1\n\n"
              "The device has not been touched. Choose another backup file, or make a new backup "
              "of this device.")
        .arg(reason);
}

QString WindowTexts::confirm_restore(const QString& device_mac, const QString& backup_mac,
                                     const QString& file_name) {
    return tr("⚠️⚠️⚠️ FINAL WARNING ⚠️⚠️⚠️\n\n"
              "This will COMPLETELY ERASE your device flash!\n"
              "All current data will be PERMANENTLY LOST!\n\n"
              "Device MAC: %1\nBackup MAC: %2\n"
              "✓ MAC addresses match\n\n"
              "Restore file:\n%3\n\n"
              "This operation:\n"
              "• Will take 5-10 minutes\n"
              "• CANNOT be undone\n"
              "• May brick device if interrupted\n\n"
              "Do NOT disconnect device during restore!\n\n"
              "Are you ABSOLUTELY SURE you want to continue?")
        .arg(device_mac, backup_mac, file_name);
}

QString WindowTexts::last_chance() {
    return tr("Last chance to cancel!\n\n"
              "Click YES to ERASE device and restore backup.\n"
              "Click NO to cancel safely.");
}

QString WindowTexts::restore_complete() {
    return tr("Firmware restore completed successfully!\n\n"
              "Your device has been restored to the backup state.\n"
              "The device will now restart.\n\n"
              "Please wait for the device to boot up completely.");
}

QString WindowTexts::restore_failed() {
    return tr("Restore operation failed.\n\n"
              "Your device may be in an inconsistent state.\n"
              "Please try restoring again or contact support.");
}

QString WindowTexts::restore_close_question() {
    return tr("A restore is writing the device's flash. Closing now leaves the device without "
              "working firmware. Close anyway?");
}

QString WindowTexts::restore_repair(const QString& port, const QString& file) {
    return tr("To finish the restore, run:\n"
              "  orvanta-backup-cli restore --port %1 --file %2")
        .arg(port, file);
}

QString WindowTexts::help(const QString& app_name, const QString& version) {
    return tr("%1\nVersion %2\n"
              "\n"
              "HOW TO USE - BACKUP:\n"
              "1. Connect your Orvanta device via USB\n"
              "2. Click 'Refresh' to detect the device\n"
              "3. Verify device information is displayed\n"
              "4. Click 'Start Backup' to begin\n"
              "5. Wait 3-4 minutes for backup to complete\n"
              "\n"
              "HOW TO USE - RESTORE:\n"
              "1. Connect the SAME device (MAC verified)\n"
              "2. Click 'Browse' to select backup file\n"
              "3. Verify MAC addresses match\n"
              "4. Click 'Start Restore' (multiple confirmations)\n"
              "5. Wait 5-10 minutes, do NOT disconnect\n"
              "\n"
              "IMPORTANT:\n"
              "• Do not disconnect device during operations\n"
              "• Backup is device-specific (MAC address bound)\n"
              "• Can only restore to the SAME device\n"
              "• Keep backups in a safe location\n"
              "• Restore will ERASE all current data\n"
              "\n"
              "TROUBLESHOOTING:\n"
              "• Check USB cable (use data cable, not charge-only)\n"
              "• Try different USB port (prefer USB 2.0)\n"
              "• Close PlatformIO Monitor or Arduino IDE\n"
              "• Unplug device, wait 5 seconds, plug back in\n"
              "• Restart application if issues persist")
        .arg(app_name, version);
}

} // namespace orvanta
