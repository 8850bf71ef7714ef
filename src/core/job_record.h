// The record a job keeps of itself in its folder, so that the next run of the agent
// takes it up after a stop, a crash or a reboot: what it is (its kind, the timeline or
// the file to transcode, the stored sources with their fingerprints) and where it
// stands (state, progress, error, times, the segments of a render already made).
//
// One JSON file per job, recordName, rewritten whole at each change through a new file
// renamed over it (writeFileAtomically, platform/file_writer.h): a reader meets the
// record before a change or after it, never a mix, whatever cuts the write short. JSON,
// because the agent reads it already and a person can read a record; an embedded
// database would be a dependency and a file format of its own for a few kilobytes a
// job. Reading checks every field, and a record names files by plain names inside its
// own folder alone: a forged one cannot point the agent at anything outside.
//
// Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/job.h"

namespace quarn {

inline constexpr const char* recordName = "job.json";
// The record's layout; a record of another layout does not read.
inline constexpr int recordVersion = 1;

// A source stored in the job's folder: the timeline's file value it was uploaded as
// ("file" for a transcode), its name in the folder, and its content's size and
// digest (base/digest.h), by which equal uploads share one copy.
struct RecordSource {
  std::string Field;
  std::string Name;
  std::uint64_t Size = 0;
  std::string Digest;
};

struct JobRecord {
  std::string ID;
  JobKind Kind = JobKind::render;
  JobState State = JobState::queued;
  double Progress = 0;
  std::string Error;
  bool Cancelled = false;
  // A stop of the agent ended its run before it had ended itself.
  bool Interrupted = false;
  // How many times a later run of the agent took it up again.
  int Resumed = 0;
  WallTime Accepted;
  std::optional<WallTime> Started, Ended;
  std::string Timeline;  // a render's timeline, as encodeTimeline writes it
  std::vector<RecordSource> Sources;
  // The segments of a render in segments that are made already, by number from 0,
  // and the encoder they were made with.
  std::vector<std::size_t> Segments;
  std::string SegmentEncoder;
};

// encodeJobRecord writes r as the record's text.
std::string encodeJobRecord(const JobRecord& r);

// decodeJobRecord reads a record's text: every field of its layout present and of its
// type, a job identifier, a known state and kind, a progress from 0 to 1, and every
// source named by a plain file name (platform/paths.h) other than the record's own,
// the lock's and the result's; a render has a timeline (whether it reads as one is
// the adopter's to check). The error says what was wrong.
Result<JobRecord> decodeJobRecord(std::string_view text);

}  // namespace quarn
