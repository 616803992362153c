// What the image decode benchmarks share: reading a file, best-of-N timing,
// the "FILE... [-runs N]" command line, and the table that sets our decode
// of each file beside a reference library's (after checking the two agree).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ZClasses/Core/ZByteArray.h"

namespace bench_image {

inline std::string Load(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Best seconds of `runs` calls; -1 when `call` returns false.
inline double Best(int runs, const std::function<bool()>& call) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!call()) return -1;
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

// One labelled row of megapixels per second, ours and theirs, and the ratio;
// "-" for theirs when there is no reference time.
inline void Row(const char* label, double megapixels, double ours, double theirs) {
  if (theirs > 0) {
    printf("%-34s %10.1f %10.1f %8.2fx\n", label, megapixels / ours, megapixels / theirs, theirs / ours);
  } else {
    printf("%-34s %10.1f %10s %9s\n", label, megapixels / ours, "-", "-");
  }
}

inline const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// "FILE... [-runs N]": false, after the usage line, when no file is named.
inline bool ReadFileArgs(int argc, char** argv, const char* usage, int* runs, std::vector<const char*>* paths) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-runs") == 0 && i + 1 < argc) {
      *runs = atoi(argv[++i]);
    } else {
      paths->push_back(argv[i]);
    }
  }
  if (paths->empty()) {
    fprintf(stderr, "usage: %s\n", usage);
    return false;
  }
  return true;
}

using OurDecode = std::function<zulvar::ZByteArray(const std::string& file)>;
using RefDecode = std::function<std::vector<uint8_t>(const std::string& file, int* w, int* h)>;

// For each file: both decodes (1 when either fails), whether their RGBA8 is
// the same, and the best-of-`runs` megapixels per second of each.
inline int CompareDecodes(const std::vector<const char*>& paths, int runs, const char* refName, const OurDecode& ours,
                          const RefDecode& ref) {
  printf("%-24s %10s %10s %9s %8s\n", "megapixels per second", "ours", refName, "ours/ref", "same");
  for (const char* path : paths) {
    const std::string file = Load(path);
    int w = 0, h = 0;
    std::vector<uint8_t> theirs = ref(file, &w, &h);
    zulvar::ZByteArray mine = ours(file);
    if (theirs.empty() || mine.Size() == 0) {
      fprintf(stderr, "%s: decode failed\n", path);
      return 1;
    }
    const bool same = size_t(mine.Size()) == theirs.size() && memcmp(mine.Data(), theirs.data(), theirs.size()) == 0;
    const double mp = double(w) * h / 1e6;
    const double a = Best(runs, [&] { return ours(file).Size() > 0; });
    const double b = Best(runs, [&] {
      int x = 0, y = 0;
      return !ref(file, &x, &y).empty();
    });
    printf("%-24s %10.1f %10.1f %8.2fx %8s\n", BaseName(path), mp / a, mp / b, b / a, same ? "yes" : "NO");
  }
  return 0;
}

}  // namespace bench_image
