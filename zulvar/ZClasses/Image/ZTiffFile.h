// ZTiffFile: TIFF files (baseline strips and tiles), and the TIFF structure
// readers that other readers of TIFF-based files use without a ZTiffFile.
//
// Layout: "II" (little-endian) or "MM" (big-endian), 42, the offset of the
// first IFD; an IFD is an entry count, 12-byte entries (tag, field type,
// value count, value or offset) and the offset of the next IFD (0: none).
// Values of at most 4 bytes sit in the entry itself.
//
// Parse keeps one copy of the file; entry data and strips or tiles are ranges
// of that copy (many entries or strips may name the same bytes). DecodeRgba
// handles chunky grey, grey + alpha, RGB and RGBA with 1 (grey only), 8 or 16
// bits per sample, uncompressed, LZW, Deflate or PackBits, with or without
// horizontal differencing. 16-bit samples keep their high byte.
#pragma once

#include <cstdint>

#include "ZClasses/Image/ZImageFile.h"

namespace zulvar {

struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  // The 4-byte value field read as one integer in the file's byte order: a
  // big-endian SHORT value sits in the upper 16 bits.
  uint32_t value;
};

struct TiffHeader {
  uint8_t bigEndian;
  uint32_t firstIfd;
};

// A byte range of the held file.
struct TiffRange {
  uint32_t offset;
  uint32_t size;
};

// Bytes per value of a field type (1..12); 0 for an unknown type.
int TiffTypeSize(uint16_t type);
uint32_t TiffReadU32(const uint8_t* p, bool bigEndian);
uint16_t TiffReadU16(const uint8_t* p, bool bigEndian);
// At least 8 bytes, "II" + 42 little-endian or "MM" + 42 big-endian.
bool TiffHasSignature(const uint8_t* data, int size);
// The signature, a size of 8..1 GiB and a first IFD at 8 or later with room
// for its count and next offset. out may be null.
bool TiffParseHeader(const uint8_t* data, int size, TiffHeader* out);
// The entry count n of the IFD at offset (its entries decoded into out and
// the next IFD's offset into *nextOffset, each when not null); 0 when the IFD
// cannot be read or holds no entry; -1 when n > maxEntries.
int TiffReadIfd(const uint8_t* data, int size, int offset, bool bigEndian, TiffEntry* out, int maxEntries,
                uint32_t* nextOffset);
// The first entry with the tag; false for null entries, count <= 0 or none.
bool TiffFindEntry(const TiffEntry* entries, int count, uint16_t tag, TiffEntry* out);
// The value of a count-1 BYTE, SBYTE, UNDEFINED, SHORT, SSHORT, LONG or SLONG
// entry, not sign-extended; false for other counts and types.
bool TiffEntryValue(const TiffEntry& e, bool bigEndian, uint32_t* out);
// Undoes horizontal differencing (predictor 2) over rows x rowBytes bytes of
// buffer: 8-bit samples modulo 256, 16-bit ones in the file's byte order
// modulo 65536; other depths are left alone. False (nothing changed) when
// the rows do not fit the buffer or a row is shorter than its samples.
bool TiffUndoPredictor(uint8_t* buffer, int64_t bufferSize, int width, int rows, int64_t rowBytes, int samples,
                       int bits, bool bigEndian);

class ZTiffFile : public ZImageFile {
 public:
  static constexpr int kMaxEntries = 200;
  static constexpr int kMaxChain = 64;
  static constexpr int kMaxStrips = 65536;

  ZTiffFile();
  ~ZTiffFile() override;

  bool Parse(const uint8_t* data, int size) override;
  // The held file unchanged; empty when not loaded.
  ZByteArray Serialize() override;
  bool Probe(const uint8_t* data, int size) override { return TiffHasSignature(data, size); }
  const char* FormatName() override { return "TIFF"; }
  const char* MimeType() override { return "image/tiff"; }
  ZTagMap* Describe() override;

  // RGBA8 of the first image; empty (no error set) when it cannot decode.
  ZByteArray DecodeRgba() const;

  // Values of the first IFD, 0 when missing or unreadable.
  uint32_t GetWidth() const { return Field(256); }
  uint32_t GetHeight() const { return Field(257); }
  uint32_t GetCompression() const { return Field(259); }
  uint32_t GetPhotometric() const { return Field(262); }
  uint32_t GetSamplesPerPixel() const { return Field(277); }
  uint32_t GetPlanarConfig() const { return Field(284); }
  uint32_t GetBitsPerSample() const;
  // count SHORT or LONG values of entry index; false when the type or count
  // does not match or the data is missing.
  bool ReadEntryArray(int index, uint32_t* values, int count) const;
  // Expands one strip or tile to at most `expected` bytes; empty on failure.
  static ZByteArray DecompressStrip(const uint8_t* strip, int size, uint32_t compression, int64_t expected);

  void Clear();

  const TiffHeader& Header() const { return header; }
  int EntryCount() const { return entryCount; }
  const TiffEntry& Entry(int i) const { return entries[i]; }
  // The out-of-line data of entry i ({0, 0} for inline or emptied values).
  TiffRange EntryData(int i) const { return entryData[i]; }
  int ExtraIfdCount() const { return extraCount; }
  int ExtraIfdEntryCount(int i) const { return extraCounts[i]; }
  int StripCount() const { return stripCount; }
  bool IsTiled() const { return tiled != 0; }

 private:
  bool Fail(int code, const char* message);
  // False for a table that does not fit; *cut is set when a strip runs past
  // the end of the file.
  bool LoadStrips(bool* cut);
  bool ReadChain(uint32_t next);
  uint32_t Field(uint16_t tag) const;
  int FindIndex(uint16_t tag) const;
  bool Tile(ZByteArray& image, int64_t rowBytes, uint32_t compression, int predictor, int width, int height,
            int samples, int bits) const;

  TiffHeader header;
  TiffEntry* entries;
  TiffRange* entryData;
  int32_t entryCount;
  int32_t entryCapacity;
  ZByteArray raw;
  TiffEntry** extraIfds;
  int32_t* extraCounts;
  int32_t extraCount;
  TiffRange* strips;
  int32_t stripCount;
  uint8_t hasStrips;
  uint8_t tiled;
};

}  // namespace zulvar
