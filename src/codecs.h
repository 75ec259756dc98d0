// What the drivers of the codec libraries share (JPEG-LS, JPEG 2000, JPEG
// XL): the check of a codestream's header against the data set, made before
// anything is allocated from either, and the coding of the decoded samples.
#ifndef QUARNEL_CODECS_H
#define QUARNEL_CODECS_H

#include <cstdint>
#include <string>

#include "pixels.h"

namespace quarnel {

// The codec libraries write multi-byte samples in the machine's order.
constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// What a codestream's header says about the image it holds.
struct CodestreamShape {
  uint64_t rows;
  uint64_t columns;
  int samples;
  int bits;  // precision of the coded samples
};

// Stops unless the frame's codestream holds an image of the data set's
// rows, columns and samples, with a precision of 1 to `max_bits` bits that
// is the same in every frame (`first_bits`, 0 for the first frame).
void check_codestream_shape(const char* codec, double frame_number,
                            const CodestreamShape& shape, const PixelDims& dims,
                            int max_bits, int first_bits);

// Decoded samples of `bytes` bytes and `bits` bits: the codestream's
// precision decides how many low bits are the value, and Pixel Representation
// whether it is two's complement, whatever the codestream says (encoders
// disagree about signedness; PS3.5 §8.2 lets the data set decide).
SampleCoding decoded_sample_coding(unsigned bytes, int bits, int pixel_representation);

// The error for a syntax whose library this build lacks.
[[noreturn]] void stop_codec_missing(const char* codec, const char* debian_package);

}  // namespace quarnel

#endif
