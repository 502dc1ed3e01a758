#include "tavoxa/platform/image.h"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace tavoxa::platform {
namespace {

// Fixed-point scales of the two resampling passes: vertical weights sum to 2^8 (so a sum of
// rows still fits 16 bits per channel), horizontal weights to 2^14; 2^22 together.
constexpr int kVerticalBits = 8;
constexpr int kHorizontalBits = 14;

// One output sample's source span and integer weights, which sum exactly to 1 << bits so a
// flat area keeps its exact value.
struct Taps {
  int first = 0;
  std::vector<int> weights;
};

std::vector<Taps> area_taps(int source_size, int target_size, int bits) {
  const double scale = static_cast<double>(source_size) / target_size;
  const int one = 1 << bits;
  std::vector<Taps> taps(target_size);
  for (int i = 0; i < target_size; ++i) {
    double lo = i * scale;
    double hi = (i + 1) * scale;
    if (scale < 1.0) {  // stretching: a box one source pixel wide around the sample centre
      double centre = (i + 0.5) * scale;
      lo = centre - 0.5;
      hi = centre + 0.5;
    }
    int first = std::max(0, static_cast<int>(std::floor(lo)));
    int last = std::min(source_size - 1, static_cast<int>(std::ceil(hi)) - 1);
    std::vector<double> coverage;
    double total = 0;
    for (int s = first; s <= last; ++s) {
      double c = std::min<double>(hi, s + 1) - std::max<double>(lo, s);
      coverage.push_back(std::max(0.0, c));
      total += coverage.back();
    }
    Taps& t = taps[i];
    t.first = first;
    int sum = 0;
    size_t biggest = 0;
    for (size_t k = 0; k < coverage.size(); ++k) {
      int w = static_cast<int>(std::lround(coverage[k] / total * one));
      t.weights.push_back(w);
      sum += w;
      if (coverage[k] > coverage[biggest]) biggest = k;
    }
    t.weights[biggest] += one - sum;
  }
  return taps;
}

// Channel offsets of R, G, B inside one source pixel.
struct Layout {
  int bpp, r, g, b;
};

Layout layout_of(PixelFormat format) {
  return format == PixelFormat::kRgb24 ? Layout{3, 0, 1, 2} : Layout{4, 2, 1, 0};
}

// The common screen case, 2560 -> 1280: each output pixel is the rounded mean of a 2x2 block.
void halve(const Image& src, Image& out) {
  const Layout l = layout_of(src.format);
  for (int y = 0; y < out.height; ++y) {
    const std::uint8_t* a = src.row(2 * y);
    const std::uint8_t* b = src.row(2 * y + 1);
    std::uint8_t* o = out.row(y);
    for (int x = 0; x < out.width; ++x, a += 2 * l.bpp, b += 2 * l.bpp, o += 3) {
      o[0] =
          static_cast<std::uint8_t>((a[l.r] + a[l.r + l.bpp] + b[l.r] + b[l.r + l.bpp] + 2) >> 2);
      o[1] =
          static_cast<std::uint8_t>((a[l.g] + a[l.g + l.bpp] + b[l.g] + b[l.g + l.bpp] + 2) >> 2);
      o[2] =
          static_cast<std::uint8_t>((a[l.b] + a[l.b + l.bpp] + b[l.b] + b[l.b + l.bpp] + 2) >> 2);
    }
  }
}

// Vertical pass into a row of 16-bit sums, then the horizontal pass out of it; no whole
// intermediate image is kept.
void resample(const Image& src, Image& out) {
  const Layout l = layout_of(src.format);
  const std::vector<Taps> rows = area_taps(src.height, out.height, kVerticalBits);
  const std::vector<Taps> cols = area_taps(src.width, out.width, kHorizontalBits);
  std::vector<std::uint16_t> acc(static_cast<size_t>(src.width) * 3);
  constexpr int kShift = kVerticalBits + kHorizontalBits;
  for (int y = 0; y < out.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const Taps& ty = rows[y];
    for (size_t k = 0; k < ty.weights.size(); ++k) {
      const std::uint8_t* p = src.row(ty.first + static_cast<int>(k));
      const auto w = static_cast<std::uint16_t>(ty.weights[k]);
      std::uint16_t* a = acc.data();
      for (int x = 0; x < src.width; ++x, p += l.bpp, a += 3) {
        a[0] = static_cast<std::uint16_t>(a[0] + p[l.r] * w);
        a[1] = static_cast<std::uint16_t>(a[1] + p[l.g] * w);
        a[2] = static_cast<std::uint16_t>(a[2] + p[l.b] * w);
      }
    }
    std::uint8_t* o = out.row(y);
    for (int x = 0; x < out.width; ++x, o += 3) {
      const Taps& tx = cols[x];
      std::uint32_t r = 1u << (kShift - 1), g = r, b = r;
      const std::uint16_t* a = acc.data() + static_cast<size_t>(tx.first) * 3;
      for (int w : tx.weights) {
        r += a[0] * static_cast<std::uint32_t>(w);
        g += a[1] * static_cast<std::uint32_t>(w);
        b += a[2] * static_cast<std::uint32_t>(w);
        a += 3;
      }
      o[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, r >> kShift));
      o[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, g >> kShift));
      o[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, b >> kShift));
    }
  }
}

