#pragma once
// The support log: the wire trace (logging category "orvanta.wire") of one operation, written to
// a file that the next operation replaces. While a SupportLog exists the category is on and its
// lines go to the file, each with the time of day; other messages pass on to the handler that was
// installed before. Any thread may create one; when two overlap, the newer one's file gets the
// lines. A file that cannot be written leaves the operation untouched.

#include <QString>

#include <memory>

class QFile;

namespace orvanta {

class SupportLog {
public:
    // Truncates (or creates, with its folders) the file at `path`.
    explicit SupportLog(const QString& path);
    ~SupportLog();
    SupportLog(const SupportLog&) = delete;
    SupportLog& operator=(const SupportLog&) = delete;

    // The window's log of its last operation: last-operation.log in the user's state directory
    // ($XDG_STATE_HOME or ~/.local/state, then orvanta-backup, on Linux and other Unix desktops;
    // the application's local data folder on Windows and macOS).
    static QString default_path();

private:
    int id_ = 0;
    // Owned here and closed by the thread that made it; the handler writes to it only while this
    // log is the newest.
    std::unique_ptr<QFile> file_;
};

} // namespace orvanta
