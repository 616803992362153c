// Decompression throughput of our DEFLATE (gzip), Zstandard and Brotli
// decoders against the reference libraries (zlib's inflate, libzstd,
// libbrotlidec) on the same compressed files in the same run. Throughput is
// output bytes per second, best of several runs; every output is checked
// against the original first.
//   bench_compress ORIGINAL FILE.gz FILE.zst FILE.br [runs]
// bench/bench_compress_compare.sh builds the 100 MB mixed corpus, compresses
// it with the tools and also times the command-line decoders.
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ZClasses/Compress/ZBrotli.h"
#include "ZClasses/Compress/ZInflate.h"
#include "ZClasses/Compress/ZZstd.h"

using namespace zulvar;

namespace {

std::string Load(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Best seconds of `runs` calls; `call` returns the output size.
double Best(int runs, const std::function<size_t()>& call) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    size_t n = call();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (n == 0) return -1;
    if (s < best) best = s;
  }
  return best;
}

// A fresh, untouched output buffer per call, as a caller that keeps the
// result would have: both sides pay for first touching their output pages.
struct Fresh {
  explicit Fresh(size_t n) : p(static_cast<uint8_t*>(malloc(n))), size(n) {}
  ~Fresh() { free(p); }
  uint8_t* data() { return p; }
  uint8_t* p;
  size_t size;
};

size_t ZlibGunzip(const std::string& in, Fresh& out) {
  z_stream s;
  memset(&s, 0, sizeof(s));
  inflateInit2(&s, 31);
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  s.avail_in = static_cast<uInt>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size);
  int rc = inflate(&s, Z_FINISH);
  size_t n = s.total_out;
  inflateEnd(&s);
  return rc == Z_STREAM_END ? n : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: bench_compress ORIGINAL FILE.gz FILE.zst FILE.br [runs]\n");
    return 2;
  }
  // Keep freed memory in the process: on virtual machines a fresh page costs
  // more than decoding into it, and that cost would swamp both sides.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 256 << 20);
  int runs = argc > 5 ? atoi(argv[5]) : 5;
  std::string original = Load(argv[1]);
  std::string gz = Load(argv[2]);
  std::string zst = Load(argv[3]);
  std::string br = Load(argv[4]);
  ZByteArray gzA(gz.data(), static_cast<int>(gz.size()));
  ZByteArray zstA(zst.data(), static_cast<int>(zst.size()));
  ZByteArray brA(br.data(), static_cast<int>(br.size()));
  const size_t outSize = original.size() + 1;

  auto same = [&](const uint8_t* p, size_t n) {
    return n == original.size() && memcmp(p, original.data(), n) == 0;
  };
  {
    ZByteArray a = Gunzip(gzA, 0), b = ZstdDecompress(zstA, 0), c = BrotliDecode(brA, 0);
    if (!same(a.Data(), a.Size()) || !same(b.Data(), b.Size()) || !same(c.Data(), c.Size())) {
      fprintf(stderr, "an output differs from the original\n");
      return 1;
    }
  }
  struct Row {
    const char* name;
    double ours;
    double peer;
  };
  Row rows[3] = {
      {"DEFLATE (gzip) vs zlib inflate",
       Best(runs, [&] { return static_cast<size_t>(Gunzip(gzA, 0).Size()); }),
       Best(runs, [&] {
         Fresh out(outSize);
         return ZlibGunzip(gz, out);
       })},
      {"Zstandard vs libzstd",
       Best(runs, [&] { return static_cast<size_t>(ZstdDecompress(zstA, 0).Size()); }),
       Best(runs, [&] {
         Fresh out(outSize);
         size_t n = ZSTD_decompress(out.data(), out.size, zst.data(), zst.size());
         return ZSTD_isError(n) ? size_t{0} : n;
       })},
      {"Brotli vs libbrotlidec",
       Best(runs, [&] { return static_cast<size_t>(BrotliDecode(brA, 0).Size()); }),
       Best(runs, [&] {
         Fresh out(outSize);
         size_t n = out.size;
         return BrotliDecoderDecompress(br.size(), reinterpret_cast<const uint8_t*>(br.data()), &n,
                                        out.data()) == BROTLI_DECODER_RESULT_SUCCESS
                    ? n
                    : size_t{0};
       })},
  };
  double mb = static_cast<double>(original.size()) / 1e6;
  printf("%-34s %10s %10s %7s\n", "output MB/s", "ours", "library", "ratio");
  for (const Row& r : rows) {
    printf("%-34s %10.0f %10.0f %6.2fx\n", r.name, mb / r.ours, mb / r.peer, r.peer / r.ours);
  }
  return 0;
}
