#include "stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace orvanta::testing {

namespace {
void flush(int fd) {
    std::fflush(fd == STDERR_FILENO ? stderr : stdout);
}
} // namespace

OutputCapture::OutputCapture(int fd) : fd_(fd) {
    char name[] = "/tmp/orvanta-output-XXXXXX";
    file_fd_ = mkstemp(name);
    if (file_fd_ < 0) {
        throw std::runtime_error("cannot create a capture file");
    }
    unlink(name);
    flush(fd_);
    saved_fd_ = dup(fd_);
    dup2(file_fd_, fd_);
}

OutputCapture::~OutputCapture() {
    _stop();
}

void OutputCapture::_stop() {
    if (saved_fd_ < 0) {
        return;
    }
    flush(fd_);
    dup2(saved_fd_, fd_);
    ::close(saved_fd_);
    saved_fd_ = -1;

    QByteArray bytes;
    lseek(file_fd_, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(file_fd_, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, got);
    }
    ::close(file_fd_);
    file_fd_ = -1;
    text_ = QString::fromUtf8(bytes);
}

QString OutputCapture::text() {
    _stop();
    return text_;
}

QStringList OutputCapture::lines() {
    _stop();
    QStringList lines = text_.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

StdoutCapture::StdoutCapture() : OutputCapture(STDOUT_FILENO) {}

StderrCapture::StderrCapture() : OutputCapture(STDERR_FILENO) {}

} // namespace orvanta::testing
