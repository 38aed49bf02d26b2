#include "raw_port.h"

#include <QDeadlineTimer>
#include <QStringList>

namespace rawwire {

QByteArray hex(const QString& text) {
    QByteArray out;
    for (const QString& t : text.split(' ', Qt::SkipEmptyParts)) {
        out.append(t == "??" ? char(0) : char(t.toUInt(nullptr, 16)));
    }
    return out;
}

bool matches(const QByteArray& wire, const QString& pattern) {
    const QStringList tokens = pattern.split(' ', Qt::SkipEmptyParts);
    if (tokens.size() != wire.size()) {
        return false;
    }
    for (int i = 0; i < wire.size(); ++i) {
        if (tokens[i] != "??" && std::uint8_t(wire[i]) != tokens[i].toUInt(nullptr, 16)) {
            return false;
        }
    }
    return true;
}

QByteArray slip(const QByteArray& payload) {
    QByteArray out(1, char(0xC0));
    for (char c : payload) {
        if (std::uint8_t(c) == 0xC0) {
            out.append(char(0xDB)).append(char(0xDC));
        } else if (std::uint8_t(c) == 0xDB) {
            out.append(char(0xDB)).append(char(0xDD));
        } else {
            out.append(c);
        }
    }
    out.append(char(0xC0));
    return out;
}

std::vector<QByteArray> unslip(const QByteArray& wire) {
    std::vector<QByteArray> frames;
    QByteArray cur;
    bool in = false;
    for (int i = 0; i < wire.size(); ++i) {
        const std::uint8_t c = std::uint8_t(wire[i]);
        if (c == 0xC0) {
            if (in && !cur.isEmpty()) {
                frames.push_back(cur);
            }
            cur.clear();
            in = true;
        } else if (in && c == 0xDB && i + 1 < wire.size()) {
            const std::uint8_t n = std::uint8_t(wire[++i]);
            cur.append(n == 0xDC ? char(0xC0) : n == 0xDD ? char(0xDB) : char(n));
        } else if (in) {
            cur.append(char(c));
        }
    }
    return frames;
}

QByteArray le32(std::uint32_t v) {
    QByteArray b;
    for (int i = 0; i < 4; ++i) {
        b.append(char((v >> (8 * i)) & 0xFF));
    }
    return b;
}

std::uint32_t le32_at(const QByteArray& b, int at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | std::uint8_t(b.at(at + i));
    }
    return v;
}

QByteArray request(std::uint8_t op, const QByteArray& data, std::uint32_t checksum) {
    QByteArray r;
    r.append(char(0)).append(char(op));
    r.append(char(data.size() & 0xFF)).append(char(data.size() >> 8));
    r.append(le32(checksum)).append(data);
    return r;
}

std::uint8_t checksum(const QByteArray& data) {
    std::uint8_t s = 0xEF;
    for (char c : data) {
        s ^= std::uint8_t(c);
    }
    return s;
}

QByteArray data_request(std::uint8_t op, const QByteArray& block, std::uint32_t seq) {
    const QByteArray d = le32(std::uint32_t(block.size())) + le32(seq) + le32(0) + le32(0) + block;
    return request(op, d, checksum(block));
}

QByteArray sync_request() {
    return request(0x08, hex("07 07 12 20") + QByteArray(32, char(0x55)));
}

bool RawPort::open(const QString& path, qint32 baud) {
    port_.setPortName(path);
    port_.setBaudRate(baud);
    if (!port_.open(QIODevice::ReadWrite)) {
        return false;
    }
    port_.clearError(); // modem-line calls fail on a pseudo-terminal
    return true;
}

void RawPort::close() {
    port_.close();
    pending_.clear();
}

bool RawPort::set_baud(qint32 baud) {
    return port_.setBaudRate(baud);
}

void RawPort::send(const QByteArray& wire) {
    port_.write(wire);
    port_.waitForBytesWritten(1000);
}

QByteArray RawPort::read(int count, std::chrono::milliseconds timeout,
                         std::chrono::milliseconds quiet) {
    QByteArray got = pending_;
    pending_.clear();
    QDeadlineTimer deadline(timeout);
    while (got.size() < count && !deadline.hasExpired()) {
        if (port_.bytesAvailable() == 0 && !port_.waitForReadyRead(int(deadline.remainingTime()))) {
            if (port_.error() != QSerialPort::NoError &&
                port_.error() != QSerialPort::TimeoutError) {
                break;
            }
            continue;
        }
        got.append(port_.readAll());
    }
    for (;;) {
        if (port_.bytesAvailable() == 0 && !port_.waitForReadyRead(int(quiet.count()))) {
            break;
        }
        got.append(port_.readAll());
    }
    return got;
}

QByteArray RawPort::drain(std::chrono::milliseconds quiet) {
    return read(0, 0ms, quiet);
}

std::vector<QByteArray> RawPort::frames(int count, std::chrono::milliseconds timeout) {
    std::vector<QByteArray> out;
    QDeadlineTimer deadline(timeout);
    for (;;) {
        // Decode whole frames from the front of what we have; keep the rest.
        int start = pending_.indexOf(char(0xC0));
        while (start >= 0 && int(out.size()) < count) {
            int end = pending_.indexOf(char(0xC0), start + 1);
            if (end < 0) {
                break;
            }
            if (end == start + 1) { // back-to-back ENDs
                start = end;
                continue;
            }
            const auto f = unslip(pending_.mid(start, end - start + 1));
            out.insert(out.end(), f.begin(), f.end());
            pending_.remove(0, end + 1);
            start = pending_.indexOf(char(0xC0));
        }
        if (int(out.size()) >= count || deadline.hasExpired()) {
            return out;
        }
        if (port_.bytesAvailable() == 0 && !port_.waitForReadyRead(int(deadline.remainingTime()))) {
            if (port_.error() != QSerialPort::NoError &&
                port_.error() != QSerialPort::TimeoutError) {
                return out;
            }
            continue;
        }
        pending_.append(port_.readAll());
    }
}

} // namespace rawwire
