// Multi-byte numbers read from DICOM streams and pixel data, shared by the
// parser and the pixel decoders.
#ifndef QUARNEL_BYTES_H
#define QUARNEL_BYTES_H

#include <cstdint>

// The unsigned number in the `n` bytes (at most 8) at `p`, in the given byte
// order. Read byte by byte, so `p` needs no alignment.
inline uint64_t read_unsigned(const uint8_t* p, unsigned n, bool little_endian) {
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    v = (v << 8) | p[little_endian ? n - 1 - i : i];
  }
  return v;
}

#endif
