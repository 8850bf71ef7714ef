/*
 * Checks the text form in which a job's record is kept, by encoding records and decoding them
 * again. One sample record is the base of both tests: the first compares the decoded fields with
 * those written, for a render and for a transcode, and the second alters the encoded JSON and
 * expects the decoder to refuse the result. The refusals cover damaged text, values of the wrong
 * type or range, and source names that would lead outside the job's folder or onto its own files.
 */
#include "core/job_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace quarn {

namespace {

JobRecord sample() {
  JobRecord r;
  r.ID = "0123456789abcdef01234567";
  r.Kind = JobKind::render;
  r.State = JobState::running;
  // 0.625 is five eighths, which binary floating point holds exactly, so the test can compare for
  // equality.
  r.Progress = 0.625;
  r.Error = "";
  r.Resumed = 2;
  // The last digits are not zero, so a format that kept only seconds or milliseconds would fail
  // the comparison.
  r.Accepted = WallTime(std::chrono::microseconds(1767225600123456));
  r.Started = r.Accepted + std::chrono::seconds(3);
  r.Timeline = R"({"clips":[{"file":"clip \u00e9","inPt":0,"outPt":1}]})";
  r.Sources = {{"clip \xc3\xa9", "src-clip_.mp4", 1234, "d1"}, {"music", "src-music.wav", 99, "d2"}};
  // Segment 2 is left out on purpose of the check: a record that kept only a count or the highest
  // number could not give this list back.
  r.Segments = {0, 1, 3};
  r.SegmentEncoder = "libx264";
  return r;
}

}  // namespace

// A record reads back as it was written, every field and time to the microsecond,
// whatever the text of its error.
TEST(JobRecord, ReadsBackWhatWasWritten) {
  JobRecord r = sample();
  r.Error = std::string("ffmpeg said \xff\xfe");  // not UTF-8: written all the same
  auto back = decodeJobRecord(encodeJobRecord(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->ID, r.ID);
  EXPECT_EQ(back->Kind, r.Kind);
  EXPECT_EQ(back->State, r.State);
  EXPECT_EQ(back->Progress, r.Progress);
  // Bytes that are not UTF-8 have no place in JSON text, so the error need not come back byte for
  // byte, only not empty.
  EXPECT_FALSE(back->Error.empty());
  EXPECT_EQ(back->Resumed, 2);
  EXPECT_EQ(back->Accepted, r.Accepted);
  EXPECT_EQ(back->Started, r.Started);
  EXPECT_FALSE(back->Ended);
  EXPECT_EQ(back->Timeline, r.Timeline);
  ASSERT_EQ(back->Sources.size(), 2u);
  EXPECT_EQ(back->Sources[0].Field, "clip \xc3\xa9");
  EXPECT_EQ(back->Sources[0].Name, "src-clip_.mp4");
  EXPECT_EQ(back->Sources[0].Size, 1234u);
  EXPECT_EQ(back->Sources[1].Digest, "d2");
  EXPECT_EQ(back->Segments, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(back->SegmentEncoder, "libx264");

  JobRecord t = sample();
  t.Kind = JobKind::transcode;
  t.Timeline.clear();
  // A transcode has exactly one source and no timeline, so both are cut down before the record is
  // encoded.
  t.Sources.resize(1);
  t.State = JobState::done;
  t.Ended = t.Accepted + std::chrono::minutes(2);
  auto tb = decodeJobRecord(encodeJobRecord(t));
  ASSERT_TRUE(tb) << tb.error();
  EXPECT_EQ(tb->Kind, JobKind::transcode);
  EXPECT_EQ(tb->Ended, t.Ended);
}

// A record that is cut short, forged or of another layout does not read: above all,
// none names a file outside its own folder, or one of the folder's own files.
TEST(JobRecord, WhatDoesNotRead) {
  const std::string good = encodeJobRecord(sample());
  // Each call parses the good text afresh, so one case's edit can't leak into the next and a
  // refusal is due to that edit alone.
  auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json doc = nlohmann::json::parse(good);
    edit(doc);
    return doc.dump();
  };
  auto source = [&](const std::string& name) {
    return edited([&](nlohmann::json& d) { d["sources"][0]["name"] = name; });
  };
  const struct {
    const char* What;
    std::string Text;
  } cases[] = {
      {"cut in half", good.substr(0, good.size() / 2)},
      {"empty", ""},
      {"not an object", "[1, 2]"},
      {"another layout", edited([](nlohmann::json& d) { d["version"] = recordVersion + 1; })},
      {"no state", edited([](nlohmann::json& d) { d.erase("state"); })},
      {"an unknown state", edited([](nlohmann::json& d) { d["state"] = "paused"; })},
      {"an unknown kind", edited([](nlohmann::json& d) { d["kind"] = "upload"; })},
      {"not a job identifier", edited([](nlohmann::json& d) { d["id"] = "../../etc"; })},
      {"progress past the end", edited([](nlohmann::json& d) { d["progress"] = 1.5; })},
      {"progress of another type", edited([](nlohmann::json& d) { d["progress"] = "0.5"; })},
      {"a render without its timeline", edited([](nlohmann::json& d) { d["timeline"] = ""; })},
      {"a transcode of two files", edited([](nlohmann::json& d) {
         // The timeline is emptied as well, which leaves the sample's two sources as the reason to
         // refuse.
         d["kind"] = "transcode";
         d["timeline"] = "";
       })},
      {"a source in the folder above", source("../src-a.mp4")},
      {"a source in a folder below", source("sub/src-a.mp4")},
      {"a source by absolute path", source("/etc/passwd")},
      {"a source on a Windows drive", source("C:\\Windows\\win.ini")},
      {"a source by a Windows device", source("NUL")},
      {"a source in another file's stream", source("src-a.mp4:hidden")},
      {"a source that is the folder", source(".")},
      {"a source that is the record", source(recordName)},
      {"a source that is the result", source(outputName)},
      {"a source that is the lock", source("lock")},
      {"a segment that is not a number", edited([](nlohmann::json& d) { d["segments"] = {"one"}; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    auto r = decodeJobRecord(c.Text);
    // Refusal must come as an error result; an exception escaping from the JSON parser would fail
    // the test too.
    EXPECT_FALSE(r);
  }
}

}  // namespace quarn
