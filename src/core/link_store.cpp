#include "core/link_store.h"

#include "core/support_log.h"
#include "core/utils.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringList>

#include <map>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace orvanta {

namespace {

constexpr qint64 MOST_BYTES = 256 * 1024; // a file this large is not ours to read

// One remembered rate: "921600", "921600@240AC4123456" (the chip it was proved or failed with),
// and for a failed one "#<connections since>" and ":lost" where the chip was lost there.
const QRegularExpression& entry_form() {
    static const QRegularExpression form(
        QStringLiteral("^(\\d{1,9})(?:@([0-9A-F]{12}))?(?:#(\\d{1,6}))?(:lost)?$"));
    return form;
}

struct Entry {
    int rate = 0;
    QString chip;
    int connections = 0;
    bool lost = false;
};

// The entries of one field; nothing when any of them is not in the form above.
std::optional<std::vector<Entry>> parse_entries(const QString& text) {
    std::vector<Entry> entries;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const auto m = entry_form().match(part.trimmed());
        if (!m.hasMatch())
            return std::nullopt;
        Entry e;
        e.rate = m.captured(1).toInt();
        e.chip = m.captured(2);
        e.connections = m.captured(3).toInt();
        e.lost = !m.captured(4).isEmpty();
        if (e.rate <= 0)
            return std::nullopt;
        entries.push_back(e);
    }
    return entries;
}

QString proved_field(const BridgeRates& rates) {
    QStringList parts;
    for (const int rate : rates.proved) {
        QString part = QString::number(rate);
        if (const auto it = rates.proved_by.find(rate); it != rates.proved_by.end())
            part += QLatin1Char('@') + it->second;
        parts.append(part);
    }
    return parts.join(QLatin1Char(','));
}

QString failed_field(const BridgeRates& rates) {
    QStringList parts;
    for (const int rate : rates.failed) {
        QString part = QString::number(rate);
        const auto it = rates.failures.find(rate);
        if (it != rates.failures.end()) {
            if (!it->second.chip.isEmpty())
                part += QLatin1Char('@') + it->second.chip;
            if (it->second.connections > 0)
                part += QLatin1Char('#') + QString::number(it->second.connections);
            if (it->second.lost)
                part += QStringLiteral(":lost");
        }
        parts.append(part);
    }
    return parts.join(QLatin1Char(','));
}

// What a file holds: the bridges, or nothing when it is not in this store's form.
std::optional<std::map<QString, BridgeRates>> parse(const QByteArray& bytes) {
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString text = decode(bytes);
    if (decode.hasError())
        return std::nullopt;
    std::map<QString, BridgeRates> out;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() != 3 || fields[0].isEmpty())
            return std::nullopt;
        const auto proved = parse_entries(fields[1]);
        const auto failed = parse_entries(fields[2]);
        if (!proved || !failed)
            return std::nullopt;
        BridgeRates rates;
        for (const Entry& e : *proved)
            rates.held(e.rate, e.chip);
        for (const Entry& e : *failed) {
            if (rates.has_proved(e.rate))
                continue;
            rates.did_not_hold(e.rate, e.chip, e.lost);
            rates.failures[e.rate].connections = e.connections;
        }
        out[fields[0]] = rates;
    }
    return out;
}

QByteArray format(const std::map<QString, BridgeRates>& all) {
    QByteArray text;
    for (const auto& [name, value] : all) {
        // A key never holds a tab or a line break: they would break the line format.
        QString safe = name;
        safe.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), ' ');
        text += (safe + QLatin1Char('\t') + proved_field(value) + QLatin1Char('\t') +
                 failed_field(value) + QLatin1Char('\n'))
                    .toUtf8();
    }
    return text;
}

// Whether this user owns the file (a file another user could write is not trusted).
bool owned_by_us(const QFileInfo& info) {
#if defined(Q_OS_UNIX)
    return info.ownerId() == ::getuid();
#else
    Q_UNUSED(info);
    return true;
#endif
}

} // namespace

std::map<QString, BridgeRates> LinkStore::_read() const {
    const QFileInfo info(path_);
    if (!info.exists())
        return {};
    if (!owned_by_us(info)) {
        qWarning().noquote() << QStringLiteral("%1 belongs to another user and is not read; "
                                               "the line rates are learnt again")
                                    .arg(path_);
        return {};
    }
    QFile file(path_);
    std::optional<std::map<QString, BridgeRates>> all;
    if (file.open(QIODevice::ReadOnly) && file.size() <= MOST_BYTES)
        all = parse(file.readAll());
    file.close();
    if (all)
        return *all;
    // Not a file this store wrote (or one it cannot read): it is set aside, never a failure.
    const QString aside = path_ + QStringLiteral(".unreadable");
    QFile::remove(aside);
    const bool moved = QFile::rename(path_, aside);
    qWarning().noquote() << (moved ? QStringLiteral("%1 could not be read and was set aside as "
                                                    "%2; the line rates are learnt again")
                                         .arg(path_, aside)
                                   : QStringLiteral("%1 could not be read; the line rates are "
                                                    "learnt again")
                                         .arg(path_));
    return {};
}

BridgeRates LinkStore::recall(const QString& key) {
    std::lock_guard lock(mutex_);
    const auto all = _read();
    const auto it = all.find(key);
    return it == all.end() ? BridgeRates{} : it->second;
}

void LinkStore::remember(const QString& key, const BridgeRates& rates) noexcept {
    try {
        std::lock_guard lock(mutex_);
        const QString folder = QFileInfo(path_).absolutePath();
        ensure_directory(folder, PRIVATE_FOLDER);
        // A folder an earlier version made with the default modes is made private.
        if (owned_by_us(QFileInfo(folder)) && QFile::permissions(folder) != PRIVATE_FOLDER)
            QFile::setPermissions(folder, PRIVATE_FOLDER);
        // Another process (the window and the CLI at once) may be changing the file: the
        // change is made under its lock, and a run that cannot have it in time goes on without
        // remembering.
        QLockFile file_lock(path_ + QStringLiteral(".lock"));
        file_lock.setStaleLockTime(STALE_LOCK);
        if (!file_lock.tryLock(int(LOCK_WAIT.count()))) {
            qInfo().noquote() << QStringLiteral("%1 is being changed by another run; the line "
                                                "rates of this one are not remembered")
                                     .arg(path_);
            return;
        }
        auto all = _read();
        if (rates.empty())
            all.erase(key);
        else
            all[key] = rates;
        // Written beside and renamed into place: a reader sees the old file or the new one.
        QSaveFile file(path_);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.setPermissions(PRIVATE_FILE);
        file.write(format(all));
        if (file.commit())
            QFile::setPermissions(path_, PRIVATE_FILE);
    } catch (...) {
    }
}

QString LinkStore::default_path() {
    return QFileInfo(SupportLog::default_path()).absolutePath() + QStringLiteral("/links.txt");
}

void LinkStore::install_default() {
    set_default_link_memory(std::make_shared<LinkStore>(default_path()));
}

} // namespace orvanta