// ---- PNG ----

void put32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

void put_chunk(std::string& out, const char type[4], const void* data, size_t size) {
  put32(out, static_cast<std::uint32_t>(size));
  const size_t start = out.size();
  out.append(type, 4);
  out.append(static_cast<const char*>(data), size);
  put32(out, libdeflate_crc32(0, out.data() + start, size + 4));
}

// A byte buffer that is not zeroed when made. Zeroing megabytes that are written next anyway
// costs more than the work on them here: fresh pages fault in twice.
// Kept by a PngEncoder between images, so a stream of screenshots reuses pages that are
// already mapped instead of faulting fresh ones in for every image.
struct Bytes {
  Bytes() = default;
  explicit Bytes(size_t n) { resize(n); }
  // Makes room for n bytes; the contents are not kept.
  void resize(size_t n) {
    if (n > capacity) {
      data = std::make_unique_for_overwrite<std::uint8_t[]>(n);
      capacity = n;
    }
    size = n;
  }
  std::unique_ptr<std::uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;
};

// The image as PNG scanlines (filter type byte + RGB bytes per row), all rows unfiltered.
void raw_scanlines(const Image& image, Bytes& lines) {
  const size_t row_bytes = static_cast<size_t>(image.width) * 3;
  lines.resize((row_bytes + 1) * image.height);
  std::uint8_t* o = lines.data.get();
  for (int y = 0; y < image.height; ++y) {
    *o++ = 0;
    const std::uint8_t* p = image.row(y);
    if (image.format == PixelFormat::kRgb24) {
      std::memcpy(o, p, row_bytes);
      o += row_bytes;
    } else {
      for (int x = 0; x < image.width; ++x, p += 4, o += 3) {
        o[0] = p[2];
        o[1] = p[1];
        o[2] = p[0];
      }
    }
  }
}

// The Paeth predictor, written without branches so the row loop vectorises.
inline std::uint8_t paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  const int use_b = (pb < pa) & (pb <= pc);
  const int use_c = (pc < pa) & (pc < pb);
  return static_cast<std::uint8_t>(use_c ? c : (use_b ? b : a));
}

