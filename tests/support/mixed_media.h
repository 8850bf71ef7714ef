// Marked media of every kind people edit with: camera and phone clips, turned and
// anamorphic pictures, film and high frame rates, variable frame rates, mono and 5.1
// sound, web and broadcast containers, HLG HDR, and photos. Every clip carries the
// marks of marks.h (a white picture and a 1 kHz beep together at every period
// seconds from 0), so a render test finds where each clip landed, picture and sound
// together, whatever the clip is. The records are plain values and markedKindArgs
// only builds argument lists, for a MediaSuite to hand to ffmpeg; any thread may call
// them. markShift runs ffprobe, and so is POSIX only, like runTool.
#pragma once

#include <string>
#include <vector>

namespace quarn {

// MarkedKind: what a kind of media is, as ffprobe and a player see it, and how it is
// made.
struct MarkedKind {
  std::string File;  // its name; the extension picks the container
  bool Picture = false, Sound = false;
  bool Photo = false;  // a single still, without marks
  // As shown: after the sample aspect ratio and the rotation.
  int Width = 0, Height = 0;
  // Frames per second as ffmpeg writes a rate ("25", "24000/1001"); empty for a photo.
  // A variable rate gives the mean of its frame durations.
  std::string Rate{};
  bool VariableRate = false;         // frame durations alternate 1/30 and 1/20 s
  int Channels = 0, SampleRate = 0;  // of the sound; 0 without
  std::string Transfer{};            // the colour transfer it is tagged with, empty for untagged SDR
  // Its top quarter is transparent, with magenta stored under the transparency; the
  // rest is opaque.
  bool Alpha = false;

  // How it is made.
  int StoredWidth = 0, StoredHeight = 0;  // the coded picture
  std::string Sar{};                      // the sample aspect ratio, empty for square
  int Rotation = 0;                       // the rotate tag, in degrees: ffmpeg 5.1 turns it counter-clockwise
  std::vector<std::string> Codecs{};      // codec and muxer options
  // The colours it declares (written as its tags), empty where it leaves them untold
  // and is coded as the usual rule has it: BT.601 below 720 lines, with 576-line
  // video's primaries for 576 lines and 525-line video's for others, BT.709 from 720
  // lines on. Photos and HDR keep their formats' own.
  std::string Matrix{}, Primaries{};
  bool FullRange = false;
};

// Every marked kind but a photo carries a time code: its picture is a flat grey whose
// level tells the whole second of its own time it shows, cycling every timeCodeCycle
// seconds (timeCodeGrey gives the grey, of 255, in RGB), below the level pictureMarks
// takes for a flash, which is drawn over it.
inline constexpr int timeCodeCycle = 6;
int timeCodeGrey(int second);

// Every kind shows a band of this colour (8-bit RGB, in its own primaries) along each
// edge of its picture (a photo's below its top quarter), an eighth of that side deep,
// over everything else; coded with
// its own matrix and range, so that a render shows it as this colour seen in those
// primaries.
inline constexpr int bandRgb[3] = {0, 191, 0};

// shownPrimaries: the primaries k's colours are in, as it declares them or as the usual
// rule has them ("bt709", "bt470bg", "smpte170m").
std::string shownPrimaries(const MarkedKind& k);

// fps: k's frames per second (the mean for a variable rate), 0 for a photo.
double fps(const MarkedKind& k);

// markedKinds: the kinds of media people edit with, small and quick to make.
std::vector<MarkedKind> markedKinds();

// largePhoto: a 4032x3024 JPEG, as a phone's camera takes, for tests of memory.
MarkedKind largePhoto();

// markedKindArgs: the ffmpeg runs, in order, each argument list ending in its output,
// that make k as out: seconds long, white for two source frames and beeping at 1 kHz
// at 0.8 of full scale for as long at every period seconds from 0 (a mark starts at
// the first frame at or after its time, so a period of whole seconds falls on a frame
// of every kind). A photo is one still, white along its top quarter (which shows its
// way up) over a darkened pattern with a flat grey middle half, in which pictureMarks
// finds no mark; seconds and period do not matter to it. A turned kind takes two runs, since ffmpeg 5.1
// writes a rotation only when it copies a stream, and leaves out + ".unturned.mp4" beside out.
std::vector<std::vector<std::string>> markedKindArgs(const MarkedKind& k, const std::string& out, int seconds,
                                                     double period = 1);

// markShift: how far after the start of file, as ffmpeg reads it, its marks stand
// (within a frame): the picture's start against the file's. Containers without an
// edit list keep the sound encoder's priming by moving the whole file: ffmpeg 5.1
// writes AAC's 1024 samples as 21 ms in MPEG-TS (at 48 kHz) and 23 ms in Matroska
// (at 44.1 kHz), and moves WebM's picture 14 ms for Opus's; MP4 and MOV start at 0.
// A failure to probe shows as a test failure.
double markShift(const std::string& ffprobe, const std::string& file);

}  // namespace quarn
