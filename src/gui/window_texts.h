#pragma once
// Every text the window shows, in one place and behind tr(), so that a translation can be added
// without touching the window's code. Each function gives the text as the window shows it;
// values are inserted by the caller where a function takes them.

#include <QCoreApplication>
#include <QString>

namespace orvanta {

class WindowTexts {
    Q_DECLARE_TR_FUNCTIONS(WindowTexts)

public:
    // Layout
    static QString device_group() { return tr("Device Selection"); }
    static QString port_label() { return tr("Port:"); }
    static QString refresh_button() { return tr("Refresh"); }
    static QString status_label() { return tr("Status:"); }
    static QString backup_group() { return tr("Backup"); }
    static QString backup_location_label() { return tr("Backup Location:"); }
    static QString browse_button() { return tr("Browse..."); }
    static QString backup_warning();
    static QString start_backup_button() { return tr("Start Backup"); }
    static QString progress_label() { return tr("Progress:"); }
    static QString restore_group() { return tr("Restore"); }
    static QString backup_file_label() { return tr("Backup File:"); }
    static QString restore_warning();
    static QString start_restore_button() { return tr("Start Restore"); }
    static QString open_folder_button() { return tr("Open Backup Folder"); }
    static QString help_button() { return tr("Help"); }
    static QString version_label(const QString& version) { return tr("v%1").arg(version); }

    // Displayed values
    static QString no_device_connected() { return tr("No device connected"); }
    static QString ready() { return tr("Ready"); }
    static QString no_percent() { return tr("0%"); }
    static QString full_percent() { return tr("100%"); }
    static QString percent(const QString& number) { return tr("%1%").arg(number); }
    static QString no_file_selected() { return tr("No file selected"); }
    static QString no_devices_found() { return tr("No devices found"); }

    // Device selection
    static QString scanning() { return tr("Scanning for devices..."); }
    static QString no_devices_detected() { return tr("No devices detected"); }
    static QString port_entry(const QString& device, const QString& description) {
        return tr("%1 - %2").arg(device, description);
    }
    static QString found_devices(qsizetype count) { return tr("Found %1 device(s)").arg(count); }
    static QString reading_device() { return tr("Reading device info..."); }
    static QString device_status(const QString& chip, const QString& mac, qint64 megabytes) {
        return tr("%1 | MAC: %2 | Flash: %3MB").arg(chip, mac).arg(megabytes);
    }
    static QString ready_to_backup() { return tr("Ready to backup"); }
    static QString read_failed_status() { return tr("Failed to read device info"); }
    static QString device_communication_error() { return tr("Device communication error"); }

    // Shared refusals
    static QString backup_in_progress_title() { return tr("Backup in Progress"); }
    static QString restore_in_progress_title() { return tr("Restore in Progress"); }
    static QString reading_device_title() { return tr("Reading Device"); }
    static QString wait_for_read() { return tr("Please wait until the device has been read."); }
    static QString no_device_title() { return tr("No Device"); }
    static QString select_device_first() { return tr("Please select a device first."); }

    // Backup controls
    static QString select_backup_location() { return tr("Select Backup Location"); }
    static QString backup_already_running() { return tr("A backup operation is already running."); }
    static QString no_backup_during_restore() {
        return tr("Cannot back up while a restore is running.");
    }
    static QString confirm_backup_title() { return tr("Confirm Backup"); }
    static QString confirm_backup();
    static QString backup_complete_title() { return tr("Backup Complete"); }
    static QString backup_complete(const QString& file, const QString& size, const QString& md5,
                                   const QString& folder);
    static QString backup_complete_progress() { return tr("Backup complete!"); }
    static QString backup_failed_title() { return tr("Backup Failed"); }
    static QString backup_failed(const QString& error) {
        return tr("Backup operation failed:\n\n%1").arg(error);
    }
    static QString backup_failed_progress() { return tr("Backup failed"); }
    static QString backup_stopped_title() { return tr("Backup Stopped"); }
    static QString backup_stopped_progress() { return tr("Backup stopped"); }
    static QString stopping_backup() { return tr("Stopping the backup..."); }
    static QString stopped_nothing_left() {
        return tr("The backup was stopped before it finished.\n\nNothing was written to disk.");
    }
    static QString stopped_left_on_disk(const QString& listing);
    static QString stopped_nothing_left_line() {
        return tr("Backup stopped by the user; nothing was written to disk.");
    }
    static QString stopped_left_on_disk_line(const QString& listing) {
        return tr("Backup stopped by the user; left on disk (incomplete, cannot be restored): %1")
            .arg(listing);
    }
    static QString folder_holding(const QString& folder, const QString& content) {
        return tr("%1 holding %2").arg(folder, content);
    }
    static QString file_with_size(const QString& name, const QString& size) {
        return tr("%1 (%2)").arg(name, size);
    }
    static QString empty_folder() { return tr("empty"); }
    static QString error_title() { return tr("Error"); }
    static QString backup_folder_missing() { return tr("Backup directory does not exist."); }
    static QString backup_close_question();