// Applies PNG filter `type` (0 none, 1 sub, 2 up, 3 average, 4 Paeth) to one row of RGB bytes.
// The first pixel, which has no left neighbour, is done apart so the main loops have no tests.
void filter_row(int type, const std::uint8_t* cur, const std::uint8_t* up, size_t n,
                std::uint8_t* out) {
  constexpr size_t kPixel = 3;
  auto u8 = [](int v) { return static_cast<std::uint8_t>(v); };
  switch (type) {
    case 0:
      std::memcpy(out, cur, n);
      return;
    case 1:
      for (size_t i = 0; i < kPixel; ++i) out[i] = cur[i];
      for (size_t i = kPixel; i < n; ++i) out[i] = u8(cur[i] - cur[i - kPixel]);
      return;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = u8(cur[i] - up[i]);
      return;
    case 3:
      for (size_t i = 0; i < kPixel; ++i) out[i] = u8(cur[i] - (up[i] >> 1));
      for (size_t i = kPixel; i < n; ++i) out[i] = u8(cur[i] - ((cur[i - kPixel] + up[i]) >> 1));
      return;
    default:
      for (size_t i = 0; i < kPixel; ++i) out[i] = u8(cur[i] - up[i]);
      for (size_t i = kPixel; i < n; ++i) {
        out[i] = u8(cur[i] - paeth(cur[i - kPixel], up[i], up[i - kPixel]));
      }
      return;
  }
}

std::uint32_t cost(const std::uint8_t* bytes, size_t n) {
  std::uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    // The byte read as a signed value: the filter heuristic sums distances from zero.
    const int raw = static_cast<std::uint8_t>(bytes[i]);
    const int v = raw < 128 ? raw : raw - 256;
    sum += static_cast<std::uint32_t>(v < 0 ? -v : v);
  }
  return sum;
}

// Per-row adaptive filtering of rows [first, last) of the scanlines `raw` into `out`, which
// receives row `first` at its start: each row takes the filter whose output has the smallest
// sum of absolute signed byte values, the usual heuristic of PNG encoders.
void filter_rows(const std::uint8_t* raw, int width, int first, int last, std::uint8_t* out) {
  const size_t row_bytes = static_cast<size_t>(width) * 3;
  const size_t line = row_bytes + 1;
  std::vector<std::uint8_t> zero(row_bytes, 0);
  std::vector<std::uint8_t> trial(row_bytes);
  for (int y = first; y < last; ++y) {
    const std::uint8_t* cur = raw + line * y + 1;
    const std::uint8_t* up = y > 0 ? raw + line * (y - 1) + 1 : zero.data();
    std::uint8_t* o = out + line * (y - first);
    int best = 0;
    std::uint32_t best_cost = cost(cur, row_bytes);
    for (int f = 1; f < 5; ++f) {
      filter_row(f, cur, up, row_bytes, trial.data());
      const std::uint32_t c = cost(trial.data(), row_bytes);
      if (c < best_cost) {
        best = f;
        best_cost = c;
      }
    }
    o[0] = static_cast<std::uint8_t>(best);
    filter_row(best, cur, up, row_bytes, o + 1);
  }
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

using Compressor = std::unique_ptr<libdeflate_compressor, CompressorDeleter>;

Compressor make_compressor(int level) {
  Compressor compressor(libdeflate_alloc_compressor(level));
  if (!compressor) throw std::runtime_error("cannot allocate the PNG compressor");
  return compressor;
}

// The zlib stream of `data` into `out`; `out.size` is its length.
void zlib_compress(libdeflate_compressor* compressor, const std::uint8_t* data, size_t size,
                   Bytes& out) {
  out.resize(libdeflate_zlib_compress_bound(compressor, size));
  out.size = libdeflate_zlib_compress(compressor, data, size, out.data.get(), out.size);
  if (out.size == 0) throw std::runtime_error("PNG compression failed");
}

// libdeflate at level 6: on screen contents the unfiltered stream at this level is already
// 15-40 % smaller than zlib level 9 with adaptive filtering, in a fifth of the time; higher
// levels cost twice the time for under 1 %.
constexpr int kDeflateLevel = 6;

// Which filtering wins is decided on a sample: every kSampleEvery-th band of kBandRows rows,
// compressed both ways at the final level (the fastest level misjudges text-heavy screens).
// Screens full of text and flat colour compress best unfiltered; photographs need the
// filters. The sample costs about a quarter of the final compression, where compressing
// both candidates in full would double it.
constexpr int kBandRows = 16;
constexpr int kSampleEvery = 8;

// Whether filtering makes the sampled bands of the scanlines `raw` compress smaller.
bool filtering_pays(libdeflate_compressor* compressor, const std::uint8_t* raw, int width,
                    int height) {
  const size_t line = static_cast<size_t>(width) * 3 + 1;
  std::vector<std::uint8_t> plain, filtered;
  for (int first = 0; first < height; first += kBandRows * kSampleEvery) {
    const int last = std::min(height, first + kBandRows);
    plain.insert(plain.end(), raw + line * first, raw + line * last);
    filtered.resize(plain.size());
    filter_rows(raw, width, first, last, filtered.data() + filtered.size() - line * (last - first));
  }
  Bytes a, b;
  zlib_compress(compressor, filtered.data(), filtered.size(), a);
  zlib_compress(compressor, plain.data(), plain.size(), b);
  return a.size < b.size;
}

}  // namespace

