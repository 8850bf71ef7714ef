// Media probes: what a stored media file holds (its sound, its format and its length)
// and where its keyframes lie, each answered by one synchronous run of the tools'
// ffprobe.
//
// Called by the runners on their own threads; any number at once. No probe of a file
// reports an error: a missing tool, a tool that cannot start or fails, and output that
// is not an answer all fold into fixed results, so a probe never stops a job. A tool
// run that has not ended after probeLimit (a broken driver, a network drive gone away)
// is stopped, as is one whose work (a job, when given) is cancelled; a probe cut short
// so, or not started after the cancel, answers as a failed one.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/cancellable.h"
#include "render/planning/media.h"
#include "render/running/toolkit.h"

namespace quarn {

// A render probes its distinct files this many at a time: enough to hide ffprobe's
// start-up, few enough not to crowd the machine before ffmpeg starts.
inline constexpr std::size_t maxParallelProbes = 4;

// How long one ffprobe run may take: it reads a file's headers alone (a keyframe
// probe, 15 s of packet flags), so one that has not answered in this long is hung.
inline constexpr std::chrono::seconds probeLimit{30};

// probeMedia asks ffprobe once (formatProbeArgs, render/planning/commands.h) for the file's
// streams and format. Given the digest of its content (base/digest.h), content probed
// before is answered from the tools' cache (render/running/probe_cache.h) without a run.
MediaProbe probeMedia(const Toolkit& tools, const std::string& path, Cancellable* work = nullptr,
                      const std::string& digest = "");

// probeAll probes each distinct path once, at most maxParallelProbes at a time, on
// threads of its own (on the calling thread alone when none can be started), and
// returns the answers by path. digests holds the content digest of paths where known,
// for the cache as probeMedia uses it.
std::map<std::string, MediaProbe> probeAll(const Toolkit& tools, const std::vector<std::string>& paths,
                                           Cancellable* work = nullptr,
                                           const std::map<std::string, std::string>& digests = {});

// probeKeyframe finds the last keyframe of the file's picture at or before at (seconds
// from the file's start, as -ss counts them) within keyframeWindow before it, by
// reading the packets' flags alone; nullopt when there is none there or ffprobe
// cannot tell.
std::optional<double> probeKeyframe(const Toolkit& tools, const std::string& path, const MediaFormat& f,
                                    double at, Cancellable* work = nullptr);

// lastKeyframe reads keyframeProbeArgs' answer: the time of the last keyframe packet at
// or before at, in the same seconds.
std::optional<double> lastKeyframe(const std::string& packets, double at);

// How long start-up waits for ffmpeg's answer to "-version": an ffmpeg that hangs must
// not keep the agent from listening.
inline constexpr std::chrono::seconds ffmpegVersionLimit{10};

// probeVersion asks ffmpeg or ffprobe its version once ("-version") and returns the
// first line of the answer ("ffmpeg version 5.1.6-0+deb12u1 Copyright ..."); empty when
// the tool is not known or does not say. Fails when the tool gives no answer within
// limit; it is then stopped.
Result<std::string> probeVersion(const std::string& tool,
                                 std::chrono::milliseconds limit = ffmpegVersionLimit);

// probeFfmpegMajor is ffmpeg's major version as ffmpegMajor (render/planning/commands.h)
// reads probeVersion's line; 0 when ffmpeg is not known or does not say.
Result<int> probeFfmpegMajor(const std::string& ffmpeg, std::chrono::milliseconds limit = ffmpegVersionLimit);

// parseFormat reads ffprobe's JSON answer to formatProbeArgs; nullopt when it is not
// JSON or names no demuxer.
std::optional<MediaFormat> parseFormat(const std::string& json);

}  // namespace quarn
