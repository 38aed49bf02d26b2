#include "bootloader/loader/loader_connection.h"
#include "bootloader/loader/trace.h"

namespace orvanta {

using namespace std::chrono_literals;

namespace {
// Frames that are not the awaited response (stray SYNC echoes, a late greeting) are skipped
// at most this many times per command.
constexpr int MAX_SKIPPED_FRAMES = 100;
// Some bridge/ROM combinations deliver a "not supported" reply several times.
constexpr auto UNSUPPORTED_DRAIN = 200ms;
constexpr qsizetype MAX_STRAY = 8 * 1024;
} // namespace

LoaderConnection::LoaderConnection(std::unique_ptr<SerialLink> link) : link_(std::move(link)) {}

void LoaderConnection::send_request(protocol::Op op, const QByteArray& body,
                                    std::uint32_t checksum) {
    trace::sent_request(op, body, checksum);
    link_->write(slip::encode(protocol::request(op, body, checksum)));
}

void LoaderConnection::send_frame(const QByteArray& payload) {
    trace::sent_frame(payload);
    link_->write(slip::encode(payload));
}

std::optional<QByteArray> LoaderConnection::read_frame(Clock::time_point deadline,
                                                       std::optional<qsizetype> longest) {
    for (;;) {
        if (decoder_.has_frame())
            return trace::received_frame(decoder_.take_frame());
        if (longest && decoder_.partial_size() > *longest)
            return trace::received_frame(decoder_.take_partial());
        chunk_.clear();
        if (!link_->read_some(chunk_, deadline))
            return std::nullopt;
        received_ += chunk_.size();
        decoder_.feed(chunk_);
        stray_.append(decoder_.take_stray());
        if (stray_.size() > MAX_STRAY)
            stray_.remove(0, stray_.size() - MAX_STRAY);
    }
}

std::optional<protocol::Response>
LoaderConnection::read_response(protocol::Op op, Clock::time_point deadline,
                                std::optional<qsizetype> longest) {
    for (int skipped = 0; skipped <= MAX_SKIPPED_FRAMES; ++skipped) {
        const auto frame = read_frame(deadline, longest);
        if (!frame)
            return std::nullopt;
        const auto response = protocol::parse_response(*frame);
        if (response && response->op == std::uint8_t(op))
            return response;
    }
    return std::nullopt;
}

protocol::Response LoaderConnection::command(protocol::Op op, const QByteArray& body,
                                             std::chrono::milliseconds timeout,
                                             std::uint32_t checksum,
                                             std::optional<qsizetype> longest) {
    discard_input();
    send_request(op, body, checksum);
    const auto response = read_response(op, Clock::now() + timeout, longest);
    if (!response)
        throw BootloaderError(ErrorKind::NoReply,
                              QStringLiteral("The chip on %1 did not answer %2 within %3 ms: check "
                                             "the cable and the board's power, then try again")
                                  .arg(link_->port_name(), protocol::op_name(op))
                                  .arg(timeout.count()),
                              op);
    const auto status = protocol::parse_status(*response, 0);
    if (status.rom_unsupported()) {
        const auto until = Clock::now() + UNSUPPORTED_DRAIN;
        while (read_frame(until)) {
        }
        discard_input();
    }
    return *response;
}

void LoaderConnection::discard_input() {
    // Everything waiting is read and dropped rather than flushed in the driver: a flush races
    // with bytes in flight, and what is read is counted and its text kept for diagnosis.
    if (link_->is_open()) {
        for (int rounds = 0; rounds < 64; ++rounds) {
            chunk_.clear();
            if (!link_->read_some(chunk_, Clock::now()))
                break;
            received_ += chunk_.size();
            decoder_.feed(chunk_);
        }
    }
    stray_.append(decoder_.take_stray());
    if (stray_.size() > MAX_STRAY)
        stray_.remove(0, stray_.size() - MAX_STRAY);
    decoder_.reset();
}

QByteArray LoaderConnection::take_stray() {
    stray_.append(decoder_.take_stray());
    QByteArray out;
    out.swap(stray_);
    return out;
}

qint64 LoaderConnection::take_received_count() {
    const qint64 n = received_;
    received_ = 0;
    return n;
}

std::chrono::milliseconds LoaderConnection::wire_time(qsizetype bytes) const {
    const int baud = std::max(1, link_->baud());
    return std::chrono::milliseconds(qint64(bytes) * 10 * 1000 / baud + 1);
}

} // namespace orvanta
