// Marks that show where each clip landed in a render: sources whose picture turns
// white and whose sound beeps at every whole second, and the finders of those marks
// in a rendered file. A test finds each mark twice in the result, once in the picture
// and once in the sound, and so sees picture and sound stay together. POSIX only,
// like runTool.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace quarn {

// The level above which a frame counts as white (of 255) and a sample as a beep (of
// 32767); marks are made at full white and at 0.8 of full scale.
inline constexpr double markLumaWhite = 128;
inline constexpr int markBeepLevel = 8000;

// marksSourceArgs is the ffmpeg argument list that makes a source of seconds at 25
// frames per second and width x height, white for flashFrames frames and (withSound)
// beeping at 1 kHz for as long at every whole second, or every period seconds, ending
// in out: H.264 with AAC in an MP4, as phones record, or with PCM in other containers.
std::vector<std::string> marksSourceArgs(const std::string& out, int seconds, int flashFrames, bool withSound,
                                         double period = 1);

// pictureMarks: the times of the frames of file that turn white at their centre, file's
// frames being fps apart from 0. Only the centre is judged, so a source's flashes are
// found wherever it is fitted into the frame, pillarboxed or letterboxed.
std::vector<double> pictureMarks(const std::string& ffmpeg, const std::string& file, double fps);

// centreLevels: the mean luma (of 255, as a grey picture holds it) of the middle tenth
// of each frame of file, in order: what pictureMarks judges, and where a marked kind's
// time code (support/mixed_media.h) is read.
std::vector<double> centreLevels(const std::string& ffmpeg, const std::string& file);

// whiteningsIn: the times at which levels (one per frame, fps apart from 0, as
// centreLevels reads them) turn white: pictureMarks of levels already read.
std::vector<double> whiteningsIn(const std::vector<double>& levels, double fps);

// boxLevels: the mean luma of the box at x, y of w x h pixels of each frame of file.
// boxColours: the mean Y, Cb and Cr (as coded) of the box at x, y, w by h of every
// frame of file.
std::vector<std::array<double, 3>> boxColours(const std::string& ffmpeg, const std::string& file, int x,
                                              int y, int w, int h);

std::vector<double> boxLevels(const std::string& ffmpeg, const std::string& file, int x, int y, int w, int h);

// soundMarks: the times where a beep starts in file's sound after quiet seconds of quiet.
std::vector<double> soundMarks(const std::string& ffmpeg, const std::string& file, double quiet = 0.2);

}  // namespace quarn
