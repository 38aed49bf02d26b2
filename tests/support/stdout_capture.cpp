#include "stdout_capture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace orvanta::testing {

StdoutCapture::StdoutCapture() {
    char name[] = "/tmp/orvanta-stdout-XXXXXX";
    file_fd_ = mkstemp(name);
    if (file_fd_ < 0) {
        throw std::runtime_error("cannot create a capture file");
    }
    unlink(name);
    std::fflush(stdout);
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(file_fd_, STDOUT_FILENO);
}

StdoutCapture::~StdoutCapture() {
    _stop();
}

void StdoutCapture::_stop() {
    if (saved_fd_ < 0) {
        return;
    }
    std::fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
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
    const QString text = QString::fromUtf8(bytes);
    lines_ = text.split(QLatin1Char('\n'));
    if (!lines_.isEmpty() && lines_.last().isEmpty()) {
        lines_.removeLast();
    }
}

QStringList StdoutCapture::lines() {
    _stop();
    return lines_;
}

} // namespace orvanta::testing
