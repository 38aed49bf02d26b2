#pragma once
// Captures what the process writes to standard output (or standard error) between construction
// and lines()/text() (POSIX file descriptors, so C stdio and Qt writes are both caught). Keep
// captures short: test failure messages printed meanwhile would be captured too.

#include <QString>
#include <QStringList>

namespace orvanta::testing {

class OutputCapture {
public:
    explicit OutputCapture(int fd);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Stops capturing (idempotent) and returns the captured lines, without line ends.
    QStringList lines();
    // Stops capturing (idempotent) and returns everything captured.
    QString text();

private:
    void _stop();

    int fd_;
    int saved_fd_ = -1;
    int file_fd_ = -1;
    QString text_;
};

class StdoutCapture : public OutputCapture {
public:
    StdoutCapture();
};

class StderrCapture : public OutputCapture {
public:
    StderrCapture();
};

} // namespace orvanta::testing
