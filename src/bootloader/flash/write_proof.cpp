#include "bootloader/flash/write_proof.h"

#include <QCryptographicHash>

#include <algorithm>

namespace orvanta {

bool WriteProof::shows(const QByteArray& target) const {
    std::vector<Digest> sorted = digests;
    std::sort(sorted.begin(), sorted.end(),
              [](const Digest& a, const Digest& b) { return a.offset < b.offset; });
    std::uint64_t covered = 0;
    for (const Digest& digest : sorted) {
        if (covered >= std::uint64_t(target.size()))
            break;
        if (digest.offset != covered || digest.length == 0)
            return false;
        QByteArray expected = target.mid(qsizetype(digest.offset), qsizetype(digest.length));
        expected.append(QByteArray(qsizetype(digest.length) - expected.size(), char(0xFF)));
        if (QCryptographicHash::hash(expected, QCryptographicHash::Md5) != digest.md5)
            return false;
        covered += digest.length;
    }
    return covered >= std::uint64_t(target.size());
}

} // namespace orvanta
