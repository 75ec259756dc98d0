// The codec libraries' own decode loops, the baselines of bench/codecs.R,
// and what its fresh processes need to measure working memory.

#include <Rcpp.h>
#include <R_ext/Rallocators.h>
#include <charls/charls.h>
#include <openjpeg.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <vector>

#include "baselines.h"

// [[Rcpp::export]]
Rcpp::RawVector jls_encode(Rcpp::IntegerVector values, int width, int height) {
  std::vector<uint16_t> pixels(values.begin(), values.end());
  charls::jpegls_encoder encoder;
  encoder.frame_info({static_cast<uint32_t>(width), static_cast<uint32_t>(height), 16, 1});
  std::vector<uint8_t> out(encoder.estimated_destination_size());
  encoder.destination(out);
  out.resize(encoder.encode(pixels));
  return Rcpp::RawVector(out.begin(), out.end());
}

// The library loop: every frame decoded into one buffer, copied into an R
// integer array of frames x rows x columns.
// [[Rcpp::export]]
SEXP jls_library_loop(Rcpp::List frames, int rows, int columns) {
  const R_xlen_t n = static_cast<R_xlen_t>(frames.size()) * rows * columns;
  SEXP out = PROTECT(allocate_like_result(INTSXP, n));
  std::vector<uint16_t> frame(static_cast<size_t>(rows) * columns);
  for (R_xlen_t i = 0; i < frames.size(); ++i) {
    Rcpp::RawVector bytes(frames[i]);
    charls_jpegls_decoder* d = charls_jpegls_decoder_create();
    charls_jpegls_decoder_set_source_buffer(d, RAW(bytes), bytes.size());
    charls_jpegls_decoder_read_header(d);
    charls_jpegls_decoder_decode_to_buffer(d, frame.data(), frame.size() * 2, 0);
    charls_jpegls_decoder_destroy(d);
    int* o = INTEGER(out) + i * frame.size();
    for (size_t k = 0; k < frame.size(); ++k) o[k] = frame[k];
  }
  UNPROTECT(1);
  return out;
}

struct Mem { const uint8_t* p; size_t n, pos; };
static OPJ_SIZE_T rd(void* b, OPJ_SIZE_T k, void* u) { Mem* m = (Mem*) u; if (m->pos >= m->n) return (OPJ_SIZE_T) -1;
  size_t c = std::min(k, m->n - m->pos); std::memcpy(b, m->p + m->pos, c); m->pos += c; return c; }
static OPJ_OFF_T sk(OPJ_OFF_T k, void* u) { Mem* m = (Mem*) u; m->pos += k; return k; }
static OPJ_BOOL sek(OPJ_OFF_T k, void* u) { Mem* m = (Mem*) u; m->pos = k; return OPJ_TRUE; }

// [[Rcpp::export]]
SEXP j2k_library_loop(Rcpp::List frames, int rows, int columns) {
  const R_xlen_t n = static_cast<R_xlen_t>(frames.size()) * rows * columns;
  SEXP out = PROTECT(allocate_like_result(INTSXP, n));
  for (R_xlen_t i = 0; i < frames.size(); ++i) {
    Rcpp::RawVector bytes(frames[i]);
    Mem m{RAW(bytes), (size_t) bytes.size(), 0};
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_stream_t* s = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE);
    opj_stream_set_user_data(s, &m, nullptr); opj_stream_set_user_data_length(s, m.n);
    opj_stream_set_read_function(s, rd); opj_stream_set_skip_function(s, sk); opj_stream_set_seek_function(s, sek);
    opj_dparameters_t p; opj_set_default_decoder_parameters(&p); opj_setup_decoder(codec, &p);
    opj_image_t* image = nullptr;
    opj_read_header(s, codec, &image); opj_decode(codec, s, image); opj_end_decompress(codec, s);
    std::memcpy(INTEGER(out) + i * rows * columns, image->comps[0].data, sizeof(int) * rows * columns);
    opj_image_destroy(image); opj_stream_destroy(s); opj_destroy_codec(codec);
  }
  UNPROTECT(1);
  return out;
}
