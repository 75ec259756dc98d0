// Shared parts of the codec drivers, and the versions of the libraries this
// build was compiled with.

#include <Rcpp.h>

#include <cstdio>  // jpeglib.h uses FILE without including it
#include <string>

#include <jpeglib.h>
#include <zlib.h>

#ifdef QUARNEL_HAVE_CHARLS
#include <charls/charls.h>
#endif
#ifdef QUARNEL_HAVE_OPENJPEG
#include <openjpeg.h>
#endif
#ifdef QUARNEL_HAVE_JXL
#include <jxl/version.h>
#endif

#include "codecs.h"

namespace quarnel {

void check_codestream_shape(const char* codec, double frame_number,
                            const CodestreamShape& shape, const PixelDims& dims,
                            int max_bits, int first_bits) {
  if (shape.rows != static_cast<uint64_t>(dims.rows) ||
      shape.columns != static_cast<uint64_t>(dims.columns) ||
      shape.samples != dims.samples) {
    Rcpp::stop("%s frame %.0f is %llux%llux%d (rows x columns x samples) but the data "
               "set says %dx%dx%d",
               codec, frame_number, static_cast<unsigned long long>(shape.rows),
               static_cast<unsigned long long>(shape.columns), shape.samples, dims.rows,
               dims.columns, dims.samples);
  }
  if (shape.bits < 1 || shape.bits > max_bits) {
    Rcpp::stop("%s frame %.0f has %d-bit samples; %d to %d bits are supported", codec,
               frame_number, shape.bits, 1, max_bits);
  }
  if (first_bits != 0 && shape.bits != first_bits) {
    Rcpp::stop("%s frame %.0f has %d-bit samples but the first frame %d-bit ones", codec,
               frame_number, shape.bits, first_bits);
  }
}

SampleCoding decoded_sample_coding(unsigned bytes, int bits, int pixel_representation) {
  return SampleCoding{bytes, pixel_representation == 1, kHostLittleEndian, bits, true};
}

void stop_codec_missing(const char* codec, const char* debian_package) {
  Rcpp::stop("this build of quarnel has no %s decoder; install %s (Debian: %s) and "
             "reinstall quarnel",
             codec, codec, debian_package);
}

}  // namespace quarnel

namespace {

std::string dotted(int major, int minor, int patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace

// The versions of the libraries this build was compiled with; "" for an
// optional library it was built without.
// [[Rcpp::export(rng = false)]]
Rcpp::CharacterVector codec_library_versions() {
  std::string libjpeg = std::to_string(JPEG_LIB_VERSION / 10) + "." +
                        std::to_string(JPEG_LIB_VERSION % 10);
#ifdef LIBJPEG_TURBO_VERSION_NUMBER
  libjpeg = dotted(LIBJPEG_TURBO_VERSION_NUMBER / 1000000,
                   LIBJPEG_TURBO_VERSION_NUMBER / 1000 % 1000,
                   LIBJPEG_TURBO_VERSION_NUMBER % 1000) +
            " (libjpeg-turbo, API " + libjpeg + ")";
#endif
  std::string charls, openjpeg, jxl;
#ifdef QUARNEL_HAVE_CHARLS
  charls = dotted(CHARLS_VERSION_MAJOR, CHARLS_VERSION_MINOR, CHARLS_VERSION_PATCH);
#endif
#ifdef QUARNEL_HAVE_OPENJPEG
  openjpeg = dotted(OPJ_VERSION_MAJOR, OPJ_VERSION_MINOR, OPJ_VERSION_BUILD);
#endif
#ifdef QUARNEL_HAVE_JXL
  jxl = dotted(JPEGXL_MAJOR_VERSION, JPEGXL_MINOR_VERSION, JPEGXL_PATCH_VERSION);
#endif
  return Rcpp::CharacterVector::create(
      Rcpp::Named("zlib") = ZLIB_VERSION, Rcpp::Named("libjpeg") = libjpeg,
      Rcpp::Named("CharLS") = charls, Rcpp::Named("OpenJPEG") = openjpeg,
      Rcpp::Named("libjxl") = jxl);
}
