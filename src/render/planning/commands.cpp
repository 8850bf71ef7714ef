#include "render/planning/commands.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

#include "platform/cmdline.h"
#include "base/numwrite.h"

namespace quarn {

namespace {

// Every ffmpeg run overwrites its output and reports progress as key=value lines on
// standard output, without the banner and the statistics line on standard error, which
// holds errors alone: the kept tail of it then says why a run failed, where x264's
// closing statistics would push the reason out.
const std::vector<std::string> ffmpegHead = {"-y",       "-hide_banner", "-loglevel", "error",
                                             "-nostats", "-progress",    "pipe:1"};

// 4:2:0 chroma, whatever the filters produced: browsers play no other H.264 profile
// reliably, and a crossfade would otherwise lead the encoder to 4:4:4. Encoders that
// take only the interleaved layout of the same 4:2:0 get it as nv12.
const std::vector<std::string> browserPixels = {"-pix_fmt", "yuv420p"};
const std::vector<std::string> browserPixelsNv12 = {"-pix_fmt", "nv12"};

const std::vector<std::string> aacAudio = {"-c:a", "aac", "-b:a", "192k"};

// The index goes in front so a browser can start playing before the whole file is in.
const std::vector<std::string> faststart = {"-movflags", "+faststart"};
// Every picture comes out in these colours (render/planning/colour.h), whatever its
// sources', and says so, so that no player guesses.
const std::vector<std::string> bt709Tags(std::begin(outputColourTags), std::end(outputColourTags));

const std::vector<std::string> probeOutput = {"-of", "csv=p=0"};

// A keyframe every two seconds, so that a browser seeks the result quickly: x264's
// own interval (250 frames) puts them 10.4 s apart at 24 fps. A render's rate is its
// own, so its interval is a count of frames, which every encoder takes as -g; a
// transcode keeps its source's rate, constant or not, so its keyframes are forced by
// time.
constexpr double keyframeSeconds = 2;
const std::vector<std::string> timedKeyframes = {"-force_key_frames", "expr:gte(t,n_forced*2)"};

std::vector<std::string> keyframeInterval(const RenderPlan& p) {
  const double fps = p.Frames.Fps > 0 ? p.Frames.Fps : writtenFps(p.Edit);
  return {"-g", std::to_string(std::max<long long>(1, std::llround(keyframeSeconds * fps)))};
}

void appendArgs(std::vector<std::string>& out, const std::vector<std::string>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

Encoder withPixels(Encoder group, const std::vector<std::string>& pixels) {
  appendArgs(group, pixels);
  return group;
}

}  // namespace

std::vector<HardwareEncoder> hardwareEncoders(CommandPlatform platform) {
  std::vector<HardwareEncoder> out = {
      // Constant quality 23 in variable bit rate, no cap.
      {"h264_nvenc",
       withPixels({"-c:v", "h264_nvenc", "-preset", "p4", "-rc", "vbr", "-cq", "23", "-b:v", "0"},
                  browserPixels)},
      // Intelligent constant quality (global_quality without a bit rate), 23.
      {"h264_qsv",
       withPixels({"-c:v", "h264_qsv", "-preset", "medium", "-global_quality", "23"}, browserPixelsNv12)},
      // No constant-quality mode in every ffmpeg that has AMF: constant QP, steps as
      // x264 sets them apart.
      {"h264_amf", withPixels({"-c:v", "h264_amf", "-quality", "balanced", "-rc", "cqp", "-qp_i", "21",
                               "-qp_p", "23", "-qp_b", "25"},
                              browserPixelsNv12)},
  };
  if (platform == CommandPlatform::windows) {
    // Hardware only, never Windows' software encoder; quality mode where the driver's
    // encoder has it, with a bit rate for those that keep to one.
    out.push_back({"h264_mf", withPixels({"-c:v", "h264_mf", "-hw_encoding", "1", "-rate_control", "quality",
                                          "-quality", "70", "-b:v", "8M"},
                                         browserPixelsNv12)});
  }
  return out;
}

std::vector<Encoder> encoderLadder() {
  return {hardwareEncoders().front().Group, softwareEncoder()};
}

Encoder softwareEncoder() {
  return withPixels({"-c:v", "libx264", "-preset", "veryfast", "-crf", "20"}, browserPixels);
}

std::vector<std::string> inputArgs(const RenderInput& in) {
  if (!(in.Seek > 0)) return {"-format_whitelist", allowedDemuxers, "-i", in.Path};
  std::string at = fixed(in.Seek, timeDecimals);
  if (in.Rebased) {
    return {"-format_whitelist", allowedDemuxers, "-ss", at, "-noaccurate_seek", "-i", in.Path};
  }
  // One text for both: -itsoffset must undo exactly what -ss shifts.
  return {
      "-format_whitelist", allowedDemuxers, "-ss", at, "-itsoffset", at, "-noaccurate_seek", "-i", in.Path};
}

namespace {

// graphHead is what every run of a graph starts with: the common head, the inputs in
// order, the graph and the map of its picture.
std::vector<std::string> graphHead(const RenderPlan& p, const Graph& g) {
  std::vector<std::string> args = ffmpegHead;
  for (const RenderInput& in : p.inputs()) appendArgs(args, inputArgs(in));
  appendArgs(args, {"-filter_complex", g.Text, "-map", g.VOut});
  return args;
}

}  // namespace

std::vector<std::string> renderArgs(const RenderPlan& p, const Graph& g, const Encoder& encoder,
                                    const std::string& out) {
  std::vector<std::string> args = graphHead(p, g);
  appendArgs(args, {"-map", g.AOut});
  appendArgs(args, encoder);
  appendArgs(args, keyframeInterval(p));
  appendArgs(args, bt709Tags);
  appendArgs(args, aacAudio);
  appendArgs(args, faststart);
  args.push_back(out);
  return args;
}

std::vector<std::string> segmentArgs(const RenderPlan& p, const Graph& g, const Encoder& encoder,
                                     const std::string& videoOut, const std::string& soundOut) {
  std::vector<std::string> args = graphHead(p, g);
  appendArgs(args, encoder);
  appendArgs(args, keyframeInterval(p));
  appendArgs(args, bt709Tags);
  appendArgs(args, {videoOut, "-map", g.AOut, "-c:a", segmentSoundCodec, "-f", segmentSoundFormat, soundOut});
  return args;
}

std::vector<std::string> joinArgs(const std::string& list, const std::string& sound,
                                  const std::vector<RenderInput>& tracks, const Graph& mix,
                                  const std::string& out) {
  std::vector<std::string> args = ffmpegHead;
  // The agent's own files, in formats named outright: the allowed demuxers are for
  // uploads.
  appendArgs(args, {"-f", "concat", "-i", list, "-f", segmentSoundFormat, "-ar", std::to_string(soundRate),
                    "-ac", std::to_string(soundChannels), "-i", sound});
  for (const RenderInput& in : tracks) appendArgs(args, inputArgs(in));
  if (!mix.Text.empty()) appendArgs(args, {"-filter_complex", mix.Text});
  // Without tracks the joined sound is mapped straight from its input.
  appendArgs(args, {"-map", "0:v", "-map", mix.Text.empty() ? std::string("1:a") : mix.AOut, "-c:v", "copy"});
  appendArgs(args, aacAudio);
  appendArgs(args, faststart);
  args.push_back(out);
  return args;
}

namespace {

// A build from the development tree: newer than any release.
constexpr int developmentMajor = 1000;

// utf16Units counts what UTF-8 text takes in UTF-16: two units for a code point
// above U+FFFF (a four-byte sequence), one for every other.
std::size_t utf16Units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // a lead byte or ASCII starts a code point
    if ((c & 0xF8) == 0xF0) ++n;  // four-byte lead: a surrogate pair
  }
  return n;
}

}  // namespace

