// The command lines given to ffmpeg and ffprobe: render, transcode and the two
// probes. Pure functions, safe on any thread; the runners and probes pass the lists
// unchanged to the child-process layer, one entry per argument, with no shell.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "render/planning/graph.h"
#include "render/planning/plan.h"

namespace quarn {

// An encoder group: the options that choose and set a video encoder, and the
// picture format it is given (4:2:0, as browsers play it, in the layout the encoder
// takes).
using Encoder = std::vector<std::string>;

// encoderLadder is the ladder a render climbs where nothing chose its hardware
// encoder (render/running/encoders.h): the NVIDIA hardware H.264 encoder, then x264 in
// software (softwareEncoder, which the transcode uses alone).
std::vector<Encoder> encoderLadder();
Encoder softwareEncoder();
inline constexpr const char* softwareEncoderName = "libx264";

enum class CommandPlatform { windows, posix };
#ifdef _WIN32
inline constexpr CommandPlatform thisPlatform = CommandPlatform::windows;
#else
inline constexpr CommandPlatform thisPlatform = CommandPlatform::posix;
#endif

// A hardware H.264 encoder a render may try before x264: its name in ffmpeg and its
// group, set for a constant quality close to x264's where the encoder has such a mode.
struct HardwareEncoder {
  std::string Name;
  Encoder Group;
};

// hardwareEncoders is the candidates in the order they are tried: NVIDIA, Intel,
// AMD, then Media Foundation, Windows' own way to whatever encoder the graphics
// driver installed (on Windows only).
std::vector<HardwareEncoder> hardwareEncoders(CommandPlatform platform = thisPlatform);

// The check encode's picture is this many pixels on each side: above the largest
// minimum any candidate is known to refuse below (NVIDIA 145x145 for H.264, AMD
// 192x128 on some chips) and far below the smallest maximum (4096x2160).
inline constexpr int encoderCheckSide = 256;

// encoderCheckArgs is the ffmpeg command line that tells whether a hardware group can
// encode at all: a fifth of a second of black at encoderCheckSide square, encoded with
// exactly that group and thrown away, errors alone on standard error.
std::vector<std::string> encoderCheckArgs(const Encoder& group);

// encodersArgs asks ffmpeg for the encoders it lists (parseEncoderList reads them).
std::vector<std::string> encodersArgs();

// The demuxers an uploaded file may be opened with, as "-format_whitelist" takes them
// (a demuxer counts when any of its names is listed): the containers and raw streams
// people edit with, and single still images. Left out on purpose: whatever opens
// other files or hosts by what the upload says (HLS, DASH, concat, SDP/RTP/RTSP,
// lavfi, ffmetadata). The image reader (image2) is in, since JPEG and TIFF stills open
// only through it; it reads sequences and wildcards by name alone, and stored names
// never hold their characters (storedName, api/intake.h).
inline constexpr const char* allowedDemuxers =
    "mov,matroska,avi,mpegts,mpeg,mpegvideo,mp3,wav,w64,flac,ogg,aac,ac3,mxf,flv,asf,dv,"
    "gif,image2,png_pipe,jpeg_pipe,webp_pipe,bmp_pipe,tiff_pipe,aiff,caf,wv,h264,hevc";

// inputArgs is what one input adds to a render's command line: the allowed demuxers,
// its seek options if any, then "-i" and its path.
std::vector<std::string> inputArgs(const RenderInput& in);

// renderArgs is the ffmpeg command line of one render attempt: p's inputs in its
// order (which fixes the graph's input numbers), the graph g of p and its two output
// labels, the encoder group, and out as the last argument.
std::vector<std::string> renderArgs(const RenderPlan& p, const Graph& g, const Encoder& encoder,
                                    const std::string& out);

// A long render is made in segments (render/planning/segments.h): each segment's picture goes
// to an MP4 of its own and its sound to raw PCM in this format, the graph's own rate
// and channels; the join reads the pictures through ffmpeg's concat list.
inline constexpr const char* segmentSoundFormat = "s16le";
inline constexpr const char* segmentSoundCodec = "pcm_s16le";
inline constexpr int segmentSoundBytesPerSample = 2 * 2;  // 16 bits, two channels

// segmentArgs is the command line of one segment (p a segmentPlan): as renderArgs,
// but the picture goes alone to videoOut and the sound to soundOut, the last argument.
std::vector<std::string> segmentArgs(const RenderPlan& p, const Graph& g, const Encoder& encoder,
                                     const std::string& videoOut, const std::string& soundOut);

// joinArgs is the command line that ends a render made in segments: input 0 the
// concat list of the segments' pictures, copied without being encoded again; input 1
// the joined sound (raw PCM as segmentArgs writes it); then the tracks, mixed over the
// sound by mix (mixGraph with tracks from input 2 and the sound "[1:a]"); the sound
// encoded as renderArgs does, out the last argument.
std::vector<std::string> joinArgs(const std::string& list, const std::string& sound,
                                  const std::vector<RenderInput>& tracks, const Graph& mix,
                                  const std::string& out);

// The longest command lines the platforms start: Windows takes a whole line of at
// most this many UTF-16 units (CreateProcessW; Wine cuts a longer one short without
// a word), Linux one argument of at most this many bytes with its ending NUL, and
// all of them together (with the environment) within ARG_MAX, of which the agent
// takes no more than this share.
inline constexpr std::size_t maxWindowsCommandLine = 32767;
inline constexpr std::size_t maxLinuxArgument = 128 * 1024;
inline constexpr std::size_t maxLinuxArguments = 1 << 20;
// The graph goes through this file in the job directory when the line would not fit.
inline constexpr const char* graphFileName = "graph.txt";

// fitsCommandLine: whether program with args stays within the platform's limits.
bool fitsCommandLine(const std::string& program, const std::vector<std::string>& args,
                     CommandPlatform platform = thisPlatform);

// withGraphFile is args with "-filter_complex" and its graph replaced by the option
// that reads the graph from file: "-/filter_complex" for ffmpeg 7 and later (which
// deprecates the other), else "-filter_complex_script". ffmpegMajor 0 is unknown.
std::vector<std::string> withGraphFile(std::vector<std::string> args, const std::string& file,
                                       int ffmpegMajor);

// ffmpegMajor reads the major version from the first line of "ffmpeg -version"
// ("ffmpeg version 5.1.6-0+deb12u1", "ffmpeg version n7.0.2"); a build from the
// development tree ("ffmpeg version N-...") counts as newer than any release; 0 when
// the text says neither.
int ffmpegMajor(std::string_view versionOutput);

// transcodeArgs is the ffmpeg command line that turns input into a browser-friendly
// H.264/AAC MP4 at out. ffmpeg picks the input's streams. Its picture is converted
// as colour says (render/planning/colour.h: what the input's probe asks) and tagged
// BT.709 limited range.
std::vector<std::string> transcodeArgs(const std::string& input, const std::string& out,
                                       const ColourPath& colour = {},
                                       const Encoder& encoder = softwareEncoder());

// browserReady: whether a file plays in every browser as it is, so that a transcode
// copies its streams rather than encoding them: its picture H.264 in a profile every
// browser decodes (High or lower), 8-bit 4:2:0, level 5.2 at most, progressive and
// SDR; its first sound AAC-LC, or none.
bool browserReady(const MediaFormat& f);

// transcodeCopyArgs is the ffmpeg command line that copies input's first picture and
// first sound (if any), as they are, into an MP4 at out, its index in front. A picture
// that does not say its colours is tagged with those its size implies
// (render/planning/colour.h), in the stream and in the container; everything else,
// rotation and tags included, goes over unchanged.
std::vector<std::string> transcodeCopyArgs(const std::string& input, const std::string& out,
                                           const MediaFormat& f);

// formatProbeArgs asks ffprobe, as compact JSON, for the file's demuxer name, start
// time and duration and the type, codec, height, pixel format, colours, times and
// channels of each of its streams
// (probeMedia reads the answer).
std::vector<std::string> formatProbeArgs(const std::string& path);

// keyframeProbeArgs asks ffprobe for the time and flags of every packet of the file's
// first video stream (its first audio stream when it has no video) from about from to
// to, in its own timestamps' seconds, one "time,flags" line each, without decoding.
std::vector<std::string> keyframeProbeArgs(const std::string& path, bool video, double from, double to);

}  // namespace quarn
