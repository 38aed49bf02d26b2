#include "core/utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <charconv>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

namespace orvanta {

QString error_text(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

namespace {

// Why the last operation on `file` failed. Qt's text can lose errno on a short write (a file
// size limit gives "Unknown error"), so the system's own text for `saved_errno` is used then.
QString file_error(const QFileDevice& file, int saved_errno) {
    const QString text = file.errorString();
    if (saved_errno != 0 && (file.error() == QFileDevice::NoError || text.isEmpty() ||
                             text == QLatin1String("Unknown error"))) {
        return QString::fromLocal8Bit(std::strerror(saved_errno));
    }
    return text;
}

} // namespace

void open_for_writing_or_throw(QFile& file, const QString& path, bool new_only) {
    errno = 0;
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered;
    if (new_only) {
        mode |= QIODevice::NewOnly;
    }
    if (!file.open(mode, PRIVATE_FILE)) {
        const int saved = errno;
        throw CoreError(QStringLiteral("Cannot write %1: %2").arg(path, file_error(file, saved)));
    }
}

void write_or_throw(QFile& file, const QString& path, const QByteArray& bytes) {
    errno = 0;
    if (file.write(bytes) != bytes.size()) {
        const int saved = errno;
        throw CoreError(
            QStringLiteral("Failed to write %1: %2").arg(path, file_error(file, saved)));
    }
}

QString calculate_md5(const QString& file_path, qint64 chunk_size) {
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw CoreError(QStringLiteral("Failed to calculate MD5: %1").arg(file.errorString()));
    }
    if (chunk_size <= 0) {
        chunk_size = 8192;
    }
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray chunk(chunk_size, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk_size);
        if (got < 0) {
            throw CoreError(QStringLiteral("Failed to calculate MD5: %1").arg(file.errorString()));
        }
        if (got == 0) {
            break;
        }
        hash.addData(QByteArrayView(chunk.constData(), got));
    }
    return QString::fromLatin1(hash.result().toHex());
}

QString format_fixed(double value, int decimals) {
    // Qt's own 'f' formatting rounds a tie away from zero; std::to_chars rounds the exact value
    // and ignores the C locale that QCoreApplication sets from the environment.
    char buffer[400];
    const auto [end, error] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    if (error != std::errc()) {
        return QString::number(value, 'f', decimals);
    }
    return QString::fromLatin1(buffer, static_cast<qsizetype>(end - buffer));
}

std::optional<qint64> leading_bytes(const QString& value) {
    const QString text = value.trimmed();
    qsizetype digits = 0;
    while (digits < text.size() && text[digits].isDigit() && text[digits].unicode() < 0x80)
        ++digits;
    bool ok = false;
    const qint64 bytes = text.left(digits).toLongLong(&ok);
    return digits > 0 && ok ? std::optional<qint64>(bytes) : std::nullopt;
}

QString format_size(qint64 size_bytes) {
    if (size_bytes < 1024) {
        return QStringLiteral("%1 B").arg(size_bytes);
    }
    const double size = static_cast<double>(size_bytes);
    if (size_bytes < 1048576) {
        return format_fixed(size / 1024.0, 1) + QStringLiteral(" KB");
    }
    if (size_bytes < 1073741824) {
        return format_fixed(size / 1048576.0, 1) + QStringLiteral(" MB");
    }
    return format_fixed(size / 1073741824.0, 1) + QStringLiteral(" GB");
}

QString get_timestamp(const std::optional<QString>& format_str) {
    const QString format = format_str.value_or(QStringLiteral("%Y%m%d_%H%M%S"));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef Q_OS_WIN
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif

    // Directive by directive through strftime, so that "%Z"/"%z" can stay empty: the time has no
    // zone attached. A lone "%" at the end is kept as it is.
    QString out;
    for (qsizetype i = 0; i < format.size(); ++i) {
        const QChar c = format.at(i);
        if (c != QLatin1Char('%') || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        const QChar directive = format.at(++i);
        if (directive == QLatin1Char('Z') || directive == QLatin1Char('z')) {
            continue;
        }
        if (directive == QLatin1Char('%')) {
            out += QLatin1Char('%');
            continue;
        }
        const QByteArray conversion = QByteArray("%") + QString(directive).toUtf8();
        char buffer[128];
        const std::size_t n = std::strftime(buffer, sizeof buffer, conversion.constData(), &local);
        out += QString::fromLocal8Bit(buffer, static_cast<qsizetype>(n));
    }
    return out;
}

QString get_readable_timestamp() {
    return get_timestamp(QStringLiteral("%Y-%m-%d %H:%M:%S %Z"));
}

void ensure_directory(const QString& path, std::optional<QFileDevice::Permissions> permissions) {
    const QFileInfo info(path);
    if (info.isDir()) {
        return;
    }
    if (path.isEmpty()) {
        throw CoreError(QStringLiteral("Cannot create a folder with an empty name"));
    }
    if (info.exists()) {
        throw CoreError(
            QStringLiteral("Cannot create folder %1: a file with that name is in the way")
                .arg(path));
    }
    const QString absolute = QDir::cleanPath(info.absoluteFilePath());
    std::error_code error;
    std::filesystem::create_directories(
        std::filesystem::path(QFile::encodeName(QFileInfo(absolute).path()).toStdString()), error);
    QString cause;
    if (error) {
        cause = QString::fromLocal8Bit(error.message().c_str());
    } else {
        // The folder is made with its permissions: it is never readable by others, not even for
        // a moment.
        errno = 0;
        const bool made =
            permissions ? QDir().mkdir(absolute, *permissions) : QDir().mkdir(absolute);
        const int saved = errno;
        // Made here, or by someone else meanwhile: either way the folder is there.
        if (made || QFileInfo(absolute).isDir()) {
            return;
        }
        cause = saved != 0 ? QString::fromLocal8Bit(std::strerror(saved))
                           : QStringLiteral("the folder could not be created");
    }
    throw CoreError(QStringLiteral("Cannot create folder %1: %2").arg(path, cause));
}

QString sanitize_mac_address(const QString& mac) {
    QString out = mac;
    out.replace(QLatin1Char(':'), QLatin1Char('_'));
    out.replace(QLatin1Char('-'), QLatin1Char('_'));
    return out;
}

QString mac_key(const QString& mac) {
    QString out = mac.trimmed();
    out.remove(QLatin1Char(':'));
    return out.toUpper();
}

namespace {
std::atomic<bool> console_to_standard_error{false};

std::mutex& console_sink_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<const ConsoleSink>& console_sink() {
    static std::shared_ptr<const ConsoleSink> sink;
    return sink;
}
} // namespace

void set_console_sink(ConsoleSink sink) {
    std::shared_ptr<const ConsoleSink> next;
    if (sink) {
        next = std::make_shared<const ConsoleSink>(std::move(sink));
    }
    const std::lock_guard lock(console_sink_mutex());
    console_sink() = std::move(next);
}

void set_console_to_standard_error(bool to_standard_error) {
    console_to_standard_error.store(to_standard_error);
}

void console_line(const QString& line) {
    static std::mutex mutex;
    // One diagnostic, one line: an error text that spans lines is joined.
    QString text = line;
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    std::shared_ptr<const ConsoleSink> sink;
    {
        const std::lock_guard lock(console_sink_mutex());
        sink = console_sink();
    }
    if (sink) {
        (*sink)(text);
        return;
    }
    const QByteArray bytes = text.toUtf8() + '\n';
    std::FILE* const stream = console_to_standard_error.load() ? stderr : stdout;
    std::lock_guard lock(mutex);
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace orvanta