bool fitsCommandLine(const std::string& program, const std::vector<std::string>& args,
                     CommandPlatform platform) {
  if (platform == CommandPlatform::windows) {
    // The terminating NUL counts against the limit too.
    return utf16Units(windowsCommandLine(program, args)) + 1 <= maxWindowsCommandLine;
  }
  std::size_t total = program.size() + 1 + sizeof(char*);
  for (const auto& a : args) {
    if (a.size() + 1 > maxLinuxArgument) return false;
    total += a.size() + 1 + sizeof(char*);
  }
  return total <= maxLinuxArguments;
}

std::vector<std::string> withGraphFile(std::vector<std::string> args, const std::string& file, int major) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-filter_complex") continue;
    args[i] = major >= 7 ? "-/filter_complex" : "-filter_complex_script";
    args[i + 1] = file;
    break;
  }
  return args;
}

int ffmpegMajor(std::string_view out) {
  constexpr std::string_view lead = "ffmpeg version ";
  if (out.substr(0, lead.size()) != lead) return 0;
  std::string_view v = out.substr(lead.size());
  if (v.substr(0, 2) == "N-") return developmentMajor;
  if (!v.empty() && v.front() == 'n') v.remove_prefix(1);
  int major = 0;
  std::size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9' && major < developmentMajor; ++i) {
    major = major * 10 + (v[i] - '0');
  }
  return i > 0 ? std::min(major, developmentMajor) : 0;
}

