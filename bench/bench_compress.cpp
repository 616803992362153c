// Decompression throughput of our DEFLATE (gzip), Zstandard and Brotli
// decoders against the reference libraries (zlib's inflate, libzstd,
// libbrotlidec) on the same compressed files in the same run. Throughput is
// output bytes per second, best of several runs; every output is checked
// against the original first. Ours and the library run in pairs, one after
// the other, and the ratio printed is the median of the pairs' ours/library
// times (lower is better), so load on a shared machine hits both sides.
//   bench_compress ORIGINAL FILE.gz FILE.zst FILE.br [runs]
// bench/bench_compress_compare.sh builds the 100 MB mixed corpus, compresses
// it with the tools and also times the command-line decoders.
#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <malloc.h>

#include <algorithm>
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

double Seconds(const std::function<size_t()>& call) {
  auto t0 = std::chrono::steady_clock::now();
  size_t n = call();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return n == 0 ? -1 : s;
}

struct Paired {
  double ours = 1e30;  // best seconds
  double peer = 1e30;
  double ratio = 0;    // median of ours/peer over the pairs
};

// `runs` pairs: ours, then the library's; each call returns the output size.
Paired RunPaired(int runs, const std::function<size_t()>& ours, const std::function<size_t()>& peer) {
  Paired p;
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    double a = Seconds(ours), b = Seconds(peer);
    if (a < 0 || b < 0) return Paired{-1, -1, 0};
    p.ours = std::min(p.ours, a);
    p.peer = std::min(p.peer, b);
    ratios.push_back(a / b);
  }
  std::sort(ratios.begin(), ratios.end());
  p.ratio = ratios[ratios.size() / 2];
  return p;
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
    Paired p;
  };
  Row rows[3] = {
      {"DEFLATE (gzip) vs zlib inflate",
       RunPaired(runs, [&] { return static_cast<size_t>(Gunzip(gzA, 0).Size()); },
       [&] {
         Fresh out(outSize);
         return ZlibGunzip(gz, out);
       })},
      {"Zstandard vs libzstd",
       RunPaired(runs, [&] { return static_cast<size_t>(ZstdDecompress(zstA, 0).Size()); },
       [&] {
         Fresh out(outSize);
         size_t n = ZSTD_decompress(out.data(), out.size, zst.data(), zst.size());
         return ZSTD_isError(n) ? size_t{0} : n;
       })},
      {"Brotli vs libbrotlidec",
       RunPaired(runs, [&] { return static_cast<size_t>(BrotliDecode(brA, 0).Size()); },
       [&] {
         Fresh out(outSize);
         size_t n = out.size;
         return BrotliDecoderDecompress(br.size(), reinterpret_cast<const uint8_t*>(br.data()), &n,
                                        out.data()) == BROTLI_DECODER_RESULT_SUCCESS
                    ? n
                    : size_t{0};
       })},
  };
  double mb = static_cast<double>(original.size()) / 1e6;
  printf("%-34s %10s %10s %14s\n", "output MB/s (best)", "ours", "library", "ours/library");
  for (const Row& r : rows) {
    if (r.p.ours < 0) {
      printf("%-34s failed\n", r.name);
      continue;
    }
    printf("%-34s %10.0f %10.0f %13.2fx\n", r.name, mb / r.p.ours, mb / r.p.peer, r.p.ratio);
  }
  return 0;
}
