/*
 * Holds one queued read and does its arithmetic for the socket's read engine. Bytes land at
 * startOffset + bytesDone, in the caller's buffer or in one the packet owns. Each read is sized
 * from a hint the engine passes in and capped by readLength or maxLength. The terminator is
 * searched across the seam between bytes already in the packet and bytes that are new or read
 * ahead. The buffer grows just before each read, and a caller's buffer is cut back by trimUnfilled
 * or when the read completes.
 */
#include "transport/TcpReadPacket.h"

#include "transport/TcpSocketPreBuffer.h"

#include <algorithm>
#include <cstring>

// An owned buffer is sized to readLength up front (empty for the other kinds) and always starts at
// offset 0. originalBufferLength keeps a caller's buffer from ever being cut below its own size.
TcpReadPacket::TcpReadPacket(QByteArray *callerBuffer, uint64_t startOffset, uint64_t maxLength,
                             double timeout, uint64_t readLength, QByteArray terminator, long tag)
    : startOffset(callerBuffer ? startOffset : 0), maxLength(maxLength), timeout(timeout),
      readLength(readLength), term(std::move(terminator)), bufferOwner(callerBuffer == nullptr),
      originalBufferLength(callerBuffer ? uint64_t(callerBuffer->size()) : 0), tag(tag),
      buffer_(callerBuffer ? callerBuffer : &owned_) {
    // Left unfilled: every byte a read hands over is written by the read first.
    if (!callerBuffer) owned_ = QByteArray(qsizetype(readLength), Qt::Uninitialized);
}

// Zero, never a wrapped value, when the buffer is shorter than the part already used.
uint64_t TcpReadPacket::freeSpace() const {
    const uint64_t used = startOffset + bytesDone;
    const uint64_t size = uint64_t(buffer_->size());
    return size > used ? size - used : 0;
}

void TcpReadPacket::ensureCapacityForAdditionalDataOfLength(uint64_t n) {
    const uint64_t space = freeSpace();
    // Grown without filling: the bytes are read into it next, and what is not filled is cut
    // off again when the read ends (see trimUnfilled).
    if (space < n) buffer_->resize(buffer_->size() + qsizetype(n - space));
}

void TcpReadPacket::trimUnfilled() {
    if (bufferOwner) return;
    const uint64_t end = std::max(startOffset + bytesDone, originalBufferLength);
    if (uint64_t(buffer_->size()) > end) buffer_->resize(qsizetype(end));
}

// Example: readLength 100 with 60 done and a hint of 4096 gives 40. A read-available read with
// maxLength gives 0 once it reaches that bound.
uint64_t TcpReadPacket::readLengthForNonTermWithHint(uint64_t hint) const {
    if (readLength > 0) return std::min(hint, readLength - bytesDone);
    if (maxLength > 0) return std::min(hint, maxLength > bytesDone ? maxLength - bytesDone : 0);
    return hint;
}

uint64_t TcpReadPacket::readLengthForTermWithHint(uint64_t hint, bool *shouldPreBuffer) const {
    uint64_t result = hint;
    if (maxLength > 0) result = std::min(result, maxLength > bytesDone ? maxLength - bytesDone : 0);
    // Set when the packet has too little room. The bytes then go to the pre-buffer, and only those
    // up to the terminator are copied over.
    if (shouldPreBuffer) *shouldPreBuffer = freeSpace() < result;
    return result;
}

uint64_t TcpReadPacket::readLengthForTermWithPreBuffer(const TcpSocketPreBuffer &preBuffer,
                                                       bool *found) const {
    *found = false;
    const uint64_t p = preBuffer.availableBytes();
    const uint64_t t = uint64_t(term.size());
    if (bytesDone + p < t) return p;
    uint64_t m = p;
    if (maxLength > 0) m = std::min(m, maxLength > bytesDone ? maxLength - bytesDone : 0);
    // At most t-1 bytes of the packet can start a match, since a whole terminator inside it would
    // already have ended the read. Example: terminator "\r\n" (t 2), the packet ending in '\r',
    // the pre-buffer holding "\nab": k 1, m 3, three positions; the match at 0 takes 0+2-1 = 1
    // byte.
    const uint64_t k = std::min<uint64_t>(bytesDone, t - 1);
    if (k + m < t) return m;
    // The window runs over the packet's last k bytes followed by the first m pre-buffered ones.
    const char *tail = buffer_->constData() + startOffset + bytesDone - k;
    const char *pre = preBuffer.readBuffer();
    const uint64_t positions = k + m - t + 1;
    for (uint64_t i = 0; i < positions; ++i) {
        bool match = true;
        for (uint64_t j = 0; j < t && match; ++j) {
            const uint64_t at = i + j;
            const char c = at < k ? tail[at] : pre[at - k];
            match = c == term[qsizetype(j)];
        }
        if (match) {
            *found = true;
            return i + t - k;
        }
    }
    return m;
}

int64_t TcpReadPacket::searchForTermAfterPreBuffering(uint64_t n) const {
    const uint64_t t = uint64_t(term.size());
    const uint64_t total = bytesDone + n;
    if (total < t) return -1;
    const char *base = buffer_->constData() + startOffset;
    // Starts t-1 bytes before the new ones, so a terminator split across two reads is found.
    // Example: t 2, bytesDone 3, n 5: the search starts at 2, and a match at 4 leaves 8-6 = 2
    // bytes past it.
    uint64_t pos = bytesDone + 1 > t ? bytesDone + 1 - t : 0;
    for (; pos + t <= total; ++pos) {
        if (std::memcmp(base + pos, term.constData(), t) == 0) return int64_t(total - (pos + t));
    }
    return -1;
}
