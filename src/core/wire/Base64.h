#pragma once

#include <QByteArrayView>

// Standard Base64 (the "+/" alphabet, "=" padding, no line breaks) written into `out`, which has
// room for (bytes.size() + 2) / 3 * 4 characters; the count written. Every datagram a copy
// sends is framed in it, so it is written here rather than taken from a general library.
qsizetype encodeBase64(QByteArrayView bytes, char *out);
