#pragma once
// Captures what the process writes to standard output between construction and lines() (POSIX
// file descriptors, so C stdio and Qt writes are both caught). Keep captures short: test failure
// messages printed meanwhile would be captured too.

#include <QString>
#include <QStringList>

namespace orvanta::testing {

class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Stops capturing (idempotent) and returns the captured lines, without line ends.
    QStringList lines();

private:
    void _stop();

    int saved_fd_ = -1;
    int file_fd_ = -1;
    QStringList lines_;
};

} // namespace orvanta::testing
