// The VP8 key-frame decoder. A frame is a 10-byte header (3-byte frame tag,
// start code 9D 01 2A, two 16-bit sizes), the first partition (frame header,
// then every macroblock's segment, skip flag and prediction modes) and the
// token partitions (the residual coefficients, macroblock row r in partition
// r mod count). Every macroblock is predicted from reconstructed pixels that
// the loop filter has not touched yet, so decoding goes straight into
// whole-macroblock planes and the loop filter (part of the format, not a
// post-process) follows one macroblock row behind: filtering row r - 1 moves
// pixels of rows r - 1 and r - 2 only, and row r has already been predicted
// from the unfiltered bottom of row r - 1.

#include "ZClasses/Image/ZVp8KeyFrame.h"

#include <cstring>

#include "ZClasses/Image/ZVp8LoopFilter.h"

namespace zulvar {

namespace {

constexpr int kFrameHeaderSize = 10;           // frame tag (3), start code (3), sizes (4)
// 0x4000000 is 67,108,864 pixels, for example 8192 x 8192. At that size the RGBA output takes
// 268,435,456 bytes, so the int products used for buffer sizes further down still fit. Raising the
// limit means checking those products again.
constexpr int64_t kMaxPixels = 0x4000000;      // the largest picture decoded
// The header codes the partition count as a 2-bit shift, so 1 << 3 = 8 is the largest it can ask
// for, and the array of token decoders is sized to match.
constexpr int kMaxPartitions = 8;
constexpr int kPartitionSizeBytes = 3;         // each size but the last's, before the partitions
constexpr uint8_t kCorruptFirstByte = 0xFF;    // never the first byte of a valid partition

// Token tree probabilities a key frame starts from, [type][band][context][node].
const uint8_t kDefaultTokenProbs[4][8][3][11] = {
    {{{128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
      {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
      {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}},
     {{253, 136, 254, 255, 228, 219, 128, 128, 128, 128, 128},
      {189, 129, 242, 255, 227, 213, 255, 219, 128, 128, 128},
      {106, 126, 227, 252, 214, 209, 255, 255, 128, 128, 128}},
     {{1, 98, 248, 255, 236, 226, 255, 255, 128, 128, 128},
      {181, 133, 238, 254, 221, 234, 255, 154, 128, 128, 128},
      {78, 134, 202, 247, 198, 180, 255, 219, 128, 128, 128}},
     {{1, 185, 249, 255, 243, 255, 128, 128, 128, 128, 128},
      {184, 150, 247, 255, 236, 224, 128, 128, 128, 128, 128},
      {77, 110, 216, 255, 236, 230, 128, 128, 128, 128, 128}},
     {{1, 101, 251, 255, 241, 255, 128, 128, 128, 128, 128},
      {170, 139, 241, 252, 236, 209, 255, 255, 128, 128, 128},
      {37, 116, 196, 243, 228, 255, 255, 255, 128, 128, 128}},
     {{1, 204, 254, 255, 245, 255, 128, 128, 128, 128, 128},
      {207, 160, 250, 255, 238, 128, 128, 128, 128, 128, 128},
      {102, 103, 231, 255, 211, 171, 128, 128, 128, 128, 128}},
     {{1, 152, 252, 255, 240, 255, 128, 128, 128, 128, 128},
      {177, 135, 243, 255, 234, 225, 128, 128, 128, 128, 128},
      {80, 129, 211, 255, 194, 224, 128, 128, 128, 128, 128}},
     {{1, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {246, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {255, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}}},
    {{{198, 35, 237, 223, 193, 187, 162, 160, 145, 155, 62},
      {131, 45, 198, 221, 172, 176, 220, 157, 252, 221, 1},
      {68, 47, 146, 208, 149, 167, 221, 162, 255, 223, 128}},
     {{1, 149, 241, 255, 221, 224, 255, 255, 128, 128, 128},
      {184, 141, 234, 253, 222, 220, 255, 199, 128, 128, 128},
      {81, 99, 181, 242, 176, 190, 249, 202, 255, 255, 128}},
     {{1, 129, 232, 253, 214, 197, 242, 196, 255, 255, 128},
      {99, 121, 210, 250, 201, 198, 255, 202, 128, 128, 128},
      {23, 91, 163, 242, 170, 187, 247, 210, 255, 255, 128}},
     {{1, 200, 246, 255, 234, 255, 128, 128, 128, 128, 128},
      {109, 178, 241, 255, 231, 245, 255, 255, 128, 128, 128},
      {44, 130, 201, 253, 205, 192, 255, 255, 128, 128, 128}},
     {{1, 132, 239, 251, 219, 209, 255, 165, 128, 128, 128},
      {94, 136, 225, 251, 218, 190, 255, 255, 128, 128, 128},
      {22, 100, 174, 245, 186, 161, 255, 199, 128, 128, 128}},
     {{1, 182, 249, 255, 232, 235, 128, 128, 128, 128, 128},
      {124, 143, 241, 255, 227, 234, 128, 128, 128, 128, 128},
      {35, 77, 181, 251, 193, 211, 255, 205, 128, 128, 128}},
     {{1, 157, 247, 255, 236, 231, 255, 255, 128, 128, 128},
      {121, 141, 235, 255, 225, 227, 255, 255, 128, 128, 128},
      {45, 99, 188, 251, 195, 217, 255, 224, 128, 128, 128}},
     {{1, 1, 251, 255, 213, 255, 128, 128, 128, 128, 128},
      {203, 1, 248, 255, 255, 128, 128, 128, 128, 128, 128},
      {137, 1, 177, 255, 224, 255, 128, 128, 128, 128, 128}}},
    {{{253, 9, 248, 251, 207, 208, 255, 192, 128, 128, 128},
      {175, 13, 224, 243, 193, 185, 249, 198, 255, 255, 128},
      {73, 17, 171, 221, 161, 179, 236, 167, 255, 234, 128}},
     {{1, 95, 247, 253, 212, 183, 255, 255, 128, 128, 128},
      {239, 90, 244, 250, 211, 209, 255, 255, 128, 128, 128},
      {155, 77, 195, 248, 188, 195, 255, 255, 128, 128, 128}},
     {{1, 24, 239, 251, 218, 219, 255, 205, 128, 128, 128},
      {201, 51, 219, 255, 196, 186, 128, 128, 128, 128, 128},
      {69, 46, 190, 239, 201, 218, 255, 228, 128, 128, 128}},
     {{1, 191, 251, 255, 255, 128, 128, 128, 128, 128, 128},
      {223, 165, 249, 255, 213, 255, 128, 128, 128, 128, 128},
      {141, 124, 248, 255, 255, 128, 128, 128, 128, 128, 128}},
     {{1, 16, 248, 255, 255, 128, 128, 128, 128, 128, 128},
      {190, 36, 230, 255, 236, 255, 128, 128, 128, 128, 128},
      {149, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128}},
     {{1, 226, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {247, 192, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {240, 128, 255, 128, 128, 128, 128, 128, 128, 128, 128}},
     {{1, 134, 252, 255, 255, 128, 128, 128, 128, 128, 128},
      {213, 62, 250, 255, 255, 128, 128, 128, 128, 128, 128},
      {55, 93, 255, 128, 128, 128, 128, 128, 128, 128, 128}},
     {{128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
      {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128},
      {128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128}}},
    {{{202, 24, 213, 235, 186, 191, 220, 160, 240, 175, 255},
      {126, 38, 182, 232, 169, 184, 228, 174, 255, 187, 128},
      {61, 46, 138, 219, 151, 178, 240, 170, 255, 216, 128}},
     {{1, 112, 230, 250, 199, 191, 247, 159, 255, 255, 128},
      {166, 109, 228, 252, 211, 215, 255, 174, 128, 128, 128},
      {39, 77, 162, 232, 172, 180, 245, 178, 255, 255, 128}},
     {{1, 52, 220, 246, 198, 199, 249, 220, 255, 255, 128},
      {124, 74, 191, 243, 183, 193, 250, 221, 255, 255, 128},
      {24, 71, 130, 219, 154, 170, 243, 182, 255, 255, 128}},
     {{1, 182, 225, 249, 219, 240, 255, 224, 128, 128, 128},
      {149, 150, 226, 252, 216, 205, 255, 171, 128, 128, 128},
      {28, 108, 170, 242, 183, 194, 254, 223, 255, 255, 128}},
     {{1, 81, 230, 252, 204, 203, 255, 192, 128, 128, 128},
      {123, 102, 209, 247, 188, 196, 255, 233, 128, 128, 128},
      {20, 95, 153, 243, 164, 173, 255, 203, 128, 128, 128}},
     {{1, 222, 248, 255, 216, 213, 128, 128, 128, 128, 128},
      {168, 175, 246, 252, 235, 205, 255, 255, 128, 128, 128},
      {47, 116, 215, 255, 211, 212, 255, 255, 128, 128, 128}},
     {{1, 121, 236, 253, 212, 214, 255, 255, 128, 128, 128},
      {141, 84, 213, 252, 201, 202, 255, 219, 128, 128, 128},
      {42, 80, 160, 240, 162, 185, 255, 205, 128, 128, 128}},
     {{1, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {244, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128},
      {238, 1, 255, 128, 128, 128, 128, 128, 128, 128, 128}}}};

// The probability that each token probability keeps its value in the header.
const uint8_t kTokenUpdateProbs[4][8][3][11] = {
    {{{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{176, 246, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {223, 241, 252, 255, 255, 255, 255, 255, 255, 255, 255},
      {249, 253, 253, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 244, 252, 255, 255, 255, 255, 255, 255, 255, 255},
      {234, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {253, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 246, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {239, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 248, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {251, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {251, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 253, 255, 254, 255, 255, 255, 255, 255, 255},
      {250, 255, 254, 255, 254, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}}},
    {{{217, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {225, 252, 241, 253, 255, 255, 254, 255, 255, 255, 255},
      {234, 250, 241, 250, 253, 255, 253, 254, 255, 255, 255}},
     {{255, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {223, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {238, 253, 254, 254, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 248, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {249, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 253, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {247, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {252, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {253, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {250, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}}},
    {{{186, 251, 250, 255, 255, 255, 255, 255, 255, 255, 255},
      {234, 251, 244, 254, 255, 255, 255, 255, 255, 255, 255},
      {251, 251, 243, 253, 254, 255, 254, 255, 255, 255, 255}},
     {{255, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {236, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {251, 253, 253, 254, 254, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 254, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}}},
    {{{248, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {250, 254, 252, 254, 255, 255, 255, 255, 255, 255, 255},
      {248, 254, 249, 253, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 253, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {246, 253, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {252, 254, 251, 254, 254, 255, 255, 255, 255, 255, 255}},
     {{255, 254, 252, 255, 255, 255, 255, 255, 255, 255, 255},
      {248, 254, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {253, 255, 254, 254, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 251, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {245, 251, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {253, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 251, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {252, 253, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 254, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 252, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {249, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 254, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 253, 255, 255, 255, 255, 255, 255, 255, 255},
      {250, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
     {{255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {254, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255},
      {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}}}};

// Sub-block mode probabilities of a key frame, [mode above][mode left][node].
const uint8_t kSubblockModeProbs[10][10][9] = {
    {{231, 120, 48, 89, 115, 113, 120, 152, 112},
     {152, 179, 64, 126, 170, 118, 46, 70, 95},
     {175, 69, 143, 80, 85, 82, 72, 155, 103},
     {56, 58, 10, 171, 218, 189, 17, 13, 152},
     {144, 71, 10, 38, 171, 213, 144, 34, 26},
     {114, 26, 17, 163, 44, 195, 21, 10, 173},
     {121, 24, 80, 195, 26, 62, 44, 64, 85},
     {170, 46, 55, 19, 136, 160, 33, 206, 71},
     {63, 20, 8, 114, 114, 208, 12, 9, 226},
     {81, 40, 11, 96, 182, 84, 29, 16, 36}},
    {{134, 183, 89, 137, 98, 101, 106, 165, 148},
     {72, 187, 100, 130, 157, 111, 32, 75, 80},
     {66, 102, 167, 99, 74, 62, 40, 234, 128},
     {41, 53, 9, 178, 241, 141, 26, 8, 107},
     {104, 79, 12, 27, 217, 255, 87, 17, 7},
     {74, 43, 26, 146, 73, 166, 49, 23, 157},
     {65, 38, 105, 160, 51, 52, 31, 115, 128},
     {87, 68, 71, 44, 114, 51, 15, 186, 23},
     {47, 41, 14, 110, 182, 183, 21, 17, 194},
     {66, 45, 25, 102, 197, 189, 23, 18, 22}},
    {{88, 88, 147, 150, 42, 46, 45, 196, 205},
     {43, 97, 183, 117, 85, 38, 35, 179, 61},
     {39, 53, 200, 87, 26, 21, 43, 232, 171},
     {56, 34, 51, 104, 114, 102, 29, 93, 77},
     {107, 54, 32, 26, 51, 1, 81, 43, 31},
     {39, 28, 85, 171, 58, 165, 90, 98, 64},
     {34, 22, 116, 206, 23, 34, 43, 166, 73},
     {68, 25, 106, 22, 64, 171, 36, 225, 114},
     {34, 19, 21, 102, 132, 188, 16, 76, 124},
     {62, 18, 78, 95, 85, 57, 50, 48, 51}},
    {{193, 101, 35, 159, 215, 111, 89, 46, 111},
     {60, 148, 31, 172, 219, 228, 21, 18, 111},
     {112, 113, 77, 85, 179, 255, 38, 120, 114},
     {40, 42, 1, 196, 245, 209, 10, 25, 109},
     {100, 80, 8, 43, 154, 1, 51, 26, 71},
     {88, 43, 29, 140, 166, 213, 37, 43, 154},
     {61, 63, 30, 155, 67, 45, 68, 1, 209},
     {142, 78, 78, 16, 255, 128, 34, 197, 171},
     {41, 40, 5, 102, 211, 183, 4, 1, 221},
     {51, 50, 17, 168, 209, 192, 23, 25, 82}},
    {{125, 98, 42, 88, 104, 85, 117, 175, 82},
     {95, 84, 53, 89, 128, 100, 113, 101, 45},
     {75, 79, 123, 47, 51, 128, 81, 171, 1},
     {57, 17, 5, 71, 102, 57, 53, 41, 49},
     {115, 21, 2, 10, 102, 255, 166, 23, 6},
     {38, 33, 13, 121, 57, 73, 26, 1, 85},
     {41, 10, 67, 138, 77, 110, 90, 47, 114},
     {101, 29, 16, 10, 85, 128, 101, 196, 26},
     {57, 18, 10, 102, 102, 213, 34, 20, 43},
     {117, 20, 15, 36, 163, 128, 68, 1, 26}},
    {{138, 31, 36, 171, 27, 166, 38, 44, 229},
     {67, 87, 58, 169, 82, 115, 26, 59, 179},
     {63, 59, 90, 180, 59, 166, 93, 73, 154},
     {40, 40, 21, 116, 143, 209, 34, 39, 175},
     {57, 46, 22, 24, 128, 1, 54, 17, 37},
     {47, 15, 16, 183, 34, 223, 49, 45, 183},
     {46, 17, 33, 183, 6, 98, 15, 32, 183},
     {65, 32, 73, 115, 28, 128, 23, 128, 205},
     {40, 3, 9, 115, 51, 192, 18, 6, 223},
     {87, 37, 9, 115, 59, 77, 64, 21, 47}},
    {{104, 55, 44, 218, 9, 54, 53, 130, 226},
     {64, 90, 70, 205, 40, 41, 23, 26, 57},
     {54, 57, 112, 184, 5, 41, 38, 166, 213},
     {30, 34, 26, 133, 152, 116, 10, 32, 134},
     {75, 32, 12, 51, 192, 255, 160, 43, 51},
     {39, 19, 53, 221, 26, 114, 32, 73, 255},
     {31, 9, 65, 234, 2, 15, 1, 118, 73},
     {88, 31, 35, 67, 102, 85, 55, 186, 85},
     {56, 21, 23, 111, 59, 205, 45, 37, 192},
     {55, 38, 70, 124, 73, 102, 1, 34, 98}},
    {{102, 61, 71, 37, 34, 53, 31, 243, 192},
     {69, 60, 71, 38, 73, 119, 28, 222, 37},
     {68, 45, 128, 34, 1, 47, 11, 245, 171},
     {62, 17, 19, 70, 146, 85, 55, 62, 70},
     {75, 15, 9, 9, 64, 255, 184, 119, 16},
     {37, 43, 37, 154, 100, 163, 85, 160, 1},
     {63, 9, 92, 136, 28, 64, 32, 201, 85},
     {86, 6, 28, 5, 64, 255, 25, 248, 1},
     {56, 8, 17, 132, 137, 255, 55, 116, 128},
     {58, 15, 20, 82, 135, 57, 26, 121, 40}},
    {{164, 50, 31, 137, 154, 133, 25, 35, 218},
     {51, 103, 44, 131, 131, 123, 31, 6, 158},
     {86, 40, 64, 135, 148, 224, 45, 183, 128},
     {22, 26, 17, 131, 240, 154, 14, 1, 209},
     {83, 12, 13, 54, 192, 255, 68, 47, 28},
     {45, 16, 21, 91, 64, 222, 7, 1, 197},
     {56, 21, 39, 155, 60, 138, 23, 102, 213},
     {85, 26, 85, 85, 128, 128, 32, 146, 171},
     {18, 11, 7, 63, 144, 171, 4, 4, 246},
     {35, 27, 10, 146, 174, 171, 12, 26, 128}},
    {{190, 80, 35, 99, 180, 80, 126, 54, 45},
     {85, 126, 47, 87, 176, 51, 41, 20, 32},
     {101, 75, 128, 139, 118, 146, 116, 128, 85},
     {56, 41, 15, 176, 236, 85, 37, 9, 62},
     {146, 36, 19, 30, 171, 255, 97, 27, 20},
     {71, 30, 17, 119, 118, 255, 17, 18, 138},
     {101, 38, 60, 138, 55, 70, 43, 26, 142},
     {138, 45, 61, 62, 219, 1, 81, 188, 64},
     {32, 41, 20, 117, 151, 142, 20, 21, 163},
     {112, 19, 12, 61, 195, 128, 48, 4, 24}}};

// Dequantisation factors by quantizer index 0..127.
const int16_t kDcQuant[128] = {
    4,   5,   6,   7,   8,   9,   10,  10,  11,  12,  13,  14,  15,  16,  17,  17,  18,  19,  20,  20,  21,  21,
    22,  22,  23,  23,  24,  25,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  37,  38,  39,
    40,  41,  42,  43,  44,  45,  46,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,
    61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  76,  77,  78,  79,  80,  81,
    82,  83,  84,  85,  86,  87,  88,  89,  91,  93,  95,  96,  98,  100, 101, 102, 104, 106, 108, 110, 112, 114,
    116, 118, 122, 124, 126, 128, 130, 132, 134, 136, 138, 140, 143, 145, 148, 151, 154, 157};
const int16_t kAcQuant[128] = {
    4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,
    26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
    48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  60,  62,  64,  66,  68,  70,  72,  74,  76,  78,  80,
    82,  84,  86,  88,  90,  92,  94,  96,  98,  100, 102, 104, 106, 108, 110, 112, 114, 116, 119, 122, 125, 128,
    131, 134, 137, 140, 143, 146, 149, 152, 155, 158, 161, 164, 167, 170, 173, 177, 181, 185, 189, 193, 197, 201,
    205, 209, 213, 217, 221, 225, 229, 234, 239, 245, 249, 254, 259, 264, 269, 274, 279, 284};

// Position to band, and the zig-zag order from token position to raster index.
const uint8_t kBands[17] = {0, 1, 2, 3, 6, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6, 7, 0};
// Token position 2 lands at raster index 4, the first column of the second row. Coefficients are
// stored through this table, so both inverse transforms receive plain row-by-row blocks.
const uint8_t kZigzag[16] = {0, 1, 4, 8, 5, 2, 3, 6, 9, 12, 13, 10, 7, 11, 14, 15};

// Extra-bit probabilities of DCT_CAT1..6 (zero-terminated) and their bases.
const uint8_t kCat1[] = {159, 0};
const uint8_t kCat2[] = {165, 145, 0};
const uint8_t kCat3[] = {173, 148, 140, 0};
const uint8_t kCat4[] = {176, 155, 140, 135, 0};
const uint8_t kCat5[] = {180, 157, 141, 134, 130, 0};
const uint8_t kCat6[] = {254, 254, 243, 230, 196, 177, 153, 140, 133, 130, 129, 0};
const uint8_t* const kCatProbs[6] = {kCat1, kCat2, kCat3, kCat4, kCat5, kCat6};
// Each base is the previous one plus the number of values its extra bits can express: category 1
// covers 5..6 with one bit, category 2 covers 7..10 with two, and category 6 starts at 67 with
// eleven bits and reaches 2114. Bases and probability lists must therefore change together.
const int kCatBase[6] = {5, 7, 11, 19, 35, 67};

// Key-frame macroblock mode probabilities.
const uint8_t kYModeProbs[4] = {145, 156, 163, 128};
const uint8_t kUvModeProbs[3] = {142, 114, 183};

// The sub-block mode tree: pairs of (left, right) children, a value <= 0 is
// the leaf -mode.
const int8_t kSubblockModeTree[18] = {-0, 2, -1, 4, -2, 6, 8, 12, -3, 10, -5, -6, -4, 14, -7, 16, -8, -9};

// Values 0..3 index kWholeToSubblock, which has no entry for kBPred. That mode has to be handled
// before the table is used.
enum { kDcPred = 0, kVPred = 1, kHPred = 2, kTmPred = 3, kBPred = 4 };
// These are the sub-block modes that a whole-block mode can stand for. The directional ones, 4..9,
// appear only as case numbers in PredictSubblock and as leaves of kSubblockModeTree.
enum { kBDc = 0, kBTm = 1, kBVe = 2, kBHe = 3 };
// The sub-block mode a whole-block luma mode counts as for its neighbours.
const uint8_t kWholeToSubblock[4] = {kBDc, kBVe, kBHe, kBTm};

inline int Clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
// A quantizer index is a base plus signed deltas and can leave the tables at either end: 127 + 15
// = 142 reads entry 127, and 3 - 15 = -12 reads entry 0.
inline int ClampIndex(int q) { return q < 0 ? 0 : (q > 127 ? 127 : q); }

// The magnitude comes first and the sign bit after it, so four bits 0101 followed by a 1 give -5.
// The two reads must stay separate statements in this order, because each one advances the
// decoder.
int ReadSigned(Vp8BoolDecoder& d, int bits) {
  int v = static_cast<int>(Vp8ReadLiteral(d, bits));
  return Vp8ReadBool(d, 128) ? -v : v;
}
// An optional signed field: a presence flag, then the value.
int ReadOptionalSigned(Vp8BoolDecoder& d, int bits) { return Vp8ReadBool(d, 128) ? ReadSigned(d, bits) : 0; }

// A pixel for prediction: rows above the frame read 127 (the above-left
// corner of the top row too), columns left of it 129.
inline int Pixel(const uint8_t* plane, int stride, int x, int y) {
  // The row test has to come first: the corner at (-1, -1) then reads 127, while the corner of a
  // block at the left edge further down reads 129. Neither case touches the plane.
  if (y < 0) return 127;
  if (x < 0) return 129;
  return plane[y * stride + x];
}

// Both averages round halves up: Avg2(1, 2) is 2, and Avg3(10, 20, 40) is 92 >> 2 = 23. Prediction
// feeds later prediction, so a different rounding would spread across the rest of the picture.
inline uint8_t Avg2(int a, int b) { return static_cast<uint8_t>((a + b + 1) >> 1); }
inline uint8_t Avg3(int a, int b, int c) { return static_cast<uint8_t>((a + 2 * b + c + 2) >> 2); }

// Neighbours are read straight from the plane, so the sub-blocks above and to the left must
// already hold prediction plus residual. The result goes to out as 16 packed bytes and not into
// the plane. x and y are multiples of 4.
void PredictSubblock(const uint8_t* plane, int stride, int x, int y, int mode, uint8_t* out) {
  // A[-1] is the corner P, A[0..3] above, A[4..7] above-right; L left.
  int a[9];
  // Shifting the pointer by one makes A[-1] a valid element, so the corner and the row above can
  // be indexed as one run from -1 to 7.
  int* A = a + 1;
  int L[4];
  for (int i = -1; i < 4; i++) A[i] = Pixel(plane, stride, x + i, y - 1);
  for (int i = 0; i < 4; i++) L[i] = Pixel(plane, stride, x - 1, y + i);
  // Above-right: inside the macroblock's top row it is the row above; for the
  // right column of blocks below that row the pixels to the right are not
  // decoded yet, so all four rows use the macroblock's own above-right
  // pixels (repeating pixel 15 past the right edge, 127 above the frame).
  const int mbX = x & ~15, mbY = y & ~15;
  // A block at x = 28, y = 20 is in the right column of the macroblock at (16, 16), so it takes
  // row 15, columns 32..35. A block at x = 20, y = 20 takes row 19, columns 24..27, which an
  // earlier sub-block of the same macroblock has already filled.
  const bool rightColumn = (x & 15) == 12;
  const int rowY = rightColumn ? mbY - 1 : y - 1;
  for (int i = 4; i < 8; i++) {
    // This test comes before the right-edge one, so in the top macroblock row the right column of
    // blocks gets 127 in all four of its rows, including those with y > 0.
    if (rowY < 0) {
      A[i] = 127;
    } else if (rightColumn && mbX + 16 >= stride) {
      // With a stride of 32 and mbX = 16 there is no macroblock to the upper right, and x + i
      // would run into the next row of the plane. Column 31 is used four times instead.
      A[i] = plane[rowY * stride + mbX + 15];
    } else {
      A[i] = plane[rowY * stride + x + i];
    }
  }
  // E: the edge from the bottom of L up through P and along A.
  const int E[9] = {L[3], L[2], L[1], L[0], A[-1], A[0], A[1], A[2], A[3]};
  // The block is built here as B[row][column]. Several modes assign one value to two cells because
  // both lie on the same slanted line through the edge pixels.
  uint8_t B[4][4];
  switch (mode) {
    case 0: {  // B_DC
      // The initial 4 is half of the divisor 8. The frame's first block, with 127 above and 129 at
      // the left, gives 4 + 508 + 516 = 1028, and 1028 >> 3 is 128.
      int v = 4;
      for (int i = 0; i < 4; i++) v += A[i] + L[i];
      memset(B, v >> 3, sizeof(B));
      break;
    }
    case 1:  // B_TM
      for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) B[r][c] = static_cast<uint8_t>(Clamp255(L[r] + A[c] - A[-1]));
      break;
    case 2:  // B_VE
      // The three-pixel smoothing makes column 0 depend on the corner and column 3 on A[4], so
      // even this vertical mode needs the above-right pixels to be loaded.
      for (int c = 0; c < 4; c++) B[0][c] = B[1][c] = B[2][c] = B[3][c] = Avg3(A[c - 1], A[c], A[c + 1]);
      break;
    case 3:  // B_HE
      for (int r = 0; r < 4; r++) {
        // The left column is smoothed vertically. Row 0 takes the corner as its upper neighbour,
        // and row 3 repeats L[3] because the pixel below it is not part of the edge.
        const int up = r == 0 ? A[-1] : L[r - 1];
        const int down = r == 3 ? L[3] : L[r + 1];
        memset(B[r], Avg3(up, L[r], down), 4);
      }
      break;
    case 4:  // B_LD: down-left diagonals of the above row
      for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
          // k runs from 0 to 6. For k = 6 the regular formula would read A[8], one past the loaded
          // edge, so A[7] counts twice in the bottom right cell.
          const int k = r + c;
          B[r][c] = k == 6 ? Avg3(A[6], A[7], A[7]) : Avg3(A[k], A[k + 1], A[k + 2]);
        }
      break;
    case 5:  // B_RD: down-right diagonals along E
      for (int r = 0; r < 4; r++)
        for (int c = 0; c < 4; c++) {
          // k stays within 1..7, so the three-pixel average reads E[0]..E[8] and no further. The
          // main diagonal, r == c, is centred on the corner E[4].
          const int k = 4 - r + c;  // E index of the centre
          B[r][c] = Avg3(E[k - 1], E[k], E[k + 1]);
        }
      break;
    case 6:  // B_VR
      // Two rows down is one column to the right, hence pairs such as B[2][1] and B[0][0]. Even
      // rows use two-pixel averages and odd rows three-pixel ones, except in column 0 of the lower
      // rows, where the line runs into the left edge.
      B[3][0] = Avg3(E[1], E[2], E[3]);
      B[2][0] = Avg3(E[2], E[3], E[4]);
      B[3][1] = B[1][0] = Avg3(E[3], E[4], E[5]);
      B[2][1] = B[0][0] = Avg2(E[4], E[5]);
      B[3][2] = B[1][1] = Avg3(E[4], E[5], E[6]);
      B[2][2] = B[0][1] = Avg2(E[5], E[6]);
      B[3][3] = B[1][2] = Avg3(E[5], E[6], E[7]);
      B[2][3] = B[0][2] = Avg2(E[6], E[7]);
      B[1][3] = Avg3(E[6], E[7], E[8]);
      B[0][3] = Avg2(E[7], E[8]);
      break;
    case 7:  // B_VL
      B[0][0] = Avg2(A[0], A[1]);
      B[1][0] = Avg3(A[0], A[1], A[2]);
      B[2][0] = B[0][1] = Avg2(A[1], A[2]);
      B[1][1] = B[3][0] = Avg3(A[1], A[2], A[3]);
      B[2][1] = B[0][2] = Avg2(A[2], A[3]);
      B[3][1] = B[1][2] = Avg3(A[2], A[3], A[4]);
      B[2][2] = B[0][3] = Avg2(A[3], A[4]);
      B[3][2] = B[1][3] = Avg3(A[3], A[4], A[5]);
      // These last two cells do not follow the slope of the others: continuing it would give
      // Avg2(A[4], A[5]) for B[2][3]. The format defines three-pixel averages here, so the
      // irregularity must stay.
      B[2][3] = Avg3(A[4], A[5], A[6]);
      B[3][3] = Avg3(A[5], A[6], A[7]);
      break;
    case 8:  // B_HD
      // One row down is two columns to the left, so B[3][2] repeats B[2][0] and B[3][3] repeats
      // B[2][1]. The values start at the bottom of the left edge and climb past the corner into
      // the row above.
      B[3][0] = Avg2(E[0], E[1]);
      B[3][1] = Avg3(E[0], E[1], E[2]);
      B[2][0] = B[3][2] = Avg2(E[1], E[2]);
      B[2][1] = B[3][3] = Avg3(E[1], E[2], E[3]);
      B[2][2] = B[1][0] = Avg2(E[2], E[3]);
      B[2][3] = B[1][1] = Avg3(E[2], E[3], E[4]);
      B[1][2] = B[0][0] = Avg2(E[3], E[4]);
      B[1][3] = B[0][1] = Avg3(E[3], E[4], E[5]);
      B[0][2] = Avg3(E[4], E[5], E[6]);
      B[0][3] = Avg3(E[5], E[6], E[7]);
      break;
    default:  // B_HU
      B[0][0] = Avg2(L[0], L[1]);
      B[0][1] = Avg3(L[0], L[1], L[2]);
      B[0][2] = B[1][0] = Avg2(L[1], L[2]);
      B[0][3] = B[1][1] = Avg3(L[1], L[2], L[3]);
      B[1][2] = B[2][0] = Avg2(L[2], L[3]);
      B[1][3] = B[2][1] = Avg3(L[2], L[3], L[3]);
      // This mode uses the left edge alone. Once the slope runs below L[3] there are no further
      // pixels to average, so the remaining six cells take L[3] itself.
      B[2][2] = B[2][3] = B[3][0] = B[3][1] = B[3][2] = B[3][3] = static_cast<uint8_t>(L[3]);
      break;
  }
  memcpy(out, B, 16);
}

// Adds a 4x4 residual to the block at dst and clamps.
void AddResidual(uint8_t* dst, int stride, const int32_t res[16]) {
  // The prediction must already be at dst, since the residual is added in place. Clamping happens
  // on the full sum: 250 + 20 becomes 255 and does not wrap to 14.
  for (int r = 0; r < 4; r++)
    for (int c = 0; c < 4; c++) dst[r * stride + c] = static_cast<uint8_t>(Clamp255(dst[r * stride + c] + res[r * 4 + c]));
}

// The source is packed with size bytes per row while the destination advances by the plane's
// stride, which is how a block from Vp8PredictBlock gets into a plane.
void CopyBlock(uint8_t* dst, int stride, const uint8_t* src, int size) {
  for (int r = 0; r < size; r++) memcpy(dst + r * stride, src + r * size, size);
}

// One set of factors per segment: y for luma blocks, y2 for the second-order block holding the
// luma DCs, uv for both chroma planes. Dc applies to position 0 and Ac to positions 1..15.
struct Quant {
  int yDc, yAc, y2Dc, y2Ac, uvDc, uvAc;
};

// q may arrive out of range, because segment adjustment is not clamped by the caller. Each delta
// is added to the raw q and only the sum is clamped, so clamping q beforehand would give other
// factors. The deltas are in the order of FrameHeader::deltas, and luma AC has none.
Quant MakeQuant(int q, const int deltas[5]) {
  Quant m;
  m.yDc = kDcQuant[ClampIndex(q + deltas[0])];
  m.yAc = kAcQuant[ClampIndex(q)];
  m.y2Dc = kDcQuant[ClampIndex(q + deltas[1])] * 2;
  m.y2Ac = kAcQuant[ClampIndex(q + deltas[2])] * 155 / 100;
  // At index 0 the scaled factor is 4 * 155 / 100 = 6, which is raised to 8. At index 127 it is
  // 284 * 155 / 100 = 440.
  if (m.y2Ac < 8) m.y2Ac = 8;
  m.uvDc = kDcQuant[ClampIndex(q + deltas[3])];
  // Chroma DC stops at 132 although the table goes on to 157, so the highest indices all give the
  // same factor.
  if (m.uvDc > 132) m.uvDc = 132;
  m.uvAc = kAcQuant[ClampIndex(q + deltas[4])];
  return m;
}

// The non-zero flags of the blocks next to a macroblock: 4 Y, 2 U, 2 V, Y2.
struct Contexts {
  // The order of the members matters: the skip path clears y, u and v with a single 8-byte memset
  // starting at y, and y2 must stay outside those bytes because it has its own rule.
  uint8_t y[4], u[2], v[2], y2;
};

}  // namespace

// The decoder keeps the pointer, so the bytes must outlive it. value is a 16-bit window on the
// data: its top byte is compared with the split and its low byte supplies the bits shifted in
// next.
void Vp8BoolInit(Vp8BoolDecoder& d, const uint8_t* data, int32_t size) {
  d.data = data;
  // A null pointer or a negative size becomes an empty partition, which reads as zeros with eof
  // set from the start.
  d.size = size < 0 || data == nullptr ? 0 : size;
  d.range = 255;
  d.bitCount = 0;
  d.value = 0;
  d.position = 0;
  d.missing = 0;
  for (int i = 0; i < 2; i++) {
    // Bytes enter from the high end, so 12 34 becomes 0x1234. A partition of one byte 80 becomes
    // 0x8000 with missing = 1; that is not yet the end of data.
    d.value <<= 8;
    if (d.position < d.size) {
      d.value |= d.data[d.position++];
    } else {
      d.missing++;
    }
  }
  d.eof = d.size == 0;
}

// Returns false with a chance of about p / 256. With a fresh range of 255 and p = 128 the split is
// 128, so a window of 0x9000 gives true, leaves range 127 and value 0x1000, and one doubling makes
// them 254 and 0x2000.
bool Vp8ReadBool(Vp8BoolDecoder& d, int p) {
  // The split is compared in the window's top byte: once the first missing
  // byte has been loaded, a read after one more shift looks at a bit the
  // data does not hold.
  if (d.missing != 0 && (d.missing > 1 || d.bitCount > 0)) d.eof = true;
  // For p from 0 to 255 the split lies between 1 and range - 1. Both outcomes therefore leave a
  // range of at least 1, which the doubling loop needs in order to end.
  const int split = 1 + (((d.range - 1) * p) >> 8);
  const int bigSplit = split << 8;
  bool bit;
  if (d.value >= bigSplit) {
    bit = true;
    d.range -= split;
    d.value -= bigSplit;
  } else {
    bit = false;
    d.range = split;
  }
  // Doubling brings the range back to 128..255 and shifts the window along with it. After eight
  // shifts the low byte is empty, so the next data byte can simply be ORed in; past the end, zeros
  // remain there.
  while (d.range < 128) {
    d.value <<= 1;
    d.range <<= 1;
    if (++d.bitCount == 8) {
      d.bitCount = 0;
      if (d.position < d.size) {
        d.value |= d.data[d.position++];
      } else if (d.missing < 2) {
        d.missing++;  // two are as many as the end-of-data test tells apart
      }
    }
  }
  return bit;
}

// Reads the most significant bit first, each at even odds: bits 1, 0, 1 give 5. With n = 0 nothing
// is read and the result is 0.
uint32_t Vp8ReadLiteral(Vp8BoolDecoder& d, int n) {
  uint32_t v = 0;
  while (n-- > 0) v = (v << 1) | (Vp8ReadBool(d, 128) ? 1u : 0u);
  return v;
}

// Only non-zero coefficients are written, so the caller must pass a zeroed block. context is the
// number, 0..2, of neighbouring blocks (above and left) that were not empty. The result says
// whether the block had tokens at all: it is true even when those tokens are all zeros, and it
// becomes the context of later blocks.
bool Vp8DecodeBlockCoefficients(Vp8BoolDecoder& d, const Vp8TokenProbs& probs, int context, int first,
                                int dcFactor, int acFactor, int16_t out[16]) {
  int n = first;
  const uint8_t* p = probs[kBands[n]][context];
  // The first token of a block may be an end marker. The position test stands before the read so
  // that no bit is consumed for a block with no positions left.
  if (n >= 16 || !Vp8ReadBool(d, p[0])) return false;  // end of block at once: empty
  while (n < 16) {
    // After a zero no end-of-block can follow, so the tree starts one node in.
    if (!Vp8ReadBool(d, p[1])) {
      // A zero token only moves the position on and selects context 0. When n reaches 16 here,
      // kBands[16] is still read, which is why that table has a seventeenth entry; the loop then
      // ends before p is used.
      n++;
      p = probs[kBands[n]][0];
      continue;
    }
    int v;
    int nextContext;
    if (!Vp8ReadBool(d, p[2])) {
      v = 1;
      // The next token's context depends on this value's size: 0 after a zero, 1 after plus or
      // minus 1, 2 after anything larger.
      nextContext = 1;
    } else {
      nextContext = 2;
      if (!Vp8ReadBool(d, p[3])) {
        if (!Vp8ReadBool(d, p[4])) {
          v = 2;
        } else {
          // The short branches cover 2, 3 and 4 without extra bits; from 5 upwards a category is
          // chosen and its extra bits follow.
          v = 3 + (Vp8ReadBool(d, p[5]) ? 1 : 0);
        }
      } else {
        int cat;
        if (!Vp8ReadBool(d, p[6])) {
          cat = Vp8ReadBool(d, p[7]) ? 1 : 0;
        } else if (!Vp8ReadBool(d, p[8])) {
          cat = 2 + (Vp8ReadBool(d, p[9]) ? 1 : 0);
        } else {
          cat = 4 + (Vp8ReadBool(d, p[10]) ? 1 : 0);
        }
        int extra = 0;
        // Extra bits come most significant first, each with its own probability, until the list's
        // closing zero. With cat = 2 and bits 1, 0, 1, extra is 5 and the value is 11 + 5 = 16.
        for (const uint8_t* cp = kCatProbs[cat]; *cp; cp++) extra = extra * 2 + (Vp8ReadBool(d, *cp) ? 1 : 0);
        v = kCatBase[cat] + extra;
      }
    }
    // The sign follows the magnitude as an even-odds bit. Zero tokens never reach this read, so
    // they have no sign bit.
    if (Vp8ReadBool(d, 128)) v = -v;
    // Stored as int16 as the format's arithmetic does; a hostile value wraps.
    out[kZigzag[n]] = static_cast<int16_t>(v * (n > 0 ? acFactor : dcFactor));
    n++;
    // After position 15 no end marker is coded. Reading one here would consume a bit that belongs
    // to the next block.
    if (n == 16) break;
    p = probs[kBands[n]][nextContext];
    if (!Vp8ReadBool(d, p[0])) break;  // end of block
  }
  return true;
}

// Takes coefficients in raster order and gives residuals in raster order. With only in[0] = 80
// set, the column pass puts 80 at the start of every row, and the row pass turns each into (80 +
// 4) >> 3 = 10 for all 16 pixels.
void Vp8InverseDct(const int16_t in[16], int32_t out[16]) {
  // Multiplications by sqrt(2) cos(pi/8) (as x + x * 20091 >> 16) and
  // sqrt(2) sin(pi/8) (x * 35468 >> 16); columns first, then rows. The
  // products wrap at 32 bits as the format's 32-bit arithmetic does: only
  // coefficients no encoder writes get there.
  auto mul = [](int x, uint32_t k) { return static_cast<int32_t>(static_cast<uint32_t>(x) * k) >> 16; };
  // mulCos scales by about 1.307 and mulSin by about 0.541: for 100 they give 100 + 30 = 130 and
  // 54. The low bits are dropped at each product, so the order of the passes and products affects
  // the exact result.
  auto mulCos = [&](int x) { return x + mul(x, 20091); };
  auto mulSin = [&](int x) { return mul(x, 35468); };
  int tmp[16];
  for (int i = 0; i < 4; i++) {
    const int a = in[i] + in[8 + i];
    const int b = in[i] - in[8 + i];
    const int c = mulSin(in[4 + i]) - mulCos(in[12 + i]);
    const int d = mulCos(in[4 + i]) + mulSin(in[12 + i]);
    tmp[i] = a + d;
    tmp[12 + i] = a - d;
    tmp[4 + i] = b + c;
    tmp[8 + i] = b - c;
  }
  for (int i = 0; i < 4; i++) {
    const int* r = tmp + 4 * i;
    const int a = r[0] + r[2];
    const int b = r[0] - r[2];
    const int c = mulSin(r[1]) - mulCos(r[3]);
    const int d = mulCos(r[1]) + mulSin(r[3]);
    // Rounding and the division by 8 happen only in this second pass; the first keeps full values
    // in tmp. An all-zero block gives 4 >> 3 = 0 everywhere, so running it through the transform
    // changes nothing.
    out[4 * i + 0] = (a + d + 4) >> 3;
    out[4 * i + 3] = (a - d + 4) >> 3;
    out[4 * i + 1] = (b + c + 4) >> 3;
    out[4 * i + 2] = (b - c + 4) >> 3;
  }
}

// Turns the second-order block into 16 luma DCs, where out[i] belongs to sub-block i in raster
// order. With only in[0] = 24 set, every output is (24 + 3) >> 3 = 3.
void Vp8InverseWht(const int16_t in[16], int16_t out[16]) {
  int tmp[16];
  for (int i = 0; i < 4; i++) {
    const int a = in[i] + in[12 + i];
    const int b = in[4 + i] + in[8 + i];
    const int c = in[4 + i] - in[8 + i];
    const int d = in[i] - in[12 + i];
    tmp[i] = a + b;
    tmp[4 + i] = c + d;
    tmp[8 + i] = a - b;
    tmp[12 + i] = d - c;
  }
  for (int i = 0; i < 4; i++) {
    const int* r = tmp + 4 * i;
    const int a = r[0] + r[3];
    const int b = r[1] + r[2];
    const int c = r[1] - r[2];
    const int d = r[0] - r[3];
    // The rounding term here is 3, not the 4 of the DCT. The format fixes both, and an input of 4
    // shows the difference: 7 >> 3 is 0, while 8 >> 3 would be 1.
    out[4 * i + 0] = static_cast<int16_t>((a + b + 3) >> 3);
    out[4 * i + 1] = static_cast<int16_t>((c + d + 3) >> 3);
    out[4 * i + 2] = static_cast<int16_t>((a - b + 3) >> 3);
    out[4 * i + 3] = static_cast<int16_t>((d - c + 3) >> 3);
  }
}

// The meaning of mode depends on size: for 4 it is a sub-block mode, for 8 and 16 a whole-block
// mode, so 1 is B_TM in one case and vertical prediction in the other. out receives size x size
// packed bytes.
void Vp8PredictBlock(const uint8_t* plane, int stride, int x, int y, int size, int mode, uint8_t* out) {
  if (size == 4) {
    PredictSubblock(plane, stride, x, y, mode, out);
    return;
  }
  const uint8_t* above = y > 0 ? plane + (y - 1) * stride + x : nullptr;
  switch (mode) {
    case kDcPred: {
      // shift is log2 of size. With both edges there are twice as many pixels, hence shift + 1:
      // for size 16 the mean is (sum + 16) >> 5.
      const int shift = size == 16 ? 4 : 3;
      int sum = 0;
      int v;
      // Unlike the sub-block DC mode, this one leaves out an edge that lies outside the frame
      // instead of averaging in 127 or 129. The first macroblock has neither edge and gets a flat
      // 128.
      if (y > 0 && x > 0) {
        for (int i = 0; i < size; i++) sum += above[i] + plane[(y + i) * stride + x - 1];
        v = (sum + size) >> (shift + 1);
      } else if (y > 0) {
        for (int i = 0; i < size; i++) sum += above[i];
        v = (sum + size / 2) >> shift;
      } else if (x > 0) {
        for (int i = 0; i < size; i++) sum += plane[(y + i) * stride + x - 1];
        v = (sum + size / 2) >> shift;
      } else {
        v = 128;
      }
      memset(out, v, size * size);
      break;
    }
    case kVPred:
      for (int r = 0; r < size; r++) {
        if (above) {
          memcpy(out + r * size, above, size);
        } else {
          memset(out + r * size, 127, size);
        }
      }
      break;
    case kHPred:
      // At x = 0 the helper supplies 129 for every row, so no separate left-edge case is needed.
      for (int r = 0; r < size; r++) memset(out + r * size, Pixel(plane, stride, x - 1, y + r), size);
      break;
    default: {  // TM: left + above - corner, with the frame-edge values
      // The edge constants cancel out at the borders: in the top row above and corner are both
      // 127, leaving the left pixel, and in the left column below the first row left and corner
      // are both 129, leaving the pixel above. The frame's first block becomes 129 + 127 - 127 =
      // 129.
      const int corner = Pixel(plane, stride, x - 1, y - 1);
      for (int r = 0; r < size; r++) {
        const int left = Pixel(plane, stride, x - 1, y + r);
        for (int c = 0; c < size; c++) {
          const int a = above ? above[c] : 127;
          out[r * size + c] = static_cast<uint8_t>(Clamp255(left + a - corner));
        }
      }
      break;
    }
  }
}

namespace {

// The defaults are the values for fields the stream leaves out, since ReadFrameHeader assigns
// optional fields only when their flags are set. tokenProbs has no default and is filled there
// before it is used.
struct FrameHeader {
  int width = 0, height = 0;
  bool segmentation = false, updateMap = false, absoluteSegments = true;
  int segmentQuant[4] = {0, 0, 0, 0};
  int segmentFilter[4] = {0, 0, 0, 0};
  uint8_t segmentProbs[3] = {255, 255, 255};
  bool simpleFilter = false;
  int filterLevel = 0;
  int sharpness = 0;
  bool filterDeltas = false;
  int referenceDeltas[4] = {0, 0, 0, 0};  // [0]: intra, the only reference of a key frame
  int modeDeltas[4] = {0, 0, 0, 0};       // [0]: B_PRED, the only intra mode with a delta
  int partitions = 1;
  int baseQuant = 0;
  int deltas[5] = {0, 0, 0, 0, 0};  // Y DC, Y2 DC, Y2 AC, U/V DC, U/V AC
  uint8_t tokenProbs[4][8][3][11];
  bool useSkip = false;
  int skipProb = 0;
};

// Reads the frame header from the first partition (key-frame order). False
// for what is refused: colour space 1.
bool ReadFrameHeader(Vp8BoolDecoder& d, FrameHeader& h) {
  // Reads follow the bit order of the stream, and each one changes the decoder's state. Values
  // that are not used must still be read at their place, or every later field would be decoded
  // wrongly.
  if (Vp8ReadBool(d, 128)) return false;  // colour space 1 is reserved
  Vp8ReadBool(d, 128);                    // clamping type: clamping is always done
  h.segmentation = Vp8ReadBool(d, 128);
  if (h.segmentation) {
    h.updateMap = Vp8ReadBool(d, 128);
    if (Vp8ReadBool(d, 128)) {  // segment data update
      h.absoluteSegments = Vp8ReadBool(d, 128);
      // Seven magnitude bits plus a sign allow -127..127, and a missing entry is stored as 0.
      // Whether the numbers replace the frame's values or are added to them depends on
      // absoluteSegments.
      for (int& q : h.segmentQuant) q = ReadOptionalSigned(d, 7);
      for (int& f : h.segmentFilter) f = ReadOptionalSigned(d, 6);
    }
    if (h.updateMap) {
      // A probability that is not sent is 255, which makes the false branch of that tree node
      // almost certain.
      for (uint8_t& p : h.segmentProbs) p = Vp8ReadBool(d, 128) ? static_cast<uint8_t>(Vp8ReadLiteral(d, 8)) : 255;
    }
  }
  h.simpleFilter = Vp8ReadBool(d, 128);
  h.filterLevel = static_cast<int>(Vp8ReadLiteral(d, 6));
  h.sharpness = static_cast<int>(Vp8ReadLiteral(d, 3));
  h.filterDeltas = Vp8ReadBool(d, 128);
  // The second flag exists in the stream only when the first is set, so the short-circuit is part
  // of the parsing and the operands cannot be swapped.
  if (h.filterDeltas && Vp8ReadBool(d, 128)) {  // the deltas are sent in this frame
    for (int& r : h.referenceDeltas) r = ReadOptionalSigned(d, 6);
    for (int& m : h.modeDeltas) m = ReadOptionalSigned(d, 6);
  }
  // Two bits give 1, 2, 4 or 8 partitions. The count being a power of two is what lets DecodeFrame
  // pick a row's partition with a mask.
  h.partitions = 1 << Vp8ReadLiteral(d, 2);
  h.baseQuant = static_cast<int>(Vp8ReadLiteral(d, 7));
  for (int& delta : h.deltas) delta = ReadOptionalSigned(d, 4);
  Vp8ReadBool(d, 128);  // refresh entropy probabilities: one frame only
  // The defaults must be in place before the loop below, because it overwrites only those entries
  // whose update flag is set.
  memcpy(h.tokenProbs, kDefaultTokenProbs, sizeof(h.tokenProbs));
  for (int t = 0; t < 4; t++)
    for (int b = 0; b < 8; b++)
      for (int c = 0; c < 3; c++)
        for (int n = 0; n < 11; n++)
          if (Vp8ReadBool(d, kTokenUpdateProbs[t][b][c][n]))
            h.tokenProbs[t][b][c][n] = static_cast<uint8_t>(Vp8ReadLiteral(d, 8));
  h.useSkip = Vp8ReadBool(d, 128);
  // skipProb is present only when skipping is enabled. Without it no macroblock carries a skip
  // flag and all of them have tokens.
  if (h.useSkip) h.skipProb = static_cast<int>(Vp8ReadLiteral(d, 8));
  return true;
}

// The filter level of a macroblock of segment s, B_PRED or not: the frame's
// level or the segment's (absolute or added), then the intra reference
// delta and, for B_PRED, the mode delta, clamped to 0..63.
int FilterLevel(const FrameHeader& h, int s, bool bPred) {
  // Example: frame level 20, an added segment value of -5, reference delta 2 and mode delta 4 give
  // 21 for a B_PRED macroblock and 17 for another. Clamping waits until the end, so an
  // intermediate sum may leave 0..63 and come back.
  int level = h.filterLevel;
  if (h.segmentation) level = h.absoluteSegments ? h.segmentFilter[s] : level + h.segmentFilter[s];
  if (h.filterDeltas) {
    level += h.referenceDeltas[0];
    if (bPred) level += h.modeDeltas[0];
  }
  return level < 0 ? 0 : (level > 63 ? 63 : level);
}

// A decoded frame in whole macroblocks: Y is yStride x (mbRows x 16), U and
// V uvStride x (mbRows x 8).
struct Frame {
  // width and height are the picture's, while the strides cover whole macroblocks: a 17 x 17
  // picture has yStride 32, uvStride 16 and 32 luma rows. Whoever reads the planes has to crop.
  int width = 0, height = 0;
  int yStride = 0, uvStride = 0;
  ZByteArray y, u, v;
};

// Decodes a frame; false when refused, with *truncated set when the data
// ends too early and *why naming what was refused.
bool DecodeFrame(const uint8_t* data, int64_t size, Frame& frame, bool* truncated, const char** why) {
  *truncated = false;
  *why = "VP8 frame does not decode";
  // Returning false from the helper lets each check report its text and leave in one statement.
  // *truncated keeps the false set at the top, which separates a refused frame from one cut short.
  auto refuse = [why](const char* text) {
    *why = text;
    return false;
  };
  auto cut = [truncated, why]() {
    *truncated = true;
    *why = "VP8 frame truncated";
    return false;
  };
  // The bool decoders hold sizes as int32_t, so this limit is what makes the narrowing casts of
  // partition sizes below lossless.
  if (!data || size > 0x7FFFFFFF) return refuse("VP8 frame missing or over 2 GiB");
  // At least one byte must follow the header, and negative sizes end here too. After this check
  // the fixed header fields can be read without further tests.
  if (size <= kFrameHeaderSize) return cut();
  // The tag is little-endian: bit 0 marks an inter frame, bits 1..4 are not used here, and the
  // upper 19 bits are the first partition's size. Bytes 50 01 00 give 0x150 = 336, a key frame
  // whose first partition has 336 >> 5 = 10 bytes.
  const uint32_t tag = data[0] | (data[1] << 8) | (data[2] << 16);
  if (tag & 1) return refuse("VP8 inter frame (only key frames decode)");
  const int64_t firstSize = tag >> 5;
  if (firstSize == 0) return refuse("VP8 first partition of size 0");
  if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return refuse("VP8 start code missing");
  FrameHeader h;
  // The low 14 bits are the size, so a side is at most 16383. The two bits above them are a
  // scaling hint for display and are dropped.
  h.width = (data[6] | (data[7] << 8)) & 0x3FFF;
  h.height = (data[8] | (data[9] << 8)) & 0x3FFF;
  if (h.width == 0 || h.height == 0) return refuse("VP8 frame of zero width or height");
  // Checked before anything is allocated, and in 64 bits, so a header alone cannot ask for huge
  // buffers.
  if (int64_t(h.width) * h.height > kMaxPixels) return refuse("VP8 frame over the pixel limit");
  if (kFrameHeaderSize + firstSize > size) return cut();

  // A boolean-coded partition never starts with 0xFF: its first two bytes are
  // a fraction of the initial range 255 x 256. Such a partition is corrupt,
  // and decoders disagree on what it means, so the frame is refused.
  if (data[kFrameHeaderSize] == kCorruptFirstByte) return refuse("VP8 partition starting with 0xFF");
  Vp8BoolDecoder first;
  Vp8BoolInit(first, data + kFrameHeaderSize, static_cast<int32_t>(firstSize));
  if (!ReadFrameHeader(first, h)) return refuse("VP8 colour space 1 (reserved)");

  // Token partitions: after the first partition, 3-byte little-endian sizes
  // of all but the last, then the partitions; the last takes what is left
  // and must hold at least one byte. A size past the end is cut to the data;
  // a partition that then runs dry before its last macroblock is refused as
  // cut below.
  Vp8BoolDecoder tokens[kMaxPartitions];
  int64_t pos = kFrameHeaderSize + firstSize;
  // The last partition has no size entry: four partitions have a table of 3 * 3 = 9 bytes, and one
  // partition has none, so its data starts right after the first partition.
  const int64_t sizesEnd = pos + int64_t(kPartitionSizeBytes) * (h.partitions - 1);
  if (sizesEnd > size) return cut();
  // Rounds up to whole macroblocks: a width of 16 gives one column and 17 gives two.
  const int mbCols = (h.width + 15) / 16, mbRows = (h.height + 15) / 16;
  int64_t partStart = sizesEnd;
  for (int i = 0; i < h.partitions; i++) {
    int64_t partSize = size - partStart;
    if (i < h.partitions - 1) {
      const uint8_t* s = data + pos + kPartitionSizeBytes * i;
      const int64_t declared = s[0] | (s[1] << 8) | (s[2] << 16);
      if (declared < partSize) partSize = declared;
    } else if (partSize <= 0) {
      return cut();
    }
    // Partition i is first used by macroblock row i, so those with i >= mbRows are never read and
    // their first byte does not matter. The size test keeps an empty partition from being looked
    // into.
    if (i < mbRows && partSize > 0 && data[partStart] == kCorruptFirstByte) {
      return refuse("VP8 partition starting with 0xFF");
    }
    Vp8BoolInit(tokens[i], data + partStart, static_cast<int32_t>(partSize));
    partStart += partSize;
  }

  const int yStride = mbCols * 16, uvStride = mbCols * 8;
  Frame f;
  f.width = h.width;
  f.height = h.height;
  f.yStride = yStride;
  f.uvStride = uvStride;
  // Per column: the non-zero contexts and the four sub-block modes of the
  // bottom row of the macroblock above; then the filter strengths of two
  // macroblock rows, the one being decoded and the one being filtered.
  const int contextBytes = mbCols * (int(sizeof(Contexts)) + 4);
  // One allocation holds three arrays in turn: mbCols Contexts, mbCols x 4 mode bytes, then two
  // rows of mbCols filter strengths. The pointers set below depend on exactly this order.
  const int aboveBytes = contextBytes + 2 * mbCols * int(sizeof(Vp8FilterStrength));
  // The first macroblock row reads contexts and modes that nothing in this function has written,
  // so the array has to start as zeros: no coefficients above the frame, and kBDc, which is 0, as
  // the mode there.
  ZByteArray aboveArray(aboveBytes);
  if (!f.y.Allocate(yStride * mbRows * 16) || !f.u.Allocate(uvStride * mbRows * 8) ||
      !f.v.Allocate(uvStride * mbRows * 8) || aboveArray.Size() != aboveBytes) {
    return refuse("VP8 frame buffers could not be allocated");
  }
  uint8_t* Y = f.y.MutableData();
  uint8_t* U = f.u.MutableData();
  uint8_t* V = f.v.MutableData();
  Contexts* aboveCtx = reinterpret_cast<Contexts*>(aboveArray.MutableData());
  uint8_t* aboveModes = aboveArray.MutableData() + mbCols * sizeof(Contexts);
  Vp8FilterStrength* rowStrengths = reinterpret_cast<Vp8FilterStrength*>(aboveArray.MutableData() + contextBytes);

  Quant quants[4];
  // [segment][B_PRED]; all zero when the frame's level is 0, which turns the
  // filter off whatever the segments say.
  Vp8FilterStrength strengths[4][2];
  for (int s = 0; s < 4; s++) {
    int q = h.baseQuant;
    // Absolute segment values replace the frame's index, relative ones are added to it: base 40
    // with -12 gives 28. The sum is passed on unclamped, as MakeQuant expects.
    if (h.segmentation) q = h.absoluteSegments ? h.segmentQuant[s] : h.baseQuant + h.segmentQuant[s];
    quants[s] = MakeQuant(q, h.deltas);
    for (int b = 0; b < 2; b++) {
      strengths[s][b] = h.filterLevel == 0 ? Vp8FilterStrength()
                                           : Vp8MakeFilterStrength(FilterLevel(h, s, b == 1), h.sharpness, true);
    }
  }
  const bool filter = h.filterLevel != 0;
  const Vp8FilterPlanes filterPlanes = {Y, U, V, yStride, uvStride};

  // Large enough for the biggest prediction, 16 x 16. Chroma and sub-blocks use its first 64 or 16
  // bytes.
  uint8_t pred[256];
  int32_t residual[16];
  for (int mbY = 0; mbY < mbRows; mbY++) {
    // The mask equals the row modulo the count: with four partitions, row 5 reads from partition
    // 1. The reference matters, as rows sharing a partition continue where the previous one
    // stopped.
    Vp8BoolDecoder& tok = tokens[mbY & (h.partitions - 1)];
    // The two strength rows take turns, so writing row mbY leaves the strengths of row mbY - 1
    // intact until that row is filtered at the end of this pass.
    Vp8FilterStrength* strengthRow = rowStrengths + (mbY & 1) * mbCols;
    Contexts leftCtx;
    // Left-hand state starts afresh in each row, because outside the frame there are no
    // coefficients and the mode counts as B_DC. The state from above carries over from row to row
    // instead.
    memset(&leftCtx, 0, sizeof(leftCtx));
    uint8_t leftModes[4] = {kBDc, kBDc, kBDc, kBDc};
    for (int mbX = 0; mbX < mbCols; mbX++) {
      // Modes, from the first partition.
      int segment = 0;
      // The first bit chooses between segments 0/1 and 2/3, and the second bit uses a different
      // probability for each pair. Without a map every macroblock is in segment 0.
      if (h.updateMap) {
        segment = Vp8ReadBool(first, h.segmentProbs[0]) ? 2 + (Vp8ReadBool(first, h.segmentProbs[2]) ? 1 : 0)
                                                          : (Vp8ReadBool(first, h.segmentProbs[1]) ? 1 : 0);
      }
      // The skip bit is in the stream only when useSkip is set, so the test order also decides
      // whether a bit is consumed.
      const bool skip = h.useSkip && Vp8ReadBool(first, h.skipProb);
      int yMode;
      if (!Vp8ReadBool(first, kYModeProbs[0])) {
        yMode = kBPred;
      } else if (!Vp8ReadBool(first, kYModeProbs[1])) {
        yMode = Vp8ReadBool(first, kYModeProbs[2]) ? kVPred : kDcPred;
      } else {
        yMode = Vp8ReadBool(first, kYModeProbs[3]) ? kTmPred : kHPred;
      }
      uint8_t subModes[16];
      uint8_t* colModes = aboveModes + mbX * 4;
      if (yMode == kBPred) {
        for (int by = 0; by < 4; by++) {
          for (int bx = 0; bx < 4; bx++) {
            // The probabilities depend on the modes above and to the left. Inside the macroblock
            // they come from subModes, at its border from the saved bottom row above or the saved
            // right column of the left neighbour.
            const int a = by == 0 ? colModes[bx] : subModes[(by - 1) * 4 + bx];
            const int l = bx == 0 ? leftModes[by] : subModes[by * 4 + bx - 1];
            const uint8_t* probs = kSubblockModeProbs[a][l];
            int node = 0;
            // The loop tests after the step because the root index 0 looks the same as the leaf
            // for mode 0. Bits 1, 1, 0 go from node 0 to 2, to 4, and then to the leaf -2, mode 2;
            // the probabilities used are 0, 1 and 2, one per pair of children.
            do {
              node = kSubblockModeTree[node + (Vp8ReadBool(first, probs[node >> 1]) ? 1 : 0)];
            } while (node > 0);
            subModes[by * 4 + bx] = static_cast<uint8_t>(-node);
          }
        }
      } else {
        memset(subModes, kWholeToSubblock[yMode], 16);
      }
      for (int i = 0; i < 4; i++) {
        // The bottom row and right column are saved for whole-block modes too, using their
        // sub-block equivalents, since a later B_PRED macroblock needs them as context.
        colModes[i] = subModes[12 + i];
        leftModes[i] = subModes[i * 4 + 3];
      }
      int uvMode;
      if (!Vp8ReadBool(first, kUvModeProbs[0])) {
        uvMode = kDcPred;
      } else if (!Vp8ReadBool(first, kUvModeProbs[1])) {
        uvMode = kVPred;
      } else {
        uvMode = Vp8ReadBool(first, kUvModeProbs[2]) ? kTmPred : kHPred;
      }

      // Residuals, from the token partition.
      const Quant& qm = quants[segment];
      Contexts& above = aboveCtx[mbX];
      int16_t yCoeffs[16][16];
      int16_t uvCoeffs[8][16];
      // The coefficient reader leaves zeros unwritten, and the transforms below run over all
      // blocks of a plane once one of them is coded, so stale values would show up as noise.
      memset(yCoeffs, 0, sizeof(yCoeffs));
      memset(uvCoeffs, 0, sizeof(uvCoeffs));
      bool anyY = false, anyUv = false;
      if (skip) {
        // Eight bytes cover the four Y, two U and two V flags of each side. A skipped macroblock
        // counts as empty for its neighbours, and no tokens are read for it.
        memset(above.y, 0, 8);
        memset(leftCtx.y, 0, 8);
        // A macroblock without a second-order block leaves its contexts alone.
        if (yMode != kBPred) above.y2 = leftCtx.y2 = 0;
      } else {
        // These start values are for B_PRED, whose luma blocks carry their own DC: position 0 and
        // token table 3. The other tables are 0 for luma without DC, 1 for the second-order block
        // and 2 for chroma.
        int firstPos = 0, type = 3;
        if (yMode != kBPred) {
          int16_t y2[16] = {0};
          const bool nz = Vp8DecodeBlockCoefficients(tok, h.tokenProbs[1], above.y2 + leftCtx.y2, 0, qm.y2Dc,
                                                     qm.y2Ac, y2);
          above.y2 = leftCtx.y2 = nz ? 1 : 0;
          int16_t dc[16];
          Vp8InverseWht(y2, dc);
          for (int i = 0; i < 16; i++) {
            // The DC goes into position 0 of each block, and firstPos = 1 below keeps the token
            // reader from touching it. A non-zero DC alone is enough for the transform to run,
            // even if the block has no tokens of its own.
            yCoeffs[i][0] = dc[i];
            if (dc[i]) anyY = true;
          }
          firstPos = 1;
          type = 0;
        }
        for (int by = 0; by < 4; by++) {
          for (int bx = 0; bx < 4; bx++) {
            const bool nz = Vp8DecodeBlockCoefficients(tok, h.tokenProbs[type], above.y[bx] + leftCtx.y[by], firstPos,
                                                       qm.yDc, qm.yAc, yCoeffs[by * 4 + bx]);
            // The flag is stored for both directions at once: above.y[bx] serves the block below,
            // leftCtx.y[by] the block to the right. After the loops they describe the macroblock's
            // bottom row and right column.
            above.y[bx] = leftCtx.y[by] = nz ? 1 : 0;
            anyY = anyY || nz;
          }
        }
        for (int plane = 0; plane < 2; plane++) {
          // U and V have separate flags but share the token table and the quantizer factors.
          // uvCoeffs holds U in blocks 0..3 and V in blocks 4..7.
          uint8_t* a = plane == 0 ? above.u : above.v;
          uint8_t* l = plane == 0 ? leftCtx.u : leftCtx.v;
          for (int by = 0; by < 2; by++) {
            for (int bx = 0; bx < 2; bx++) {
              const bool nz = Vp8DecodeBlockCoefficients(tok, h.tokenProbs[2], a[bx] + l[by], 0, qm.uvDc, qm.uvAc,
                                                         uvCoeffs[plane * 4 + by * 2 + bx]);
              a[bx] = l[by] = nz ? 1 : 0;
              anyUv = anyUv || nz;
            }
          }
        }
      }
      // A partition that ran out of bits inside this macroblock: the frame
      // was cut (an encoder's partitions always hold the bits they are read
      // for).
      if (tok.eof) return cut();
      // The sub-block edges of a macroblock with nothing coded are left
      // alone, unless it is predicted by sub-blocks.
      strengthRow[mbX] = strengths[segment][yMode == kBPred ? 1 : 0];
      // Each entry is a copy of the table's strength, so clearing inner here affects this
      // macroblock alone.
      if (yMode != kBPred && !anyY && !anyUv) strengthRow[mbX].inner = 0;

      // Reconstruction: prediction plus residual, straight into the planes.
      const int x0 = mbX * 16, y0 = mbY * 16;
      // Each sub-block must be completely reconstructed, residual included, before the next one is
      // predicted, since the next reads its pixels as neighbours. Predicting all 16 first would
      // give a different picture.
      if (yMode == kBPred) {
        for (int b = 0; b < 16; b++) {
          // Block 6 is in column 2 and row 1, so it sits 8 pixels right and 4 down from the
          // macroblock's corner.
          const int bx = x0 + (b & 3) * 4, by = y0 + (b >> 2) * 4;
          Vp8PredictBlock(Y, yStride, bx, by, 4, subModes[b], pred);
          uint8_t* dst = Y + by * yStride + bx;
          CopyBlock(dst, yStride, pred, 4);
          if (anyY) {
            Vp8InverseDct(yCoeffs[b], residual);
            AddResidual(dst, yStride, residual);
          }
        }
      } else {
        // Here one prediction covers the whole macroblock, so it is made and copied first, and the
        // residuals are then added block by block in any order.
        Vp8PredictBlock(Y, yStride, x0, y0, 16, yMode, pred);
        CopyBlock(Y + y0 * yStride + x0, yStride, pred, 16);
        if (anyY) {
          for (int b = 0; b < 16; b++) {
            Vp8InverseDct(yCoeffs[b], residual);
            AddResidual(Y + (y0 + (b >> 2) * 4) * yStride + x0 + (b & 3) * 4, yStride, residual);
          }
        }
      }
      for (int plane = 0; plane < 2; plane++) {
        uint8_t* P = plane == 0 ? U : V;
        const int cx = mbX * 8, cy = mbY * 8;
        // Chroma is predicted as one 8 x 8 block per plane with a shared mode, even when luma uses
        // sub-blocks. The residual still comes in four 4 x 4 blocks.
        Vp8PredictBlock(P, uvStride, cx, cy, 8, uvMode, pred);
        CopyBlock(P + cy * uvStride + cx, uvStride, pred, 8);
        if (anyUv) {
          for (int b = 0; b < 4; b++) {
            Vp8InverseDct(uvCoeffs[plane * 4 + b], residual);
            AddResidual(P + (cy + (b >> 1) * 4) * uvStride + cx + (b & 1) * 4, uvStride, residual);
          }
        }
      }
    }
    // Modes read past the end come from zero bits and are still valid modes, so testing the first
    // partition once per row is enough; no output leaves this function if it ran dry.
    if (first.eof) return cut();
    // The row above is no longer needed for prediction: filter it.
    if (filter && mbY > 0) {
      // The lag of one row is required: row mbY was predicted from the unfiltered bottom of this
      // row, so filtering it any earlier would change that prediction. Its strengths are in the
      // other half of rowStrengths.
      Vp8FilterRow(filterPlanes, mbY - 1, mbCols, rowStrengths + ((mbY - 1) & 1) * mbCols, h.simpleFilter);
    }
  }
  if (filter) {
    // No row follows the last one to trigger its filtering, so it is done here. For a frame of a
    // single macroblock row this is the only filter call.
    Vp8FilterRow(filterPlanes, mbRows - 1, mbCols, rowStrengths + ((mbRows - 1) & 1) * mbCols, h.simpleFilter);
  }
  // The caller's frame is assigned only at this point, so every refusal above leaves it as it was.
  frame = f;
  return true;
}

}  // namespace

// planes is assigned only on success. truncated and why may be null; truncated is set on each
// call, why only when the frame itself does not decode.
bool Vp8DecodeKeyFramePlanes(const uint8_t* data, int64_t size, Vp8Planes& planes, bool* truncated,
                             const char** why) {
  Frame f;
  bool cut = false;
  const char* text = nullptr;
  const bool ok = DecodeFrame(data, size, f, &cut, &text);
  if (truncated) *truncated = cut;
  if (!ok && why) *why = text;
  if (!ok) return false;
  // Crop to the picture.
  const int cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
  Vp8Planes result;
  result.width = f.width;
  result.height = f.height;
  // Chroma sizes round up, so a 17 x 17 picture gets 9 x 9 chroma planes. The rows are packed,
  // without the macroblock padding.
  if (!result.y.Allocate(f.width * f.height) || !result.u.Allocate(cw * ch) || !result.v.Allocate(cw * ch)) {
    return false;
  }
  for (int r = 0; r < f.height; r++) {
    memcpy(result.y.MutableData() + r * f.width, f.y.Data() + r * f.yStride, f.width);
  }
  for (int r = 0; r < ch; r++) {
    memcpy(result.u.MutableData() + r * cw, f.u.Data() + r * f.uvStride, cw);
    memcpy(result.v.MutableData() + r * cw, f.v.Data() + r * f.uvStride, cw);
  }
  planes = result;
  return true;
}

// Runs the same decoding as Vp8DecodeKeyFramePlanes and then converts to opaque RGBA. out, width
// and height change only on success.
bool Vp8DecodeKeyFrame(const uint8_t* data, int64_t size, ZByteArray& out, int32_t& width, int32_t& height,
                       bool* truncated, const char** why) {
  Frame f;
  bool cut = false;
  const char* text = nullptr;
  const bool ok = DecodeFrame(data, size, f, &cut, &text);
  if (truncated) *truncated = cut;
  if (!ok && why) *why = text;
  if (!ok) return false;
  const int w = f.width, h = f.height;
  ZByteArray rgba;
  // The int product cannot overflow, because DecodeFrame refuses pictures above kMaxPixels and
  // four times that limit is 2^28.
  if (!rgba.Allocate(w * h * 4)) return false;
  // BT.601 limited range to full-range RGB in 14-bit fixed point (the
  // products' top bits), chroma taken from the pixel's 2x2 cell.
  auto mulHi = [](int v, int c) { return (v * c) >> 8; };
  // Values arrive with 6 fraction bits left over from the shift by 8. White, Y = 235 with U = V =
  // 128, gives red 17512 + 13074 - 14234 = 16352, and 16352 >> 6 = 255; black, Y = 16, gives 32,
  // and 32 >> 6 = 0.
  auto clip8 = [](int v) { return v < 0 ? 0 : ((v >> 6) > 255 ? 255 : (v >> 6)); };
  uint8_t* o = rgba.MutableData();
  for (int y = 0; y < h; y++) {
    const uint8_t* yr = f.y.Data() + y * f.yStride;
    // Luma rows 0 and 1 share chroma row 0, and columns pair up in the same way. Chroma is
    // repeated, not interpolated, and the rounded-up planes cover the last row and column of odd
    // sizes.
    const uint8_t* ur = f.u.Data() + (y / 2) * f.uvStride;
    const uint8_t* vr = f.v.Data() + (y / 2) * f.uvStride;
    for (int x = 0; x < w; x++) {
      const int yy = mulHi(yr[x], 19077), u = ur[x / 2], v = vr[x / 2];
      *o++ = static_cast<uint8_t>(clip8(yy + mulHi(v, 26149) - 14234));
      *o++ = static_cast<uint8_t>(clip8(yy - mulHi(u, 6419) - mulHi(v, 13320) + 8708));
      *o++ = static_cast<uint8_t>(clip8(yy + mulHi(u, 33050) - 17685));
      *o++ = 255;
    }
  }
  out = rgba;
  width = w;
  height = h;
  return true;
}

}  // namespace zulvar
