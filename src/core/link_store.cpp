#include "core/link_store.h"

#include "core/support_log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <map>

namespace orvanta {

namespace {

constexpr qint64 MOST_BYTES = 256 * 1024; // a file this large is not ours to read

std::vector<int> parse_rates(const QString& text) {
    std::vector<int> rates;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        bool ok = false;
        const int rate = part.trimmed().toInt(&ok);
        if (ok && rate > 0)
            rates.push_back(rate);
    }
    return rates;
}

QString join_rates(const std::vector<int>& rates) {
    QStringList parts;
    for (const int rate : rates)
        parts.append(QString::number(rate));
    return parts.join(QLatin1Char(','));
}

std::map<QString, BridgeRates> read_file(const QString& path) {
    std::map<QString, BridgeRates> out;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > MOST_BYTES)
        return out;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() != 3 || fields[0].isEmpty())
            continue;
        BridgeRates rates;
        for (const int rate : parse_rates(fields[1]))
            rates.held(rate);
        for (const int rate : parse_rates(fields[2]))
            if (!rates.has_proved(rate))
                rates.did_not_hold(rate);
        out[fields[0]] = rates;
    }
    return out;
}

} // namespace

BridgeRates LinkStore::recall(const QString& key) {
    std::lock_guard lock(mutex_);
    const auto all = read_file(path_);
    const auto it = all.find(key);
    return it == all.end() ? BridgeRates{} : it->second;
}

void LinkStore::remember(const QString& key, const BridgeRates& rates) noexcept {
    try {
        std::lock_guard lock(mutex_);
        auto all = read_file(path_);
        if (rates.empty())
            all.erase(key);
        else
            all[key] = rates;
        QDir().mkpath(QFileInfo(path_).absolutePath());
        QSaveFile file(path_);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
            return;
        QByteArray text;
        for (const auto& [name, value] : all) {
            // A key never holds a tab or a line break: they would break the line format.
            QString safe = name;
            safe.replace(QLatin1Char('\t'), QLatin1Char(' ')).replace(QLatin1Char('\n'), ' ');
            text += (safe + QLatin1Char('\t') + join_rates(value.proved) + QLatin1Char('\t') +
                     join_rates(value.failed) + QLatin1Char('\n'))
                        .toUtf8();
        }
        file.write(text);
        file.commit();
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