std::vector<std::string> encoderCheckArgs(const Encoder& group) {
  const std::string side = std::to_string(encoderCheckSide);
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "color=c=black:s=" + side + "x" + side + ":r=25:d=0.2"};
  appendArgs(args, group);
  appendArgs(args, {"-f", "null", "-"});
  return args;
}

std::vector<std::string> encodersArgs() {
  return {"-hide_banner", "-encoders"};
}

std::vector<std::string> transcodeArgs(const std::string& input, const std::string& out,
                                       const ColourPath& colour, const Encoder& encoder) {
  std::vector<std::string> args = ffmpegHead;
  appendArgs(args, {"-format_whitelist", allowedDemuxers, "-i", input});
  std::string picture = colour.Filters;
  if (colour.FromRgb) {
    picture += (picture.empty() ? "scale=" : ",scale=") + std::string(rgbToBt709) + ",format=yuv420p";
  }
  if (!picture.empty()) appendArgs(args, {"-vf", picture});
  // Numbered anew after the limiter, which stamps some frames early, from where the
  // upload's sound starts.
  appendArgs(args, {"-af", std::string(peakLimiter) + ",asetpts=N/SR/TB+STARTPTS"});
  appendArgs(args, encoder);
  appendArgs(args, timedKeyframes);
  appendArgs(args, bt709Tags);
  appendArgs(args, aacAudio);
  appendArgs(args, faststart);
  args.push_back(out);
  return args;
}

namespace {

// The highest H.264 level every browser decodes (5.2, 4K at 60 fps), as ffprobe writes it.
constexpr int maxBrowserLevel = 52;

bool oneOf(std::string_view v, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), v) != names.end();
}

// The codes H.264 writes its colours with (ITU-T H.273).
std::string colourCode(std::string_view name) {
  if (name == "bt709") return "1";
  if (name == "bt470bg") return "5";
  return "6";  // smpte170m
}

}  // namespace

bool browserReady(const MediaFormat& f) {
  if (!f.HasVideo || f.VideoCodec != "h264" || isHdr(f)) return false;
  if (!oneOf(f.VideoProfile, {"Constrained Baseline", "Baseline", "Main", "High"})) return false;
  if (!oneOf(f.VideoPixels, {"yuv420p", "yuvj420p"})) return false;
  if (f.VideoLevel > maxBrowserLevel) return false;
  if (!oneOf(f.VideoFieldOrder, {"", "unknown", "progressive"})) return false;
  if (f.AudioCodecs.empty()) return true;
  return f.AudioCodecs.front() == "aac" && !f.AudioProfiles.empty() && f.AudioProfiles.front() == "LC";
}

std::vector<std::string> transcodeCopyArgs(const std::string& input, const std::string& out,
                                           const MediaFormat& f) {
  std::vector<std::string> args = ffmpegHead;
  // The first picture that is not a cover, and the first sound where there is one.
  appendArgs(args, {"-format_whitelist", allowedDemuxers, "-i", input, "-map", "0:V:0", "-map", "0:a:0?",
                    "-c", "copy"});
  if (!declaresMatrix(f.VideoMatrix)) {
    const RuleColours rule = ruleColours(f.VideoHeight, false);
    const std::string& matrix = rule.Matrix;
    const std::string& primaries = rule.Primaries;
    // BT.601's curve is BT.709's, named as SD video names it.
    const std::string transfer = matrix == "bt709" ? "bt709" : "smpte170m";
    appendArgs(args, {"-bsf:v",
                      "h264_metadata=colour_primaries=" + colourCode(primaries) +
                          ":transfer_characteristics=" + colourCode(transfer) +
                          ":matrix_coefficients=" + colourCode(matrix),
                      "-color_primaries", primaries, "-color_trc", transfer, "-colorspace", matrix});
  }
  appendArgs(args, faststart);
  args.push_back(out);
  return args;
}

std::vector<std::string> formatProbeArgs(const std::string& path) {
  return {"-v",
          "error",
          "-show_entries",
          "format=format_name,start_time,duration:stream=codec_type,codec_name,profile,level,height,pix_fmt,"
          "field_order,color_space,color_primaries,color_transfer,color_range,start_time,duration,channels",
          "-of",
          "json=c=1",
          "-format_whitelist",
          allowedDemuxers,
          path};
}

std::vector<std::string> keyframeProbeArgs(const std::string& path, bool video, double from, double to) {
  std::vector<std::string> args = {"-v",
                                   "error",
                                   "-select_streams",
                                   video ? "v:0" : "a:0",
                                   "-show_entries",
                                   "packet=pts_time,flags",
                                   "-read_intervals",
                                   fixed(from, timeDecimals) + "%" + fixed(to, timeDecimals)};
  appendArgs(args, probeOutput);
  appendArgs(args, {"-format_whitelist", allowedDemuxers, path});
  return args;
}

}  // namespace quarn