Image Image::blank(int width, int height, PixelFormat format) {
  Image image;
  image.width = width;
  image.height = height;
  image.format = format;
  image.stride = static_cast<size_t>(width) * bytes_per_pixel(format);
  image.pixels.assign(image.stride * height, 0);
  return image;
}

Image resize(const Image& source, int width, int height) {
  Image out;
  resize_into(source, width, height, out);
  return out;
}

void resize_into(const Image& source, int width, int height, Image& out) {
  if (source.width <= 0 || source.height <= 0) throw std::invalid_argument("empty image");
  if (width <= 0 || height <= 0) throw std::invalid_argument("invalid target size");
  out.width = width;
  out.height = height;
  out.format = PixelFormat::kRgb24;
  out.stride = static_cast<size_t>(width) * 3;
  out.pixels.resize(out.stride * height);  // every byte is written below
  if (source.width == 2 * width && source.height == 2 * height) {
    halve(source, out);
  } else {
    resample(source, out);
  }
}

struct PngEncoder::Buffers {
  Compressor compressor = make_compressor(kDeflateLevel);
  Bytes raw, filtered, idat;
};

PngEncoder::PngEncoder() : buffers_(std::make_unique<Buffers>()) {}
PngEncoder::~PngEncoder() = default;
PngEncoder::PngEncoder(PngEncoder&&) noexcept = default;
PngEncoder& PngEncoder::operator=(PngEncoder&&) noexcept = default;

std::string PngEncoder::encode(const Image& image) {
  if (image.width <= 0 || image.height <= 0) throw std::invalid_argument("empty image");
  Buffers& b = *buffers_;
  raw_scanlines(image, b.raw);
  const Bytes* lines = &b.raw;
  if (filtering_pays(b.compressor.get(), b.raw.data.get(), image.width, image.height)) {
    b.filtered.resize(b.raw.size);
    filter_rows(b.raw.data.get(), image.width, 0, image.height, b.filtered.data.get());
    lines = &b.filtered;
  }
  zlib_compress(b.compressor.get(), lines->data.get(), lines->size, b.idat);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  png.reserve(b.idat.size + 64);
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(image.width));
  put32(ihdr, static_cast<std::uint32_t>(image.height));
  ihdr.append({8, 2, 0, 0, 0});  // 8-bit RGB, deflate, adaptive filtering, no interlace
  put_chunk(png, "IHDR", ihdr.data(), ihdr.size());
  put_chunk(png, "IDAT", b.idat.data.get(), b.idat.size);
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

std::string encode_png(const Image& image) { return PngEncoder().encode(image); }

}  // namespace tavoxa::platform