    // Restore controls
    static QString select_backup_file() { return tr("Select Backup File"); }
    static QString firmware_filter() { return tr("Firmware Binary"); }
    static QString all_files_filter() { return tr("All Files"); }
    static QString restore_already_running() {
        return tr("A restore operation is already running.");
    }
    static QString no_restore_during_backup() {
        return tr("Cannot restore while backup is running.");
    }
    static QString no_file_title() { return tr("No File"); }
    static QString select_file_first() { return tr("Please select a backup file first."); }
    static QString file_not_found_title() { return tr("File Not Found"); }
    static QString file_not_found() { return tr("The selected backup file does not exist."); }
    static QString mac_mismatch_title() { return tr("MAC Address Mismatch"); }
    static QString mac_mismatch(const QString& device_mac, const QString& backup_mac);
    static QString unknown_mac() { return tr("Unknown"); }
    static QString restore_refused_title() { return tr("Restore Refused"); }
    static QString restore_refused(const QString& reason);
    static QString restore_refused_line(const QString& reason) {
        return tr("Restore refused: %1").arg(reason);
    }
    static QString confirm_restore_title() { return tr("⚠️ CONFIRM RESTORE"); }
    static QString confirm_restore(const QString& device_mac, const QString& backup_mac,
                                   const QString& file_name);
    static QString last_chance_title() { return tr("⚠️ LAST CHANCE"); }
    static QString last_chance();
    static QString restore_complete_title() { return tr("Restore Complete"); }
    static QString restore_complete();
    static QString restore_complete_progress() { return tr("Restore complete!"); }
    static QString restore_failed_title() { return tr("Restore Failed"); }
    static QString restore_failed();
    static QString restore_failed_progress() { return tr("Restore failed"); }
    // Closing during a restore, answered "Yes": the restore stops at its next safe point, then
    // the window says what the device holds and closes.
    static QString restore_stopped_title() { return tr("Restore Stopped"); }
    static QString restore_stopped_progress() { return tr("Restore stopped"); }
    static QString stopping_restore_before_changes() {
        return tr("Stopping the restore before it changes the device's flash...");
    }
    static QString stopping_restore_after_region() {
        return tr("Stopping the restore once the 64 KiB region being written is finished...");
    }
    static QString restore_finishing_check() {
        return tr("The restore has written the flash and is checking it; the window closes once "
                  "it has finished...");
    }
    static QString restore_close_question();

    // A termination signal (SIGTERM, SIGHUP): standard error only, never a box. `signal` is the
    // signal's name.
    static QString signal_while_idle(const QString& signal) {
        return tr("%1 received: no backup or restore is running; the window closes.").arg(signal);
    }
    static QString signal_during_backup(const QString& signal) {
        return tr("%1 received: the backup stops before its next chunk, then the window closes.")
            .arg(signal);
    }
    static QString signal_before_restore_writes(const QString& signal) {
        return tr("%1 received: the restore stops before it changes the device's flash, then the "
                  "window closes.")
            .arg(signal);
    }
    static QString signal_during_restore_writes(const QString& signal) {
        return tr("%1 received: the restore finishes the 64 KiB region it is writing and stops, "
                  "then the window closes.")
            .arg(signal);
    }
    static QString signal_while_restore_verifies(const QString& signal) {
        return tr("%1 received: the restore has written the flash and ends once it has checked "
                  "it, then the window closes.")
            .arg(signal);
    }
    static QString backup_complete_line(const QString& image, const QString& size,
                                        const QString& md5) {
        return tr("Backup complete: %1 (%2, MD5 %3).").arg(image, size, md5);
    }
    static QString restore_complete_line(const QString& file, const QString& port) {
        return tr("Restore complete: %1 written to %2; the device restarts into it.")
            .arg(file, port);
    }
    static QString restore_repair(const QString& port, const QString& file);

    // Help
    static QString help_title() { return tr("Help"); }
    static QString help(const QString& app_name, const QString& version);
};

} // namespace orvanta
