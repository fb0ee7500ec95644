#pragma once

#include <QByteArrayView>

// The frames' Base64: every datagram a copy sends or reads goes through it, so it is written
// here, block-wise where the processor allows, rather than taken from a general library.

// Standard Base64 (the "+/" alphabet, "=" padding, no line breaks) written into `out`, which has
// room for (bytes.size() + 2) / 3 * 4 characters; the count written.
qsizetype encodeBase64(QByteArrayView bytes, char *out);

// Strict padded Base64 that skips foreign bytes (end marks, blanks, line ends) into `out`, which
// has room for text.size() / 4 * 3 bytes; the count written, or -1 on a stray '=' or a character
// count that is not a whole number of quads.
qsizetype decodeBase64(QByteArrayView text, char *out);
