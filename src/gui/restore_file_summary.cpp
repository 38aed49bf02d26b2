#include "gui/restore_file_summary.h"

#include "core/atomic_value.h"

namespace orvanta {

QString RestoreFileSummary::text(const SetContents& contents) {
    QStringList lines;
    if (contents.chip || contents.time) {
        QStringList facts;
        if (contents.chip) {
            facts << *contents.chip;
        }
        if (contents.time) {
            facts << *contents.time;
        }
        lines << tr("Backup of %1").arg(facts.join(QStringLiteral(", ")));
    }
    for (const QString& note : contents.notes) {
        lines << tr("Device note: %1").arg(note);
    }
    if (!contents.image_read) {
        lines << tr("The file cannot be read: %1").arg(contents.problem);
        return lines.join(QLatin1Char('\n'));
    }
    if (contents.blank) {
        lines << tr("The image is blank: it holds no firmware");
        return lines.join(QLatin1Char('\n'));
    }
    const QString firmware =
        contents.firmware
            ? tr("Firmware %1 %2").arg(contents.firmware->project_name, contents.firmware->version)
            : tr("No valid firmware");
    const QString configuration = contents.configuration.partitions == 0
                                      ? tr("configuration: no NVS partition")
                                      : tr("configuration: %1")
                                            .arg(nvs_counts_text(contents.configuration.namespaces,
                                                                 contents.configuration.keys));
    lines << firmware + QString::fromUtf8(" \u00b7 ") + configuration;
    return lines.join(QLatin1Char('\n'));
}

RestoreFileSummary::RestoreFileSummary() : _readers(std::make_unique<WorkerPool>()) {}

void RestoreFileSummary::choose(const QString& file, const UiPoster& poster,
                                std::function<void(const QString&)> show) {
    const quint64 ticket = ++*_chosen;
    show(reading());
    // The reader gets its own copy of the name: the one given shares its text with a widget,
    // which the window may destroy while the reader is still ending.
    _readers->start(
        [file = unshared(file), poster, show = std::move(show), chosen = _chosen, ticket] {
            const QString summary = text(read_set_contents(file));
            poster.post([show, chosen, ticket, summary] {
                if (chosen->load() == ticket) {
                    show(summary);
                }
            });
        });
}

void RestoreFileSummary::clear(const std::function<void(const QString&)>& show) {
    ++*_chosen;
    show(QString());
}

} // namespace orvanta
